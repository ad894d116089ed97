#include "zelvan-doh-main/app/dns_switch.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "zelvan-doh-main/app/netsh.hpp"

namespace zelvan::app {
namespace {

constexpr std::string_view loopback = "127.0.0.1";

bool qualifies(const platform::Adapter& a) {
  using namespace platform::if_type;
  if (a.oper_status != platform::OperStatus::up) return false;
  return a.if_type == ethernet || a.if_type == token_ring || a.if_type == ieee80211 ||
         a.if_type == ieee1394;
}

// Written in binary mode (LF stays LF on Windows too) to "<name>.tmp" beside the file, then
// renamed over it: the guard may run restore.bat at any moment, and a program killed while
// writing must leave the old script or the new one, never half of one. A failed write leaves
// the old file and gives false.
bool write_script(const std::filesystem::path& path, std::string_view text) {
  auto tmp = path;
  tmp += ".tmp";
  bool written = false;
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    written = static_cast<bool>(out);
  }
  using std::filesystem::perms;
  std::error_code ec;
  if (written) {
    std::filesystem::permissions(tmp, perms::owner_read | perms::owner_write | perms::group_read |
                                          perms::others_read,
                                 ec);
    // On Windows a reader holding the old file open makes the rename fail for a moment.
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::filesystem::rename(tmp, path, ec);
      if (!ec) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::filesystem::remove(tmp, ec);
  return false;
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
    std::size_t found = 0;
    for (const auto& server : parse_show_dns(shown.output)) {
      log_.info("interface name is " + name + ", ip address is " + server.address);
      if (found == 0) {
        if (server.address == loopback) {
          log_.info("interface " + name + " dns server is 127.0.0.1 , restore dns to " +
                    std::string(fallback_resolver));
          restore += set_dns_command(name, fallback_resolver);
        } else {
          restore += set_dns_command(name, server.address);
        }
        restore += '\n';
      } else if (server.address != loopback) {
        // The index is the server's place among those found, 127.0.0.1 counted.
        restore += add_dns_command(name, server.address, found);
        restore += '\n';
      }
      ++found;

      // Switched only when the tool's first piece was an address, right after it is saved.
      if (server.piece == 0) {
        auto command = set_dns_command(name, loopback);
        if (auto r = execute_(command); r.err) {
          log_.errorf("failed to change {} dns server to 127.0.0.1({})", name, r.err);
        } else {
          log_.infof("change {} dns server to 127.0.0.1 success.", name);
        }
        setting += command;
        setting += '\n';
      }
    }
  }

  const bool saved = write_script(dir_ / restore_file, restore);
  write_script(dir_ / setting_file, setting);
  if (saved) {
    log_.infof("save restore dns cmd ({}) to file ({})", restore, restore_file);
  } else {
    // The interfaces are switched already: what the file still holds (if anything) belongs to
    // an earlier start. The program's own restore uses these commands instead.
    log_.errorf("failed to save restore dns cmd ({}) to file ({})", restore, restore_file);
    unsaved_restore_ = std::move(restore);
  }
}

void DnsSwitch::restore_dns() {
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
