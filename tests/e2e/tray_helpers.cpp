#include "e2e/tray_helpers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "platform/adapters.hpp"

extern char** environ;

namespace zelvan::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ProgramRun::ProgramRun(const fs::path& exe, std::vector<std::string> args, const fs::path& dir,
                       const std::string& name)
    : out_(dir / (name + ".out")), err_(dir / (name + ".err")) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Started from the test's folder: the program must find its files beside itself.
  spawned_ = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
}

ProgramRun::~ProgramRun() {
  if (spawned_ && !status_) kill_and_wait(SIGKILL);
}

bool ProgramRun::running() {
  poll();
  return spawned_ && !status_;
}

void ProgramRun::signal(int sig) const { kill(pid_, sig); }

std::optional<int> ProgramRun::wait(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (running() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  return status_;
}

std::optional<int> ProgramRun::kill_and_wait(int sig) {
  if (!spawned_ || status_) return status_;
  kill(pid_, sig);
  int st = 0;
  while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  return status_;
}

void ProgramRun::poll() {
  if (!spawned_ || status_) return;
  int st = 0;
  if (waitpid(pid_, &st, WNOHANG) == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  }
}

void write_tray_icon(const fs::path& path) {
  write_file(path, std::string("BM") + std::string("\x3a\0\0\0\0\0\0\0\x36\0\0\0", 12) +
                       std::string("\x28\0\0\0\x01\0\0\0\x01\0\0\0\x01\0\x18\0", 16) +
                       std::string(24, '\0'));
}

std::vector<std::string> fake_switched_interfaces(const FakeTools& tools) {
  std::vector<std::string> names;
  if (auto list = platform::list_adapters()) {
    for (const auto& a : *list) {
      using namespace platform::if_type;
      if (a.oper_status == platform::OperStatus::up &&
          (a.if_type == ethernet || a.if_type == ieee80211)) {
        tools.show_dns(a.friendly_name, "static_two");
        names.push_back(a.friendly_name);
      }
    }
  }
  return names;
}

std::vector<std::string> restore_bat_lines(const fs::path& home) {
  std::vector<std::string> out;
  std::istringstream in(read_file(home / "restore.bat"));
  for (std::string line; std::getline(in, line);) {
    std::erase(line, '"');
    out.push_back(line);
  }
  return out;
}

}  // namespace zelvan::testing
