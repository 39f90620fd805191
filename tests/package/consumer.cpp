// A program of a project that uses the library; it checks its own result.
#include <iostream>
#include <string>

#include <subprocess/subprocess.hpp>

int main() {
  subprocess::Buffer out = subprocess::check_output("echo consumed");
  std::string text = out.str();
  std::cout << text;
  return text == "consumed\n" ? 0 : 1;
}
