#include "zelvan-doh-main/dispatcher/config.hpp"

#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zelvan::dispatcher {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The upstream record of a loaded config; fails the test when it is missing.
const BasicServerConfig& server(const Config& c, const std::string& name) {
  static const BasicServerConfig none;
  auto it = c.Upstream.find(name);
  if (it == c.Upstream.end() || !it->second) {
    ADD_FAILURE() << "no record for upstream " << name;
    return none;
  }
  return *it->second;
}

struct Case {
  const char* name;
  const char* yaml;
  // nullptr: the load succeeds and check runs; else a text the error message contains.
  const char* error;
  std::function<void(const Config&)> check;
};

TEST(LoadConfig, Cases) {
  const Case cases[] = {
      {"dispatcher and upstream only: plain udp upstream with defaults",
       "dispatcher:\n  bind: [\"udp://127.0.0.1:53\"]\nupstream:\n  a:\n    addr: 1.1.1.1:53\n",
       nullptr,
       [](const Config& c) {
         EXPECT_EQ(c.Dispatcher.Bind, std::vector<std::string>{"udp://127.0.0.1:53"});
         ASSERT_EQ(c.Upstream.size(), 1u);
         const auto& a = server(c, "a");
         EXPECT_EQ(a.Addr, "1.1.1.1:53");
         EXPECT_EQ(a.Protocol, "");
         EXPECT_EQ(a.Socks5, "");
         EXPECT_EQ(a.TCP.IdleTimeout, 0u);
         EXPECT_EQ(a.DoT.ServerName, "");
         EXPECT_EQ(a.DoT.IdleTimeout, 0u);
         EXPECT_EQ(a.DoH.URL, "");
         EXPECT_FALSE(a.InsecureSkipVerify);
         EXPECT_FALSE(a.Deduplicate);
         EXPECT_EQ(a.MaxConcurrentQueries, 0);
         EXPECT_EQ(a.EDNS0.ClientSubnet, "");
         EXPECT_FALSE(a.EDNS0.OverwriteECS);
         EXPECT_FALSE(a.Policies.DenyUnhandlableTypes);
         EXPECT_FALSE(a.Policies.CheckCNAME);
         EXPECT_EQ(a.Policies.Domain, "");
         EXPECT_TRUE(c.CA.Path.empty());
       }},
      {"every key of an upstream",
       "upstream:\n"
       "  u:\n"
       "    addr: 9.9.9.9:853\n    protocol: dot\n    socks5: 127.0.0.1:1080\n"
       "    tcp: {idle_timeout: 7}\n"
       "    dot: {server_name: dns.quad9.net, idle_timeout: 0x10}\n"
       "    doh: {url: 'https://x/dns-query'}\n"
       "    insecure_skip_verify: true\n    deduplicate: yes\n    max_concurrent_queries: 12\n"
       "    edns0: {client_subnet: 1.2.3.0/24, overwrite_ecs: on}\n"
       "    policies:\n"
       "      deny_unhandlable_types: true\n      domain: 'deny:ads.txt'\n"
       "      deny_error_rcode: True\n      check_cname: Y\n      deny_empty_ip_reply: TRUE\n"
       "      ip: 'accept:cn.txt'\n"
       "ca:\n  path: [a.pem, b.pem]\n",
       nullptr,
       [](const Config& c) {
         const auto& u = server(c, "u");
         EXPECT_EQ(u.Addr, "9.9.9.9:853");
         EXPECT_EQ(u.Protocol, "dot");
         EXPECT_EQ(u.Socks5, "127.0.0.1:1080");
         EXPECT_EQ(u.TCP.IdleTimeout, 7u);
         EXPECT_EQ(u.DoT.ServerName, "dns.quad9.net");
         EXPECT_EQ(u.DoT.IdleTimeout, 16u);
         EXPECT_EQ(u.DoH.URL, "https://x/dns-query");
         EXPECT_TRUE(u.InsecureSkipVerify);
         EXPECT_TRUE(u.Deduplicate);
         EXPECT_EQ(u.MaxConcurrentQueries, 12);
         EXPECT_EQ(u.EDNS0.ClientSubnet, "1.2.3.0/24");
         EXPECT_TRUE(u.EDNS0.OverwriteECS);
         EXPECT_TRUE(u.Policies.DenyUnhandlableTypes);
         EXPECT_EQ(u.Policies.Domain, "deny:ads.txt");
         EXPECT_TRUE(u.Policies.DenyErrorRcode);
         EXPECT_TRUE(u.Policies.CheckCNAME);
         EXPECT_TRUE(u.Policies.DenyEmptyIPReply);
         EXPECT_EQ(u.Policies.IP, "accept:cn.txt");
         EXPECT_EQ(c.CA.Path, (std::vector<std::string>{"a.pem", "b.pem"}));
       }},
      {"unknown keys at every level are ignored",
       "version: 3\nextra: [1, {x: y}]\n"
       "dispatcher: {bind: [], backlog: 5}\n"
       "upstream:\n  a:\n    addr: x:53\n    weight: heavy\n    tcp: {idle_timeout: 1, nodelay: true}\n"
       "    policies: {check_cname: true, unknown_policy: [1]}\n"
       "ca: {path: [], extra: 1}\n",
       nullptr,
       [](const Config& c) {
         EXPECT_EQ(server(c, "a").Addr, "x:53");
         EXPECT_EQ(server(c, "a").TCP.IdleTimeout, 1u);
         EXPECT_TRUE(server(c, "a").Policies.CheckCNAME);
       }},
      {"keys are case-sensitive: Addr is unknown", "upstream:\n  a: {Addr: x:53}\n", nullptr,
       [](const Config& c) { EXPECT_EQ(server(c, "a").Addr, ""); }},
      {"protocol in capitals loads as written", "upstream:\n  a: {protocol: UDP}\n", nullptr,
       [](const Config& c) { EXPECT_EQ(server(c, "a").Protocol, "UDP"); }},
      {"negative max_concurrent_queries loads", "upstream:\n  a: {max_concurrent_queries: -5}\n",
       nullptr, [](const Config& c) { EXPECT_EQ(server(c, "a").MaxConcurrentQueries, -5); }},
      {"max_concurrent_queries at the int64 limits",
       "upstream:\n  a: {max_concurrent_queries: -9223372036854775808}\n"
       "  b: {max_concurrent_queries: 9223372036854775807}\n",
       nullptr,
       [](const Config& c) {
         EXPECT_EQ(server(c, "a").MaxConcurrentQueries, INT64_MIN);
         EXPECT_EQ(server(c, "b").MaxConcurrentQueries, INT64_MAX);
       }},
      {"idle_timeout at the uint64 limit", "upstream:\n  a: {tcp: {idle_timeout: 18446744073709551615}}\n",
       nullptr,
       [](const Config& c) { EXPECT_EQ(server(c, "a").TCP.IdleTimeout, UINT64_MAX); }},
      {"upstream with an empty value maps to no record", "upstream:\n  a:\n  b: {addr: x:53}\n",
       nullptr,
       [](const Config& c) {
         ASSERT_EQ(c.Upstream.size(), 2u);
         ASSERT_TRUE(c.Upstream.contains("a"));
         EXPECT_EQ(c.Upstream.at("a"), nullptr);
         EXPECT_EQ(server(c, "b").Addr, "x:53");
       }},
      {"empty text gives an empty record", "", nullptr,
       [](const Config& c) {
         EXPECT_TRUE(c.Dispatcher.Bind.empty());
         EXPECT_TRUE(c.Upstream.empty());
         EXPECT_TRUE(c.CA.Path.empty());
       }},
      {"comments only", "# nothing here\n", nullptr,
       [](const Config& c) { EXPECT_TRUE(c.Upstream.empty()); }},
      {"null values leave defaults",
       "dispatcher: {bind: ~}\nca:\nupstream:\n  a: {addr: null, tcp: ~, deduplicate: ~, "
       "max_concurrent_queries: ~, policies: ~}\n",
       nullptr,
       [](const Config& c) {
         EXPECT_TRUE(c.Dispatcher.Bind.empty());
         EXPECT_EQ(server(c, "a").Addr, "");
         EXPECT_FALSE(server(c, "a").Deduplicate);
       }},
      {"scalars of any kind are strings where strings are declared",
       "dispatcher: {bind: [53, true, ~]}\nupstream:\n  a: {addr: 53, socks5: true, protocol: '5'}\n",
       nullptr,
       [](const Config& c) {
         EXPECT_EQ(c.Dispatcher.Bind, (std::vector<std::string>{"53", "true", ""}));
         EXPECT_EQ(server(c, "a").Addr, "53");
         EXPECT_EQ(server(c, "a").Socks5, "true");
         EXPECT_EQ(server(c, "a").Protocol, "5");
       }},
      {"booleans: the YAML 1.1 spellings", "upstream:\n  a: {deduplicate: Off, insecure_skip_verify: n}\n",
       nullptr,
       [](const Config& c) {
         EXPECT_FALSE(server(c, "a").Deduplicate);
         EXPECT_FALSE(server(c, "a").InsecureSkipVerify);
       }},

      {"a quoted << is a key like any other, and unknown",
       "upstream:\n  a: {\"<<\": {protocol: dot}, addr: 1.1.1.1:53}\n", nullptr,
       [](const Config& c) { EXPECT_EQ(server(c, "a").Protocol, ""); }},

      // Failures: the reader's message, with the position of the bad value.
      // A merge key would otherwise be dropped, and the upstream be plain udp.
      {"merge key in an upstream",
       "base: &dot {protocol: dot, dot: {server_name: dns.quad9.net}}\n"
       "upstream:\n  a:\n    <<: *dot\n    addr: 9.9.9.9:853\n",
       "yaml-cpp: error at line 4, column 5: upstream.a: merge keys (<<) are not supported", nullptr},
      {"merge key among the upstreams",
       "common: &c {b: {protocol: dot, addr: 9.9.9.9:853}}\n"
       "upstream:\n  <<: *c\n  a: {addr: 1.1.1.1:53}\n",
       "yaml-cpp: error at line 3, column 3: upstream: merge keys (<<) are not supported", nullptr},
      {"merge key at the top", "<<: {upstream: {}}\n", "config: merge keys (<<) are not supported",
       nullptr},
      {"not YAML", "upstream: [a\n", "yaml-cpp: error at line", nullptr},
      {"bad indentation", "a: 1\n b: 2\n", "illegal map value", nullptr},
      {"negative tcp idle_timeout", "upstream:\n  a:\n    tcp:\n      idle_timeout: -5\n",
       "yaml-cpp: error at line 4, column 21: upstream.a.tcp.idle_timeout: expected an unsigned",
       nullptr},
      {"negative dot idle_timeout", "upstream:\n  a: {dot: {idle_timeout: -1}}\n",
       "upstream.a.dot.idle_timeout", nullptr},
      {"idle_timeout above uint64", "upstream:\n  a: {tcp: {idle_timeout: 18446744073709551616}}\n",
       "expected an unsigned integer", nullptr},
      {"max_concurrent_queries above int64",
       "upstream:\n  a: {max_concurrent_queries: 9223372036854775808}\n", "expected an integer",
       nullptr},
      {"max_concurrent_queries below int64",
       "upstream:\n  a: {max_concurrent_queries: -9223372036854775809}\n", "expected an integer",
       nullptr},
      {"quoted number", "upstream:\n  a: {tcp: {idle_timeout: \"5\"}}\n",
       "got the string \"5\"", nullptr},
      {"fraction", "upstream:\n  a: {tcp: {idle_timeout: 1.5}}\n", "expected an unsigned", nullptr},
      {"word where a number is declared", "upstream:\n  a: {max_concurrent_queries: many}\n",
       "expected an integer", nullptr},
      {"quoted boolean", "upstream:\n  a: {deduplicate: 'true'}\n", "expected a boolean", nullptr},
      {"word where a boolean is declared", "upstream:\n  a: {policies: {check_cname: maybe}}\n",
       "upstream.a.policies.check_cname: expected a boolean", nullptr},
      {"number where a boolean is declared", "upstream:\n  a: {deduplicate: 1}\n",
       "expected a boolean", nullptr},
      {"bind as a single string", "dispatcher:\n  bind: udp://127.0.0.1:53\n",
       "dispatcher.bind: expected a list of strings, got \"udp://127.0.0.1:53\"", nullptr},
      {"ca path as a single string", "ca: {path: a.pem}\n", "ca.path: expected a list", nullptr},
      {"list item that is a mapping", "dispatcher:\n  bind: [{a: 1}]\n", "expected a string",
       nullptr},
      {"scalar where a record is declared", "upstream:\n  a: {tcp: 5}\n",
       "upstream.a.tcp: expected a mapping", nullptr},
      {"list where a record is declared", "upstream:\n  a: {policies: [true]}\n",
       "expected a mapping", nullptr},
      {"upstream entry that is a scalar", "upstream:\n  a: udp\n", "upstream.a: expected a mapping",
       nullptr},
      {"upstream as a list", "upstream: [a, b]\n", "upstream: expected a mapping", nullptr},
      {"dispatcher as a scalar", "dispatcher: yes\n", "dispatcher: expected a mapping", nullptr},
      {"whole text a scalar", "hello\n", "config: expected a mapping", nullptr},
      {"whole text a list", "- a\n- b\n", "config: expected a mapping", nullptr},
      {"list where a string is declared", "upstream:\n  a: {addr: [1.1.1.1, 53]}\n",
       "upstream.a.addr: expected a string, got a list", nullptr},
      {"list where a number is declared", "upstream:\n  a: {max_concurrent_queries: [1]}\n",
       "expected an integer", nullptr},
      {"upstream name that is a list", "upstream:\n  ? [a, b]\n  : {addr: x}\n",
       "upstream key: expected a string", nullptr},
  };

  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto cfg = LoadConfig(tc.yaml);
    if (tc.error == nullptr) {
      ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
      ASSERT_NE(*cfg, nullptr);
      tc.check(**cfg);
      continue;
    }
    ASSERT_FALSE(cfg.has_value());
    const Error& err = cfg.error();
    // The reader's error comes back as is: its own text first, nothing wrapped.
    EXPECT_THAT(std::string(err.message()), StartsWith("yaml-cpp: "));
    EXPECT_THAT(std::string(err.message()), HasSubstr(tc.error));
    EXPECT_FALSE(err.cause());
  }
}

// The shape of the tray program's built-in text: four listeners, one DoH upstream whose URL
// is a template filled in after loading, reply screening switched on.
TEST(LoadConfig, BuiltInShape) {
  constexpr const char* text = R"(
dispatcher:
  bind:
    - "udp://127.0.0.1:53"
    - "tcp://127.0.0.1:53"
    - "udp://[::1]:53"
    - "tcp://[::1]:53"

upstream:
  local:
    addr: "doh.example.net:443"
    protocol: "doh"
    doh:
      url: "https://%s.doh.example.net/dns-query"
    policies:
      deny_unhandlable_types: false
      deny_error_rcode: true
      check_cname: false
      deny_empty_ip_reply: true
)";
  auto cfg = LoadConfig(text);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  Config& c = **cfg;
  EXPECT_EQ(c.Dispatcher.Bind,
            (std::vector<std::string>{"udp://127.0.0.1:53", "tcp://127.0.0.1:53", "udp://[::1]:53",
                                      "tcp://[::1]:53"}));
  ASSERT_EQ(c.Upstream.size(), 1u);
  const auto& local = server(c, "local");
  EXPECT_EQ(local.Protocol, "doh");
  EXPECT_EQ(local.Addr, "doh.example.net:443");
  EXPECT_EQ(local.DoH.URL, "https://%s.doh.example.net/dns-query");
  EXPECT_FALSE(local.Policies.DenyUnhandlableTypes);
  EXPECT_TRUE(local.Policies.DenyErrorRcode);
  EXPECT_FALSE(local.Policies.CheckCNAME);
  EXPECT_TRUE(local.Policies.DenyEmptyIPReply);
  EXPECT_TRUE(c.CA.Path.empty());

  // The owner may fill the template before the dispatcher is built.
  c.Upstream.at("local")->DoH.URL = "https://abc.doh.example.net/dns-query";
  EXPECT_EQ(server(c, "local").DoH.URL, "https://abc.doh.example.net/dns-query");
}

}  // namespace
}  // namespace zelvan::dispatcher
