// The proxy's answers, read apart from the connection that carries them (the dialler reads
// the bytes, these functions say what they mean).

#include "net/socks5.hpp"

#include <array>

namespace zelvan::net {

namespace {

using namespace socks5_wire;

const std::array<Error, 8> reply_errors = {
    Error("general SOCKS server failure"),     Error("connection not allowed by ruleset"),
    Error("network unreachable"),              Error("host unreachable"),
    Error("connection refused"),               Error("TTL expired"),
    Error("command not supported"),            Error("address type not supported"),
};

}  // namespace

Error socks5_reply_error(std::uint8_t code) {
  if (code == 0) return Error();
  if (code <= reply_errors.size()) return reply_errors[code - 1];
  return Error::format("unknown reply code {}", code);
}

Error socks5_check_method(std::span<const std::uint8_t, 2> choice) {
  if (choice[0] != kVersion) return Error::format("unexpected protocol version {}", choice[0]);
  if (choice[1] == kNoAcceptableMethods) return Error("no acceptable authentication methods");
  if (choice[1] != kNoAuth) return Error::format("unsupported authentication method {}", choice[1]);
  return Error();
}

Result<std::size_t> socks5_reply_size(std::span<const std::uint8_t> head) {
  if (head.size() < 4) return failf("short reply head: {} bytes", head.size());
  if (head[0] != kVersion) return failf("unexpected protocol version {}", head[0]);
  if (head[1] != 0) return fail(socks5_reply_error(head[1]));
  if (head[2] != 0) return failf("reserved field is {}, not 0", head[2]);
  switch (head[3]) {
    case kAtypIPv4: return std::size_t{4 + 4 + 2};
    case kAtypIPv6: return std::size_t{4 + 16 + 2};
    case kAtypDomain:
      if (head.size() < 5) return std::size_t{0};
      if (head[4] == 0) return failf("empty bound host name in reply");
      return std::size_t{4 + 1} + head[4] + 2;
    default:
      return failf("unknown address type {} in reply", head[3]);
  }
}

}  // namespace zelvan::net
