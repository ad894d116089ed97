#pragma once
// Domain names in presentation form.
//
// The codec keeps every name as text, fully qualified, with its final dot ("example.com.",
// the root is "."). Label octets are written as they are, except:
//   - the octets . ( ) ; space @ " and backslash are written as a backslash and the octet;
//   - octets below 0x20 or above 0x7e are written as \DDD (three decimal digits).
// Letter case is kept. Names are compared byte by byte on this form elsewhere in the program,
// so a decoded name always has exactly this spelling.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"

namespace zelvan::dns {

// The presentation-form syntax test of the domain lists: gives (number of labels, ok).
// Reading left to right, \DDD stands for one octet (any value), a backslash followed by any
// other character for that character, an unescaped "." ends a label. Fails on an empty text,
// a text without a final unescaped ".", two unescaped dots in a row, a label over 63 octets,
// or a sum over the labels of (1 + label length) above 256. A leading dot passes (an empty
// first label, counted). "." passes with 0 labels.
std::pair<int, bool> is_domain_name(std::string_view s) noexcept;

// True when s ends with an unescaped ".".
bool is_fqdn(std::string_view s) noexcept;

// s with a final "." appended unless it already has an unescaped one.
std::string fqdn(std::string_view s);

// Presentation name to wire form (uncompressed, root octet included) into out, which must hold
// 255 octets; gives the wire length. Errors: err_not_fqdn, err_bad_name (empty label, \DDD above
// 255), err_label_too_long, err_name_too_long.
Result<std::size_t> name_to_wire(std::string_view name, std::span<std::uint8_t, 255> out) noexcept;

// Wire-form name (uncompressed, already validated) to presentation form, replacing out's content.
void wire_to_name(std::span<const std::uint8_t> wire, std::string& out);

}  // namespace zelvan::dns
