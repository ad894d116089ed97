#include "zelvan-doh-main/app/replace_file.hpp"

#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>

#include "platform/files.hpp"

namespace zelvan::app {

bool replace_file(const std::filesystem::path& path, std::string_view text) {
  auto tmp = path;
  tmp += ".tmp";
  bool written = false;
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    written = static_cast<bool>(out);
  }
  // On the disk before the rename: otherwise a power cut could leave the new name with an
  // empty or zeroed file, neither the old content nor the new. A flush that fails (a scanner
  // holding the file, a file system without it) keeps the new content all the same: the old
  // one would be wrong for certain.
  if (written) (void)platform::flush_to_disk(tmp);
  using std::filesystem::perms;
  std::error_code ec;
  if (written) {
    std::filesystem::permissions(tmp, perms::owner_read | perms::owner_write | perms::group_read |
                                          perms::others_read,
                                 ec);
    // On Windows a reader holding the old file open makes the rename fail for a moment.
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::filesystem::rename(tmp, path, ec);
      if (!ec) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::filesystem::remove(tmp, ec);
  return false;
}

}  // namespace zelvan::app
