#include "net/url.hpp"

#include <gtest/gtest.h>

namespace zelvan::net {
namespace {

TEST(Url, ParsesAbsoluteHttpsUrlsIntoTheirParts) {
  const struct {
    std::string text;
    std::string canonical, authority, hostname, target;
    std::uint16_t port;
  } cases[] = {
      {"https://dns.test/dns-query", "https://dns.test/dns-query", "dns.test", "dns.test",
       "/dns-query", 443},
      {"HTTPS://Dns.Test:8443/a/b?x=1&y", "https://Dns.Test:8443/a/b?x=1&y", "Dns.Test:8443",
       "Dns.Test", "/a/b?x=1&y", 8443},
      {"https://dns.test", "https://dns.test", "dns.test", "dns.test", "/", 443},
      {"https://dns.test?", "https://dns.test?", "dns.test", "dns.test", "/?", 443},
      {"https://[2001:db8::1]:853/q", "https://[2001:db8::1]:853/q", "[2001:db8::1]:853",
       "2001:db8::1", "/q", 853},
      {"https://192.0.2.1/p%2Fq?a=%20", "https://192.0.2.1/p%2Fq?a=%20", "192.0.2.1",
       "192.0.2.1", "/p%2Fq?a=%20", 443},
      {"http://h/", "http://h/", "h", "h", "/", 80},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.text);
    ASSERT_TRUE(u) << c.text << ": " << u.error().message();
    EXPECT_EQ(u->text(), c.canonical);
    EXPECT_EQ(u->authority(), c.authority);
    EXPECT_EQ(u->hostname(), c.hostname);
    EXPECT_EQ(u->request_target(), c.target);
    EXPECT_EQ(u->port_number(), c.port);
  }
}

TEST(Url, RefusesWhatARequestUrlCannotBe) {
  for (const std::string bad :
       {"", "dns.test/q", "https:/q", "https://", "https://:443/", "https://user@dns.test/",
        "https://dns.test:0/", "https://dns.test:65536/", "https://dns.test:x/", "https://dns.test:/",
        "https://[::1/", "https://[not-v6]/", "https://dns.test/a b", "https://dns.test/%zz",
        "https://dns.test/%4", "https://dns.test/q#f", "https://dns.test/\x01", "1https://x/",
        "https://d<s.test/", "https://dns.test/q?a=\"b\""}) {
    EXPECT_FALSE(parse_url(bad)) << bad;
  }
}

// Names in other scripts go out in their ASCII form (RFC 3492 Punycode), as DNS, TLS and
// HTTP need them.
TEST(Url, NonAsciiHostNamesTakeTheirAsciiForm) {
  const struct {
    std::string text, hostname;
  } cases[] = {
      {"https://bücher.example/q", "xn--bcher-kva.example"},
      {"https://München.example/q", "xn--mnchen-3ya.example"},
      // RFC 3492, 7.1 (B): Chinese (simplified).
      {"https://他们为什么不说中文.test:8443/q", "xn--ihqwcrb4cv8a8dqg056pqjye.test"},
      // Python's punycode codec gives the same.
      {"https://doh-中文字符-win.zelvan.example/dns-query",
       "xn--doh--win-od0m800iwox0q1d.zelvan.example"},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.text);
    ASSERT_TRUE(u) << c.text << ": " << u.error().message();
    EXPECT_EQ(u->hostname(), c.hostname) << c.text;
  }
  EXPECT_FALSE(parse_url("https://b\xfc" "cher.example/")) << "invalid UTF-8";
  EXPECT_FALSE(parse_url("https://bü<cher.example/"));
  std::string long_label;
  for (int i = 0; i < 64; ++i) long_label += "中";
  EXPECT_FALSE(parse_url("https://" + long_label + ".example/")) << "longer than a DNS label";
}

TEST(Url, IpLiterals) {
  EXPECT_TRUE(is_ip_literal("127.0.0.1"));
  EXPECT_TRUE(is_ip_literal("::1"));
  EXPECT_FALSE(is_ip_literal("dns.test"));
  EXPECT_FALSE(is_ip_literal("[::1]"));
  EXPECT_FALSE(is_ip_literal(""));
}

}  // namespace
}  // namespace zelvan::net
