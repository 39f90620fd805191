// Starting a child with CreateProcessW: the program looked up, the command
// line quoted for whoever reads it, only the listed handles inherited, the
// child placed in a job of its own from its first instruction.
#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "command_line.hpp"
#include "environment.hpp"
#include "process.hpp"
#include "unicode.hpp"

namespace subprocess::detail::win {

namespace {

[[noreturn]] void fail(DWORD code, const char* what) {
  throw std::system_error(static_cast<int>(code), std::system_category(), what);
}

bool is_file(const std::wstring& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool has_extension(const std::wstring& name) {
  std::size_t slash = name.find_last_of(L"\\/:");
  std::size_t dot = name.rfind(L'.');
  return dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash);
}

// Whether a path names its place from the current folder ("bin\\x",
// "./x"), not from a root or a drive.
bool is_relative(const std::wstring& p) {
  if (p.empty()) return false;
  if (p[0] == L'\\' || p[0] == L'/') return false;
  return !(p.size() >= 2 && p[1] == L':');
}

// Whether a folder stays where it is whatever the current folder is: from
// a root ("\\x", "\\\\server\\share") or a drive's root ("C:\\x"), not
// "bin", "." or "C:bin".
bool is_fixed(const std::wstring& p) {
  if (!p.empty() && (p[0] == L'\\' || p[0] == L'/')) return true;
  return p.size() >= 3 && p[1] == L':' && (p[2] == L'\\' || p[2] == L'/');
}

// The folders of a PATH value, as cmd reads it: split at ';' outside
// double quotes, the quotes taken off.
std::vector<std::wstring> path_entries(const std::wstring& path) {
  std::vector<std::wstring> entries(1);
  bool quoted = false;
  for (wchar_t c : path) {
    if (c == L'"') {
      quoted = !quoted;
    } else if (c == L';' && !quoted) {
      entries.emplace_back();
    } else {
      entries.back() += c;
    }
  }
  return entries;
}

// The file a name stands for: a name with a path as it is (relative to
// the child's folder `cwd` when one is given, as after a POSIX chdir), with
// ".exe" added where it has no extension and the bare name is no file; a
// bare name searched in each folder of PATH. Neither the current folder
// nor a PATH entry relative to it is ever searched for a bare name (a
// program planted there would run instead).
std::wstring find_program(std::wstring name, const std::wstring& path, const std::wstring& cwd) {
  const bool has_folder = name.find_first_of(L"\\/:") != std::wstring::npos;
  if (has_folder && is_relative(name) && !cwd.empty()) {
    const wchar_t last = cwd.back();
    name = cwd + (last == L'\\' || last == L'/' ? L"" : L"\\") + name;
  }
  const std::wstring exe = has_extension(name) ? name : name + L".exe";
  if (has_folder) {
    if (is_file(name) || !is_file(exe)) return name;
    return exe;
  }
  for (std::wstring& dir : path_entries(path)) {
    if (!is_fixed(dir)) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    if (is_file(dir + exe)) return dir + exe;
  }
  fail(ERROR_FILE_NOT_FOUND, "CreateProcessW failed");
}

std::wstring variable(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  v.resize(GetEnvironmentVariableW(name, v.data(), n));
  return v;
}

std::wstring cmd_exe() {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) fail(GetLastError(), "GetSystemDirectoryW failed");
  return std::wstring(dir, n) + L"\\cmd.exe";
}

// An inheritable copy of one of the child's standard handles, made for the
// start and closed after it: the caller's handles stay as they were.
UniqueHandle inheritable_copy(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return {};
  HANDLE copy = nullptr;
  HANDLE self = GetCurrentProcess();
  if (!DuplicateHandle(self, h, self, &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    fail(GetLastError(), "DuplicateHandle failed");
  }
  return UniqueHandle(copy);
}

// The same for one of the caller's own standard handles, which the child
// gets where the caller names none. A service or a program started without
// them has none, or a stale value: the child then gets none either.
UniqueHandle inheritable_own(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return {};
  HANDLE copy = nullptr;
  HANDLE self = GetCurrentProcess();
  if (!DuplicateHandle(self, h, self, &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) return {};
  return UniqueHandle(copy);
}

// Held by every start that makes passed handles inheritable, while it does.
std::mutex& inherit_flags_lock() {
  static std::mutex* lock = new std::mutex;  // never destroyed: starts may outlive exit's order
  return *lock;
}

class AttributeList {
 public:
  explicit AttributeList(DWORD count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list_, count, 0, &size)) {
      fail(GetLastError(), "InitializeProcThreadAttributeList failed");
    }
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  ~AttributeList() { DeleteProcThreadAttributeList(list_); }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

void make_job(Started& s, const StartRequest& request) {
  s.job.reset(CreateJobObjectW(nullptr, nullptr));
  if (!s.job) fail(GetLastError(), "CreateJobObjectW failed");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  DWORD& flags = limits.BasicLimitInformation.LimitFlags;
  if (request.kill_tree_on_close) flags |= JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (request.memory_max) {
    flags |= JOB_OBJECT_LIMIT_JOB_MEMORY;
    limits.JobMemoryLimit = static_cast<SIZE_T>(*request.memory_max);
  }
  if (request.processes_max) {
    flags |= JOB_OBJECT_LIMIT_ACTIVE_PROCESS;
    limits.BasicLimitInformation.ActiveProcessLimit =
        *request.processes_max > 0xFFFFFFFFu ? 0xFFFFFFFFu
                                             : static_cast<DWORD>(*request.processes_max);
  }
  if (flags != 0 && !SetInformationJobObject(s.job.get(), JobObjectExtendedLimitInformation,
                                             &limits, sizeof limits)) {
    fail(GetLastError(), "SetInformationJobObject failed");
  }
  if (request.cpu_max) {
    // The rate is in hundredths of a percent of the whole machine.
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    double rate = *request.cpu_max / static_cast<double>(info.dwNumberOfProcessors) * 10000.0;
    if (rate < 1) rate = 1;
    if (rate > 10000) rate = 10000;
    JOBOBJECT_CPU_RATE_CONTROL_INFORMATION cpu{};
    cpu.ControlFlags = JOB_OBJECT_CPU_RATE_CONTROL_ENABLE | JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP;
    cpu.CpuRate = static_cast<DWORD>(rate);
    if (!SetInformationJobObject(s.job.get(), JobObjectCpuRateControlInformation, &cpu,
                                 sizeof cpu)) {
      fail(GetLastError(), "SetInformationJobObject failed");
    }
  }
  s.job_port.reset(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
  if (!s.job_port) fail(GetLastError(), "CreateIoCompletionPort failed");
  JOBOBJECT_ASSOCIATE_COMPLETION_PORT port{s.job.get(), s.job_port.get()};
  if (!SetInformationJobObject(s.job.get(), JobObjectAssociateCompletionPortInformation, &port,
                               sizeof port)) {
    fail(GetLastError(), "SetInformationJobObject failed");
  }
}

// What CreateProcessW is given to run: the program file and the command
// line for whoever reads it (the program's C runtime, or cmd.exe for a
// batch file). The program is found in the PATH the child gets.
struct ProgramAndLine {
  std::wstring program;
  std::wstring line;
};

ProgramAndLine program_and_line(const StartRequest& request) {
  std::vector<std::wstring> args;
  args.reserve(request.args.size());
  for (const std::string& a : request.args) args.push_back(widen(a));
  const std::wstring name = request.executable.empty() ? args[0] : widen(request.executable);
  // The child's PATH when it is given one ("Path" is the same name here),
  // the very entry the child's block keeps.
  const std::string* set_path = set_value(request.set, L"PATH");
  const std::wstring path = set_path != nullptr ? widen(*set_path) : variable(L"PATH");
  ProgramAndLine r{find_program(name, path, widen(request.cwd)), {}};
  if (request.raw_line) {
    if (is_batch_file(r.program)) {
      throw std::invalid_argument(
          "raw_command_line: a batch file's line is read by cmd.exe; run cmd.exe with the line "
          "instead");
    }
    r.line = widen(*request.raw_line);
  } else if (is_batch_file(r.program)) {
    std::wstring cmd = cmd_exe();
    r.line = batch_command_line(cmd, r.program, args);
    r.program = std::move(cmd);
  } else {
    r.line = command_line(args);
  }
  if (r.line.size() > kMaxCommandLine) fail(ERROR_FILENAME_EXCED_RANGE, "CreateProcessW failed");
  return r;
}

// The child's three standard handles, as inheritable copies made for the
// start and closed after it: the caller's handles stay as they were.
struct StandardHandles {
  UniqueHandle in, out, err;

  explicit StandardHandles(const StartRequest& request)
      : in(request.input ? inheritable_copy(request.input) : inheritable_own(STD_INPUT_HANDLE)),
        out(request.output ? inheritable_copy(request.output) : inheritable_own(STD_OUTPUT_HANDLE)),
        err(request.error ? inheritable_copy(request.error) : inheritable_own(STD_ERROR_HANDLE)) {}
  void list(std::vector<HANDLE>& handles) const {
    for (const UniqueHandle* h : {&in, &out, &err}) {
      if (*h) handles.push_back(h->get());
    }
  }
};

// The caller's own handles a start passes: a passed handle keeps its value
// in the child, so it is made inheritable for the start alone. Each is
// flipped once, however often it is listed, and every start that flips
// flags holds one lock from the first flip to the last restore: two starts
// passing the same handle would otherwise each restore what the other had
// set.
class PassedHandles {
 public:
  explicit PassedHandles(const std::vector<HANDLE>& inherit) {
    for (HANDLE h : inherit) {
      if (std::find(handles_.begin(), handles_.end(), h) == handles_.end()) handles_.push_back(h);
    }
    if (handles_.empty()) return;
    lock_ = std::unique_lock<std::mutex>(inherit_flags_lock());
    for (HANDLE h : handles_) {
      DWORD before = 0;
      if (!GetHandleInformation(h, &before)) fail(GetLastError(), "GetHandleInformation failed");
      if (!SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        fail(GetLastError(), "SetHandleInformation failed");
      }
      before_.emplace_back(h, before);
    }
  }
  PassedHandles(const PassedHandles&) = delete;
  PassedHandles& operator=(const PassedHandles&) = delete;
  ~PassedHandles() {
    for (auto [h, f] : before_)
      SetHandleInformation(h, HANDLE_FLAG_INHERIT, f & HANDLE_FLAG_INHERIT);
  }
  void list(std::vector<HANDLE>& handles) const {
    handles.insert(handles.end(), handles_.begin(), handles_.end());
  }

 private:
  std::vector<HANDLE> handles_;
  std::unique_lock<std::mutex> lock_;  // released after the flags are restored
  std::vector<std::pair<HANDLE, DWORD>> before_;
};

// The creation flags a request asks for, beside the extended start-up
// information and the Unicode environment every start has.
DWORD creation_flags(const StartRequest& request, bool job_listed) {
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
  if (!job_listed) flags |= CREATE_SUSPENDED;
  if (request.new_group) flags |= CREATE_NEW_PROCESS_GROUP;
  return flags | request.console_flags;
}

}  // namespace

Started start(const StartRequest& request) {
  if (request.args.empty()) throw std::invalid_argument("no program to run");
  ProgramAndLine run = program_and_line(request);
  std::wstring env;
  const bool own_env = request.clear_environment || !request.unset.empty() || !request.set.empty();
  if (own_env) env = environment_block(request.clear_environment, request.unset, request.set);
  const std::wstring cwd = widen(request.cwd);

  const StandardHandles standard(request);
  const PassedHandles passed(request.inherit);
  std::vector<HANDLE> handles;
  standard.list(handles);
  passed.list(handles);

  Started s;
  make_job(s, request);
  HANDLE job = s.job.get();
  AttributeList attributes(2);
  // An empty list would inherit nothing, which CreateProcessW refuses: the
  // child then inherits nothing by bInheritHandles = FALSE.
  if (!handles.empty() && !UpdateProcThreadAttribute(
                              attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                              handles.data(), handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
    fail(GetLastError(), "UpdateProcThreadAttribute failed");
  }
  // In its job from the start (Windows 10 and later); before that the
  // child starts suspended and joins the job before its first instruction.
  const bool job_listed = UpdateProcThreadAttribute(
      attributes.get(), 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &job, sizeof job, nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = standard.in.get();
  si.StartupInfo.hStdOutput = standard.out.get();
  si.StartupInfo.hStdError = standard.err.get();
  si.lpAttributeList = attributes.get();
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(run.program.c_str(), run.line.data(), nullptr, nullptr, !handles.empty(),
                      creation_flags(request, job_listed), own_env ? env.data() : nullptr,
                      cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi)) {
    fail(GetLastError(), "CreateProcessW failed");
  }
  s.process.reset(pi.hProcess);
  UniqueHandle thread(pi.hThread);
  s.pid = pi.dwProcessId;
  if (!job_listed) {
    if (!AssignProcessToJobObject(job, pi.hProcess)) {
      DWORD e = GetLastError();
      TerminateProcess(pi.hProcess, 1);
      fail(e, "AssignProcessToJobObject failed");
    }
    ResumeThread(pi.hThread);
  }
  return s;
}

}  // namespace subprocess::detail::win
