#include "environment.hpp"

#include <windows.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "unicode.hpp"

namespace subprocess::detail::win {

namespace {

// Windows orders the block by name in Unicode order, ignoring case.
bool name_less(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
}

bool same_name(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::wstring checked_name(const std::string& name) {
  if (name.empty() || name.find_first_of(std::string("=\0", 2)) != std::string::npos) {
    throw std::invalid_argument("not a variable name: \"" + name + "\"");
  }
  return widen(name);
}

}  // namespace

const std::string* set_value(const std::map<std::string, std::string>& set,
                             std::wstring_view name) {
  const std::string* kept = nullptr;
  const std::wstring wanted(name);
  for (const auto& [n, value] : set) {
    if (is_utf8(n) && same_name(widen(n), wanted)) kept = &value;
  }
  return kept;
}

std::wstring environment_block(bool clear, const std::vector<std::string>& unset,
                               const std::map<std::string, std::string>& set) {
  std::vector<std::pair<std::wstring, std::wstring>> vars;
  if (!clear) {
    wchar_t* own = GetEnvironmentStringsW();
    for (const wchar_t* p = own; p != nullptr && *p != L'\0'; p += wcslen(p) + 1) {
      std::wstring entry(p);
      // A drive's directory ("=C:=C:\dir") has a name that starts with '='.
      std::size_t eq = entry.find(L'=', 1);
      if (eq == std::wstring::npos) continue;
      vars.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    if (own != nullptr) FreeEnvironmentStringsW(own);
  }
  auto drop = [&vars](const std::wstring& name) {
    vars.erase(std::remove_if(vars.begin(), vars.end(),
                              [&name](const auto& v) { return same_name(v.first, name); }),
               vars.end());
  };
  for (const std::string& name : unset) drop(checked_name(name));
  for (const auto& [name, value] : set) {
    std::wstring wide = checked_name(name);
    if (value.find('\0') != std::string::npos) {
      throw std::invalid_argument("the value of " + name + " holds a null");
    }
    drop(wide);
    vars.emplace_back(std::move(wide), widen(value));
  }
  std::stable_sort(vars.begin(), vars.end(),
                   [](const auto& a, const auto& b) { return name_less(a.first, b.first); });
  std::wstring block;
  for (const auto& [name, value] : vars) {
    block += name;
    block += L'=';
    block += value;
    block += L'\0';
  }
  // An empty block is two nulls: CreateProcessW reads up to a double null.
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

}  // namespace subprocess::detail::win
