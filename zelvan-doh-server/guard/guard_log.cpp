#include "zelvan-doh-server/guard/guard_log.hpp"

#include <cstdio>
#include <ctime>
#include <string>

#include <fmt/format.h>

namespace zelvan::guard {

void stderr_log(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  // One buffer, one write: lines from the loop and the service callbacks do not interleave.
  std::string text = fmt::format("{} {}\n", stamp, line);
  std::fwrite(text.data(), 1, text.size(), stderr);
  // Windows' C runtime buffers stderr when it is a file: a guard that is killed would lose it.
  std::fflush(stderr);
}

}  // namespace zelvan::guard
