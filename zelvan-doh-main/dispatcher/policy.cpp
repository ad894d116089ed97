/*
 * Parses policy strings into ordered action lists, loads the list files they name through a
 * process-wide cache, and checks names and addresses against them. convPoliciesStr splits the
 * string. build_policies then fetches each entry's list through loadDomainPolicy or loadIPPolicy.
 * Those two share one map under one mutex, so every later policy reuses a path already read, and a
 * path asked for as the other kind of list fails. Each check walks the entries in order, and the
 * first match decides.
 */
#include "zelvan-doh-main/dispatcher/policy.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>

#include "common/log.hpp"
#include "zelvan-doh-main/dispatcher/domainlist/load_helper.hpp"

namespace zelvan::dispatcher {

namespace {

// Words match byte for byte, so "Accept" or " deny" is an unknown action.
constexpr std::array<std::pair<std::string_view, policyAction>, 3> policyActionWords = {{
    {"accept", actionAccept},
    {"deny", actionDeny},
    {"deny_all", actionDenyAll},
}};

std::optional<policyAction> action_of_word(std::string_view word) {
  for (const auto& [w, action] : policyActionWords) {
    if (w == word) return action;
  }
  return std::nullopt;
}

// One per process: every policy naming a path shares the list read from it. Entries are
// never removed, so the lists live as long as the process.
struct LoadedLists {
  using DomainList = std::shared_ptr<const domainlist::List>;
  using IPList = std::shared_ptr<const netlist::List>;

  std::mutex mu;  // held over lookup, file read and store: a path is read at most once
  // Each path holds one kind of list only. A failed load stores nothing, so a later call reads the
  // file again.
  std::unordered_map<std::string, std::variant<DomainList, IPList>> lists;
  Logger* logger = nullptr;
};

LoadedLists& loadedLists() {
  static auto* lists = new LoadedLists;  // never torn down, like everything built at start-up
  return *lists;
}

template <typename Policies, typename Load>
Result<Policies> build_policies(std::string_view s, std::string_view kind, Load load) {
  auto raw = convPoliciesStr(s);
  if (!raw) {
    return fail(Error::wrap(raw.error(), "invalid {} policies string, {}", kind,
                            raw.error().message()));
  }
  Policies built;
  built.policies.reserve(raw->policies.size());
  for (auto& p : raw->policies) {
    typename decltype(built.policies)::value_type policy{p.action, nullptr};
    if (!p.args.empty()) {
      auto list = load(p.args);
      if (!list) {
        return fail(Error::wrap(list.error(), "failed to load {} file from {}, {}", kind, p.args,
                                list.error().message()));
      }
      policy.list = std::move(*list);
    }
    built.policies.push_back(std::move(policy));
  }
  return built;
}

}  // namespace

policyFinalAction ToPFA(policyAction action) noexcept {
  switch (action) {
    case actionAccept:
      return finalAccept;
    case actionDeny:
    case actionDenyAll:
      return finalDeny;
  }
  // Reached only by a value outside the enumerators, such as a number cast to policyAction.
  std::fputs("unknown policyAction\n", stderr);
  std::abort();
}

// Splits on '|', then on the first ':' of each entry. For example, "deny:a.txt|accept" gives
// {deny, "a.txt"} and {accept, ""}, and "deny:" gives an empty path. An empty string, or an empty
// entry as in "accept||deny", fails as an unknown action.
Result<rawPolicies> convPoliciesStr(std::string_view s) {
  rawPolicies raw;
  for (;;) {
    const auto bar = s.find('|');
    const std::string_view entry = s.substr(0, bar);
    const auto colon = entry.find(':');
    const std::string_view word = entry.substr(0, colon);
    const auto action = action_of_word(word);
    if (!action) return failf("unknown action [{}]", word);
    raw.policies.push_back(rawPolicy{
        *action, colon == std::string_view::npos ? std::string() : std::string(entry.substr(colon + 1))});
    if (bar == std::string_view::npos) break;
    s.remove_prefix(bar + 1);
  }
  return raw;
}

Result<domainPolicies> newDomainPolicies(std::string_view s) {
  return build_policies<domainPolicies>(s, "domain", loadDomainPolicy);
}

Result<ipPolicies> newIPPolicies(std::string_view s) {
  return build_policies<ipPolicies>(s, "ip", loadIPPolicy);
}

Result<std::shared_ptr<const domainlist::List>> loadDomainPolicy(const std::string& path) {
  auto& cache = loadedLists();
  // The lock is held over the file read, so loads of any paths run one at a time.
  std::lock_guard lock(cache.mu);
  if (auto it = cache.lists.find(path); it != cache.lists.end()) {
    if (auto* list = std::get_if<LoadedLists::DomainList>(&it->second)) return *list;
    return failf("{} is loaded but not a domain list", path);
  }
  auto list = domainlist::LoadFormFile(path);
  // The loader's error is passed on as is; build_policies adds the kind and the path.
  if (!list) return fail(list.error());
  auto shared = std::make_shared<const domainlist::List>(std::move(*list));
  if (cache.logger != nullptr) {
    cache.logger->infof("loadDomainPolicy: domain list {} loaded, length {}", path, shared->Len());
  }
  cache.lists.emplace(path, shared);
  return shared;
}

Result<std::shared_ptr<const netlist::List>> loadIPPolicy(const std::string& path) {
  auto& cache = loadedLists();
  std::lock_guard lock(cache.mu);
  if (auto it = cache.lists.find(path); it != cache.lists.end()) {
    if (auto* list = std::get_if<LoadedLists::IPList>(&it->second)) return *list;
    return failf("{} is loaded but not a ip list", path);
  }
  auto list = netlist::NewListFromFile(path);
  if (!list) return fail(list.error());
  auto shared = std::make_shared<const netlist::List>(std::move(*list));
  if (cache.logger != nullptr) {
    cache.logger->infof("loadIPPolicy: ip list {} loaded, length {}", path, shared->Len());
  }
  cache.lists.emplace(path, shared);
  return shared;
}

void set_loaded_lists_logger(Logger* logger) {
  auto& cache = loadedLists();
  std::lock_guard lock(cache.mu);
  cache.logger = logger;
}

// The first match wins, and deny_all ends the walk when reached, whatever list it names. For
// example, [accept:L, deny_all] gives finalAccept for a name in L and finalDeny for any other.
policyFinalAction domainPolicies::check(std::string_view name) const noexcept {
  for (const auto& p : policies) {
    if (p.action == actionDenyAll) return finalDeny;
    if (p.list && p.list->Has(name)) return ToPFA(p.action);
  }
  return finalUndecided;
}

// Same walk as domainPolicies::check, using Contains on the network list.
policyFinalAction ipPolicies::check(const netlist::IPv6& ip) const {
  for (const auto& p : policies) {
    if (p.action == actionDenyAll) return finalDeny;
    if (p.list && p.list->Contains(ip)) return ToPFA(p.action);
  }
  return finalUndecided;
}

}  // namespace zelvan::dispatcher
