#pragma once
// File names given as UTF-8 text (a configuration's), on every system.

#include <filesystem>
#include <string>
#include <string_view>

namespace zelvan {

// The file that a UTF-8 text names. On Windows a path made from a narrow text is read in the
// ANSI code page, so a name outside it would name another file or none: this one is converted
// from UTF-8. Text that is not UTF-8 gives an empty path (which names no file).
std::filesystem::path utf8_path(std::string_view s);

// A path as UTF-8 text: what utf8_path takes back.
std::string path_utf8(const std::filesystem::path& p);

}  // namespace zelvan
