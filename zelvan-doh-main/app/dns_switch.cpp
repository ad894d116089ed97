#include "zelvan-doh-main/app/dns_switch.hpp"

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "zelvan-doh-main/app/netsh.hpp"
#include "zelvan-doh-main/app/replace_file.hpp"

namespace zelvan::app {
namespace {

constexpr std::string_view loopback = "127.0.0.1";
constexpr std::string_view loopback6 = "::1";

bool qualifies(const platform::Adapter& a) {
  using namespace platform::if_type;
  if (a.oper_status != platform::OperStatus::up) return false;
  return a.if_type == ethernet || a.if_type == token_ring || a.if_type == ieee80211 ||
         a.if_type == ieee1394;
}

// Windows lists fec0:0:0:ffff::1, ::2 and ::3 (in the site-local prefix that RFC 3879 withdrew)
// as the IPv6 DNS servers of an interface that has none configured.
bool stand_in(std::string_view canonical) {
  return canonical == "fec0:0:0:ffff::1" || canonical == "fec0:0:0:ffff::2" ||
         canonical == "fec0:0:0:ffff::3";
}

std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) return std::nullopt;
  return text;
}

}  // namespace

DnsSwitch::DnsSwitch(Logger& log, AdapterSource adapters, CommandRunner execute,
                     std::filesystem::path dir)
    : log_(log), adapters_(std::move(adapters)), execute_(std::move(execute)), dir_(std::move(dir)) {}

void DnsSwitch::StoreInterfaceInfo() {
  std::vector<platform::Adapter> adapters;
  if (auto listed = adapters_()) {
    adapters = std::move(*listed);
  } else {
    log_.errorf("StoreInterfaceInfo: failed to list network adapters: {}", listed.error());
  }

  std::string restore;
  std::string setting;
  for (const auto& adapter : adapters) {
    if (!qualifies(adapter)) continue;
    const std::string& name = adapter.friendly_name;
    if (!command_safe_name(name)) {
      log_.with_field("interface", name)
          .error("StoreInterfaceInfo: interface skipped, its name holds a double quote, a percent "
                 "sign or a line break");
      continue;
    }

    // A failed show still prints what it prints; an empty output simply holds no server.
    auto shown = execute_(show_dns_command(name));
    // netsh's index is the place in the list from 1: index=1 puts a server before the one
    // set first. Each further server goes behind those restored before it, in the order found.
    std::size_t restored = 0;  // lines of this interface: the first server always makes one
    for (const auto& server : parse_show_dns(shown.output)) {
      log_.info("interface name is " + name + ", ip address is " + server.address);
      if (restored == 0) {
        if (server.address == loopback) {
          log_.info("interface " + name + " dns server is 127.0.0.1 , restore dns to " +
                    std::string(fallback_resolver));
          restore += set_dns_command(name, fallback_resolver);
        } else {
          restore += set_dns_command(name, server.address);
        }
        restore += '\n';
        restored = 1;
      } else if (server.address != loopback) {
        restore += add_dns_command(name, server.address, ++restored);
        restore += '\n';
      }

      // Switched only when the tool's first piece was an address, right after it is saved.
      if (server.piece == 0) switch_to(name, set_dns_command(name, loopback), loopback, setting);
    }

    save_and_switch_ipv6(name, adapter.ipv6_dns_servers, restore, setting);
  }

  const bool saved = replace_file(dir_ / restore_file, restore);
  replace_file(dir_ / setting_file, setting);
  if (saved) {
    log_.infof("save restore dns cmd ({}) to file ({})", restore, restore_file);
  } else {
    // The interfaces are switched already: what the file still holds (if anything) belongs to
    // an earlier start. The program's own restore uses these commands instead.
    log_.errorf("failed to save restore dns cmd ({}) to file ({})", restore, restore_file);
    unsaved_restore_ = std::move(restore);
  }
}

// `interface ip` is IPv4 alone: servers the system has over IPv6 would still be asked in the
// clear. They are saved and the interface switched to the dispatcher's IPv6 address the same
// way as for IPv4.
void DnsSwitch::save_and_switch_ipv6(const std::string& name,
                                     const std::vector<std::string>& servers, std::string& restore,
                                     std::string& setting) {
  std::size_t restored = 0;  // as for IPv4
  bool listed = false;
  bool to_dhcp = false;
  for (const auto& text : servers) {
    auto address = canonical_address(text);
    if (!address || address->find(':') == std::string::npos) continue;
    listed = true;
    if (stand_in(*address)) continue;
    log_.info("interface name is " + name + ", ip address is " + *address);
    if (restored == 0) {
      if (*address == loopback6) {
        // Left behind by a run that ended without restoring: back to what the network gives.
        // A static server added after that would take the interface off it again, so the
        // servers behind ::1 are left out.
        log_.info("interface " + name + " dns server is ::1 , restore dns to dhcp");
        restore += dhcp_dns6_command(name);
        to_dhcp = true;
      } else {
        restore += set_dns6_command(name, *address);
      }
      restore += '\n';
      restored = 1;
      switch_to(name, set_dns6_command(name, loopback6), loopback6, setting);
    } else if (*address != loopback6 && !to_dhcp) {
      restore += add_dns6_command(name, *address, ++restored);
      restore += '\n';
    }
  }
  if (listed && restored == 0) {
    // Only Windows' stand-ins for "none configured" (fec0:0:0:ffff::1 to 3): the interface
    // takes what the network hands out, which may come later, so it is switched all the same
    // and goes back to that.
    log_.info("interface " + name + " has no ipv6 dns server of its own, restore dns to dhcp");
    restore += dhcp_dns6_command(name);
    restore += '\n';
    switch_to(name, set_dns6_command(name, loopback6), loopback6, setting);
  }
}

void DnsSwitch::switch_to(const std::string& name, const std::string& command,
                          std::string_view dispatcher, std::string& setting) {
  if (auto r = execute_(command); r.err) {
    log_.errorf("failed to change {} dns server to {}({})", name, dispatcher, r.err);
  } else {
    log_.infof("change {} dns server to {} success.", name, dispatcher);
  }
  setting += command;
  setting += '\n';
}

void DnsSwitch::restore_dns() {
  std::lock_guard lock(restore_mu_);
  std::string text;
  if (unsaved_restore_) {
    text = *unsaved_restore_;
  } else if (auto content = read_whole(dir_ / restore_file)) {
    text = std::move(*content);
  } else {
    log_.error("restore file not exist.");
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    if (auto r = execute_(line); r.err) {
      log_.errorf("failed to restore dns server: {}", r.err);
    } else {
      log_.infof("restore dns: {}", line);
    }
  }
}

}  // namespace zelvan::app
