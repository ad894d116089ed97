#pragma once
// Line reading for the list files (domain lists and network lists): the 64 KiB line limit,
// white-space trimming and opening, shared by both loaders.

#include <cstddef>
#include <istream>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zelvan::dispatcher::domainlist {

// Reads lines ending in "\n" (a "\r" before it dropped; the last line needs no end). A line
// must fit, with its line end, in 64 KiB: a longer line, like a read failure, ends the input
// there without an error, as the list loaders want. A UTF-8 byte order mark at the start of the
// input is dropped.
class LineScanner {
 public:
  static constexpr std::size_t max_line = 64 * 1024;

  explicit LineScanner(std::istream& in);

  // The next line, valid until the following call; false at the end of the input.
  bool next(std::string_view& line);

 private:
  bool next_line(std::string_view& line);

  std::istream& in_;
  std::unique_ptr<char[]> buf_;
  std::size_t start_ = 0;  // unread bytes are buf_[start_, end_)
  std::size_t end_ = 0;
  bool eof_ = false;
  bool first_ = true;
};

// White space as Unicode defines it, removed at both ends (UTF-8).
std::string_view trim_space(std::string_view s) noexcept;

// Opens a list file for reading in binary mode; fails with "open <path>: <reason>".
Result<std::unique_ptr<std::istream>> open_list_file(const std::string& path);

}  // namespace zelvan::dispatcher::domainlist
