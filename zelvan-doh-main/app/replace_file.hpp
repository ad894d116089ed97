#pragma once
// Replacing a small file's content so that a crash or a failed write never leaves part of it.

#include <filesystem>
#include <string_view>

namespace zelvan::app {

// Writes text (binary: LF stays LF on Windows too) to "<name>.tmp" beside path, then renames
// it over path: a program killed meanwhile (or a power cut: the new content is on the disk
// before the rename) leaves the old content or the new, never half of one, and a reader
// holding the old file open on Windows only delays the rename a little. The file ends up
// readable by everyone and writable by its owner. False when the old content (or no file)
// stays: the write or the rename failed.
bool replace_file(const std::filesystem::path& path, std::string_view text);

}  // namespace zelvan::app
