#pragma once
// What the C++ library does not do for files.

#include <filesystem>

#include "common/error.hpp"

namespace zelvan::platform {

// Puts what was written to the file at path on the disk (fsync, FlushFileBuffers): a file that
// is renamed over another after it keeps its content through a power cut or a system crash.
Result<void> flush_to_disk(const std::filesystem::path& path);

}  // namespace zelvan::platform
