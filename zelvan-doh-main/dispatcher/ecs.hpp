#pragma once
// The fixed EDNS0 client subnet (RFC 7871) an upstream may add to the queries it forwards.
// The option is parsed once when the upstream is built and then shared, read-only, by every
// query of that upstream.

#include <string_view>

#include "common/error.hpp"
#include "dns/message.hpp"

namespace zelvan::dispatcher {

// "address/prefix": IPv4 (also written IPv4-mapped, ::ffff:a.b.c.d) gives family 1 and a
// 4-byte address, anything else family 2 and 16 bytes; host bits are kept, the encoder
// clears them. Errors, the whole text in the brackets:
//   "invalid ECS address [%s], not a CIDR notation"  no "/"
//   "invalid ECS address [%s], invalid ip"
//   "invalid ECS address [%s], invalid net mask"     not a decimal number, outside 0 to 128,
//                                                    or above 32 for an IPv4 address
Result<dns::EdnsSubnet> newEDNS0SubnetFromStr(std::string_view text);

// Whether the message's OPT record (the last one in the additional section) holds a
// client-subnet option.
bool checkMsgHasECS(const dns::Msg& m) noexcept;

// Puts opt into m in place: replaces the first client-subnet option of m's OPT record, or
// appends it to that record's options, or adds an OPT record (payload size 1480, no flags)
// holding only opt. The OPT record is changed in place: call it on a deep copy.
dns::Msg& applyECS(dns::Msg& m, const dns::EdnsSubnet& opt);

}  // namespace zelvan::dispatcher
