#pragma once
// Per-upstream policies: ordered lists of "action[:list file]" entries that accept or refuse
// names (domain lists) and addresses (network lists). List files are loaded once per process
// and shared by every policy that names the same path.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "zelvan-doh-main/dispatcher/domainlist/domain_list.hpp"
#include "zelvan-doh-main/dispatcher/netlist/list.hpp"
#include "zelvan-doh-main/dispatcher/netlist/net.hpp"

namespace zelvan {
class Logger;
}

namespace zelvan::dispatcher {

// Actions and final actions share one numbering: no value is both.
enum policyAction : std::uint8_t {
  actionAccept = 3,   // "accept"
  actionDeny = 4,     // "deny"
  actionDenyAll = 5,  // "deny_all"
};

enum policyFinalAction : std::uint8_t {
  finalAccept = 6,     // an "accept" policy matched
  finalDeny = 7,       // a "deny" policy matched, or a "deny_all" policy was reached
  finalUndecided = 8,  // no policy matched
};

// accept -> finalAccept; deny, deny_all -> finalDeny. Any other value stops the program.
policyFinalAction ToPFA(policyAction action) noexcept;

struct rawPolicy {
  policyAction action;
  std::string args;  // the list file's path; empty when the entry has none
};

struct rawPolicies {
  std::vector<rawPolicy> policies;  // in the order of the string
};

struct domainPolicy {
  policyAction action;
  std::shared_ptr<const domainlist::List> list;  // null: the policy never matches
};

struct domainPolicies {
  std::vector<domainPolicy> policies;

  // name exactly as in the DNS message, final dot included. Lock-free, allocation-free.
  policyFinalAction check(std::string_view name) const noexcept;
};

struct ipPolicy {
  policyAction action;
  std::shared_ptr<const netlist::List> list;  // sorted; null: the policy never matches
};

struct ipPolicies {
  std::vector<ipPolicy> policies;

  // An IPv4 address comes in its IPv4-mapped form.
  policyFinalAction check(const netlist::IPv6& ip) const;
};

// "word[:args]|word[:args]|...", words "accept", "deny", "deny_all" byte for byte.
// Error: "unknown action [%s]".
Result<rawPolicies> convPoliciesStr(std::string_view s);

// Parse and load every named list (through the process-wide cache). Errors:
// "invalid domain policies string, %w", "failed to load domain file from %s, %w" (and the
// ip counterparts).
Result<domainPolicies> newDomainPolicies(std::string_view s);
Result<ipPolicies> newIPPolicies(std::string_view s);

// The process-wide cache of loaded list files, keyed by the path as written. A path is read
// at most once; the same path asked for as the other kind of list fails with
// "%s is loaded but not a domain list" / "%s is loaded but not a ip list".
Result<std::shared_ptr<const domainlist::List>> loadDomainPolicy(const std::string& path);
Result<std::shared_ptr<const netlist::List>> loadIPPolicy(const std::string& path);

// Where the info records about loaded lists go: the application log, once the tray program
// has opened it. Until a logger is set the records are dropped. The logger must outlive
// every later load.
void set_loaded_lists_logger(Logger* logger);

}  // namespace zelvan::dispatcher
