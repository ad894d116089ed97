#pragma once
// The processor architecture and operating system this program was built for, by the names
// the start-up record uses ("amd64", "windows").

#include <string_view>

namespace zelvan::app {

constexpr std::string_view build_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#else
  return "unknown";
#endif
}

constexpr std::string_view build_os() {
#if defined(_WIN32)
  return "windows";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

}  // namespace zelvan::app
