#pragma once
// The guard service: watches for the tray program and, once it is gone, runs the restore
// script it left beside us, so that the computer does not stay pointed at a dead 127.0.0.1.

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>

#include "common/error.hpp"
#include "common/execute_cmd.hpp"
#include "platform/service.hpp"
#include "zelvan-doh-server/guard/guard_log.hpp"

namespace zelvan::guard {

inline constexpr std::string_view store_file = "restore.bat";
inline constexpr std::string_view watched_image = "Zelvan_DoH.exe";

// Name "Zelvan-test", display name and description; the wrapper's defaults for the rest.
platform::ServiceConfig serviceConfig();

struct GuardSettings {
  std::chrono::milliseconds period = std::chrono::seconds(3);  // wait before every check
  std::filesystem::path script = std::string(store_file);     // relative to the working dir
  std::string image = std::string(watched_image);
  GuardLog log = stderr_log;
  CommandRunner execute = execute_cmd;  // runs each restore line
};

class Program final : public platform::ServiceHandler {
 public:
  explicit Program(GuardSettings settings = {});
  // Ends the watch loop: the service is over and the process about to end.
  ~Program() override;
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Logs "开始服务" and starts run on a thread of its own; returns at once.
  Error Start() override;
  // Logs "停止服务". The loop keeps going; it ends with the Program, when Run has returned.
  Error Stop() override;

  // The watch loop: wait a period, look for the image, run the script if it is gone; again,
  // until stop is requested.
  void run(std::stop_token stop);

 private:
  GuardSettings settings_;
  std::jthread loop_;
};

// Makes the directory of the running executable the working directory, so that the guard
// finds the script the tray program writes beside itself when both are installed together.
// A service otherwise starts wherever the service control manager puts it.
Error enter_executable_directory();

}  // namespace zelvan::guard
