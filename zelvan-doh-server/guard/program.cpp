#include "zelvan-doh-server/guard/program.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>

#include "platform/process.hpp"
#include "zelvan-doh-server/guard/process_check.hpp"
#include "zelvan-doh-server/guard/restore_script.hpp"

namespace zelvan::guard {

platform::ServiceConfig serviceConfig() {
  return {.name = "Zelvan-test",
          .display_name = "service Display Name",
          .description = "service description"};
}

Program::Program(GuardSettings settings) : settings_(std::move(settings)) {}

Program::~Program() = default;  // jthread: request stop, then join

Error Program::Start() {
  if (loop_.joinable()) return Error("guard: already started");
  settings_.log("开始服务");
  loop_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
  return {};
}

Error Program::Stop() {
  settings_.log("停止服务");
  return {};
}

void Program::run(std::stop_token stop) {
  // Only this loop touches the script's last content.
  RestoreScript script(settings_.log, settings_.execute);
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  for (;;) {
    // Nothing ever notifies: this is a sleep that a stop request cuts short.
    if (wake.wait_for(lock, stop, settings_.period, [] { return false; }) || stop.stop_requested()) {
      return;
    }
    if (isProcessExist(settings_.image).found) {
      script.tray_present();
      continue;
    }
    script.filecmd_excute(settings_.script,
                          [this] { return isProcessListed(settings_.image); });
  }
}

Error enter_executable_directory() {
  auto exe = platform::executable_path();
  if (!exe) return Error::wrap(exe.error(), "enter executable directory: {}", exe.error());
  std::error_code ec;
  std::filesystem::current_path(exe->parent_path(), ec);
  if (ec) return Error::format("enter executable directory {}: {}", exe->parent_path().string(), ec.message());
  return {};
}

}  // namespace zelvan::guard
