// The Win32 service wrapper: a console run ended by Ctrl+C, and install/uninstall through the
// service control manager with the event-log source.

#include "platform/service.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/text.hpp"

namespace zelvan::platform {
namespace {

using namespace std::chrono_literals;

class CountingHandler final : public ServiceHandler {
 public:
  Error Start() override {
    ++starts;
    return start_error;
  }
  Error Stop() override {
    ++stops;
    return {};
  }
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  Error start_error;
};

TEST(ConsoleService, RunsUntilCtrlC) {
  // A console of our own, so that Ctrl+C can be sent to this process.
  FreeConsole();
  ASSERT_TRUE(AllocConsole());
  CountingHandler handler;
  auto service = new_service(handler, {.name = "zelvan-console-test", .display_name = "", .description = ""});
  ASSERT_TRUE(service) << service.error().message();

  std::atomic<bool> returned{false};
  Error err;
  std::thread runner([&] {
    err = (*service)->run();
    returned = true;
  });
  for (int i = 0; i < 200 && handler.starts == 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned);
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
  runner.join();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(handler.starts, 1);
  EXPECT_EQ(handler.stops, 1);
}

// The guard's log lines carry Chinese texts and interface names: a console shows them as they
// are, not as UTF-8 bytes read in the console's code page.
TEST(ConsoleService, LogLinesReachTheConsoleAsTheyAre) {
  FreeConsole();
  ASSERT_TRUE(AllocConsole());
  ASSERT_NE(std::freopen("CONOUT$", "w", stderr), nullptr);
  ASSERT_TRUE(write_stamped_stderr_line("开始服务 以太网"));
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  ASSERT_TRUE(GetConsoleScreenBufferInfo(out, &info));
  ASSERT_GT(info.dwCursorPosition.Y, 0);
  std::wstring row(static_cast<std::size_t>(info.dwSize.X), L' ');
  DWORD read = 0;
  ASSERT_TRUE(ReadConsoleOutputCharacterW(out, row.data(), static_cast<DWORD>(row.size()),
                                          {0, static_cast<SHORT>(info.dwCursorPosition.Y - 1)},
                                          &read));
  CloseHandle(out);
  row.resize(read);
  EXPECT_NE(row.find(L'开'), std::wstring::npos) << win32::narrow(row);
  EXPECT_NE(row.find(L'网'), std::wstring::npos) << win32::narrow(row);
  // A line that is not UTF-8 (a script saved in the ANSI code page) still goes out.
  EXPECT_TRUE(write_stamped_stderr_line("restore dns cmd: \xd2\xd4\xcc\xab\xcd\xf8"));
  FreeConsole();
}

TEST(ConsoleService, StartFailureEndsTheRun) {
  CountingHandler handler;
  handler.start_error = Error("no resources");
  auto service = new_service(handler, {.name = "zelvan-console-test", .display_name = "", .description = ""});
  ASSERT_TRUE(service);
  Error err = (*service)->run();
  EXPECT_EQ(err.message(), "service zelvan-console-test: start: no resources");
  EXPECT_EQ(handler.stops, 0);
}

bool event_source_exists(const std::string& name) {
  const std::wstring key =
      L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + win32::widen(name);
  wchar_t value[MAX_PATH] = {};
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"EventMessageFile", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                   nullptr, value, &size) != ERROR_SUCCESS) {
    return false;
  }
  return std::wstring(value) == L"%SystemRoot%\\System32\\EventCreate.exe";
}

TEST(ServiceInstall, RegistersAndRemovesServiceAndEventSource) {
  const std::string name = "zelvan-install-test-" + std::to_string(GetCurrentProcessId());
  CountingHandler handler;
  auto service = new_service(handler, {.name = name, .display_name = "Display of " + name, .description = "About it"});
  ASSERT_TRUE(service);

  const Error installed = (*service)->install();
  ASSERT_FALSE(installed) << installed.message();
  EXPECT_TRUE(event_source_exists(name));
  {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(scm, nullptr);
    SC_HANDLE svc = OpenServiceW(scm, win32::widen(name).c_str(), SERVICE_QUERY_CONFIG);
    ASSERT_NE(svc, nullptr);
    std::vector<std::byte> buf(8192);
    DWORD needed = 0;
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    ASSERT_TRUE(QueryServiceConfigW(svc, config, static_cast<DWORD>(buf.size()), &needed));
    EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(config->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(std::wstring(config->lpDisplayName), win32::widen("Display of " + name));
    EXPECT_NE(std::wstring(config->lpBinaryPathName).find(L"platform_test.exe\""), std::wstring::npos);
    CloseServiceHandle(svc);
    CloseServiceHandle(scm);
  }
  EXPECT_EQ((*service)->install().message(), "service " + name + " already exists");

  const Error removed = (*service)->uninstall();
  EXPECT_FALSE(removed) << removed.message();
  EXPECT_FALSE(event_source_exists(name));
  EXPECT_EQ((*service)->uninstall().message(), "service " + name + " is not installed");
}

}  // namespace
}  // namespace zelvan::platform
