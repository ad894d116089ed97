#pragma once
// How the DoH service tells this client apart: the host name of the DoH URL carries either the
// user's account ID (kept in "userid_file" beside the program) or, without one, the MAC string
// of the computer's first network adapter that has a hardware address.

#include <filesystem>
#include <string>
#include <string_view>

#include "zelvan-doh-main/app/dns_switch.hpp"  // AdapterSource

namespace zelvan::app {

inline constexpr std::string_view userid_file = "userid_file";

// The MAC string when no adapter has a hardware address or the list cannot be read.
inline constexpr std::string_view unknown_mac = "xxxxxxxxxxxx";

// True when every character of text is a letter or a decimal digit (Unicode general categories
// L and Nd); true for the empty text. A byte sequence that is not valid UTF-8 counts as a
// character that is neither.
bool IsValidId(std::string_view text);

// An account ID: 4 to 12 bytes of UTF-8 (bytes, not characters) and IsValidId.
bool valid_account_id(std::string_view id);

// The hardware address of the first adapter that has one, as lower-case hex pairs joined by
// ":", or unknown_mac. When the list cannot be read, "fail to get net interfaces: <error>"
// goes to standard output first.
std::string getMacAddrs(const AdapterSource& adapters = platform::list_adapters);

// The client identity read at start. At most one of the two is set; both stay empty when
// "userid_file" holds something that is not a valid account ID.
struct Identity {
  std::string account_id;
  std::string mac;  // getMacAddrs() without its ":"
};

// Reads the account ID from file, whole and untrimmed; a missing, unreadable or empty file
// gives the MAC string instead.
Identity read_identity(const std::filesystem::path& file,
                       const AdapterSource& adapters = platform::list_adapters);

// Fills the four %s placeholders of the DoH URL template in order: "-", the account ID, "",
// "" when the account ID is valid; otherwise "", "", "-", the MAC string. "%%" is a percent
// sign; missing placeholders simply leave values unused.
std::string fill_doh_url(std::string_view url_template, const Identity& identity);

}  // namespace zelvan::app
