// The SOCKS5 proxy's side of a CONNECT: the fuzzed bytes are what the proxy sends, read the
// way the dialler reads them (method choice, reply head, length byte, rest). Whether the dial
// may go on is worked out here on its own from the protocol, and the reply's size must stay
// inside the dialler's buffer and match the bytes its address type calls for.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "fuzz/fuzz_support.hpp"
#include "net/socks5.hpp"

using namespace zelvan;

namespace {

using zelvan::fuzz::check;

constexpr std::size_t kBuffer = 4 + 1 + 255 + 2;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  if (in.size() < 2) return 0;  // the proxy closed: an I/O error, no parsing
  const Error method = net::socks5_check_method(in.first<2>());
  check(method.ok() == (in[0] == 5 && in[1] == 0));
  if (!method.ok()) return 0;

  const auto reply = in.subspan(2);
  if (reply.size() < 4) return 0;
  std::size_t have = 4;
  auto got = net::socks5_reply_size(reply.first(have));
  if (got && *got == 0) {
    check(reply[3] == 3);  // only a domain name needs its length byte first
    if (reply.size() < 5) return 0;
    have = 5;
    got = net::socks5_reply_size(reply.first(have));
  }

  // The protocol's own reading of the same bytes.
  std::optional<std::size_t> want;
  if (reply[0] == 5 && reply[1] == 0 && reply[2] == 0) {
    if (reply[3] == 1) want = 10;
    if (reply[3] == 4) want = 22;
    if (reply[3] == 3 && reply[4] != 0) want = 7u + reply[4];
  }
  check(got.has_value() == want.has_value());
  if (got) {
    check(*got == *want && *got >= have && *got <= kBuffer);
  } else {
    check(!got.error().message().empty());
    // A refusal by the proxy is recognisable by identity.
    if (reply[0] == 5 && reply[1] >= 1 && reply[1] <= 8) {
      check(is(got.error(), net::socks5_reply_error(reply[1])));
    }
  }
  return 0;
}
