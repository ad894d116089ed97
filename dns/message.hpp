#pragma once
// The DNS message model (RFC 1035, EDNS0 per RFC 6891, client subnet per RFC 7871) and its
// wire codec. Names are presentation text, see dns/name.hpp for the exact spelling.
//
// Records are held through shared pointers: copying a Msg (its copy constructor) is the
// shallow copy and shares the records; deep_copy() duplicates them. Change a record only in a
// message you deep-copied or built yourself.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/error.hpp"
#include "dns/errors.hpp"
#include "dns/name.hpp"
#include "dns/types.hpp"

namespace zelvan::dns {

struct Header {
  std::uint16_t id = 0;
  bool response = false;
  std::uint8_t opcode = OpcodeQuery;  // 4 bits
  bool authoritative = false;
  bool truncated = false;
  bool recursion_desired = false;
  bool recursion_available = false;
  bool zero = false;  // the reserved Z bit, kept as received
  bool authenticated_data = false;
  bool checking_disabled = false;
  // The full response code: the header's 4 bits plus, when the message has an OPT record, its
  // 8 extended bits above them (RFC 6891 6.1.3). Values over 15 need an OPT record to pack.
  std::uint16_t rcode = RcodeSuccess;

  friend bool operator==(const Header&, const Header&) = default;
};

struct Question {
  std::string name;  // presentation form, fully qualified
  std::uint16_t qtype = TypeNone;
  std::uint16_t qclass = ClassINET;

  friend bool operator==(const Question&, const Question&) = default;
};

// Client subnet, EDNS0 option 8 (RFC 7871). On the wire the address is cut to the octets that
// source_prefix covers and the bits beyond the prefix are cleared; decoding rejects an option
// whose length or trailing bits disagree with its prefix.
struct EdnsSubnet {
  std::uint16_t family = 1;  // 1 IPv4 (address in the first 4 octets), 2 IPv6
  std::uint8_t source_prefix = 0;
  std::uint8_t scope_prefix = 0;
  std::array<std::uint8_t, 16> address{};

  friend bool operator==(const EdnsSubnet&, const EdnsSubnet&) = default;
};

// Any other option, its data as received.
struct EdnsRaw {
  std::uint16_t code = 0;
  std::vector<std::uint8_t> data;

  friend bool operator==(const EdnsRaw&, const EdnsRaw&) = default;
};

using EdnsOption = std::variant<EdnsSubnet, EdnsRaw>;

std::uint16_t option_code(const EdnsOption& opt) noexcept;

// Typed RDATA. The record's type says which alternative it holds; Unknown is allowed for every
// type (it is what an unknown type, or an empty RDATA, decodes to).
namespace rdata {

struct Unknown {
  std::vector<std::uint8_t> data;
  friend bool operator==(const Unknown&, const Unknown&) = default;
};
struct A {
  std::array<std::uint8_t, 4> addr{};
  friend bool operator==(const A&, const A&) = default;
};
struct AAAA {
  std::array<std::uint8_t, 16> addr{};
  friend bool operator==(const AAAA&, const AAAA&) = default;
};
// One domain name: CNAME, NS, PTR, MB, MD, MF, MG, MR.
struct Name {
  std::string name;
  friend bool operator==(const Name&, const Name&) = default;
};
// A 16-bit number and a name: MX (preference, exchange), also AFSDB and RT.
struct MX {
  std::uint16_t preference = 0;
  std::string exchange;
  friend bool operator==(const MX&, const MX&) = default;
};
struct SOA {
  std::string mname;
  std::string rname;
  std::uint32_t serial = 0;
  std::uint32_t refresh = 0;
  std::uint32_t retry = 0;
  std::uint32_t expire = 0;
  std::uint32_t minimum = 0;
  friend bool operator==(const SOA&, const SOA&) = default;
};
// Character-strings as raw octets (no escapes), each at most 255 octets.
struct TXT {
  std::vector<std::string> strings;
  friend bool operator==(const TXT&, const TXT&) = default;
};
struct SRV {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  std::string target;
  friend bool operator==(const SRV&, const SRV&) = default;
};
// Two names: MINFO (rmailbx, emailbx), also RP (mbox, txt).
struct MINFO {
  std::string rmailbx;
  std::string emailbx;
  friend bool operator==(const MINFO&, const MINFO&) = default;
};
struct PX {
  std::uint16_t preference = 0;
  std::string map822;
  std::string mapx400;
  friend bool operator==(const PX&, const PX&) = default;
};
struct NAPTR {
  std::uint16_t order = 0;
  std::uint16_t preference = 0;
  std::string flags;  // character-strings, raw octets
  std::string service;
  std::string regexp;
  std::string replacement;  // a name
  friend bool operator==(const NAPTR&, const NAPTR&) = default;
};
// OPT: the options only. The UDP payload size is the record's class and the extended rcode,
// version and DO flag are its TTL (see the edns_* helpers below).
struct OPT {
  std::vector<EdnsOption> options;
  friend bool operator==(const OPT&, const OPT&) = default;
};

}  // namespace rdata

using RData = std::variant<rdata::Unknown, rdata::A, rdata::AAAA, rdata::Name, rdata::MX,
                           rdata::SOA, rdata::TXT, rdata::SRV, rdata::MINFO, rdata::PX,
                           rdata::NAPTR, rdata::OPT>;

struct RR {
  std::string name;  // owner, presentation form
  std::uint16_t rrtype = TypeNone;
  std::uint16_t rrclass = ClassINET;
  std::uint32_t ttl = 0;
  RData data;

  template <typename T>
  const T* as() const noexcept { return std::get_if<T>(&data); }
  template <typename T>
  T* as() noexcept { return std::get_if<T>(&data); }

  friend bool operator==(const RR&, const RR&) = default;
};

using RRPtr = std::shared_ptr<RR>;

RRPtr new_rr(std::string name, std::uint16_t rrtype, std::uint32_t ttl, RData data,
             std::uint16_t rrclass = ClassINET);

// OPT record fields kept in its class and TTL (RFC 6891 6.1.3).
inline std::uint16_t edns_udp_size(const RR& opt) noexcept { return opt.rrclass; }
inline std::uint8_t edns_extended_rcode(const RR& opt) noexcept {
  return static_cast<std::uint8_t>(opt.ttl >> 24);
}
inline std::uint8_t edns_version(const RR& opt) noexcept {
  return static_cast<std::uint8_t>(opt.ttl >> 16);
}
inline bool edns_do(const RR& opt) noexcept { return (opt.ttl & 0x8000u) != 0; }
inline void set_edns_udp_size(RR& opt, std::uint16_t size) noexcept { opt.rrclass = size; }
inline void set_edns_do(RR& opt, bool on) noexcept {
  opt.ttl = on ? (opt.ttl | 0x8000u) : (opt.ttl & ~0x8000u);
}

// An OPT record: owner ".", the given payload size, TTL 0 (version 0, no flags), no options.
RRPtr new_opt(std::uint16_t udp_size = DefaultEdnsUdpSize);

// The octets a message was decoded from, which unpack keeps: a message passed on unchanged is
// then written out again as it came instead of being encoded anew (pack checks that its header,
// ID aside, and its section sizes are still the decoded ones, and writes the current ID). A
// copy of a message, shallow or deep, starts without them.
struct Msg;
Result<void> unpack(std::span<const std::uint8_t> wire, Msg& out);

class DecodedWire {
 public:
  DecodedWire() = default;
  DecodedWire(const DecodedWire&) noexcept {}
  DecodedWire& operator=(const DecodedWire&) noexcept {
    forget();
    return *this;
  }
  DecodedWire(DecodedWire&&) noexcept = default;
  DecodedWire& operator=(DecodedWire&&) noexcept = default;
  ~DecodedWire() = default;

  // Drops the octets, keeping the capacity (for pooled messages). Call it before changing a
  // decoded message in place in any way other than its ID; change records only in a message
  // you deep-copied or built yourself.
  void forget() noexcept { bytes_.clear(); }

 private:
  friend struct Msg;
  friend Result<void> unpack(std::span<const std::uint8_t> wire, Msg& out);

  std::vector<std::uint8_t> bytes_;  // whose header holds the decoded section counts
  Header header_;                    // as decoded, the extended rcode included
};

struct Msg {
  Header header;
  std::vector<Question> question;
  std::vector<RRPtr> answer;
  std::vector<RRPtr> ns;     // authority section
  std::vector<RRPtr> extra;  // additional section
  DecodedWire wire;          // set by unpack; not part of the message's value

  // The last OPT record of the additional section, or null.
  RR* is_edns0() const noexcept;

  // Makes this a query: a random id, recursion desired, one question {name, qtype, IN}.
  // The name is taken as given (use fqdn() for a name without its final dot).
  Msg& set_question(std::string_view name, std::uint16_t qtype);

  // Makes this a reply to request: its id, opcode, RD and CD bits and question; response set.
  Msg& set_reply(const Msg& request);

  // Appends an OPT record with this payload size (and the DO bit) unless there is one.
  Msg& set_edns0(std::uint16_t udp_size, bool do_bit = false);

  // Empties the message, keeping the capacity of its vectors (for pooled objects).
  void clear() noexcept;

  // The octets this message was decoded from, when pack may write them as they are: the header
  // (ID aside) and the section sizes are those decoded. Empty otherwise.
  std::span<const std::uint8_t> decoded_wire() const noexcept;

  // A copy that owns copies of every record.
  Msg deep_copy() const;

  // Same header and same records in the same order (records compared by content).
  friend bool operator==(const Msg& a, const Msg& b);
};

std::uint16_t random_id();

// Decodes wire into out, reusing out's vectors and strings; out is cleared first and is
// unspecified after an error. Trailing octets after the last section are ignored.
Result<void> unpack(std::span<const std::uint8_t> wire, Msg& out);
Result<Msg> unpack(std::span<const std::uint8_t> wire);

// Whether pack may write a decoded message's own octets (Msg::decoded_wire) or must encode it.
enum class Encoding { reuse_decoded, fresh };

// Encodes m with name compression into buf and gives the octets written. Allocates nothing.
// A decoded message that is unchanged goes out as the octets it came in, with its current ID,
// unless fresh is asked for. Errors: err_buffer_too_small when it does not fit, and the
// encoding errors.
Result<std::size_t> pack_into(const Msg& m, std::span<std::uint8_t> buf,
                              Encoding encoding = Encoding::reuse_decoded);

// Encodes m into buf when it fits, else into spill (resized as needed); gives the octets
// written, in buf or in spill. err_payload_too_big when the message exceeds 65535 octets.
Result<std::span<const std::uint8_t>> pack(const Msg& m, std::span<std::uint8_t> buf,
                                           std::vector<std::uint8_t>& spill,
                                           Encoding encoding = Encoding::reuse_decoded);

// Convenience for tests and cold paths.
Result<std::vector<std::uint8_t>> pack(const Msg& m, Encoding encoding = Encoding::reuse_decoded);

// The question section for log fields: "[{example.com. 1 1}]" ({name type class}, decimal).
std::string question_text(const Msg& m);
void append_question_text(std::string& out, const Msg& m);

}  // namespace zelvan::dns

template <>
struct fmt::formatter<zelvan::dns::Question> : fmt::formatter<std::string_view> {
  auto format(const zelvan::dns::Question& q, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{{{} {} {}}}", q.name, q.qtype, q.qclass);
  }
};
