// The service logger of a run from a console: timestamped lines on standard error.

#include <cstdio>
#include <ctime>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "platform/service.hpp"

namespace zelvan::platform {

namespace {

class StderrLogger final : public ServiceLogger {
 public:
  Error error(std::string_view msg) override { return write("E", msg); }
  Error warning(std::string_view msg) override { return write("W", msg); }
  Error info(std::string_view msg) override { return write("I", msg); }

 private:
  static Error write(std::string_view level, std::string_view msg) {
    if (!write_stamped_stderr_line(fmt::format("{}! {}", level, msg))) {
      return Error("write to stderr failed");
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<ServiceLogger> make_stderr_logger() { return std::make_unique<StderrLogger>(); }

bool write_stamped_stderr_line(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  // One buffer, one write: lines written from several threads do not interleave.
  const std::string line = fmt::format("{} {}\n", stamp, text);
#ifdef _WIN32
  // A console shows bytes in its own code page (437, 936...), so UTF-8 written as it is comes
  // out garbled there: {fmt} writes to a console in UTF-16, to a file or a pipe the bytes.
  bool written = true;
  try {
    fmt::print(stderr, "{}", line);
  } catch (const std::exception&) {
    // Not UTF-8 (a line of a script saved in the ANSI code page, say): the bytes as they are.
    written = std::fwrite(line.data(), 1, line.size(), stderr) == line.size();
  }
#else
  const bool written = std::fwrite(line.data(), 1, line.size(), stderr) == line.size();
#endif
  // Windows' C runtime buffers standard error when it is a file: a process that is killed
  // would lose the line.
  std::fflush(stderr);
  return written;
}

}  // namespace zelvan::platform
