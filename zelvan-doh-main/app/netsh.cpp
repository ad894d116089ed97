#include "zelvan-doh-main/app/netsh.hpp"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

namespace zelvan::app {
namespace {

constexpr std::string_view spaces = " \t\n\v\f\r";

std::string_view trim(std::string_view s) {
  auto first = s.find_first_not_of(spaces);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(spaces) - first + 1);
}

}  // namespace

std::string show_dns_command(std::string_view name) {
  return fmt::format("netsh interface ip show dns \"{}\"", name);
}

std::string set_dns_command(std::string_view name, std::string_view address) {
  return fmt::format("netsh interface ip set dns \"{}\" static {}", name, address);
}

std::string add_dns_command(std::string_view name, std::string_view address, std::size_t index) {
  return fmt::format("netsh interface ip add dns \"{}\" {} index={}", name, address, index);
}

std::string set_dns6_command(std::string_view name, std::string_view address) {
  return fmt::format("netsh interface ipv6 set dnsservers \"{}\" static {}", name, address);
}

std::string add_dns6_command(std::string_view name, std::string_view address, std::size_t index) {
  return fmt::format("netsh interface ipv6 add dnsservers \"{}\" {} index={}", name, address, index);
}

std::string dhcp_dns6_command(std::string_view name) {
  return fmt::format("netsh interface ipv6 set dnsservers \"{}\" dhcp", name);
}

bool command_safe_name(std::string_view name) {
#ifdef _WIN32
  constexpr std::string_view acted_on("\"%\r\n\0", 5);
#else
  // sh, the interpreter there, also expands $ and runs `...` between double quotes.
  constexpr std::string_view acted_on("\"%\r\n\0$`", 7);
#endif
  return name.find_first_of(acted_on) == std::string_view::npos;
}

std::optional<std::string> canonical_address(std::string_view text) {
  const std::string_view trimmed = trim(text);
  // The socket library reads a C string: a NUL would end the text early and let whatever
  // follows it pass.
  if (trimmed.find('\0') != std::string_view::npos) return std::nullopt;
  // A zone ("%12") names the interface, which the command names already; the interpreter
  // would also act on its percent sign.
  if (trimmed.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(trimmed, ec);
  if (ec) return std::nullopt;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

std::vector<ShownServer> parse_show_dns(std::string_view output) {
  std::vector<ShownServer> servers;
  auto first = output.find(':');
  if (first == std::string_view::npos) return servers;
  auto second = output.find(':', first + 1);
  std::string_view rest = trim(output.substr(
      first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1));

  constexpr std::string_view next_line = "\r\n    ";
  for (std::size_t piece = 0;; ++piece) {
    auto end = rest.find(next_line);
    if (auto address = canonical_address(rest.substr(0, end))) {
      servers.push_back({piece, std::move(*address)});
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + next_line.size());
  }
  return servers;
}

}  // namespace zelvan::app
