// DoHBody, fed the way the HTTP client feeds it: a status, an announced length or none, the
// body in pieces until the sink wants no more, then the outcome (a read error or not). The
// reply must be what the DoH rules say, worked out here on their own: the status, then the
// length rules, then the first bytes decoded exactly as dns::unpack decodes them. Every input
// runs twice, the second time on buffers the first one gave back to the pools.
//
// Input: status (2 bytes: top bit set means 200), flags (bit 0 length announced, bit 1 read
// error, bit 2 length taken as is rather than near the body's size), length (2 bytes), piece
// size, repeat count (the body is the rest, repeated, to reach past 64 KiB), body.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dns/message.hpp"
#include "fuzz/fuzz_support.hpp"
#include "zelvan-doh-main/dispatcher/upstream_doh.hpp"

using namespace zelvan;
using namespace zelvan::dispatcher;

namespace {

using zelvan::fuzz::check;

struct Want {
  std::string error;  // empty: a reply
  dns::Msg reply;
};

Want model(int status, std::optional<std::uint64_t> length, const Error& body_error,
           std::span<const std::uint8_t> body) {
  auto decode = [](std::span<const std::uint8_t> bytes) {
    Want w;
    if (auto r = dns::unpack(bytes, w.reply); !r) w.error = fmt::format("invalid reply: {}", r.error());
    return w;
  };
  if (status != 200) return {fmt::format("bad http status codes {}", status), {}};
  if (length) {
    if (*length > 65535) {
      return {fmt::format("content-length {} is larger than max dns msg size 65535", *length), {}};
    }
    if (*length < 12) {
      return {fmt::format("content-length {} is smaller than dns header size 12", *length), {}};
    }
    if (body.size() < *length) {
      return {fmt::format("unexpected err when read http resp body: {}",
                          body_error ? body_error.message() : "unexpected EOF"),
              {}};
    }
    return decode(body.first(*length));
  }
  if (body_error) return {fmt::format("unexpected err when read http resp body: {}", body_error), {}};
  const std::size_t n = std::min<std::size_t>(body.size(), 65536);
  if (n < 12 || n > 65535) return {fmt::format("invalid body length: {}", n), {}};
  return decode(body.first(n));
}

void exchange(int status, std::optional<std::uint64_t> length, const Error& body_error,
              std::span<const std::uint8_t> body, std::size_t piece) {
  DoHBody sink;
  net::HttpResponse resp;
  resp.status = status;
  resp.content_length = length;
  resp.body_error = body_error;
  if (sink.begin(status, length)) {
    bool wants = true;
    for (std::size_t at = 0; at < body.size() && wants; at += piece) {
      wants = sink.append(body.subspan(at, std::min(piece, body.size() - at)));
    }
    resp.body_complete = wants && !body_error;
  }
  const Want want = model(status, length, body_error, body);
  auto got = sink.reply(resp);
  if (want.error.empty()) {
    check(got.has_value() && *got != nullptr && **got == want.reply);
  } else {
    check(!got.has_value() && got.error().message() == want.error);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 7) return 0;
  const int status = (data[0] & 0x80) ? 200 : (data[0] << 8 | data[1]) % 1000;
  const std::uint8_t flags = data[2];
  const std::uint16_t len_bits = static_cast<std::uint16_t>(data[3] << 8 | data[4]);
  // Long bodies and one-byte pieces are slow: a few values of their bytes ask for them.
  const std::size_t piece = data[5] == 0 ? 1 : data[5] * 37u;
  const std::size_t repeat = data[6] < 240 ? 1 : 1 + (data[6] - 239u) * 4;
  std::vector<std::uint8_t> body;
  for (std::size_t i = 0; i < repeat; ++i) body.insert(body.end(), data + 7, data + size);

  std::optional<std::uint64_t> length;
  if (flags & 1) {
    // Near the body's size (short, exact or long) or any 16-bit value, sometimes past 64 KiB.
    const std::int64_t near = static_cast<std::int64_t>(body.size()) + static_cast<std::int8_t>(data[4]);
    length = (flags & 4) ? std::uint64_t{len_bits} + ((flags & 8) ? 65536u : 0u)
                         : static_cast<std::uint64_t>(std::max<std::int64_t>(near, 0));
  }
  const Error body_error = (flags & 2) ? Error("stream reset by peer") : Error();
  exchange(status, length, body_error, body, piece);
  exchange(status, length, body_error, body, piece);
  return 0;
}
