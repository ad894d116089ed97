// EDNS0 (RFC 6891): the OPT record's options, and the client-subnet option (RFC 7871).

#include "dns/wire.hpp"

namespace zelvan::dns {
namespace {

// Address bits a family can carry, or 0 for a family we can't encode.
unsigned family_bits(std::uint16_t family) noexcept {
  return family == 1 ? 32 : family == 2 ? 128 : 0;
}

// Whether the family and prefixes can stand in an option. Family 0 with both prefixes 0 and no
// address is what a client sends to ask that no subnet be added for it (dig +subnet=0 does).
bool subnet_fits(const EdnsSubnet& s) noexcept {
  const unsigned bits = family_bits(s.family);
  if (bits == 0) return s.family == 0 && s.source_prefix == 0 && s.scope_prefix == 0;
  return s.source_prefix <= bits && s.scope_prefix <= bits;
}

std::uint8_t prefix_mask(unsigned prefix) noexcept {
  return static_cast<std::uint8_t>(0xFF00u >> (prefix % 8 == 0 ? 8 : prefix % 8));
}

Result<EdnsSubnet> read_subnet(const std::uint8_t* p, std::size_t len) {
  if (len < 4) return fail(err_bad_ecs);
  EdnsSubnet s;
  s.family = static_cast<std::uint16_t>(p[0] << 8 | p[1]);
  s.source_prefix = p[2];
  s.scope_prefix = p[3];
  if (!subnet_fits(s)) return fail(err_bad_ecs);
  // The address holds exactly the octets the source prefix covers, host bits clear.
  std::size_t n = (s.source_prefix + 7u) / 8;
  if (len - 4 != n) return fail(err_bad_ecs);
  std::memcpy(s.address.data(), p + 4, n);
  if (n > 0 && (s.address[n - 1] & ~prefix_mask(s.source_prefix)) != 0) return fail(err_bad_ecs);
  return s;
}

Result<void> write_subnet(wire::Writer& w, const EdnsSubnet& s) {
  if (!subnet_fits(s)) return fail(err_bad_ecs);
  std::size_t n = (s.source_prefix + 7u) / 8;
  w.u16(EdnsCodeSubnet);
  w.u16(static_cast<std::uint16_t>(4 + n));
  w.u16(s.family);
  w.u8(s.source_prefix);
  w.u8(s.scope_prefix);
  if (n == 0) return {};
  w.bytes(s.address.data(), n - 1);
  w.u8(s.address[n - 1] & prefix_mask(s.source_prefix));
  return {};
}

}  // namespace

std::uint16_t option_code(const EdnsOption& opt) noexcept {
  if (const auto* raw = std::get_if<EdnsRaw>(&opt)) return raw->code;
  return EdnsCodeSubnet;
}

RRPtr new_opt(std::uint16_t udp_size) {
  return new_rr(".", TypeOPT, 0, rdata::OPT{}, udp_size);
}

namespace wire {

Result<void> read_options(Reader& r, rdata::OPT& out) {
  while (r.left() > 0) {
    if (r.left() < 4) return fail(err_bad_opt);
    std::uint16_t code = r.u16();
    std::size_t len = r.u16();
    if (r.left() < len) return fail(err_bad_opt);
    const std::uint8_t* p = r.msg.data() + r.off;
    if (code == EdnsCodeSubnet) {
      auto s = read_subnet(p, len);
      if (!s) return fail(s.error());
      out.options.emplace_back(*s);
    } else {
      out.options.emplace_back(EdnsRaw{code, std::vector<std::uint8_t>(p, p + len)});
    }
    r.off += len;
  }
  return {};
}

Result<void> write_options(Writer& w, const rdata::OPT& opt) {
  for (const auto& o : opt.options) {
    if (const auto* s = std::get_if<EdnsSubnet>(&o)) {
      if (auto ok = write_subnet(w, *s); !ok) return ok;
      continue;
    }
    const auto& raw = std::get<EdnsRaw>(o);
    if (raw.data.size() > 0xFFFF) return fail(err_bad_opt);
    w.u16(raw.code);
    w.u16(static_cast<std::uint16_t>(raw.data.size()));
    w.bytes(raw.data.data(), raw.data.size());
  }
  return {};
}

}  // namespace wire
}  // namespace zelvan::dns
