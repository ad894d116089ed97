#include "zelvan-doh-main/app/builtin_config.hpp"

#include <gtest/gtest.h>

#include "zelvan-doh-main/app/identity.hpp"
#include "zelvan-doh-main/dispatcher/upstream_doh.hpp"

namespace zelvan::app {
namespace {

// The shipped text, byte for byte (note the blank after "local:").
constexpr std::string_view shipped =
    "dispatcher:\n"
    "    bind: [ \"udp://127.0.0.1:53\",\"tcp://127.0.0.1:53\",\"udp://[::1]:53\",\"tcp://[::1]:53\" ]\n"
    "\n"
    "upstream:\n"
    "    local: \n"
    "        addr: \"198.51.100.7:443\"\n"
    "        protocol: \"doh\"\n"
    "        socks5: \"\"\n"
    "\n"
    "        doh:\n"
    "            url: \"https://doh%s%s-pc%s%s.dns.example.net/dns-query\"\n"
    "\n"
    "        deduplicate: false\n"
    "        max_concurrent_queries: 0\n"
    "\n"
    "        edns0:\n"
    "            client_subnet: \"\"\n"
    "            overwrite_ecs: false\n"
    "\n"
    "        policies:\n"
    "            deny_unhandlable_types: false\n"
    "            domain: \"\"\n"
    "            deny_error_rcode: true\n"
    "            check_cname: true\n"
    "            deny_empty_ip_reply: true\n"
    "            ip: \"\"\n"
    "\n";

TEST(BuiltinConfig, TextLoadsAndTheUrlIsFilled) {
  const std::string text = builtin_config_text("198.51.100.7", "pc", "dns.example.net");
  EXPECT_EQ(text, shipped);

  auto config = dispatcher::LoadConfig(text);
  ASSERT_TRUE(config) << config.error().message();
  const auto& c = **config;
  EXPECT_EQ(c.Dispatcher.Bind, (std::vector<std::string>{"udp://127.0.0.1:53", "tcp://127.0.0.1:53",
                                                         "udp://[::1]:53", "tcp://[::1]:53"}));
  ASSERT_EQ(c.Upstream.size(), 1u);
  const auto& local = *c.Upstream.at("local");
  EXPECT_EQ(local.Addr, "198.51.100.7:443");
  EXPECT_EQ(local.Protocol, "doh");
  EXPECT_TRUE(local.Policies.DenyErrorRcode);
  EXPECT_TRUE(local.Policies.CheckCNAME);
  EXPECT_TRUE(local.Policies.DenyEmptyIPReply);
  EXPECT_FALSE(local.Policies.DenyUnhandlableTypes);

  // The dispatcher shares the upstream records: filling the copy's URL fills theirs.
  auto copy = std::make_shared<dispatcher::Config>(c);
  fill_local_url(*copy, {.account_id = "", .mac = "525400010203"});
  EXPECT_EQ(local_url(*copy), "https://doh-pc-525400010203.dns.example.net/dns-query");
  EXPECT_EQ(local.DoH.URL, local_url(*copy));

  dispatcher::Config none;
  fill_local_url(none, {.account_id = "abcd", .mac = ""});  // no upstream "local": nothing to do
  EXPECT_EQ(local_url(none), "");
}

// Any account ID the dialog takes must give a URL the DoH upstream can be built from: one in
// other scripts goes out as the host's ASCII form, or the program could no longer start.
TEST(BuiltinConfig, EveryValidAccountIdGivesAWorkingUrl) {
  const std::string text = builtin_config_text("198.51.100.7", "pc", "dns.example.net");
  for (std::string_view id : {"abcd1234", "中文字符", "äöüß", "٠١٢٣", "ABCD"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(valid_account_id(id));
    auto config = dispatcher::LoadConfig(text);
    ASSERT_TRUE(config) << config.error().message();
    fill_local_url(**config, {.account_id = std::string(id), .mac = ""});
    auto doh = dispatcher::newDoHUpstream(
        local_url(**config),
        [](const ContextPtr&) -> boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> {
          co_return fail(Error("not dialled"));
        },
        {});
    EXPECT_TRUE(doh) << local_url(**config) << ": " << doh.error().message();
  }
}

}  // namespace
}  // namespace zelvan::app
