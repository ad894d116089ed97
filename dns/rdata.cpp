// Typed RDATA: decoding (names may be compressed in every type that carries one) and encoding
// (names compressed only in the RFC 1035 types, RFC 3597 section 4).

#include "dns/wire.hpp"

namespace zelvan::dns::wire {
namespace {

// Position of T among RData's alternatives, for switching on index().
template <typename T, std::size_t I = 0>
constexpr std::size_t alt() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, RData>, T>) {
    return I;
  } else {
    return alt<T, I + 1>();
  }
}

bool compressible(std::uint16_t t) noexcept {
  switch (t) {
    case TypeNS: case TypeMD: case TypeMF: case TypeCNAME: case TypeSOA: case TypeMB:
    case TypeMG: case TypeMR: case TypePTR: case TypeMINFO: case TypeMX:
      return true;
    default:
      return false;
  }
}

// Whether d holds the alternative that records of type t decode to.
bool matches(std::uint16_t t, const RData& d) noexcept {
  switch (t) {
    case TypeA: return std::holds_alternative<rdata::A>(d);
    case TypeAAAA: return std::holds_alternative<rdata::AAAA>(d);
    case TypeNS: case TypeMD: case TypeMF: case TypeCNAME: case TypeMB: case TypeMG:
    case TypeMR: case TypePTR:
      return std::holds_alternative<rdata::Name>(d);
    case TypeMX: case TypeAFSDB: case TypeRT: return std::holds_alternative<rdata::MX>(d);
    case TypeSOA: return std::holds_alternative<rdata::SOA>(d);
    case TypeTXT: return std::holds_alternative<rdata::TXT>(d);
    case TypeSRV: return std::holds_alternative<rdata::SRV>(d);
    case TypeMINFO: case TypeRP: return std::holds_alternative<rdata::MINFO>(d);
    case TypePX: return std::holds_alternative<rdata::PX>(d);
    case TypeNAPTR: return std::holds_alternative<rdata::NAPTR>(d);
    case TypeOPT: return std::holds_alternative<rdata::OPT>(d);
    default: return false;
  }
}

Result<void> read_string(Reader& r, std::string& out) {
  if (auto ok = r.need(1); !ok) return ok;
  std::size_t n = r.u8();
  if (auto ok = r.need(n); !ok) return ok;
  out.assign(reinterpret_cast<const char*>(r.msg.data() + r.off), n);
  r.off += n;
  return {};
}

Result<void> write_string(Writer& w, std::string_view s) {
  if (s.size() > 255) return fail(err_bad_rdata);
  w.u8(static_cast<std::uint8_t>(s.size()));
  w.bytes(s.data(), s.size());
  return {};
}

// The rest of the RDATA as it is (RFC 3597).
void keep_opaque(Reader& r, RData& out) {
  out.emplace<rdata::Unknown>().data.assign(r.msg.begin() + static_cast<std::ptrdiff_t>(r.off),
                                            r.msg.begin() + static_cast<std::ptrdiff_t>(r.end));
  r.off = r.end;
}

Result<void> read_typed(Reader& r, std::uint16_t t, RData& out) {
  Result<void> ok;
  switch (t) {
    case TypeA: {
      if (r.left() != 4) return fail(err_bad_rdata);
      auto& d = out.emplace<rdata::A>();
      std::memcpy(d.addr.data(), r.msg.data() + r.off, 4);
      r.off += 4;
      return {};
    }
    case TypeAAAA: {
      if (r.left() != 16) return fail(err_bad_rdata);
      auto& d = out.emplace<rdata::AAAA>();
      std::memcpy(d.addr.data(), r.msg.data() + r.off, 16);
      r.off += 16;
      return {};
    }
    case TypeNS: case TypeMD: case TypeMF: case TypeCNAME: case TypeMB: case TypeMG:
    case TypeMR: case TypePTR:
      return read_name(r, out.emplace<rdata::Name>().name);
    case TypeMX: case TypeAFSDB: case TypeRT: {
      auto& d = out.emplace<rdata::MX>();
      if (ok = r.need(2); !ok) return ok;
      d.preference = r.u16();
      return read_name(r, d.exchange);
    }
    case TypeSOA: {
      auto& d = out.emplace<rdata::SOA>();
      if (ok = read_name(r, d.mname); !ok) return ok;
      if (ok = read_name(r, d.rname); !ok) return ok;
      if (ok = r.need(20); !ok) return ok;
      d.serial = r.u32();
      d.refresh = r.u32();
      d.retry = r.u32();
      d.expire = r.u32();
      d.minimum = r.u32();
      return {};
    }
    case TypeTXT: {
      auto& d = out.emplace<rdata::TXT>();
      while (r.left() > 0) {
        if (ok = read_string(r, d.strings.emplace_back()); !ok) return ok;
      }
      return {};
    }
    case TypeSRV: {
      auto& d = out.emplace<rdata::SRV>();
      if (ok = r.need(6); !ok) return ok;
      d.priority = r.u16();
      d.weight = r.u16();
      d.port = r.u16();
      return read_name(r, d.target);
    }
    case TypeMINFO: case TypeRP: {
      auto& d = out.emplace<rdata::MINFO>();
      if (ok = read_name(r, d.rmailbx); !ok) return ok;
      return read_name(r, d.emailbx);
    }
    case TypePX: {
      auto& d = out.emplace<rdata::PX>();
      if (ok = r.need(2); !ok) return ok;
      d.preference = r.u16();
      if (ok = read_name(r, d.map822); !ok) return ok;
      return read_name(r, d.mapx400);
    }
    case TypeNAPTR: {
      auto& d = out.emplace<rdata::NAPTR>();
      if (ok = r.need(4); !ok) return ok;
      d.order = r.u16();
      d.preference = r.u16();
      if (ok = read_string(r, d.flags); !ok) return ok;
      if (ok = read_string(r, d.service); !ok) return ok;
      if (ok = read_string(r, d.regexp); !ok) return ok;
      return read_name(r, d.replacement);
    }
    case TypeOPT:
      return read_options(r, out.emplace<rdata::OPT>());
    default:
      keep_opaque(r, out);
      return {};
  }
}

}  // namespace

Result<void> read_rdata(std::span<const std::uint8_t> msg, std::size_t off, std::size_t len,
                        std::uint16_t rrtype, std::uint16_t rrclass, RData& out) {
  // An empty RDATA (dynamic update deletions, RFC 2136) fits no typed layout but OPT's; an
  // address record's layout is that of class IN only (a CH-class A record holds a name and a
  // 16-bit address), and data of a layout not known is kept as it is (RFC 3597).
  Reader r{msg, off, off + len, &err_bad_rdata};
  const bool address = rrtype == TypeA || rrtype == TypeAAAA;
  if ((len == 0 && rrtype != TypeOPT) || (address && rrclass != ClassINET)) {
    keep_opaque(r, out);
    return {};
  }
  if (auto ok = read_typed(r, rrtype, out); !ok) return ok;
  // A typed layout must use the RDATA exactly.
  if (r.off != r.end) return fail(err_bad_rdata);
  return {};
}

Result<void> write_rdata(Writer& w, const RR& rr, CompressionTable& table) {
  if (auto* u = rr.as<rdata::Unknown>()) {
    w.bytes(u->data.data(), u->data.size());
    return {};
  }
  if (!matches(rr.rrtype, rr.data)) return fail(err_bad_rdata);
  CompressionTable* t = compressible(rr.rrtype) ? &table : nullptr;
  Result<void> ok;
  switch (rr.data.index()) {
    case alt<rdata::A>(): {
      const auto& d = std::get<rdata::A>(rr.data);
      w.bytes(d.addr.data(), d.addr.size());
      return {};
    }
    case alt<rdata::AAAA>(): {
      const auto& d = std::get<rdata::AAAA>(rr.data);
      w.bytes(d.addr.data(), d.addr.size());
      return {};
    }
    case alt<rdata::Name>():
      return write_name(w, std::get<rdata::Name>(rr.data).name, t);
    case alt<rdata::MX>(): {
      const auto& d = std::get<rdata::MX>(rr.data);
      w.u16(d.preference);
      return write_name(w, d.exchange, t);
    }
    case alt<rdata::SOA>(): {
      const auto& d = std::get<rdata::SOA>(rr.data);
      if (ok = write_name(w, d.mname, t); !ok) return ok;
      if (ok = write_name(w, d.rname, t); !ok) return ok;
      w.u32(d.serial);
      w.u32(d.refresh);
      w.u32(d.retry);
      w.u32(d.expire);
      w.u32(d.minimum);
      return {};
    }
    case alt<rdata::TXT>(): {
      for (const auto& s : std::get<rdata::TXT>(rr.data).strings) {
        if (ok = write_string(w, s); !ok) return ok;
      }
      return {};
    }
    case alt<rdata::SRV>(): {
      const auto& d = std::get<rdata::SRV>(rr.data);
      w.u16(d.priority);
      w.u16(d.weight);
      w.u16(d.port);
      return write_name(w, d.target, t);
    }
    case alt<rdata::MINFO>(): {
      const auto& d = std::get<rdata::MINFO>(rr.data);
      if (ok = write_name(w, d.rmailbx, t); !ok) return ok;
      return write_name(w, d.emailbx, t);
    }
    case alt<rdata::PX>(): {
      const auto& d = std::get<rdata::PX>(rr.data);
      w.u16(d.preference);
      if (ok = write_name(w, d.map822, t); !ok) return ok;
      return write_name(w, d.mapx400, t);
    }
    case alt<rdata::NAPTR>(): {
      const auto& d = std::get<rdata::NAPTR>(rr.data);
      w.u16(d.order);
      w.u16(d.preference);
      if (ok = write_string(w, d.flags); !ok) return ok;
      if (ok = write_string(w, d.service); !ok) return ok;
      if (ok = write_string(w, d.regexp); !ok) return ok;
      return write_name(w, d.replacement, t);
    }
    case alt<rdata::OPT>():
      return write_options(w, std::get<rdata::OPT>(rr.data));
    default:
      return fail(err_bad_rdata);
  }
}

}  // namespace zelvan::dns::wire
