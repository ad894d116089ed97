#pragma once
// The dispatcher's configuration record and its YAML reader. The record is plain data: it is
// filled by LoadConfig, may be adjusted by its owner before the dispatcher is built, and is
// read-only from then on (read without locks by every query).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"

namespace zelvan::dispatcher {

// One upstream. Every field defaults to its zero value; an absent key leaves it there.
struct BasicServerConfig {
  std::string Addr;      // host:port every connection goes to, for DoH too
  std::string Protocol;  // "udp" (also when empty), "tcp", "dot", "doh"; case-sensitive
  std::string Socks5;    // host:port of a SOCKS5 proxy for tcp/dot/doh; empty: direct

  struct TCPConfig {
    std::uint64_t IdleTimeout = 0;  // seconds an idle connection is kept; 0 keeps none
  } TCP;

  struct DoTConfig {
    std::string ServerName;         // TLS server name, required for "dot"
    std::uint64_t IdleTimeout = 0;  // seconds, as TCP.IdleTimeout
  } DoT;

  struct DoHConfig {
    std::string URL;  // https endpoint, required for "doh"
  } DoH;

  bool InsecureSkipVerify = false;
  bool Deduplicate = false;
  std::int64_t MaxConcurrentQueries = 0;  // 0 or below: no limit

  struct EDNS0Config {
    std::string ClientSubnet;  // empty: none
    bool OverwriteECS = false;
  } EDNS0;

  struct PoliciesConfig {
    bool DenyUnhandlableTypes = false;
    std::string Domain;  // domain policy string; empty: none
    bool DenyErrorRcode = false;
    bool CheckCNAME = false;
    bool DenyEmptyIPReply = false;
    std::string IP;  // IP policy string; empty: none
  } Policies;
};

struct Config {
  struct DispatcherConfig {
    std::vector<std::string> Bind;  // "udp://host:port" / "tcp://host:port"
  } Dispatcher;

  // Upstream name -> record. A name written with an empty value maps to null, which the
  // dispatcher's initialisation rejects.
  std::unordered_map<std::string, std::shared_ptr<BasicServerConfig>> Upstream;

  struct CAConfig {
    std::vector<std::string> Path;  // PEM files of trusted roots; empty: the system's roots
  } CA;
};

// Decodes the YAML text into a new record. Unknown keys are ignored at every level; a value of
// the wrong type fails with the YAML reader's message (position included), unwrapped. An empty
// text gives an empty record. Addresses, protocols and required keys are checked later, by
// whoever uses them.
Result<std::shared_ptr<Config>> LoadConfig(std::string_view text);

}  // namespace zelvan::dispatcher
