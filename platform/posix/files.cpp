#include "platform/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace zelvan::platform {

Result<void> flush_to_disk(const std::filesystem::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return failf("open {}: {}", path.string(), std::generic_category().message(errno));
  }
  const int synced = fsync(fd);
  const int err = errno;
  close(fd);
  if (synced != 0) return failf("fsync {}: {}", path.string(), std::generic_category().message(err));
  return {};
}

}  // namespace zelvan::platform
