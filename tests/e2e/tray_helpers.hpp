#pragma once
// What the tray program's e2e tests share: a program run with its output in files, the tray
// icon, the interfaces the program will switch, and restore.bat as the fake netsh sees it.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/fake_tools.hpp"

namespace zelvan::testing {

// A program run with stdin from /dev/null and stdout and stderr into dir/<name>.out and
// dir/<name>.err. Killed and reaped when it is destroyed.
class ProgramRun {
 public:
  ProgramRun(const std::filesystem::path& exe, std::vector<std::string> args,
             const std::filesystem::path& dir, const std::string& name);
  ~ProgramRun();
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  bool spawned() const { return spawned_; }
  bool running();
  void signal(int sig) const;
  // The exit status, -sig when a signal ended it, or nullopt when it is still running after
  // timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Sends sig and waits for the end; the status as wait gives it.
  std::optional<int> kill_and_wait(int sig);
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

 private:
  void poll();

  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  bool spawned_ = false;
  std::optional<int> status_;
};

// A 1 x 1, 24-bit BMP: the tray icon.
void write_tray_icon(const std::filesystem::path& path);

// The interfaces of this machine that the tray program switches (up, Ethernet or Wi-Fi), each
// given two static DNS servers in the fake netsh.
std::vector<std::string> fake_switched_interfaces(const FakeTools& tools);

// home/restore.bat's lines as the fake netsh logs them (the shell took the quotes off).
std::vector<std::string> restore_bat_lines(const std::filesystem::path& home);

}  // namespace zelvan::testing
