// A child for the Windows tests: win_probe <command> [arguments]. Output is
// UTF-8, one item per line ("\n").
//   args              the arguments as the C runtime split them
//   shellargs         the arguments as CommandLineToArgvW splits them
//   exit N            ends with exit code N (all 32 bits)
//   env NAME          the variable's value, or "<unset>"
//   cwd               the current folder
//   write N           N bytes of 'x'
//   cat               standard input to standard output
//   both N M          N bytes of 'o' to standard output and M of 'e' to
//                     standard error, in turns of 4 KiB
//   noread MS         closes standard input unread, then sleeps
//   sleep MS          sleeps
//   writeto H TEXT    writes TEXT to the inherited handle H (a number)
//   onbreak MS        prints "ready", then sleeps; CTRL_BREAK or CTRL_C
//                     prints "break" and ends it with exit code 5
//   console           "console" if it has a console, else "none"
//   cmdline           its command line as Windows gave it
//   tree              starts itself with "sleep 60000", prints that child's
//                     id, then sleeps 60 s
#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

void put(const std::string& s) {
  DWORD done = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), s.data(), static_cast<DWORD>(s.size()), &done,
            nullptr);
}

std::string utf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

BOOL WINAPI on_break(DWORD event) {
  if (event != CTRL_BREAK_EVENT && event != CTRL_C_EVENT) return FALSE;
  put("break\n");
  ExitProcess(5);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  std::wstring cmd = argv[1];
  if (cmd == L"args") {
    for (int i = 2; i < argc; ++i) put(utf8(argv[i]) + "\n");
  } else if (cmd == L"shellargs") {
    int n = 0;
    wchar_t** v = CommandLineToArgvW(GetCommandLineW(), &n);
    for (int i = 2; i < n; ++i) put(utf8(v[i]) + "\n");
    LocalFree(v);
  } else if (cmd == L"exit" && argc > 2) {
    ExitProcess(static_cast<UINT>(std::wcstoul(argv[2], nullptr, 0)));
  } else if (cmd == L"env" && argc > 2) {
    wchar_t value[32768];
    DWORD n = GetEnvironmentVariableW(argv[2], value, 32768);
    put(n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND ? "<unset>\n" : utf8(value) + "\n");
  } else if (cmd == L"cwd") {
    wchar_t dir[32768];
    GetCurrentDirectoryW(32768, dir);
    put(utf8(dir) + "\n");
  } else if (cmd == L"write" && argc > 2) {
    put(std::string(std::wcstoul(argv[2], nullptr, 10), 'x'));
  } else if (cmd == L"cat") {
    char buf[65536];
    DWORD n = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) {
      put(std::string(buf, n));
    }
  } else if (cmd == L"both" && argc > 3) {
    std::size_t out = std::wcstoul(argv[2], nullptr, 10), err = std::wcstoul(argv[3], nullptr, 10);
    const std::string o(4096, 'o'), e(4096, 'e');
    DWORD done = 0;
    while (out > 0 || err > 0) {
      DWORD n = static_cast<DWORD>(out < 4096 ? out : 4096);
      if (n > 0) WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), o.data(), n, &done, nullptr);
      out -= n;
      n = static_cast<DWORD>(err < 4096 ? err : 4096);
      if (n > 0) WriteFile(GetStdHandle(STD_ERROR_HANDLE), e.data(), n, &done, nullptr);
      err -= n;
    }
  } else if (cmd == L"noread" && argc > 2) {
    CloseHandle(GetStdHandle(STD_INPUT_HANDLE));
    Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
  } else if (cmd == L"writeto" && argc > 3) {
    auto h =
        reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::wcstoull(argv[2], nullptr, 0)));
    std::string text = utf8(argv[3]);
    DWORD done = 0;
    if (!WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr)) return 4;
  } else if (cmd == L"onbreak" && argc > 2) {
    SetConsoleCtrlHandler(on_break, TRUE);
    put("ready\n");
    Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
  } else if (cmd == L"console") {
    put(GetConsoleWindow() != nullptr || GetConsoleCP() != 0 ? "console\n" : "none\n");
  } else if (cmd == L"cmdline") {
    put(utf8(GetCommandLineW()) + "\n");
  } else if (cmd == L"sleep" && argc > 2) {
    Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
  } else if (cmd == L"tree") {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" sleep 60000";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi)) {
      return 3;
    }
    put(std::to_string(pi.dwProcessId) + "\n");
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    Sleep(60000);
  } else {
    return 2;
  }
  return 0;
}
