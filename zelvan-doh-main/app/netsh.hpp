#pragma once
// The netsh command lines that switch and restore an interface's DNS servers, and the reading
// of what `netsh interface ip show dns` prints.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvan::app {

// netsh interface ip show dns "<name>"
std::string show_dns_command(std::string_view name);
// netsh interface ip set dns "<name>" static <address>
std::string set_dns_command(std::string_view name, std::string_view address);
// netsh interface ip add dns "<name>" <address> index=<index>
std::string add_dns_command(std::string_view name, std::string_view address, std::size_t index);

// The same for an interface's IPv6 servers, which `interface ip` leaves alone:
// netsh interface ipv6 set dnsservers "<name>" static <address>
std::string set_dns6_command(std::string_view name, std::string_view address);
// netsh interface ipv6 add dnsservers "<name>" <address> index=<index>
std::string add_dns6_command(std::string_view name, std::string_view address, std::size_t index);
// netsh interface ipv6 set dnsservers "<name>" dhcp: the servers the network hands out.
std::string dhcp_dns6_command(std::string_view name);

// Whether name may stand between the double quotes of those commands. The command interpreter
// acts on a double quote (ends the quoting), a percent sign (expands variables even inside
// quotes) and a line break (ends the command); NUL would cut the line short. Where the
// interpreter is sh (not Windows), also on a dollar sign and a backquote.
bool command_safe_name(std::string_view name);

// The canonical text of an IP address: dotted decimal for IPv4, also for an IPv4-mapped IPv6
// address; RFC 5952 text for other IPv6. nullopt when text (trimmed) is no address, or an
// IPv6 address with a zone.
std::optional<std::string> canonical_address(std::string_view text);

struct ShownServer {
  std::size_t piece;    // position of the piece the address came from, from 0
  std::string address;  // canonical text
};

// The servers in the output of the show command. The tool prints the first server after the
// first colon and each further one on a line of its own, indented, separated by CR LF; the
// next labelled line ends the list. So: the text between the first and the second colon,
// trimmed, cut at every CR LF followed by four blanks; each piece that parses as an address
// is a server. Output without a colon holds no servers.
std::vector<ShownServer> parse_show_dns(std::string_view output);

}  // namespace zelvan::app
