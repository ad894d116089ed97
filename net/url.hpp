#pragma once
// A small, strict parser for absolute http(s) request URLs. It keeps the text as written
// (only the scheme is lower-cased), so that a parsed URL prints back to its canonical form.
// Rejected on purpose: user info (the transport would turn it into a header), fragments,
// characters outside RFC 3986 and malformed percent escapes.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zelvan::net {

struct Url {
  std::string scheme;       // lower case
  std::string host;         // as written (a name in other scripts in its "xn--" ASCII form);
                            // an IPv6 literal keeps its brackets
  std::string port;         // decimal digits, empty when the URL names none
  std::string path;         // as written (escaped form), may be empty
  std::string query;        // without the '?'
  bool force_query = false;  // a '?' is printed even when query is empty

  // scheme "://" authority path ["?" query]
  std::string text() const;
  // host[:port], as the Host header and :authority carry it.
  std::string authority() const;
  // The host without IPv6 brackets: the TLS server name or the address to verify.
  std::string_view hostname() const noexcept;
  // The port number, or the scheme's default (443 for https, 80 for http).
  std::uint16_t port_number() const noexcept;
  // path (or "/") and, when present, "?" query: the request target.
  std::string request_target() const;
};

// Parses an absolute URL "scheme://host[:port][/path][?query]".
Result<Url> parse_url(std::string_view text);

// True when hostname (no brackets) is an IPv4 or IPv6 address literal.
bool is_ip_literal(std::string_view hostname) noexcept;

}  // namespace zelvan::net
