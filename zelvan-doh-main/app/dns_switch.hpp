#pragma once
// Pointing the computer's DNS at the local dispatcher and back. At start StoreInterfaceInfo
// switches every qualifying interface to 127.0.0.1 (and to ::1 where it has IPv6 servers),
// writes the commands that undo it to "restore.bat" (which the guard service also runs if we
// die) and the commands it used to "setting.bat"; restore_dns runs "restore.bat".
//
// Both files: UTF-8, one netsh command per line, each ended by LF alone, permission bits
// 0644, rewritten whole at every start.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/execute_cmd.hpp"
#include "common/log.hpp"
#include "platform/adapters.hpp"
#include "zelvan-doh-main/resolver_config.hpp"

namespace zelvan::app {

inline constexpr std::string_view restore_file = "restore.bat";
inline constexpr std::string_view setting_file = "setting.bat";

// Where an interface is restored to when its first server was 127.0.0.1, i.e. left behind
// by a run that ended without restoring: a public resolver (a build-time setting).
inline constexpr std::string_view fallback_resolver = build::fallback_resolver;

using AdapterSource = std::function<Result<std::vector<platform::Adapter>>()>;

class DnsSwitch {
 public:
  // log: the application log. dir: where the two scripts live; empty means the working
  // directory, which start-up has made the program's own.
  explicit DnsSwitch(Logger& log, AdapterSource adapters = platform::list_adapters,
                     CommandRunner execute = execute_cmd, std::filesystem::path dir = {});

  // Once, at start, on the main thread. An interface qualifies when it is up and of type
  // Ethernet, token ring, IEEE 802.11 or IEEE 1394; one whose name the command interpreter
  // would act on is skipped with an error record. Failures are recorded, never returned.
  void StoreInterfaceInfo();

  // Runs every non-empty line of "restore.bat" (a CR stays part of its line), recording each
  // failure and going on; the file stays as it is. When StoreInterfaceInfo could not save the
  // file, its commands are run instead. Safe from any thread once StoreInterfaceInfo has
  // returned; blocks until every command has ended. Runs do not overlap: one that starts
  // while another is going waits for it, so that neither takes servers off that the other
  // has put back (a menu's restore and a fatal error's on an io thread, say).
  void restore_dns();

 private:
  // Saves the interface's IPv6 servers to the restore text and points it at ::1.
  void save_and_switch_ipv6(const std::string& name, const std::vector<std::string>& servers,
                            std::string& restore, std::string& setting);
  // Runs the command that points an interface at the dispatcher, records how it went and
  // adds it to the setting text, whether it failed or not.
  void switch_to(const std::string& name, const std::string& command, std::string_view dispatcher,
                 std::string& setting);

  Logger& log_;
  AdapterSource adapters_;
  CommandRunner execute_;
  std::filesystem::path dir_;
  std::optional<std::string> unsaved_restore_;  // set once, by StoreInterfaceInfo
  std::mutex restore_mu_;                        // held by each run of restore_dns
};

}  // namespace zelvan::app
