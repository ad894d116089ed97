#include "net/url.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "common/text.hpp"

namespace zelvan::net {
namespace {

bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_hex(char c) noexcept {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_unreserved(char c) noexcept {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool is_sub_delim(char c) noexcept {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}
bool is_pchar(char c) noexcept { return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@'; }

// Checks that part only holds allowed characters and well-formed percent escapes.
Result<void> check_component(std::string_view text, std::string_view part, std::string_view what,
                             bool (*allowed)(char)) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if (c == '%') {
      if (i + 2 >= part.size() || !is_hex(part[i + 1]) || !is_hex(part[i + 2])) {
        return failf("parse \"{}\": invalid URL escape \"{}\"", text, part.substr(i, 3));
      }
      i += 2;
      continue;
    }
    if (!allowed(c)) {
      return failf("parse \"{}\": invalid character \"{}\" in {}", text, std::string_view(&c, 1),
                   what);
    }
  }
  return {};
}

// RFC 3492 Punycode of one label's code points.
std::string punycode(const std::u32string& in) {
  constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  auto adapt = [](std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / damp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
  };
  auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); };

  std::string out;
  for (char32_t c : in) {
    if (c < 0x80) out += static_cast<char>(c);
  }
  const auto basic = static_cast<std::uint32_t>(out.size());
  if (basic > 0) out += '-';
  std::uint32_t n = 0x80, delta = 0, bias = 72, handled = basic;
  while (handled < in.size()) {
    std::uint32_t m = UINT32_MAX;
    for (char32_t c : in) {
      if (c >= n && c < m) m = c;
    }
    delta += (m - n) * (handled + 1);  // at most 63 code points: no overflow
    n = m;
    for (char32_t c : in) {
      if (c < n) ++delta;
      if (c != n) continue;
      std::uint32_t q = delta;
      for (std::uint32_t k = base;; k += base) {
        const std::uint32_t t = k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
        if (q < t) break;
        out += digit(t + (q - t) % (base - t));
        q = (q - t) / (base - t);
      }
      out += digit(q);
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

// A host name in its ASCII form, as DNS, TLS and HTTP carry it: an ASCII label stays as
// written, any other becomes "xn--" and its Punycode, its ASCII letters in lower case. Full
// UTS #46 mapping (case folding beyond ASCII, normalisation) is not done. nullopt for invalid
// UTF-8 and for a label of more than 63 code points.
std::optional<std::string> ascii_host(std::string_view host) {
  std::string out;
  while (true) {
    const auto dot = host.find('.');
    const std::string_view label = host.substr(0, dot);
    const bool ascii = std::all_of(label.begin(), label.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
      out += label;
    } else {
      std::u32string points;
      for (std::string_view rest = label; !rest.empty();) {
        char32_t rune = 0;
        const std::size_t n = decode_utf8(rest, rune);
        if (n == 0) return std::nullopt;
        if (rune >= 'A' && rune <= 'Z') rune += 'a' - 'A';
        points += rune;
        rest.remove_prefix(n);
      }
      // No DNS label is longer than 63 octets; the encoding of a longer one could overflow.
      if (points.size() > 63) return std::nullopt;
      out += "xn--";
      out += punycode(points);
    }
    if (dot == std::string_view::npos) return out;
    out += '.';
    host.remove_prefix(dot + 1);
  }
}

bool path_char(char c) noexcept { return is_pchar(c) || c == '/'; }
bool query_char(char c) noexcept { return is_pchar(c) || c == '/' || c == '?'; }
bool reg_name_char(char c) noexcept { return is_unreserved(c) || is_sub_delim(c); }

}  // namespace

bool is_ip_literal(std::string_view hostname) noexcept {
  if (hostname.empty() || hostname.size() >= 64) return false;
  // Windows' address parser also takes "[::1]" and "[::1]:53"; a literal has no brackets.
  if (hostname.find_first_of("[]") != std::string_view::npos) return false;
  boost::system::error_code ec;
  boost::asio::ip::make_address(hostname, ec);
  return !ec;
}

Result<Url> parse_url(std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return failf("parse \"{}\": invalid control character in URL", text);
  }
  if (text.empty()) return failf("parse \"\": empty url");

  Url url;
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) {
    return failf("parse \"{}\": missing protocol scheme", text);
  }
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
      return failf("parse \"{}\": first path segment in URL cannot contain colon", text);
    }
    url.scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return failf("parse \"{}\": invalid URI for request", text);
  rest.remove_prefix(2);

  if (rest.find('#') != std::string_view::npos) {
    return failf("parse \"{}\": fragment not allowed in a request URL", text);
  }
  const auto auth_end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, auth_end);
  rest = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);

  if (authority.find('@') != std::string_view::npos) {
    return failf("parse \"{}\": user info not allowed in a request URL", text);
  }
  std::string_view host = authority;
  std::string ascii_name;  // the host in its ASCII form
  std::string_view port;
  bool has_port = false;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) {
      return failf("parse \"{}\": missing ']' in host", text);
    }
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return failf("parse \"{}\": invalid port \"{}\" after host", text, after);
      port = after.substr(1);
      has_port = true;
    }
    const std::string_view literal = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    if (literal.empty() || literal.size() >= 64 ||
        !boost::asio::ip::make_address(literal, ec).is_v6() || ec) {
      return failf("parse \"{}\": invalid IPv6 host \"{}\"", text, host);
    }
  } else {
    const auto pc = authority.rfind(':');
    if (pc != std::string_view::npos) {
      host = authority.substr(0, pc);
      port = authority.substr(pc + 1);
      has_port = true;
    }
    if (host.find('%') != std::string_view::npos) {
      return failf("parse \"{}\": escapes not allowed in host", text);
    }
    // A name in other scripts (an account ID in the DoH URL, say) goes out in its ASCII form.
    if (auto ascii = ascii_host(host)) {
      ascii_name = std::move(*ascii);
      host = ascii_name;
    }
    if (auto r = check_component(text, host, "host", reg_name_char); !r) return fail(r.error());
  }
  if (host.empty()) return failf("parse \"{}\": missing host", text);
  if (has_port) {
    std::uint32_t value = 0;
    const auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), is_digit) ||
        ec != std::errc() || p != port.data() + port.size() || value == 0 || value > 65535) {
      return failf("parse \"{}\": invalid port \":{}\" after host", text, port);
    }
  }
  url.host = host;
  url.port = port;

  std::string_view path = rest;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    path = rest.substr(0, q);
    url.force_query = true;
    url.query = rest.substr(q + 1);
  }
  if (auto r = check_component(text, path, "path", path_char); !r) return fail(r.error());
  if (auto r = check_component(text, url.query, "query", query_char); !r) return fail(r.error());
  url.path = path;
  return url;
}

std::string Url::authority() const {
  std::string out = host;
  if (!port.empty()) {
    out += ':';
    out += port;
  }
  return out;
}

std::string Url::text() const {
  std::string out = scheme;
  out += "://";
  out += authority();
  out += path;
  if (force_query || !query.empty()) {
    out += '?';
    out += query;
  }
  return out;
}

std::string_view Url::hostname() const noexcept {
  std::string_view h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

std::uint16_t Url::port_number() const noexcept {
  if (!port.empty()) {
    std::uint16_t v = 0;
    std::from_chars(port.data(), port.data() + port.size(), v);
    return v;
  }
  return scheme == "http" ? 80 : 443;
}

std::string Url::request_target() const {
  std::string out = path.empty() ? std::string("/") : path;
  if (force_query || !query.empty()) {
    out += '?';
    out += query;
  }
  return out;
}

}  // namespace zelvan::net
