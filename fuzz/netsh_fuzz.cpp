// parse_show_dns on arbitrary tool output. The pieces are cut again here, and each is checked
// against the C library's address parser: a piece that inet_pton reads is a server with its
// canonical text, and no other piece is, but for an IPv6 address with a zone ("%1", which
// the tool prints for site-local servers).

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "zelvan-doh-main/app/netsh.hpp"

using namespace zelvan::app;

namespace {

using zelvan::fuzz::check;

std::string_view trim(std::string_view s) {
  constexpr std::string_view spaces = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(spaces);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(spaces) - first + 1);
}

std::vector<std::string_view> pieces_of(std::string_view out) {
  std::vector<std::string_view> pieces;
  const auto first = out.find(':');
  if (first == std::string_view::npos) return pieces;
  const auto second = out.find(':', first + 1);
  std::string_view rest = trim(out.substr(first + 1, second == std::string_view::npos
                                                         ? std::string_view::npos
                                                         : second - first - 1));
  for (;;) {
    const auto end = rest.find("\r\n    ");
    pieces.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 6);
  }
  return pieces;
}

// The canonical text the C library gives the address, or "" when it is none.
std::string libc_canonical(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return {};
  const std::string s(text);
  unsigned char bytes[16];
  char buf[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, s.c_str(), bytes) == 1) {
    return inet_ntop(AF_INET, bytes, buf, sizeof buf);
  }
  if (inet_pton(AF_INET6, s.c_str(), bytes) != 1) return {};
  static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(mapped, mapped + 12, bytes)) return inet_ntop(AF_INET, bytes + 12, buf, sizeof buf);
  return inet_ntop(AF_INET6, bytes, buf, sizeof buf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const auto servers = parse_show_dns(output);
  const auto pieces = pieces_of(output);

  std::size_t next = 0;
  for (std::size_t piece = 0; piece < pieces.size(); ++piece) {
    const std::string want = libc_canonical(trim(pieces[piece]));
    const bool listed = next < servers.size() && servers[next].piece == piece;
    if (!want.empty()) {
      check(listed && servers[next].address == want);
    } else if (listed) {
      // Only a zone makes an address the C library does not read; the text stays parseable.
      check(pieces[piece].find('%') != std::string_view::npos);
      check(pieces[piece].find('\0') == std::string_view::npos);
      check(canonical_address(servers[next].address) == servers[next].address);
    }
    if (listed) ++next;
  }
  check(next == servers.size());
  return 0;
}
