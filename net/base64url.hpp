#pragma once
// Base64 in the URL-safe alphabet without padding (RFC 4648 section 5), as the "dns" query
// parameter of RFC 8484 carries it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zelvan::net {

// Length of the encoding of n octets.
constexpr std::size_t base64url_encoded_len(std::size_t n) noexcept { return (n * 8 + 5) / 6; }

// Appends the encoding of data to out (no '=' padding).
void append_base64url(std::string& out, std::span<const std::uint8_t> data);

// Decodes text written in the URL-safe alphabet, with or without padding; rejects any other
// character and impossible lengths.
Result<std::vector<std::uint8_t>> decode_base64url(std::string_view text);

}  // namespace zelvan::net
