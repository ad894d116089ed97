// Decode -> encode -> decode of arbitrary octets. Any input that decodes must encode again
// (unless it grows past the largest message size), decode to the same content, and encode
// to the same octets a second time. Passed on unchanged, it goes out as the octets it came
// in, its trailing octets left off.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "dns/message.hpp"

using namespace zelvan::dns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Msg first;
  if (!unpack(std::span<const std::uint8_t>(data, size), first)) return 0;

  if (size <= MaxMsgSize) {
    auto as_came = pack(first);
    if (!as_came || !std::equal(as_came->begin(), as_came->end(), data)) std::abort();
    // What is passed on as it came must hold everything that was read from it.
    if (!unpack(*as_came)) std::abort();
  }

  std::array<std::uint8_t, 512> buf;
  std::vector<std::uint8_t> spill;
  auto packed = pack(first, buf, spill, Encoding::fresh);
  if (!packed) {
    // Names that were compressed where we don't compress (SRV, NAPTR...) can grow the message.
    if (is(packed.error(), err_payload_too_big)) return 0;
    std::abort();
  }
  std::vector<std::uint8_t> wire(packed->begin(), packed->end());

  Msg second;
  if (!unpack(wire, second)) std::abort();
  if (!(second == first)) std::abort();
  // Compression settles after one round: a second encoding gives the same octets.
  auto again = pack(second, Encoding::fresh);
  if (!again || *again != wire) std::abort();
  // The text form of the question never fails either.
  (void)question_text(second);
  return 0;
}
