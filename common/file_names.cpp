#include "common/file_names.hpp"

#include <exception>

namespace zelvan {

std::filesystem::path utf8_path(std::string_view s) {
  try {
    return std::filesystem::path(
        std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
  } catch (const std::exception&) {
    return {};  // not UTF-8: the conversion to the system's wide form fails
  }
}

std::string path_utf8(const std::filesystem::path& p) {
  const std::u8string u8 = p.u8string();
  return std::string(reinterpret_cast<const char*>(u8.data()), u8.size());
}

}  // namespace zelvan
