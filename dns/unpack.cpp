// Decoding a message from wire form. Every length and count from the wire is checked against
// the octets actually present before it is used.

#include <algorithm>

#include "dns/wire.hpp"

namespace zelvan::dns {
namespace {

enum class Section { answer, authority, additional };

// Smallest wire sizes, used to bound reservations by what the data can hold.
constexpr std::size_t min_question_len = 5;
constexpr std::size_t min_rr_len = 11;

void read_header(std::span<const std::uint8_t> wire, Header& h, std::uint16_t counts[4]) {
  h.id = static_cast<std::uint16_t>(wire[0] << 8 | wire[1]);
  std::uint8_t b2 = wire[2];
  std::uint8_t b3 = wire[3];
  h.response = (b2 & 0x80) != 0;
  h.opcode = (b2 >> 3) & 0x0F;
  h.authoritative = (b2 & 0x04) != 0;
  h.truncated = (b2 & 0x02) != 0;
  h.recursion_desired = (b2 & 0x01) != 0;
  h.recursion_available = (b3 & 0x80) != 0;
  h.zero = (b3 & 0x40) != 0;
  h.authenticated_data = (b3 & 0x20) != 0;
  h.checking_disabled = (b3 & 0x10) != 0;
  h.rcode = b3 & 0x0F;
  for (int i = 0; i < 4; ++i) {
    counts[i] = static_cast<std::uint16_t>(wire[4 + 2 * i] << 8 | wire[5 + 2 * i]);
  }
}

Result<void> read_question(wire::Reader& r, Question& q) {
  if (auto ok = wire::read_name(r, q.name); !ok) return ok;
  if (auto ok = r.need(4); !ok) return ok;
  q.qtype = r.u16();
  q.qclass = r.u16();
  return {};
}

// An owner name that is a pointer to the first question's name, as in most answers, is that
// name: copied, not decoded again. question_name: null without a question.
Result<void> read_owner(wire::Reader& r, const std::string* question_name, std::string& out) {
  if (question_name != nullptr && r.left() >= 2 && r.msg[r.off] == 0xC0 &&
      r.msg[r.off + 1] == HeaderSize) {
    out = *question_name;
    r.off += 2;
    return {};
  }
  return wire::read_name(r, out);
}

Result<RRPtr> read_rr(wire::Reader& r, const std::string* question_name) {
  auto rr = std::make_shared<RR>();
  if (auto ok = read_owner(r, question_name, rr->name); !ok) return fail(ok.error());
  if (auto ok = r.need(10); !ok) return fail(ok.error());
  rr->rrtype = r.u16();
  rr->rrclass = r.u16();
  rr->ttl = r.u32();
  std::size_t rdlength = r.u16();
  if (r.left() < rdlength) return fail(err_rdlength);
  if (auto ok = wire::read_rdata(r.msg, r.off, rdlength, rr->rrtype, rr->rrclass, rr->data); !ok) {
    return fail(ok.error());
  }
  r.off += rdlength;
  return rr;
}

Result<void> read_section(wire::Reader& r, std::uint16_t count, Section section,
                          const std::string* question_name, std::vector<RRPtr>& out,
                          bool& seen_opt) {
  if (count == 0) return {};  // most sections of most messages
  out.reserve(std::min<std::size_t>(count, r.left() / min_rr_len));
  for (std::uint16_t i = 0; i < count; ++i) {
    if (r.left() == 0) return fail(err_section_count);
    auto rr = read_rr(r, question_name);
    if (!rr) return fail(rr.error());
    if ((*rr)->rrtype == TypeOPT) {
      if (section != Section::additional) return fail(err_opt_misplaced);
      if (seen_opt) return fail(err_opt_duplicate);
      if ((*rr)->name != ".") return fail(err_bad_opt);
      seen_opt = true;
    }
    out.push_back(std::move(*rr));
  }
  return {};
}

}  // namespace

Result<void> unpack(std::span<const std::uint8_t> wire, Msg& out) {
  out.wire.forget();
  if (wire.size() < HeaderSize) return fail(err_short_read);
  std::uint16_t counts[4];
  out.header = Header{};
  read_header(wire, out.header, counts);
  out.answer.clear();
  out.ns.clear();
  out.extra.clear();

  wire::Reader r{wire, HeaderSize, wire.size()};
  // Questions are decoded into the existing elements so that a reused Msg keeps the capacity
  // of its name strings.
  const std::size_t qdcount = counts[0];
  if (out.question.size() > qdcount) out.question.resize(qdcount);
  if (out.question.capacity() < qdcount) {
    out.question.reserve(std::min(qdcount, r.left() / min_question_len));
  }
  for (std::size_t i = 0; i < qdcount; ++i) {
    if (r.left() == 0) return fail(err_section_count);
    if (i == out.question.size()) out.question.emplace_back();
    if (auto ok = read_question(r, out.question[i]); !ok) return ok;
  }

  // The question vector is complete: its first name stays where it is.
  const std::string* qname = qdcount > 0 ? &out.question[0].name : nullptr;
  bool seen_opt = false;
  if (auto ok = read_section(r, counts[1], Section::answer, qname, out.answer, seen_opt); !ok) {
    return ok;
  }
  if (auto ok = read_section(r, counts[2], Section::authority, qname, out.ns, seen_opt); !ok) {
    return ok;
  }
  if (auto ok = read_section(r, counts[3], Section::additional, qname, out.extra, seen_opt); !ok) {
    return ok;
  }
  if (const RR* opt = out.is_edns0()) {
    out.header.rcode |= static_cast<std::uint16_t>(edns_extended_rcode(*opt) << 4);
  }
  // Trailing octets are not part of the message.
  out.wire.bytes_.assign(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(r.off));
  out.wire.header_ = out.header;
  return {};
}

Result<Msg> unpack(std::span<const std::uint8_t> wire) {
  Msg m;
  if (auto ok = unpack(wire, m); !ok) return fail(ok.error());
  return m;
}

}  // namespace zelvan::dns
