// Encoding a message into wire form with name compression, allocation-free into a given buffer.

#include <array>

#include "dns/wire.hpp"

namespace zelvan::dns {
namespace {

// Checks that the sections can be encoded as they stand: counts fit 16 bits, no null records,
// OPT only once and only in the additional section, and an rcode the header (with OPT) can hold.
Result<const RR*> check_sections(const Msg& m) {
  const RR* opt = nullptr;
  for (const auto* section : {&m.answer, &m.ns, &m.extra}) {
    if (section->size() > 0xFFFF) return fail(err_too_many_records);
    for (const auto& rr : *section) {
      if (!rr) return fail(err_bad_rdata);
      if (rr->rrtype != TypeOPT) continue;
      if (section != &m.extra) return fail(err_opt_misplaced);
      if (opt != nullptr) return fail(err_opt_duplicate);
      if (rr->name != ".") return fail(err_bad_opt);
      opt = rr.get();
    }
  }
  if (m.question.size() > 0xFFFF) return fail(err_too_many_records);
  if (m.header.rcode > 0xFFF || (m.header.rcode > 0xF && opt == nullptr)) {
    return fail(err_bad_rcode);
  }
  return opt;
}

void write_header(wire::Writer& w, const Msg& m) {
  const Header& h = m.header;
  w.u16(h.id);
  std::uint8_t b2 = static_cast<std::uint8_t>((h.opcode & 0x0F) << 3);
  if (h.response) b2 |= 0x80;
  if (h.authoritative) b2 |= 0x04;
  if (h.truncated) b2 |= 0x02;
  if (h.recursion_desired) b2 |= 0x01;
  std::uint8_t b3 = static_cast<std::uint8_t>(h.rcode & 0x0F);
  if (h.recursion_available) b3 |= 0x80;
  if (h.zero) b3 |= 0x40;
  if (h.authenticated_data) b3 |= 0x20;
  if (h.checking_disabled) b3 |= 0x10;
  w.u8(b2);
  w.u8(b3);
  w.u16(static_cast<std::uint16_t>(m.question.size()));
  w.u16(static_cast<std::uint16_t>(m.answer.size()));
  w.u16(static_cast<std::uint16_t>(m.ns.size()));
  w.u16(static_cast<std::uint16_t>(m.extra.size()));
}

Result<void> write_rr(wire::Writer& w, const RR& rr, wire::CompressionTable& table,
                      std::uint16_t rcode) {
  if (auto ok = wire::write_name(w, rr.name, &table); !ok) return ok;
  w.u16(rr.rrtype);
  w.u16(rr.rrclass);
  std::uint32_t ttl = rr.ttl;
  // The rcode's upper 8 bits travel in the OPT record's TTL, and only there: a record that
  // came with other bits gets those of the rcode now in the header.
  if (rr.rrtype == TypeOPT) {
    ttl = (ttl & 0x00FFFFFFu) | static_cast<std::uint32_t>(rcode >> 4) << 24;
  }
  w.u32(ttl);
  const std::size_t length_at = w.off;
  w.u16(0);
  if (auto ok = wire::write_rdata(w, rr, table); !ok) return ok;
  const std::size_t rdlength = w.off - length_at - 2;
  if (rdlength > 0xFFFF) return fail(err_bad_rdata);
  w.put_u16_at(length_at, static_cast<std::uint16_t>(rdlength));
  return {};
}

}  // namespace

Result<std::size_t> pack_into(const Msg& m, std::span<std::uint8_t> buf, Encoding encoding) {
  if (encoding == Encoding::reuse_decoded) {
    const auto decoded = m.decoded_wire();
    if (!decoded.empty() && decoded.size() <= MaxMsgSize) {
      wire::Writer w{buf.data(), buf.size(), 0};
      w.bytes(decoded.data(), decoded.size());
      if (w.overflow()) return fail(err_buffer_too_small);
      w.put_u16_at(0, m.header.id);
      return w.off;
    }
  }
  auto opt = check_sections(m);
  if (!opt) return fail(opt.error());
  // Never more than a TCP length prefix can carry, whatever the buffer.
  const bool capped = buf.size() >= MaxMsgSize;
  wire::Writer w{buf.data(), capped ? MaxMsgSize : buf.size(), 0};
  wire::CompressionTable table;
  write_header(w, m);
  for (const auto& q : m.question) {
    if (auto ok = wire::write_name(w, q.name, &table); !ok) return fail(ok.error());
    w.u16(q.qtype);
    w.u16(q.qclass);
  }
  for (const auto* section : {&m.answer, &m.ns, &m.extra}) {
    for (const auto& rr : *section) {
      if (auto ok = write_rr(w, *rr, table, m.header.rcode); !ok) return fail(ok.error());
      if (w.overflow()) break;
    }
  }
  if (w.overflow()) return fail(capped ? err_payload_too_big : err_buffer_too_small);
  return w.off;
}

Result<std::span<const std::uint8_t>> pack(const Msg& m, std::span<std::uint8_t> buf,
                                           std::vector<std::uint8_t>& spill, Encoding encoding) {
  auto n = pack_into(m, buf, encoding);
  if (n) return std::span<const std::uint8_t>(buf.data(), *n);
  if (!is(n.error(), err_buffer_too_small)) return fail(n.error());
  spill.resize(MaxMsgSize);
  n = pack_into(m, spill, encoding);
  if (!n) return fail(n.error());
  spill.resize(*n);
  return std::span<const std::uint8_t>(spill.data(), *n);
}

Result<std::vector<std::uint8_t>> pack(const Msg& m, Encoding encoding) {
  std::array<std::uint8_t, 1232> small;
  std::vector<std::uint8_t> spill;
  auto out = pack(m, small, spill, encoding);
  if (!out) return fail(out.error());
  if (out->data() == spill.data()) return spill;
  return std::vector<std::uint8_t>(out->begin(), out->end());
}

}  // namespace zelvan::dns
