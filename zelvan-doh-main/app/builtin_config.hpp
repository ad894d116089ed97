#pragma once
// The tray program's only configuration: a YAML text built into the program, with one DoH
// upstream "local" whose URL is a template the client identity fills in at start.

#include <string>
#include <string_view>

#include "zelvan-doh-main/app/identity.hpp"
#include "zelvan-doh-main/dispatcher/config.hpp"

namespace zelvan::app {

inline constexpr std::string_view local_upstream = "local";

// The configuration text with the DoH server's address (connected to on port 443), the client
// label and the DoH domain put in; four blanks per level, ending with two line ends. The URL
// keeps its four %s placeholders, all in the first label of the host name.
std::string builtin_config_text(std::string_view doh_server_address, std::string_view client_label,
                                std::string_view doh_domain);

// Fills the URL of the upstream "local" in place (see fill_doh_url); a configuration without
// that upstream is left as it is.
void fill_local_url(dispatcher::Config& config, const Identity& identity);

// The filled URL of "local", or "" when there is none.
std::string local_url(const dispatcher::Config& config);

}  // namespace zelvan::app
