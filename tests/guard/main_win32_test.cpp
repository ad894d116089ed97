// The built zelvan-doh-server.exe under Windows (Wine in CI): install and uninstall through the
// service control manager, and a console run that restores once the tray program is gone. The
// fake tasklist.bat and netsh.bat sit beside the program, where cmd finds them first.

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path guard_exe = ZELVAN_GUARD_EXE;
const fs::path fixtures = fs::path(__FILE__).parent_path().parent_path() / "fixtures";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// A folder holding a copy of the program, the fakes and what they read and write.
class GuardFolder {
 public:
  GuardFolder() {
    dir_ = fs::temp_directory_path() / ("zelvan-guard-" + std::to_string(GetCurrentProcessId()) + "-" +
                                        std::to_string(GetTickCount64()));
    fs::create_directories(dir_);
    fs::copy_file(guard_exe, exe());
    fs::copy_file(fixtures / "win" / "tasklist.bat", dir_ / "tasklist.bat");
    fs::copy_file(fixtures / "win" / "netsh.bat", dir_ / "netsh.bat");
    SetEnvironmentVariableW(L"ZELVAN_FAKE_LOG", (dir_ / "commands.log").c_str());
    SetEnvironmentVariableW(L"ZELVAN_FAKE_TASKLIST", (dir_ / "tasklist.txt").c_str());
  }
  ~GuardFolder() {
    SetEnvironmentVariableW(L"ZELVAN_FAKE_LOG", nullptr);
    SetEnvironmentVariableW(L"ZELVAN_FAKE_TASKLIST", nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  GuardFolder(const GuardFolder&) = delete;
  GuardFolder& operator=(const GuardFolder&) = delete;

  const fs::path& dir() const { return dir_; }
  fs::path exe() const { return dir_ / "zelvan-doh-server.exe"; }
  void tasklist(const char* fixture) const {
    const std::string text = read_file(fixtures / "tasklist" / fixture);
    // The fake's `type` may hold the file open at this moment, and Windows then refuses the
    // write: try again until it goes through.
    for (int i = 0; i < 250; ++i) {
      std::ofstream out(dir_ / "tasklist.txt", std::ios::binary | std::ios::trunc);
      if (out && (out << text) && out.flush()) return;
      Sleep(20);
    }
    ADD_FAILURE() << "cannot write tasklist.txt";
  }
  std::vector<std::string> commands() const {
    std::vector<std::string> lines;
    std::string text = read_file(dir_ / "commands.log");
    for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
      end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
      lines.push_back(line);
    }
    return lines;
  }

 private:
  fs::path dir_;
};

std::string lf(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// One run of the program with stdout and stderr in files, started from the folder.
class GuardProcess {
 public:
  GuardProcess(const GuardFolder& folder, const std::wstring& args)
      : out_(folder.dir() / "stdout.txt"), err_(folder.dir() / "stderr.txt") {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE out = CreateFileW(out_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS, 0,
                             nullptr);
    HANDLE err = CreateFileW(err_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS, 0,
                             nullptr);
    HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    std::wstring cmdline = L"\"" + folder.exe().wstring() + L"\"" + (args.empty() ? L"" : L" " + args);
    started_ = CreateProcessW(folder.exe().c_str(), cmdline.data(), nullptr, nullptr, TRUE, 0, nullptr,
                              folder.dir().c_str(), &si, &pi_) != FALSE;
    CloseHandle(out);
    CloseHandle(err);
    CloseHandle(in);
  }
  ~GuardProcess() {
    if (!started_) return;
    if (WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(pi_.hProcess, 99);
    WaitForSingleObject(pi_.hProcess, INFINITE);
    CloseHandle(pi_.hProcess);
    CloseHandle(pi_.hThread);
  }
  GuardProcess(const GuardProcess&) = delete;
  GuardProcess& operator=(const GuardProcess&) = delete;

  bool started() const { return started_; }
  // The exit status, or -1 when the process is still running after the limit.
  int wait(std::chrono::milliseconds limit = 60s) const {
    if (WaitForSingleObject(pi_.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(pi_.hProcess, &code);
    return static_cast<int>(code);
  }
  // Ctrl+C on the console it shares with us (we ignore it meanwhile): how a service run from a
  // console is stopped.
  bool interrupt() const {
    SetConsoleCtrlHandler(nullptr, TRUE);
    const bool sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != FALSE;
    WaitForSingleObject(pi_.hProcess, 20000);
    SetConsoleCtrlHandler(nullptr, FALSE);
    return sent;
  }
  // With the C runtime's text-mode LF -> CR LF undone.
  std::string out() const { return lf(read_file(out_)); }
  std::string err() const { return lf(read_file(err_)); }

 private:
  fs::path out_, err_;
  PROCESS_INFORMATION pi_{};
  bool started_ = false;
};

// The messages of "YYYY/MM/DD hh:mm:ss message" lines; a line of another form is kept whole.
std::vector<std::string> log_messages(const std::string& log) {
  std::vector<std::string> out;
  for (std::size_t start = 0, end; start < log.size(); start = end + 1) {
    end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    const bool stamped = line.size() > 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' &&
                         line[13] == ':' && line[16] == ':' && line[19] == ' ';
    out.push_back(stamped ? line.substr(20) : line);
  }
  return out;
}

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit) {
  for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(50ms)) {
    if (condition()) return true;
  }
  return condition();
}

// Install and uninstall go through the system's service control manager: the service
// "Zelvan-test" is registered for this copy of the program and removed again.
TEST(GuardProgram, InstallAndUninstallTheService) {
  // Wine starts its service control manager on demand: wait until it answers.
  ASSERT_TRUE(eventually(
      [] {
        SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        if (scm != nullptr) CloseServiceHandle(scm);
        return scm != nullptr;
      },
      30s));
  GuardFolder folder;
  // A run stopped half-way may have left the service registered: clear it first.
  GuardProcess(folder, L"uninstall").wait();
  struct Step {
    const wchar_t* arg;
    int status;
    std::string out;
    std::string err;
  };
  const Step steps[] = {
      {L"install", 0, "安装成功\n", ""},
      {L"install", 1, "", "service Zelvan-test already exists\n"},
      {L"uninstall", 0, "卸载成功\n", ""},
      {L"uninstall", 1, "", "service Zelvan-test is not installed\n"},
      // Anything else, letter case included, does nothing.
      {L"Install", 0, "", ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.arg, step.arg + wcslen(step.arg)));
    GuardProcess p(folder, step.arg);
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.wait(), step.status);
    EXPECT_EQ(p.out(), step.out);
    EXPECT_EQ(p.err(), step.err);
  }
  EXPECT_THAT(folder.commands(), ::testing::IsEmpty());
}

// The console run at the product's own 3-second period: tasklist says the tray program is gone,
// so every line of restore.bat goes to netsh, once.
TEST(GuardProgram, ConsoleRunRestoresWhenTheTrayProgramIsGone) {
  GuardFolder folder;
  folder.tasklist("present.txt");
  write_file(folder.dir() / "restore.bat",
             "netsh interface ip set dns name=\"Ethernet 2\" source=dhcp\r\n"
             "netsh interface ip add dns name=\"Wi-Fi\" addr=192.168.1.1 index=1\r\n");

  // A console that the program shares, so that Ctrl+Break can reach it.
  FreeConsole();
  ASSERT_TRUE(AllocConsole());
  GuardProcess p(folder, L"");
  ASSERT_TRUE(p.started());
  // Present: the listing is read and nothing else happens.
  ASSERT_TRUE(eventually([&] { return !folder.commands().empty(); }, 60s)) << p.err();
  EXPECT_THAT(folder.commands(), ::testing::Each(::testing::Eq("tasklist")));

  folder.tasklist("absent.txt");
  ASSERT_TRUE(eventually([&] { return folder.commands().size() >= 2 && folder.commands().back() != "tasklist"; },
                         60s))
      << p.err() << ::testing::PrintToString(folder.commands());
  // One more period: the same script is not run again.
  std::this_thread::sleep_for(3500ms);
  // Ctrl+Break reaches every process of the console: sent while the guard's tasklist runs, it
  // ends that child first, and the guard ends as a failed listing makes it end ("no find",
  // status 1). So it goes just after a listing has started and had time to end, well before
  // the next.
  const auto seen = folder.commands().size();
  ASSERT_TRUE(eventually([&] { return folder.commands().size() > seen; }, 10s));
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(p.interrupt());
  EXPECT_EQ(p.wait(20s), 0);

  std::vector<std::string> netsh;
  for (const auto& c : folder.commands()) {
    if (c != "tasklist") netsh.push_back(c);
  }
  // cmd takes the outer quotes off the /C argument; the inner ones reach netsh backslashed.
  EXPECT_EQ(netsh, (std::vector<std::string>{
                       R"(netsh interface ip set dns name=\"Ethernet 2\" source=dhcp)",
                       R"(netsh interface ip add dns name=\"Wi-Fi\" addr=192.168.1.1 index=1)",
                   }));
  EXPECT_EQ(p.out(), "");
  // The script's lines keep their CR.
  EXPECT_EQ(log_messages(p.err()), (std::vector<std::string>{
                                       "开始服务",
                                       "restore dns cmd: netsh interface ip set dns name=\"Ethernet 2\" source=dhcp\r",
                                       "restore dns cmd: netsh interface ip add dns name=\"Wi-Fi\" addr=192.168.1.1 "
                                       "index=1\r",
                                       "停止服务",
                                   }))
      << p.err();
}

}  // namespace
