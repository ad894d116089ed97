// LoadConfig on arbitrary text. A text that loads gives a record that can be written out as
// YAML again and loads back to the same record; its policy and client-subnet strings go to
// their own parsers, which take or refuse them with an error and nothing else.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "common/text.hpp"
#include "fuzz/fuzz_support.hpp"
#include "zelvan-doh-main/dispatcher/config.hpp"
#include "zelvan-doh-main/dispatcher/ecs.hpp"
#include "zelvan-doh-main/dispatcher/policy.hpp"

using namespace zelvan;
using namespace zelvan::dispatcher;

namespace {

using zelvan::fuzz::check;

bool same(const BasicServerConfig& a, const BasicServerConfig& b) {
  return a.Addr == b.Addr && a.Protocol == b.Protocol && a.Socks5 == b.Socks5 &&
         a.TCP.IdleTimeout == b.TCP.IdleTimeout && a.DoT.ServerName == b.DoT.ServerName &&
         a.DoT.IdleTimeout == b.DoT.IdleTimeout && a.DoH.URL == b.DoH.URL &&
         a.InsecureSkipVerify == b.InsecureSkipVerify && a.Deduplicate == b.Deduplicate &&
         a.MaxConcurrentQueries == b.MaxConcurrentQueries &&
         a.EDNS0.ClientSubnet == b.EDNS0.ClientSubnet && a.EDNS0.OverwriteECS == b.EDNS0.OverwriteECS &&
         a.Policies.DenyUnhandlableTypes == b.Policies.DenyUnhandlableTypes &&
         a.Policies.Domain == b.Policies.Domain && a.Policies.DenyErrorRcode == b.Policies.DenyErrorRcode &&
         a.Policies.CheckCNAME == b.Policies.CheckCNAME &&
         a.Policies.DenyEmptyIPReply == b.Policies.DenyEmptyIPReply && a.Policies.IP == b.Policies.IP;
}

bool same(const Config& a, const Config& b) {
  if (a.Dispatcher.Bind != b.Dispatcher.Bind || a.CA.Path != b.CA.Path) return false;
  if (a.Upstream.size() != b.Upstream.size()) return false;
  for (const auto& [name, server] : a.Upstream) {
    auto it = b.Upstream.find(name);
    if (it == b.Upstream.end() || !server != !it->second) return false;
    if (server && !same(*server, *it->second)) return false;
  }
  return true;
}

// Strings double-quoted, so that none reads as a number, a boolean or null.
void string(YAML::Emitter& out, const std::string& key, const std::string& value) {
  out << YAML::Key << key << YAML::Value << YAML::DoubleQuoted << value;
}

std::string write(const Config& c) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "dispatcher" << YAML::Value << YAML::BeginMap << YAML::Key << "bind"
      << YAML::Value << YAML::BeginSeq;
  for (const auto& b : c.Dispatcher.Bind) out << YAML::DoubleQuoted << b;
  out << YAML::EndSeq << YAML::EndMap;
  out << YAML::Key << "ca" << YAML::Value << YAML::BeginMap << YAML::Key << "path" << YAML::Value
      << YAML::BeginSeq;
  for (const auto& p : c.CA.Path) out << YAML::DoubleQuoted << p;
  out << YAML::EndSeq << YAML::EndMap;
  out << YAML::Key << "upstream" << YAML::Value << YAML::BeginMap;
  for (const auto& [name, s] : c.Upstream) {
    out << YAML::Key << YAML::DoubleQuoted << name << YAML::Value;
    if (!s) {
      out << YAML::Null;
      continue;
    }
    out << YAML::BeginMap;
    string(out, "addr", s->Addr);
    string(out, "protocol", s->Protocol);
    string(out, "socks5", s->Socks5);
    out << YAML::Key << "insecure_skip_verify" << YAML::Value << s->InsecureSkipVerify;
    out << YAML::Key << "deduplicate" << YAML::Value << s->Deduplicate;
    out << YAML::Key << "max_concurrent_queries" << YAML::Value << s->MaxConcurrentQueries;
    out << YAML::Key << "tcp" << YAML::Value << YAML::BeginMap << YAML::Key << "idle_timeout"
        << YAML::Value << s->TCP.IdleTimeout << YAML::EndMap;
    out << YAML::Key << "dot" << YAML::Value << YAML::BeginMap;
    string(out, "server_name", s->DoT.ServerName);
    out << YAML::Key << "idle_timeout" << YAML::Value << s->DoT.IdleTimeout << YAML::EndMap;
    out << YAML::Key << "doh" << YAML::Value << YAML::BeginMap;
    string(out, "url", s->DoH.URL);
    out << YAML::EndMap;
    out << YAML::Key << "edns0" << YAML::Value << YAML::BeginMap;
    string(out, "client_subnet", s->EDNS0.ClientSubnet);
    out << YAML::Key << "overwrite_ecs" << YAML::Value << s->EDNS0.OverwriteECS << YAML::EndMap;
    out << YAML::Key << "policies" << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "deny_unhandlable_types" << YAML::Value << s->Policies.DenyUnhandlableTypes;
    string(out, "domain", s->Policies.Domain);
    out << YAML::Key << "deny_error_rcode" << YAML::Value << s->Policies.DenyErrorRcode;
    out << YAML::Key << "check_cname" << YAML::Value << s->Policies.CheckCNAME;
    out << YAML::Key << "deny_empty_ip_reply" << YAML::Value << s->Policies.DenyEmptyIPReply;
    string(out, "ip", s->Policies.IP);
    out << YAML::EndMap << YAML::EndMap;
  }
  out << YAML::EndMap << YAML::EndMap;
  return out.good() ? out.c_str() : std::string();
}

// YAML texts are Unicode: the emitter cannot carry other bytes, nor NUL, unchanged. Valid
// UTF-8 only: no overlong form (C0 8F), no surrogate, nothing above U+10FFFF.
bool writable(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t rune = 0;
    const std::size_t n = decode_utf8(s.substr(i), rune);
    if (n == 0 || rune == 0) return false;
    i += n;
  }
  return true;
}

bool writable(const Config& c) {
  for (const auto& b : c.Dispatcher.Bind) if (!writable(b)) return false;
  for (const auto& p : c.CA.Path) if (!writable(p)) return false;
  for (const auto& [name, s] : c.Upstream) {
    if (!writable(name)) return false;
    if (s && !(writable(s->Addr) && writable(s->Protocol) && writable(s->Socks5) &&
               writable(s->DoT.ServerName) && writable(s->DoH.URL) &&
               writable(s->EDNS0.ClientSubnet) && writable(s->Policies.Domain) &&
               writable(s->Policies.IP))) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto cfg = LoadConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!cfg) {
    check(!cfg.error().message().empty());
    return 0;
  }
  check(*cfg != nullptr);
  const Config& c = **cfg;

  for (const auto& [name, s] : c.Upstream) {
    if (!s) continue;
    for (const std::string* p : {&s->Policies.Domain, &s->Policies.IP}) {
      if (p->empty()) continue;
      auto raw = convPoliciesStr(*p);
      check(raw ? !raw->policies.empty() : !raw.error().message().empty());
    }
    if (!s->EDNS0.ClientSubnet.empty()) {
      auto subnet = newEDNS0SubnetFromStr(s->EDNS0.ClientSubnet);
      check(subnet || !subnet.error().message().empty());
    }
  }

  if (!writable(c)) return 0;
  const std::string text = write(c);
  check(!text.empty());
  auto again = LoadConfig(text);
  check(again.has_value() && same(c, **again));
  return 0;
}
