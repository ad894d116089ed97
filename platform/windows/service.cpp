// Win32 backend of the service wrapper: the service control manager when it started us, a
// console run stopped by Ctrl+C otherwise; install and uninstall through the SCM, with an
// event-log source of the service's name whose messages come from EventCreate.exe.

#include "platform/service.hpp"

#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "platform/process.hpp"
#include "platform/windows/text.hpp"

namespace zelvan::platform {
namespace {

using win32::last_error_text;
using win32::narrow;
using win32::widen;

constexpr std::wstring_view event_log_key =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

struct ScHandleCloser {
  void operator()(SC_HANDLE h) const {
    if (h != nullptr) CloseServiceHandle(h);
  }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScHandleCloser>;

// The service control manager starts every service process itself: our parent is then
// services.exe. A console run has a shell or a test as parent.
bool started_by_service_manager() {
  const DWORD self = GetCurrentProcessId();
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  for (BOOL ok = Process32FirstW(snap, &entry); ok; ok = Process32NextW(snap, &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  bool services = false;
  entry.dwSize = sizeof entry;
  for (BOOL ok = Process32FirstW(snap, &entry); ok && parent != 0; ok = Process32NextW(snap, &entry)) {
    if (entry.th32ProcessID == parent) {
      services = CompareStringOrdinal(entry.szExeFile, -1, L"services.exe", -1, TRUE) == CSTR_EQUAL;
      break;
    }
  }
  CloseHandle(snap);
  return services;
}

class EventLogLogger final : public ServiceLogger {
 public:
  explicit EventLogLogger(HANDLE source) : source_(source) {}
  ~EventLogLogger() override { DeregisterEventSource(source_); }
  EventLogLogger(const EventLogLogger&) = delete;
  EventLogLogger& operator=(const EventLogLogger&) = delete;

  // EventCreate.exe's message table shows the text as given for event IDs 1 to 1000.
  Error error(std::string_view msg) override { return report(EVENTLOG_ERROR_TYPE, 3, msg); }
  Error warning(std::string_view msg) override { return report(EVENTLOG_WARNING_TYPE, 2, msg); }
  Error info(std::string_view msg) override { return report(EVENTLOG_INFORMATION_TYPE, 1, msg); }

 private:
  Error report(WORD type, DWORD id, std::string_view msg) {
    std::wstring text = widen(msg);
    const wchar_t* strings[] = {text.c_str()};
    if (!ReportEventW(source_, type, 0, id, nullptr, 1, 0, strings, nullptr)) {
      return Error::format("ReportEvent: {}", last_error_text());
    }
    return {};
  }

  HANDLE source_;
};

class WindowsService;

// The one service this process runs: ServiceMain and the control handler have no other way
// to find it.
std::atomic<WindowsService*> running_service{nullptr};

class WindowsService final : public Service {
 public:
  WindowsService(ServiceHandler& handler, ServiceConfig config, bool under_scm)
      : handler_(handler), config_(std::move(config)), under_scm_(under_scm) {}
  ~WindowsService() override {
    if (stop_event_ != nullptr) CloseHandle(stop_event_);
  }
  WindowsService(const WindowsService&) = delete;
  WindowsService& operator=(const WindowsService&) = delete;

  Error run() override {
    stop_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (stop_event_ == nullptr) return Error::format("CreateEvent: {}", last_error_text());
    return under_scm_ ? run_under_scm() : run_in_console();
  }

  Error install() override;
  Error uninstall() override;

  Result<ServiceLogger*> logger() override {
    if (!logger_) {
      if (under_scm_) {
        HANDLE source = RegisterEventSourceW(nullptr, widen(config_.name).c_str());
        if (source == nullptr) return failf("RegisterEventSource: {}", last_error_text());
        logger_ = std::make_unique<EventLogLogger>(source);
      } else {
        logger_ = make_stderr_logger();
      }
    }
    return logger_.get();
  }

 private:
  static BOOL WINAPI on_console_control(DWORD type) {
    switch (type) {
      case CTRL_C_EVENT:
      case CTRL_BREAK_EVENT:
      case CTRL_CLOSE_EVENT:
      case CTRL_SHUTDOWN_EVENT:
        if (auto* s = running_service.load()) SetEvent(s->stop_event_);
        return TRUE;
      default:
        return FALSE;
    }
  }

  Error run_in_console() {
    running_service.store(this);
    SetConsoleCtrlHandler(on_console_control, TRUE);
    Error err = handler_.Start();
    if (err) {
      err = Error::wrap(err, "service {}: start: {}", config_.name, err);
    } else {
      WaitForSingleObject(stop_event_, INFINITE);
      if (Error stop = handler_.Stop()) err = Error::wrap(stop, "service {}: stop: {}", config_.name, stop);
    }
    SetConsoleCtrlHandler(on_console_control, FALSE);
    running_service.store(nullptr);
    return err;
  }

  Error run_under_scm() {
    running_service.store(this);
    std::wstring name = widen(config_.name);
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), &WindowsService::service_main}, {nullptr, nullptr}};
    Error err;
    if (!StartServiceCtrlDispatcherW(table)) {
      err = Error::format("service {}: StartServiceCtrlDispatcher: {}", config_.name, last_error_text());
    } else if (service_err_) {
      err = service_err_;
    }
    running_service.store(nullptr);
    return err;
  }

  static void WINAPI service_main(DWORD, LPWSTR*) {
    if (auto* s = running_service.load()) s->serve();
  }

  static DWORD WINAPI on_control(DWORD control, DWORD, void*, void* context) {
    auto* s = static_cast<WindowsService*>(context);
    switch (control) {
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_SHUTDOWN:
        s->report(SERVICE_STOP_PENDING, NO_ERROR);
        SetEvent(s->stop_event_);
        return NO_ERROR;
      case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
      default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }

  // ServiceMain's body, on the dispatcher's service thread.
  void serve() {
    status_handle_ = RegisterServiceCtrlHandlerExW(widen(config_.name).c_str(), on_control, this);
    if (status_handle_ == nullptr) {
      service_err_ = Error::format("service {}: RegisterServiceCtrlHandlerEx: {}", config_.name,
                                   last_error_text());
      return;
    }
    report(SERVICE_START_PENDING, NO_ERROR);
    if (Error err = handler_.Start()) {
      service_err_ = Error::wrap(err, "service {}: start: {}", config_.name, err);
      report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR);
      return;
    }
    report(SERVICE_RUNNING, NO_ERROR);
    WaitForSingleObject(stop_event_, INFINITE);
    if (Error err = handler_.Stop()) {
      service_err_ = Error::wrap(err, "service {}: stop: {}", config_.name, err);
    }
    report(SERVICE_STOPPED, service_err_ ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR);
  }

  void report(DWORD state, DWORD exit_code) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWin32ExitCode = exit_code;
    status.dwServiceSpecificExitCode = exit_code == ERROR_SERVICE_SPECIFIC_ERROR ? 1 : 0;
    status.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 3000;
    SetServiceStatus(status_handle_, &status);
  }

  ServiceHandler& handler_;
  ServiceConfig config_;
  bool under_scm_;
  HANDLE stop_event_ = nullptr;
  SERVICE_STATUS_HANDLE status_handle_ = nullptr;
  Error service_err_;
  std::unique_ptr<ServiceLogger> logger_;
};

// The event-log source: a key under the Application log naming EventCreate.exe as message file.
// Gives an error whose text holds "exists" when the key is already there.
Error install_event_log_source(std::wstring_view name) {
  std::wstring path = std::wstring(event_log_key) + std::wstring(name);
  HKEY key = nullptr;
  DWORD disposition = 0;
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_SET_VALUE, nullptr, &key, &disposition);
  if (rc != ERROR_SUCCESS) return Error(win32::error_text(static_cast<DWORD>(rc)));
  if (disposition == REG_OPENED_EXISTING_KEY) {
    RegCloseKey(key);
    return Error::format("{} registry key already exists", narrow(path));
  }
  static constexpr wchar_t message_file[] = L"%SystemRoot%\\System32\\EventCreate.exe";
  const DWORD custom = 1;
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  rc = RegSetValueExW(key, L"CustomSource", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&custom), sizeof custom);
  if (rc == ERROR_SUCCESS) {
    rc = RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                        reinterpret_cast<const BYTE*>(message_file), sizeof message_file);
  }
  if (rc == ERROR_SUCCESS) {
    rc = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
  }
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return Error(win32::error_text(static_cast<DWORD>(rc)));
  return {};
}

Error remove_event_log_source(std::wstring_view name) {
  std::wstring path = std::wstring(event_log_key) + std::wstring(name);
  LSTATUS rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
  if (rc != ERROR_SUCCESS) return Error(win32::error_text(static_cast<DWORD>(rc)));
  return {};
}

Result<ScHandle> connect_manager() {
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return failf("{}", last_error_text());
  return manager;
}

Error WindowsService::install() {
  auto exe = executable_path();
  if (!exe) return exe.error();
  auto manager = connect_manager();
  if (!manager) return manager.error();
  const std::wstring name = widen(config_.name);
  if (ScHandle existing(OpenServiceW(manager->get(), name.c_str(), SERVICE_QUERY_STATUS)); existing) {
    return Error::format("service {} already exists", config_.name);
  }
  // Quoted: a path with blanks would otherwise be read as a program and its arguments.
  const std::wstring binary = L"\"" + exe->wstring() + L"\"";
  const std::wstring display = widen(config_.display_name);
  ScHandle service(CreateServiceW(manager->get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                  binary.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service) return Error(last_error_text());
  if (!config_.description.empty()) {
    std::wstring description = widen(config_.description);
    SERVICE_DESCRIPTIONW desc{description.data()};
    if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &desc)) {
      Error err(last_error_text());
      DeleteService(service.get());
      return err;
    }
  }
  if (Error err = install_event_log_source(name); err && err.message().find("exists") == std::string::npos) {
    DeleteService(service.get());
    return Error::format("SetupEventLogSource() failed: {}", err);
  }
  return {};
}

Error WindowsService::uninstall() {
  auto manager = connect_manager();
  if (!manager) return manager.error();
  const std::wstring name = widen(config_.name);
  ScHandle service(OpenServiceW(manager->get(), name.c_str(), DELETE));
  if (!service) return Error::format("service {} is not installed", config_.name);
  if (!DeleteService(service.get())) return Error(last_error_text());
  if (Error err = remove_event_log_source(name)) {
    return Error::format("RemoveEventLogSource() failed: {}", err);
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Service>> new_service(ServiceHandler& handler, ServiceConfig config) {
  if (config.name.empty()) return failf("service name is empty");
  return std::make_unique<WindowsService>(handler, std::move(config), started_by_service_manager());
}

}  // namespace zelvan::platform
