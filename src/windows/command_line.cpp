#include "command_line.hpp"

#include <stdexcept>
#include <string>

#include "unicode.hpp"

namespace subprocess::detail::win {

void append_argument(std::wstring& line, std::wstring_view arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and the quote escaped; before
    // anything else they are plain.
    line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    line += c;
    backslashes = 0;
  }
  // Before the closing quote, doubled so that it stays a closing quote.
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

std::wstring command_line(const std::vector<std::wstring>& args) {
  std::wstring line;
  if (args.empty()) return line;
  const std::wstring& name = args[0];
  if (name.find(L'"') != std::wstring::npos) {
    throw std::invalid_argument("a program name with a quote cannot be passed on Windows: " +
                                narrow(name));
  }
  if (name.empty() || name.find_first_of(L" \t") != std::wstring::npos) {
    line = L'"' + name + L'"';
  } else {
    line = name;
  }
  for (std::size_t i = 1; i < args.size(); ++i) append_argument(line, args[i]);
  return line;
}

bool is_batch_file(std::wstring_view program) {
  while (!program.empty() && (program.back() == L'.' || program.back() == L' ')) {
    program.remove_suffix(1);
  }
  if (program.size() < 4) return false;
  std::wstring_view ext = program.substr(program.size() - 4);
  auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? wchar_t(c - L'A' + L'a') : c; };
  std::wstring e;
  for (wchar_t c : ext) e += lower(c);
  return e == L".bat" || e == L".cmd";
}

std::wstring batch_command_line(std::wstring_view cmd_exe, std::wstring_view script,
                                const std::vector<std::wstring>& args) {
  auto refuse = [](std::wstring_view arg, const char* why) {
    throw std::invalid_argument(std::string("an argument for a batch file cannot be passed "
                                            "safely through cmd.exe (") +
                                why + "): " + narrow(arg));
  };
  if (script.find_first_of(L"\"%\r\n") != std::wstring_view::npos) {
    refuse(script, "the script's name holds a quote, a percent sign or a line break");
  }
  // /d: no AutoRun commands; /v:off: no !delayed! expansion; /s /c "...":
  // cmd drops the first and the last quote and runs what is between.
  std::wstring line = L'"' + std::wstring(cmd_exe) + L"\" /d /v:off /s /c \"\"";
  line += script;
  line += L'"';
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::wstring& arg = args[i];
    if (arg.find(L'%') != std::wstring::npos) refuse(arg, "cmd expands a percent sign");
    if (arg.find_first_of(std::wstring_view(L"\r\n\0", 3)) != std::wstring::npos) {
      refuse(arg, "a line break or a null ends cmd's command");
    }
    // Every argument in quotes, so that cmd takes its metacharacters as
    // text. A quote inside is doubled, which keeps cmd's count of quotes in
    // step and which the C runtime of the program the script runs (through
    // %* or %1) reads as one quote; the backslashes before a quote, the
    // doubled one or the closing one, are doubled so that the runtime does
    // not take them for an escape.
    line += L" \"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
      if (c == L'\\') {
        ++backslashes;
        continue;
      }
      line.append(c == L'"' ? 2 * backslashes : backslashes, L'\\');
      if (c == L'"') line += L'"';
      line += c;
      backslashes = 0;
    }
    line.append(2 * backslashes, L'\\');
    line += L'"';
  }
  line += L'"';
  if (line.size() > kMaxBatchCommandLine) {
    throw std::invalid_argument("the command line for a batch file is longer than cmd.exe's " +
                                std::to_string(kMaxBatchCommandLine) + " characters (" +
                                std::to_string(line.size()) + ")");
  }
  return line;
}

}  // namespace subprocess::detail::win
