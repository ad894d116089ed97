// Win32 backend of the process facility: cmd.exe through CreateProcessW, stdout through a pipe.

#include "platform/process.hpp"

#include <windows.h>

#include <array>
#include <memory>
#include <string_view>

#include "platform/windows/text.hpp"

namespace zelvan::platform {
namespace {

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// An inheritable handle on the null device, for the child's stdin or stderr.
Handle open_null(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  return Handle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

// %SystemRoot%\System32\cmd.exe, so that a cmd.exe in the working directory is never started.
std::wstring interpreter_path() {
  std::array<wchar_t, MAX_PATH> dir{};
  const UINT n = GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
  if (n == 0 || n >= dir.size()) return L"cmd.exe";
  return std::wstring(dir.data(), n) + L"\\cmd.exe";
}

// The attribute list that limits inheritance to exactly the child's three standard handles: a
// child started at the same time by another thread must not keep our pipe's write end open.
class InheritList {
 public:
  explicit InheritList(std::array<HANDLE, 3> handles) : handles_(handles) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_ = std::make_unique<std::byte[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    list_ = list;
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
    }
  }
  ~InheritList() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::array<HANDLE, 3> handles_;
  std::unique_ptr<std::byte[]> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

CmdOutput run_interpreter(std::string_view command, InterpreterOptions options) {
  CmdOutput result;

  HANDLE read_raw = nullptr;
  HANDLE write_raw = nullptr;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  if (!CreatePipe(&read_raw, &write_raw, &sa, 0)) {
    result.err = Error::format("pipe: {}", win32::last_error_text());
    return result;
  }
  Handle read_end(read_raw);
  Handle write_end(write_raw);
  // Only the child's end is inherited.
  SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
  Handle in = open_null(GENERIC_READ);
  Handle err = open_null(GENERIC_WRITE);
  if (!in || !err) {
    result.err = Error::format("open NUL: {}", win32::last_error_text());
    return result;
  }

  const std::wstring app = interpreter_path();
  const std::array<std::string_view, 3> args{"cmd", "/C", command};
  std::wstring cmdline = win32::widen(windows_command_line(args));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.get();
  si.StartupInfo.hStdOutput = write_end.get();
  si.StartupInfo.hStdError = err.get();
  if (options.hide_window) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  InheritList inherit({in.get(), write_end.get(), err.get()});
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  if (inherit.get() != nullptr) {
    flags |= EXTENDED_STARTUPINFO_PRESENT;
    si.lpAttributeList = inherit.get();
  }

  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), cmdline.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                      &si.StartupInfo, &pi)) {
    result.err = Error::format("exec: \"cmd\": {}", win32::last_error_text());
    return result;
  }
  Handle process(pi.hProcess);
  CloseHandle(pi.hThread);
  // Our copy of the write end must go, or the read below never sees the end of the output.
  write_end.reset();
  in.reset();
  err.reset();

  // Read to the end before waiting: a child with more output than the pipe holds would
  // otherwise block on its write while we block on its exit.
  std::array<char, 16384> buf;
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(read_end.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) break;
    if (n == 0) break;
    result.output.append(buf.data(), n);
  }

  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) {
    result.err = Error::format("wait: {}", win32::last_error_text());
  } else if (code != 0) {
    result.err = Error::format("exit status {}", code);
  }
  return result;
}

Result<std::filesystem::path> executable_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return failf("GetModuleFileName: {}", win32::last_error_text());
    if (n < path.size()) {
      path.resize(n);
      return std::filesystem::path(path);
    }
    path.resize(path.size() * 2);  // truncated: the path is longer than the buffer
  }
}

Result<bool> hold_process_lock(std::string_view name) {
  // Global: one for the computer, whichever session the program runs in.
  const std::wstring full = L"Global\\" + win32::widen(name);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, full.c_str());
  const DWORD err = GetLastError();
  if (mutex == nullptr) {
    // Made by a program of another account, whose object this one may not open.
    if (err == ERROR_ACCESS_DENIED) return false;
    return failf("process lock {}: CreateMutex: {}", name, win32::error_text(err));
  }
  if (err == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return false;
  }
  return true;  // the handle stays open for as long as the process lives
}

}  // namespace zelvan::platform
