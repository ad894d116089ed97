#pragma once
// What the fuzz targets share.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace zelvan::fuzz {

// A property the target checks: its failure is a crash that libFuzzer reports.
inline void check(bool ok) {
  if (!ok) std::abort();
}

// Removes dir when the process ends. List files must live as long as the process: the loaded
// lists stay cached by their paths.
inline void remove_at_exit(const std::string& dir) {
  static std::string kept;
  kept = dir;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(kept, ec);
  });
}

}  // namespace zelvan::fuzz
