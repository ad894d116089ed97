#include "zelvan-doh-main/app/app_log.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "platform/process.hpp"

namespace zelvan::app {

void open_app_log(Logger& log, const std::string& path) {
  log.set_level(app_log_level);
  auto sink = open_log_file(path);
  if (!sink) {
    fmt::print(stdout, "error opening file: {}\n", sink.error());
    std::fflush(stdout);
    log.set_sink(nullptr);
    return;
  }
  log.set_sink(std::move(*sink));
}

void enter_program_directory() {
  std::filesystem::path exe;
  if (auto path = platform::executable_path()) {
    exe = std::move(*path);
  } else {
    fmt::print(stdout, "get executable file failed : {}\n", path.error());
    std::fflush(stdout);
  }
  const auto dir = exe.parent_path();
  if (dir.empty()) return;  // "." : stay where we are
  std::error_code ec;
  std::filesystem::current_path(dir, ec);
}

}  // namespace zelvan::app
