#include "platform/files.hpp"

#include <windows.h>

#include "platform/windows/text.hpp"

namespace zelvan::platform {

Result<void> flush_to_disk(const std::filesystem::path& path) {
  // FlushFileBuffers needs a handle that may write.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return failf("CreateFile {}: {}", win32::narrow(path.wstring()), win32::last_error_text());
  }
  const bool flushed = FlushFileBuffers(file) != 0;
  const DWORD err = GetLastError();
  CloseHandle(file);
  if (!flushed) {
    return failf("FlushFileBuffers {}: {}", win32::narrow(path.wstring()), win32::error_text(err));
  }
  return {};
}

}  // namespace zelvan::platform
