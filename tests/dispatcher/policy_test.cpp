/*
 * Covers policy strings made of action[:file] entries joined by '|'. convPoliciesStr splits such a
 * string, newDomainPolicies and newIPPolicies load each entry's file into a list, and check walks
 * the policies in order and returns the first deciding action, or finalUndecided. A deny_all entry
 * always decides. Loaded lists are cached by the path text across builds and threads, and each
 * load is recorded once through the loaded-lists logger that LoadedListsTest installs.
 */
#include "zelvan-doh-main/dispatcher/policy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "zelvan-doh-main/dispatcher/netlist/net.hpp"

namespace zelvan::dispatcher {
namespace {

// Takes the address words of parsed text and expects the text to parse.
netlist::IPv6 ip(std::string_view text) { return netlist::ParseCIDR(text).value().ip; }

// deny and deny_all both become finalDeny; a value that is not a policyAction aborts with the
// given message.
TEST(Policy, ToPFAMapsActionsToFinalActions) {
  EXPECT_EQ(ToPFA(actionAccept), finalAccept);
  EXPECT_EQ(ToPFA(actionDeny), finalDeny);
  EXPECT_EQ(ToPFA(actionDenyAll), finalDeny);
  EXPECT_DEATH(ToPFA(static_cast<policyAction>(finalAccept)), "unknown policyAction");
}

// Entries are split at each '|', then each entry only at its first ':', so a Windows path keeps
// its drive colon. The argument is kept untrimmed and may be empty, as in "deny_all:".
TEST(Policy, ConvPoliciesStrCutsAtBarsThenAtTheFirstColon) {
  struct Case {
    const char* s;
    std::vector<rawPolicy> want;
  };
  const Case cases[] = {
      {"deny_all", {{actionDenyAll, ""}}},
      {"accept:a.txt|deny|deny_all:", {{actionAccept, "a.txt"}, {actionDeny, ""}, {actionDenyAll, ""}}},
      {"deny:C:\\lists\\ads.txt", {{actionDeny, "C:\\lists\\ads.txt"}}},
      {"accept: spaced name.txt ", {{actionAccept, " spaced name.txt "}}},  // kept as written
  };
  for (const auto& c : cases) {
    auto raw = convPoliciesStr(c.s);
    ASSERT_TRUE(raw) << c.s << ": " << raw.error().message();
    ASSERT_EQ(raw->policies.size(), c.want.size()) << c.s;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(raw->policies[i].action, c.want[i].action) << c.s;
      EXPECT_EQ(raw->policies[i].args, c.want[i].args) << c.s;
    }
  }

  struct Bad {
    const char* s;
    const char* error;
  };
  // Action names are case-sensitive and untrimmed, and every empty entry, whether leading,
  // trailing or between two bars, is reported as unknown action [].
  const Bad bad[] = {
      {"", "unknown action []"},          {"deny||accept", "unknown action []"},
      {"|deny", "unknown action []"},     {"deny|", "unknown action []"},
      {":a.txt", "unknown action []"},    {"Accept", "unknown action [Accept]"},
      {" deny", "unknown action [ deny]"}, {"deny :a.txt", "unknown action [deny ]"},
      {"allow:a.txt", "unknown action [allow]"},
  };
  for (const auto& b : bad) {
    auto raw = convPoliciesStr(b.s);
    ASSERT_FALSE(raw) << b.s;
    EXPECT_EQ(raw.error().message(), b.error);
  }
}

TEST(Policy, DomainChecksTakeTheFirstDecidingPolicy) {
  const std::string ads = "fixtures/lists/policy_ads.txt";
  const std::string allowed = "fixtures/lists/policy_allowed.txt";
  struct Case {
    std::string policies;
    const char* name;
    policyFinalAction want;
  };
  // ok.ads.example. is accepted when the accept list comes first and denied when deny comes first,
  // so both lists match it and only their order decides.
  const Case cases[] = {
      {"accept:" + allowed + "|deny:" + ads, "ok.ads.example.", finalAccept},
      {"accept:" + allowed + "|deny:" + ads, "www.ok.ads.example.", finalAccept},
      {"accept:" + allowed + "|deny:" + ads, "x.ads.example.", finalDeny},
      {"accept:" + allowed + "|deny:" + ads, "tracker.example.", finalDeny},
      {"accept:" + allowed + "|deny:" + ads, "other.example.", finalUndecided},
      {"accept:" + allowed + "|deny:" + ads, "ADS.example.", finalUndecided},
      {"deny:" + ads + "|accept:" + allowed, "ok.ads.example.", finalDeny},
      // deny_all ends every check that reaches it; its own list never matters.
      {"accept:" + allowed + "|deny_all:" + ads + "|accept:" + ads, "safe.example.", finalAccept},
      {"accept:" + allowed + "|deny_all:" + ads + "|accept:" + ads, "ads.example.", finalDeny},
      {"accept:" + allowed + "|deny_all:" + ads + "|accept:" + ads, "other.example.", finalDeny},
      {"deny_all", "anything.example.", finalDeny},
      {"deny_all", ".", finalDeny},
      // Without a file a policy never matches.
      {"accept|deny:|accept:", "ads.example.", finalUndecided},
  };
  for (const auto& c : cases) {
    auto policies = newDomainPolicies(c.policies);
    ASSERT_TRUE(policies) << c.policies << ": " << policies.error().message();
    EXPECT_EQ(policies->check(c.name), c.want) << c.policies << " / " << c.name;
  }
  // Entries with no file, or an empty one after the colon, keep a null list.
  auto no_lists = newDomainPolicies("accept|deny:|accept:");
  for (const auto& p : no_lists->policies) EXPECT_EQ(p.list, nullptr);
}

TEST(Policy, IPChecksTakeTheFirstDecidingPolicy) {
  const std::string priv = "fixtures/lists/policy_private.txt";
  const std::string trusted = "fixtures/lists/policy_trusted.txt";
  struct Case {
    std::string policies;
    const char* address;
    policyFinalAction want;
  };
  const Case cases[] = {
      {"accept:" + trusted + "|deny:" + priv, "10.1.2.3", finalAccept},
      {"accept:" + trusted + "|deny:" + priv, "10.2.0.1", finalDeny},
      {"accept:" + trusted + "|deny:" + priv, "2001:db8::53", finalDeny},
      {"accept:" + trusted + "|deny:" + priv, "8.8.8.8", finalUndecided},
      {"accept:" + trusted + "|deny:" + priv, "::ffff:192.168.0.1", finalDeny},
      {"deny:" + priv + "|accept:" + trusted, "10.1.2.3", finalDeny},
      {"accept:" + trusted + "|deny_all:" + priv, "8.8.8.8", finalDeny},
      {"deny_all|accept:" + trusted, "10.1.2.3", finalDeny},
      {"accept|deny", "10.1.2.3", finalUndecided},
  };
  for (const auto& c : cases) {
    auto policies = newIPPolicies(c.policies);
    ASSERT_TRUE(policies) << c.policies << ": " << policies.error().message();
    EXPECT_EQ(policies->check(ip(c.address)), c.want) << c.policies << " / " << c.address;
  }
}

TEST(Policy, BuildErrorsWrapTheirCause) {
  struct Case {
    bool domain;
    std::string policies;
    std::string error;  // whole message, or its beginning when it ends in "..."
    std::string cause;
  };
  const Case cases[] = {
      {true, "accept|Accept:x.txt", "invalid domain policies string, unknown action [Accept]",
       "unknown action [Accept]"},
      {false, "deny||deny", "invalid ip policies string, unknown action []", "unknown action []"},
      {true, "accept:fixtures/lists/missing.txt",
       "failed to load domain file from fixtures/lists/missing.txt, open fixtures/lists/missing.txt: ...",
       "open fixtures/lists/missing.txt: ..."},
      // A deny_all entry still loads its file: a bad one fails the build.
      {true, "accept:fixtures/lists/policy_allowed.txt|deny_all:fixtures/lists/domains_bad.txt",
       "failed to load domain file from fixtures/lists/domains_bad.txt, invaild domain [a..b]",
       "invaild domain [a..b]"},
      {false, "deny_all:fixtures/lists/networks_bad_line3.txt",
       "failed to load ip file from fixtures/lists/networks_bad_line3.txt, invaild CIDR format in "
       "line 3",
       "invaild CIDR format in line 3"},
  };
  // A want ending in "..." is compared as a prefix, for messages that end in the system's text for
  // a failed open.
  auto matches = [](std::string_view got, std::string_view want) {
    if (want.ends_with("...")) return got.starts_with(want.substr(0, want.size() - 3));
    return got == want;
  };
  // In every row the message is the outer text followed by the cause's message, and cause()
  // returns the inner error alone.
  for (const auto& c : cases) {
    const Error err = c.domain ? newDomainPolicies(c.policies).error()
                               : newIPPolicies(c.policies).error();
    EXPECT_TRUE(matches(err.message(), c.error)) << err.message();
    EXPECT_TRUE(matches(err.cause().message(), c.cause)) << err.cause().message();
  }
}

// List files written by the test, so that they can change under the cache; the records of
// loaded lists captured.
class LoadedListsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The logger is installed before any build so that first loads are recorded. The directory
    // name joins one random value per process with a counter, so each test gets a fresh directory.
    set_loaded_lists_logger(&logger_);
    static const auto run = std::random_device{}();
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("zelvan_policy_test_" + std::to_string(run) + "_" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // Detaches the logger before logger_ is destroyed with the fixture.
    set_loaded_lists_logger(nullptr);
    std::filesystem::remove_all(dir_);
  }

  // How many records carry exactly this message (as the log writes it: a Windows path's
  // backslashes come escaped).
  int records(const std::string& msg) const {
    // The leading space and the level keep a match from starting in the middle of another value;
    // append_log_value escapes msg the way the log does.
    std::string field = " level=info msg=";
    append_log_value(field, msg);
    int n = 0;
    for (const auto& line : sink_->lines()) {
      if (line.find(field) != std::string::npos) ++n;
    }
    return n;
  }

  std::string write(const std::string& name, const std::string& content) {
    const auto path = (dir_ / name).string();
    // Binary mode keeps '\n' line ends on every platform, and trunc lets a second write replace
    // the content.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }

  std::filesystem::path dir_;
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  // Declared after sink_, because it is built from it.
  Logger logger_{sink_, LogLevel::info};
};

// Both entries of one build, and a later build, get the same list object for a path, and the later
// edit to the file is not seen. A different spelling of the same file is a separate key and is
// read again, which is the second of the two records.
TEST_F(LoadedListsTest, APathIsReadOnceAndShared) {
  const auto path = write("names.txt", "a.example\n");
  auto first = newDomainPolicies("accept:" + path + "|deny:" + path);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->policies[0].list, first->policies[1].list);

  write("names.txt", "b.example\n");  // changed on disk: not read again
  auto second = newDomainPolicies("deny:" + path);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->policies[0].list, first->policies[0].list);
  EXPECT_EQ(second->check("a.example."), finalDeny);
  EXPECT_EQ(second->check("b.example."), finalUndecided);

  // The key is the path as written.
  auto other_spelling = newDomainPolicies("deny:" + (dir_ / "." / "names.txt").string());
  ASSERT_TRUE(other_spelling);
  EXPECT_NE(other_spelling->policies[0].list, first->policies[0].list);
  EXPECT_EQ(other_spelling->check("b.example."), finalDeny);

  EXPECT_EQ(records("loadDomainPolicy: domain list " + path + " loaded, length 1"), 1);
  EXPECT_EQ(sink_->lines().size(), 2u);
}

// A path cached as one kind of list is refused when asked for as the other kind, and the file is
// not read again.
TEST_F(LoadedListsTest, APathKeepsItsKindOfList) {
  const auto names = write("names.txt", "a.example\n");
  const auto nets = write("nets.txt", "10.0.0.0/8\n");
  ASSERT_TRUE(newDomainPolicies("deny:" + names));
  ASSERT_TRUE(newIPPolicies("deny:" + nets));

  auto as_ip = newIPPolicies("deny:" + names);
  ASSERT_FALSE(as_ip);
  EXPECT_EQ(as_ip.error().message(),
            "failed to load ip file from " + names + ", " + names + " is loaded but not a ip list");
  auto as_domain = newDomainPolicies("accept|deny:" + nets);
  ASSERT_FALSE(as_domain);
  EXPECT_EQ(as_domain.error().message(), "failed to load domain file from " + nets + ", " + nets +
                                             " is loaded but not a domain list");
}

// A failed load leaves nothing cached and logs nothing, so the next build reads the corrected
// file.
TEST_F(LoadedListsTest, AFailedLoadIsNotKept) {
  const auto path = write("names.txt", "bad..name\n");
  ASSERT_FALSE(newDomainPolicies("deny:" + path));
  EXPECT_TRUE(sink_->lines().empty());
  write("names.txt", "good.example\n");
  auto fixed = newDomainPolicies("deny:" + path);
  ASSERT_TRUE(fixed) << fixed.error().message();
  EXPECT_EQ(fixed->check("good.example."), finalDeny);
}

TEST_F(LoadedListsTest, ConcurrentBuildsShareOneList) {
  const auto path = write("nets.txt", "10.0.0.0/8\n10.1.0.0/16\n");
  std::vector<std::shared_ptr<const netlist::List>> got(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto policies = newIPPolicies("deny:" + path + "|accept:" + path);
      if (policies) got[i] = policies->policies[0].list;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& list : got) {
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list, got[0]);
  }
  EXPECT_EQ(got[0]->Len(), 1u);
  // Read once, and the length counts networks after merging.
  EXPECT_EQ(records("loadIPPolicy: ip list " + path + " loaded, length 1"), 1);
  EXPECT_EQ(sink_->lines().size(), 1u);
}

}  // namespace
}  // namespace zelvan::dispatcher
