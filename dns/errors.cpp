#include "dns/errors.hpp"

namespace zelvan::dns {

const Error err_short_read("dns: short read");
const Error err_id_mismatch("dns: id mismatch");
const Error err_payload_too_big("dns: payload bigger than max dns message size");

const Error err_truncated("dns: message truncated inside a question or record");
const Error err_section_count("dns: section counts larger than the message content");
const Error err_rdlength("dns: rdlength past the end of the message");
const Error err_bad_rdata("dns: bad rdata");
const Error err_bad_pointer("dns: compression pointer does not point backwards");
const Error err_too_many_pointers("dns: too many compression pointers");
const Error err_bad_label("dns: bad label type");

const Error err_label_too_long("dns: label longer than 63 octets");
const Error err_name_too_long("dns: domain name longer than 255 octets");
const Error err_bad_name("dns: bad domain name");
const Error err_not_fqdn("dns: domain must be fully qualified");

const Error err_opt_misplaced("dns: OPT record outside the additional section");
const Error err_opt_duplicate("dns: more than one OPT record");
const Error err_bad_opt("dns: bad OPT record");
const Error err_bad_ecs("dns: bad client subnet option");
const Error err_bad_rcode("dns: extended rcode needs an OPT record and at most 12 bits");

const Error err_buffer_too_small("dns: buffer too small");
const Error err_too_many_records("dns: more than 65535 entries in a section");

}  // namespace zelvan::dns
