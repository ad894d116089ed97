#include "zelvan-doh-main/dispatcher/domainlist/line_scanner.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/file_names.hpp"

namespace zelvan::dispatcher::domainlist {

LineScanner::LineScanner(std::istream& in)
    : in_(in), buf_(std::make_unique_for_overwrite<char[]>(max_line)) {}

bool LineScanner::next(std::string_view& line) {
  if (!next_line(line)) return false;
  // A file that a Windows editor saved may open with a UTF-8 byte order mark, which is no part
  // of the first entry.
  if (first_) {
    first_ = false;
    if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  }
  return true;
}

bool LineScanner::next_line(std::string_view& line) {
  for (;;) {
    const char* begin = buf_.get() + start_;
    const std::size_t avail = end_ - start_;
    if (const void* nl = std::memchr(begin, '\n', avail)) {
      std::size_t len = static_cast<const char*>(nl) - begin;
      start_ += len + 1;
      if (len > 0 && begin[len - 1] == '\r') --len;
      line = {begin, len};
      return true;
    }
    if (eof_) {
      if (avail == 0) return false;
      std::size_t len = avail;
      if (begin[len - 1] == '\r') --len;
      start_ = end_;
      line = {begin, len};
      return true;
    }
    if (avail == max_line) return false;  // the line does not fit: the input ends here
    if (start_ > 0) {
      std::memmove(buf_.get(), begin, avail);
      start_ = 0;
      end_ = avail;
    }
    in_.read(buf_.get() + end_, static_cast<std::streamsize>(max_line - end_));
    const auto got = static_cast<std::size_t>(in_.gcount());
    end_ += got;
    // A read failure counts as the end of the input.
    if (got == 0 || !in_) eof_ = true;
  }
}

namespace {

bool is_ascii_space(unsigned char c) noexcept {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Length of a multi-byte UTF-8 white-space character at the start of s, or 0.
std::size_t utf8_space_prefix(std::string_view s) noexcept {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // NEL, NBSP
  if (s.size() >= 3) {
    const unsigned c = (b(0) << 16) | (b(1) << 8) | b(2);
    if (c == 0xE19A80 ||                                   // U+1680
        (c >= 0xE28080 && c <= 0xE2808A) ||                // U+2000..U+200A
        c == 0xE280A8 || c == 0xE280A9 || c == 0xE280AF ||  // U+2028, U+2029, U+202F
        c == 0xE2819F || c == 0xE38080) {                   // U+205F, U+3000
      return 3;
    }
  }
  return 0;
}

// Length of a multi-byte UTF-8 white-space character at the end of s, or 0.
std::size_t utf8_space_suffix(std::string_view s) noexcept {
  if (s.size() >= 2 && utf8_space_prefix(s.substr(s.size() - 2)) == 2) return 2;
  if (s.size() >= 3 && utf8_space_prefix(s.substr(s.size() - 3)) == 3) return 3;
  return 0;
}

}  // namespace

std::string_view trim_space(std::string_view s) noexcept {
  for (;;) {
    if (!s.empty() && is_ascii_space(static_cast<unsigned char>(s.front()))) {
      s.remove_prefix(1);
    } else if (const std::size_t n = utf8_space_prefix(s)) {
      s.remove_prefix(n);
    } else {
      break;
    }
  }
  for (;;) {
    if (!s.empty() && is_ascii_space(static_cast<unsigned char>(s.back()))) {
      s.remove_suffix(1);
    } else if (const std::size_t n = utf8_space_suffix(s)) {
      s.remove_suffix(n);
    } else {
      break;
    }
  }
  return s;
}

Result<std::unique_ptr<std::istream>> open_list_file(const std::string& path) {
  errno = 0;
  auto file = std::make_unique<std::ifstream>(utf8_path(path), std::ios::in | std::ios::binary);
  if (!file->is_open()) {
    const int err = errno;
    return failf("open {}: {}", path, err != 0 ? std::strerror(err) : "cannot open file");
  }
  return file;
}

}  // namespace zelvan::dispatcher::domainlist
