// Policy strings. convPoliciesStr must read a string back the same after writing its entries
// out again, and fail exactly on the first entry whose word is no action. The entries are then
// built into domain and ip policies over list files written at start-up (an entry's argument
// picks one of them, the other kind's, or a missing file), and their decisions compared with
// the first entry that decides by a model of those files.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "fuzz/fuzz_support.hpp"
#include "zelvan-doh-main/dispatcher/netlist/net.hpp"
#include "zelvan-doh-main/dispatcher/policy.hpp"

using namespace zelvan;
using namespace zelvan::dispatcher;

namespace {

using zelvan::fuzz::check;
using zelvan::fuzz::remove_at_exit;

// What each list file holds; a name is listed with everything below it.
struct Files {
  std::string dir;
  std::string domain[2], ip[2], missing;
};

const Files& files() {
  static const Files f = [] {
    Files f;
    char tmpl[] = "/tmp/policy_fuzz.XXXXXX";
    check(mkdtemp(tmpl) != nullptr);
    f.dir = tmpl;
    remove_at_exit(f.dir);
    auto write = [&](const std::string& name, std::string_view body) {
      std::ofstream(f.dir + "/" + name) << body;
      return f.dir + "/" + name;
    };
    f.domain[0] = write("ads.txt", "ads.example\ntrack.example.\n");
    f.domain[1] = write("allowed.txt", "# allowed\nok.example\nads.example\n");
    f.ip[0] = write("private.txt", "10.0.0.0/8\n192.168.0.0/16\nfc00::/7\n");
    f.ip[1] = write("trusted.txt", "10.1.2.3\n2001:db8::/32\n");
    f.missing = f.dir + "/missing.txt";
    // Each file is in the process-wide cache as its own kind before any input runs, so that
    // every input meets the same cache.
    for (const auto& p : f.domain) check(loadDomainPolicy(p).has_value());
    for (const auto& p : f.ip) check(loadIPPolicy(p).has_value());
    return f;
  }();
  return f;
}

bool listed_name(int file, std::string_view name) {
  const std::vector<std::string_view> names[2] = {{"ads.example.", "track.example."},
                                                  {"ok.example.", "ads.example."}};
  for (auto n : names[file]) {
    if (name == n || (name.size() > n.size() && name.ends_with(n) && name[name.size() - n.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

bool listed_ip(int file, std::string_view ip) {
  const std::vector<std::string_view> nets[2] = {{"10.0.0.0/8", "192.168.0.0/16", "fc00::/7"},
                                                 {"10.1.2.3", "2001:db8::/32"}};
  const auto addr = netlist::ParseCIDR(ip).value().ip;
  for (auto n : nets[file]) {
    if (netlist::ParseCIDR(n).value().Contains(addr)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Files& f = files();
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  auto raw = convPoliciesStr(s);

  // The first entry whose word is no action, found here by splitting the string again.
  std::optional<std::string_view> bad;
  std::size_t entries = 0;
  for (std::size_t start = 0;; ++entries) {
    const auto bar = s.find('|', start);
    const auto entry = s.substr(start, bar == std::string_view::npos ? bar : bar - start);
    const auto word = entry.substr(0, entry.find(':'));
    if (!bad && word != "accept" && word != "deny" && word != "deny_all") bad = word;
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  if (bad) {
    check(!raw && raw.error().message() == fmt::format("unknown action [{}]", *bad));
    return 0;
  }
  check(raw && raw->policies.size() == entries + 1);

  // Written out and read again: the same entries.
  std::string again;
  std::string mapped;  // the same entries over the list files
  for (const auto& p : raw->policies) {
    const std::string_view word = p.action == actionAccept ? "accept" : p.action == actionDeny ? "deny" : "deny_all";
    check(p.args.find('|') == std::string::npos);
    if (!again.empty()) again += '|';
    again += fmt::format("{}{}{}", word, p.args.empty() ? "" : ":", p.args);
    if (!mapped.empty()) mapped += '|';
    mapped += word;
    if (!p.args.empty()) {
      const std::string* paths[] = {&f.domain[0], &f.domain[1], &f.ip[0], &f.ip[1], &f.missing};
      mapped += ":" + *paths[static_cast<unsigned char>(p.args[0]) % 5];
    }
  }
  auto reread = convPoliciesStr(again);
  check(reread && reread->policies.size() == raw->policies.size());
  for (std::size_t i = 0; i < raw->policies.size(); ++i) {
    check(reread->policies[i].action == raw->policies[i].action &&
          reread->policies[i].args == raw->policies[i].args);
  }

  auto mapped_raw = convPoliciesStr(mapped).value();
  // The file of an entry (0, 1: its kind's files; 2, 3: the other kind's; 4: missing), or -1.
  std::vector<int> file_of;
  bool domain_ok = true;  // every file is a domain list (so after the swap below an ip list)
  for (const auto& p : mapped_raw.policies) {
    int file = -1;
    if (p.args == f.domain[0]) file = 0;
    if (p.args == f.domain[1]) file = 1;
    if (p.args == f.ip[0]) file = 2;
    if (p.args == f.ip[1]) file = 3;
    if (p.args == f.missing) file = 4;
    file_of.push_back(file);
    if (file >= 2) domain_ok = false;
  }

  auto decide = [&](auto listed) {
    for (std::size_t i = 0; i < mapped_raw.policies.size(); ++i) {
      const auto action = mapped_raw.policies[i].action;
      if (action == actionDenyAll) return finalDeny;
      if (file_of[i] >= 0 && listed(file_of[i])) return ToPFA(action);
    }
    return finalUndecided;
  };

  auto domain = newDomainPolicies(mapped);
  check(domain.has_value() == domain_ok);
  if (domain) {
    for (std::string_view name : {"ads.example.", "x.ads.example.", "ok.example.", "track.example.",
                                  "example.", "other."}) {
      check(domain->check(name) == decide([&](int file) { return listed_name(file, name); }));
    }
  } else {
    check(domain.error().message().starts_with("failed to load domain file from "));
  }

  // The ip files are the same lists with the kinds swapped.
  for (auto& p : mapped_raw.policies) {
    if (p.args.empty()) continue;
    for (int i = 0; i < 2; ++i) {
      if (p.args == f.domain[i]) p.args = f.ip[i];
      else if (p.args == f.ip[i]) p.args = f.domain[i];
    }
  }
  std::string swapped;
  for (std::size_t i = 0; i < mapped_raw.policies.size(); ++i) {
    const auto& p = mapped_raw.policies[i];
    if (i > 0) swapped += '|';
    swapped += p.action == actionAccept ? "accept" : p.action == actionDeny ? "deny" : "deny_all";
    if (!p.args.empty()) swapped += ":" + p.args;
    if (file_of[i] == 0 || file_of[i] == 1) file_of[i] += 2;
    else if (file_of[i] == 2 || file_of[i] == 3) file_of[i] -= 2;
  }
  auto ip = newIPPolicies(swapped);
  check(ip.has_value() == domain_ok);
  if (ip) {
    for (std::string_view text : {"10.9.9.9", "10.1.2.3", "192.168.7.1", "fd00::1", "2001:db8::5", "8.8.8.8", "::1"}) {
      const auto addr = netlist::ParseCIDR(text).value().ip;
      check(ip->check(addr) == decide([&](int file) { return listed_ip(file - 2, text); }));
    }
  } else {
    check(ip.error().message().starts_with("failed to load ip file from "));
  }
  return 0;
}
