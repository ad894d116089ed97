#pragma once
// The codec's errors: single values, recognised with is(err, dns::err_...).

#include "common/error.hpp"

namespace zelvan::dns {

// Framing and transport (used by the readers and writers around the codec).
extern const Error err_short_read;       // "dns: short read": fewer than 12 octets
extern const Error err_id_mismatch;      // "dns: id mismatch"
extern const Error err_payload_too_big;  // message larger than 65535 octets

// Decoding.
extern const Error err_truncated;         // the data ends inside a question or record
extern const Error err_section_count;     // a section count promises more than the data holds
extern const Error err_rdlength;          // RDLENGTH runs past the end of the message
extern const Error err_bad_rdata;         // RDATA does not fit its type (also when packing)
extern const Error err_bad_pointer;       // compression pointer not pointing backwards
extern const Error err_too_many_pointers; // too many compression pointers in one name
extern const Error err_bad_label;         // label type 0x40 / 0x80 (extended, reserved)

// Names (decoding and encoding).
extern const Error err_label_too_long;  // a label over 63 octets
extern const Error err_name_too_long;   // a name over 255 octets in wire form
extern const Error err_bad_name;        // empty label, bad escape
extern const Error err_not_fqdn;        // presentation name without its final dot

// EDNS0.
extern const Error err_opt_misplaced;  // OPT record in the answer or authority section
extern const Error err_opt_duplicate;  // more than one OPT record
extern const Error err_bad_opt;        // OPT with a non-root name or broken option framing
extern const Error err_bad_ecs;        // client-subnet option inconsistent with its prefix
extern const Error err_bad_rcode;      // rcode over 15 without OPT, or over 4095

// Encoding.
extern const Error err_buffer_too_small;  // pack_into: the message does not fit
extern const Error err_too_many_records;  // a section with more than 65535 entries

}  // namespace zelvan::dns
