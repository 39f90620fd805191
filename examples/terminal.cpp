// Drive a program through a pseudo-terminal, as a person at a terminal
// would: it sees a terminal (so it prompts, colours, buffers by line), gets
// what is typed, and its output comes back with the terminal's line ends.
#include <chrono>
#include <iostream>
#include <string>

#include <subprocess/subprocess.hpp>

int main() {
  namespace sp = subprocess;
  // The shell reads a line, then says what it got and whether its output is
  // a terminal. Echo off: what is typed does not come back.
  sp::Popen p({"sh", "-c", "read name; [ -t 1 ] && echo \"hello $name, on a terminal\""},
              sp::terminal{24, 80, false}, sp::timeout{std::chrono::seconds(10)});
  auto [out, err] = p.communicate("world\n");
  std::string text = out.str();
  for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.replace(at, 2, "\n");
  std::cout << text << "exit " << p.retcode() << "\n";
}
