/*
 * Checks the `upstream` wrapper against a scripted basic upstream that records what it is sent and
 * answers from a per-test script, optionally held back by a gate context. A table of cases sets a
 * configuration, a query and a script, and then checks four things: the outcome, what reached the
 * basic upstream, that the client's query is unchanged, and that the concurrency bucket is empty
 * again. Other tests cover merging of identical in-flight queries, `getMsgKey`, the `bucket`
 * counter, and one real UDP exchange whose client-subnet option bytes are inspected. Each test
 * first calls `make()`, then sets `basic_->script` and `basic_->gate`, then drives the exchanges
 * through `start`/`run` on `io_`.
 */
#include "zelvan-doh-main/dispatcher/upstream_wrapper.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "zelvan-doh-main/dispatcher/ecs.hpp"
#include "zelvan-doh-main/dispatcher/netlist/net.hpp"
#include "zelvan-doh-main/dispatcher/upstream_common.hpp"

namespace zelvan::dispatcher {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The basic upstream under the wrapper: records what it was sent and answers from a script.
// With a gate it holds every exchange until the gate ends.
struct ScriptedUpstream : Upstream {
  // Called once per exchange after the gate opens, so every test must set it before running
  // anything.
  std::function<Result<MsgPtr>(const dns::Msg&)> script;
  // When set, each exchange waits on this context until a test cancels it; when null, exchanges
  // answer at once.
  ContextPtr gate;
  // Holds the query pointers themselves, so tests can tell whether the wrapper forwarded the
  // client's own object or a copy.
  std::vector<QueryPtr> sent;
  std::vector<ContextPtr> contexts;
  // The result of the latest successful script call; after a decline this is a null pointer. Tests
  // compare against it to see whether a caller got the upstream's own reply object.
  MsgPtr last_reply;

  // Recording happens before the gate wait, so while exchanges are held a test can already count
  // how many were started and which context each one got.
  asio::awaitable<Result<MsgPtr>> Exchange(ContextPtr ctx, QueryPtr query) override {
    sent.push_back(query);
    contexts.push_back(ctx);
    if (gate) co_await gate->wait();
    auto r = script(*query);
    if (r) last_reply = *r;
    co_return r;
  }
};

// --- messages -------------------------------------------------------------------------------

dns::RRPtr a_rr(std::array<std::uint8_t, 4> ip, const char* owner = "example.com.") {
  // Every helper record has a TTL of 60; the owner defaults to the question name used by
  // `query()`.
  return dns::new_rr(owner, dns::TypeA, 60, dns::rdata::A{ip});
}
dns::RRPtr aaaa_rr(std::array<std::uint8_t, 16> ip) {
  return dns::new_rr("example.com.", dns::TypeAAAA, 60, dns::rdata::AAAA{ip});
}
dns::RRPtr cname_rr(const char* target, const char* owner = "example.com.") {
  return dns::new_rr(owner, dns::TypeCNAME, 60, dns::rdata::Name{target});
}

// A script answering every query with this rcode and these answer records.
auto answer(std::uint16_t rcode, std::vector<dns::RRPtr> records = {}) {
  // The records are captured by value, but only their shared pointers are copied, so every reply
  // from one script shares the same record objects.
  return [rcode, records](const dns::Msg& q) -> Result<MsgPtr> {
    auto r = std::make_shared<dns::Msg>();
    // Builds the reply from the query; the merging test expects this reply to keep the first
    // query's ID.
    r->set_reply(q);
    r->header.rcode = rcode;
    r->answer = records;
    return r;
  };
}

dns::Msg query(const char* name = "example.com.", std::uint16_t qtype = dns::TypeA) {
  dns::Msg q;
  q.set_question(name, qtype);
  // The fixed ID leaves every query built here identical except where a test changes it; the
  // merging key ignores the ID anyway.
  q.header.id = 4711;
  return q;
}

dns::EdnsSubnet subnet(const char* text) {
  // A text that cannot be parsed is reported as a test failure, and a default subnet is returned
  // so the case still runs.
  auto s = newEDNS0SubnetFromStr(text);
  EXPECT_TRUE(s) << text;
  return s ? *s : dns::EdnsSubnet{};
}

// The client subnet of m's OPT record, if any.
std::optional<dns::EdnsSubnet> ecs_of(const dns::Msg& m) {
  const dns::RR* opt = m.is_edns0();
  // A message without an OPT record has no subnet.
  if (opt == nullptr) return std::nullopt;
  for (const auto& o : opt->as<dns::rdata::OPT>()->options) {
    // Only the first subnet option is reported.
    if (const auto* s = std::get_if<dns::EdnsSubnet>(&o)) return *s;
  }
  return std::nullopt;
}

Bytes packed(const dns::Msg& m) {
  // A packing failure is reported, and empty bytes are returned so before/after comparisons still
  // complete.
  auto w = dns::pack(m);
  EXPECT_TRUE(w) << w.error().message();
  return w ? *w : Bytes{};
}

// --- policies built in memory (their files are another test's business) ----------------------

using DomainEntry = std::pair<policyAction, std::vector<std::string>>;
using NetEntry = std::pair<policyAction, std::vector<std::string>>;

// Entries keep their given order, which the "first decided wins" cases depend on. An entry with no
// names gets a null list, which is how the deny-all entries are built.
domainPolicies domains(std::vector<DomainEntry> entries) {
  domainPolicies out;
  for (auto& [action, names] : entries) {
    std::shared_ptr<domainlist::List> list;
    if (!names.empty()) {
      list = std::make_shared<domainlist::List>();
      for (const auto& n : names) list->Add(n);
    }
    out.policies.push_back({action, list});
  }
  return out;
}

ipPolicies nets(std::vector<NetEntry> entries) {
  ipPolicies out;
  for (auto& [action, cidrs] : entries) {
    std::shared_ptr<netlist::List> list;
    if (!cidrs.empty()) {
      list = std::make_shared<netlist::List>();
      for (const auto& c : cidrs) {
        // A CIDR that fails to parse is reported and skipped; the remaining ranges still go into
        // the list.
        auto n = netlist::ParseCIDR(c);
        EXPECT_TRUE(n) << c;
        if (n) list->Append(*n);
      }
      // Sorted once, after every range of the entry has been appended.
      list->Sort();
    }
    out.policies.push_back({action, list});
  }
  return out;
}

// The tray program's own configuration of its one upstream.
void builtin(upstream& u) {
  // These three flags are the ones the "builtin" table cases rely on. None of them enables domain
  // or IP policies, which is why checkCNAME has nothing to consult there.
  u.policies.denyErrorRcode = true;
  u.policies.checkCNAME = true;
  u.policies.denyEmptyIPReply = true;
}

// --- running ----------------------------------------------------------------------------------

class WrapperTest : public ::testing::Test {
 protected:
  // Installs a new scripted upstream on every call, so each table case starts with empty `sent`,
  // `contexts` and `last_reply`.
  std::shared_ptr<upstream> make(const std::function<void(upstream&)>& configure = {}) {
    auto u = std::make_shared<upstream>();
    basic_ = std::make_shared<ScriptedUpstream>();
    u->basicUpstream = basic_;
    if (configure) configure(*u);
    return u;
  }

  // Starts one Exchange; its result lands in the returned slot once io_ has run.
  std::shared_ptr<std::optional<Result<MsgPtr>>> start(upstream& u, QueryPtr q,
                                                       ContextPtr ctx = nullptr) {
    auto out = std::make_shared<std::optional<Result<MsgPtr>>>();
    // Without a context from the caller, the exchange gets a fresh cancellable context with no
    // parent.
    if (!ctx) ctx = Context::with_cancel(nullptr);
    // Nothing runs until `io_` is polled or run. An exception escaping the coroutine fails the
    // test, and the handler stores the result in the shared slot.
    asio::co_spawn(io_, u.Exchange(ctx, std::move(q)),
                   [out](std::exception_ptr e, Result<MsgPtr> r) {
                     ASSERT_FALSE(e);
                     *out = std::move(r);
                   });
    return out;
  }

  Result<MsgPtr> run(upstream& u, QueryPtr q) {
    auto out = start(u, std::move(q));
    // `run` returns once no work is left, and the context then counts as stopped. `restart` is
    // needed before the next `run` or `poll` on the same `io_`.
    io_.run();
    io_.restart();
    EXPECT_TRUE(out->has_value()) << "Exchange did not return";
    // An empty slot becomes an error result, so the caller's outcome checks still report something
    // instead of dereferencing nothing.
    return out->has_value() ? std::move(**out) : fail(Error("not returned"));
  }

  asio::io_context io_;
  std::shared_ptr<ScriptedUpstream> basic_;
};

// --- the table --------------------------------------------------------------------------------

enum class Outcome { reply, declined, error };
// `nothing` means the basic upstream was never called. `as_is` means the client's own object was
// forwarded. `with_ecs` means a different object carrying the configured subnet was sent.
enum class Sent { nothing, as_is, with_ecs };

// `configure` may be empty. `make_query` builds a fresh message for each run, and `script` becomes
// the basic upstream's answer.
struct Case {
  std::string name;
  std::function<void(upstream&)> configure;
  std::function<dns::Msg()> make_query;
  std::function<Result<MsgPtr>(const dns::Msg&)> script;
  Outcome outcome;
  Sent sent;
};

// The failing script returns this exact error, and the error case compares by equality to show it
// passes through unchanged.
const Error upstream_down("connection refused");

std::vector<Case> wrapper_cases() {
  using P = std::vector<DomainEntry>;
  using N = std::vector<NetEntry>;
  // `ours` is the subnet the wrapper is configured with; `theirs` is the one a client's query
  // already carries.
  const auto ours = subnet("192.0.2.1/24");
  const auto theirs = subnet("198.51.100.0/24");
  // Composes configurators and applies them left to right through a fold over the comma operator,
  // so a later one can overwrite an earlier setting.
  auto with = [](auto... fs) {
    return [=](upstream& u) { (fs(u), ...); };
  };
  auto domain = [](P p) { return [p](upstream& u) { u.policies.domain = domains(p); }; };
  auto ip = [](N n) { return [n](upstream& u) { u.policies.ip = nets(n); }; };
  auto ecs = [ours](bool overwrite) {
    return [ours, overwrite](upstream& u) {
      u.edns0.clientSubnet = ours;
      u.edns0.overwriteECS = overwrite;
    };
  };
  // Takes a pointer to one bool member of `policyOptions` and returns a configurator that switches
  // just that flag on.
  auto set = [](bool upstream::policyOptions::*flag) {
    return [flag](upstream& u) { u.policies.*flag = true; };
  };
  // Captures the name pointer, which is fine because every caller passes a string literal.
  auto q = [](const char* name = "example.com.", std::uint16_t t = dns::TypeA) {
    return [name, t] { return query(name, t); };
  };
  auto q_with_ecs = [theirs] {
    auto m = query();
    m.set_edns0(1232);
    // The client's query gets its own OPT record and subnet before the wrapper sees it, so the
    // table can check whether that subnet is kept or replaced.
    applyECS(m, theirs);
    return m;
  };
  // What dig +subnet=0 sends: family 0, no prefix, no address.
  auto q_opting_out = [] {
    auto m = query();
    m.set_edns0(1232);
    applyECS(m, dns::EdnsSubnet{0, 0, 0, {}});
    return m;
  };
  auto two_questions = [] {
    auto m = query();
    // A second question is one of the shapes the table marks unhandlable.
    m.question.push_back({"example.net.", dns::TypeA, dns::ClassINET});
    return m;
  };
  auto chaos = [] {
    auto m = query("version.bind.", dns::TypeA);
    // Class CHAOS instead of IN makes the query unhandlable even though it asks for type A.
    m.question[0].qclass = dns::ClassCHAOS;
    return m;
  };
  auto status = [] {
    auto m = query();
    m.header.opcode = dns::OpcodeStatus;
    return m;
  };
  const std::array<std::uint8_t, 4> ok_ip{192, 0, 2, 1};
  const std::array<std::uint8_t, 4> bad_ip{198, 51, 100, 7};
  // The address the AAAA case expects its 2001:db8::/32 deny entry to cover.
  const std::array<std::uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  auto denied = set(&upstream::policyOptions::denyUnhandlableTypes);
  auto error_rcode = set(&upstream::policyOptions::denyErrorRcode);
  auto empty_ip = set(&upstream::policyOptions::denyEmptyIPReply);
  auto check_cname = set(&upstream::policyOptions::checkCNAME);
  // A failure from the basic upstream; the error outcome expects exactly this error back.
  auto fails = [](const dns::Msg&) -> Result<MsgPtr> { return fail(upstream_down); };
  // A decline is a successful result holding a null message; the declined outcome checks for
  // exactly that.
  auto declines = [](const dns::Msg&) -> Result<MsgPtr> { return MsgPtr(); };
  const auto NX = dns::RcodeNameError;
  const auto OK = dns::RcodeSuccess;

  // Notable expectations: without `denyUnhandlableTypes`, an unhandlable TXT query is forwarded
  // untouched even with deny-all policies and ECS overwrite, and its SERVFAIL is returned. An
  // accepted question name returns an NXDOMAIN reply with a bad address. An error rcode is judged
  // before any CNAME is consulted.
  return {
      // The tray program's configuration.
      {"builtin: NXDOMAIN to A declined", builtin, q(), answer(NX), Outcome::declined, Sent::as_is},
      {"builtin: NXDOMAIN to TXT passed through", builtin, q("example.com.", dns::TypeTXT),
       answer(NX), Outcome::reply, Sent::as_is},
      {"builtin: A with an address accepted", builtin, q(), answer(OK, {a_rr(ok_ip)}),
       Outcome::reply, Sent::as_is},
      // A name with A records only: its AAAA answer is empty (NOERROR, no data).
      {"builtin: AAAA without addresses declined", builtin, q("example.com.", dns::TypeAAAA),
       answer(OK), Outcome::declined, Sent::as_is},
      {"builtin: only CNAME records declined, checkCNAME idle without domain policies", builtin,
       q(), answer(OK, {cname_rr("cdn.example.net.")}), Outcome::declined, Sent::as_is},
      {"builtin: upstream failure given unchanged", builtin, q(), fails, Outcome::error,
       Sent::as_is},
      {"builtin: upstream declining stays declined", builtin, q(), declines, Outcome::declined,
       Sent::as_is},

      // Queries the policies cannot judge.
      {"TXT with denyUnhandlableTypes: nothing sent", denied, q("example.com.", dns::TypeTXT),
       answer(OK), Outcome::declined, Sent::nothing},
      {"two questions unhandlable", denied, two_questions, answer(OK), Outcome::declined,
       Sent::nothing},
      {"class CH unhandlable", denied, chaos, answer(OK), Outcome::declined, Sent::nothing},
      {"opcode STATUS unhandlable", denied, status, answer(OK), Outcome::declined, Sent::nothing},
      {"unhandlable passed as is: no subnet, no policy, no reply check",
       with(builtin, ecs(true), domain({{actionDenyAll, {}}}), ip({{actionDenyAll, {}}})),
       q("example.com.", dns::TypeTXT), answer(dns::RcodeServerFailure), Outcome::reply,
       Sent::as_is},

      // Domain policies on the question name.
      {"question name denied (parent listed): nothing sent",
       domain({{actionDeny, {"example.com."}}}), q("www.example.com."), answer(OK),
       Outcome::declined, Sent::nothing},
      {"deny_all: nothing sent", domain({{actionDenyAll, {}}}), q(), answer(OK),
       Outcome::declined, Sent::nothing},
      {"question name compared byte for byte: other letter case not denied",
       domain({{actionDeny, {"example.com."}}}), q("WWW.Example.COM."), answer(OK),
       Outcome::reply, Sent::as_is},
      {"question name accepted: reply taken without any check",
       with(builtin, domain({{actionAccept, {"example.com."}}}), ip({{actionDenyAll, {}}})), q(),
       answer(NX, {cname_rr("bad.example.net."), a_rr(bad_ip)}), Outcome::reply, Sent::as_is},

      // CNAME targets.
      {"CNAME target denied",
       with(check_cname, domain({{actionDeny, {"bad.example.net."}}})), q(),
       answer(OK, {cname_rr("bad.example.net."), a_rr(ok_ip, "bad.example.net.")}),
       Outcome::declined, Sent::as_is},
      {"CNAME target accepted: empty-answer and IP checks skipped",
       with(check_cname, empty_ip, domain({{actionAccept, {"good.example.net."}}}),
            ip({{actionDenyAll, {}}})),
       q(), answer(OK, {cname_rr("good.example.net.")}), Outcome::reply, Sent::as_is},
      {"first decided CNAME wins: accepted before denied",
       with(check_cname, domain({{actionAccept, {"good.example.net."}},
                                 {actionDeny, {"bad.example.net."}}})),
       q(), answer(OK, {cname_rr("good.example.net."), cname_rr("bad.example.net.")}),
       Outcome::reply, Sent::as_is},
      {"first decided CNAME wins: denied before accepted",
       with(check_cname, domain({{actionAccept, {"good.example.net."}},
                                 {actionDeny, {"bad.example.net."}}})),
       q(), answer(OK, {cname_rr("bad.example.net."), cname_rr("good.example.net.")}),
       Outcome::declined, Sent::as_is},
      {"checkCNAME off: a denied target passes", domain({{actionDeny, {"bad.example.net."}}}),
       q(), answer(OK, {cname_rr("bad.example.net.")}), Outcome::reply, Sent::as_is},
      {"error rcode judged before an accepted CNAME",
       with(error_rcode, check_cname, domain({{actionAccept, {"good.example.net."}}})), q(),
       answer(dns::RcodeServerFailure, {cname_rr("good.example.net.")}), Outcome::declined,
       Sent::as_is},

      // Addresses.
      {"accepted address before a denied one: reply",
       ip({{actionAccept, {"192.0.2.1/32"}}, {actionDeny, {"198.51.100.0/24"}}}), q(),
       answer(OK, {a_rr(ok_ip), a_rr(bad_ip)}), Outcome::reply, Sent::as_is},
      {"denied address before an accepted one: declined",
       ip({{actionAccept, {"192.0.2.1/32"}}, {actionDeny, {"198.51.100.0/24"}}}), q(),
       answer(OK, {a_rr(bad_ip), a_rr(ok_ip)}), Outcome::declined, Sent::as_is},
      {"AAAA address denied", ip({{actionDeny, {"2001:db8::/32"}}}),
       q("example.com.", dns::TypeAAAA), answer(OK, {aaaa_rr(v6)}), Outcome::declined,
       Sent::as_is},
      {"undecided addresses pass", ip({{actionDeny, {"203.0.113.0/24"}}}), q(),
       answer(OK, {a_rr(ok_ip)}), Outcome::reply, Sent::as_is},

      // Client subnet.
      {"subnet added on a copy", ecs(false), q(), answer(OK, {a_rr(ok_ip)}), Outcome::reply,
       Sent::with_ecs},
      {"the query's own subnet kept", ecs(false), q_with_ecs, answer(OK, {a_rr(ok_ip)}),
       Outcome::reply, Sent::as_is},
      {"overwriteECS: replaced on a copy", ecs(true), q_with_ecs, answer(OK, {a_rr(ok_ip)}),
       Outcome::reply, Sent::with_ecs},
      {"a client asking for no subnet is heard", ecs(false), q_opting_out,
       answer(OK, {a_rr(ok_ip)}), Outcome::reply, Sent::as_is},
      {"overwriteECS: asking for no subnet is overruled", ecs(true), q_opting_out,
       answer(OK, {a_rr(ok_ip)}), Outcome::reply, Sent::with_ecs},
      {"subnet copy sent, then the reply declined", with(builtin, ecs(false)), q(), answer(NX),
       Outcome::declined, Sent::with_ecs},
  };
}

TEST_F(WrapperTest, EdgeCasesOverAScriptedUpstream) {
  const auto ours = subnet("192.0.2.1/24");
  for (const auto& c : wrapper_cases()) {
    SCOPED_TRACE(c.name);
    // Each case runs against a new wrapper with a one-slot bucket on top of its own configuration.
    auto u = make([&](upstream& w) {
      if (c.configure) c.configure(w);
      w.bk.emplace(1);  // also shows that every way out gives its place back
    });
    basic_->script = c.script;
    // The query is const and shared. Its wire bytes and subnet are captured before the run to show
    // the wrapper never edits the caller's message.
    auto client = std::make_shared<const dns::Msg>(c.make_query());
    const Bytes before = packed(*client);
    const auto client_ecs = ecs_of(*client);

    auto r = run(*u, client);

    switch (c.outcome) {
      case Outcome::reply:
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_TRUE(*r);
        // Compares pointers: a passing reply must be the object the script produced.
        EXPECT_EQ(r->get(), basic_->last_reply.get()) << "the upstream's reply, not a copy";
        break;
      case Outcome::declined:
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_FALSE(*r);
        break;
      case Outcome::error:
        ASSERT_FALSE(r);
        // The error is compared by equality against the one the failing script returned.
        EXPECT_TRUE(r.error() == upstream_down);
        break;
    }
    switch (c.sent) {
      case Sent::nothing:
        EXPECT_TRUE(basic_->sent.empty());
        break;
      case Sent::as_is:
        ASSERT_EQ(basic_->sent.size(), 1u);
        EXPECT_EQ(basic_->sent[0].get(), client.get());
        break;
      case Sent::with_ecs: {
        ASSERT_EQ(basic_->sent.size(), 1u);
        const auto& sent = *basic_->sent[0];
        // The sent query must be a separate object carrying our subnet, with header (ID included)
        // and question equal to the client's.
        EXPECT_NE(&sent, client.get());
        EXPECT_EQ(ecs_of(sent), ours);
        EXPECT_EQ(sent.header, client->header);
        EXPECT_EQ(sent.question, client->question);
        break;
      }
    }
    EXPECT_EQ(packed(*client), before) << "the client's query changed";
    EXPECT_EQ(ecs_of(*client), client_ecs);
    // Checked after every case, including the ones that declined before sending or failed, so
    // every path must release its bucket slot.
    EXPECT_EQ(u->bk->inFlight(), 0);
  }
}

// --- merging identical queries ------------------------------------------------------------------

TEST_F(WrapperTest, IdenticalQueriesInFlightCostOneExchangeAndEachGetsItsOwnCopy) {
  // Merging is enabled only through `deduplicate`.
  auto u = make([](upstream& w) { w.deduplicate = true; });
  basic_->script = answer(dns::RcodeSuccess, {a_rr({192, 0, 2, 1})});
  // The gate keeps the first exchange in flight, so the second identical query arrives while the
  // first is still pending.
  basic_->gate = Context::with_cancel(nullptr);

  auto q1 = std::make_shared<dns::Msg>(query());
  q1->header.id = 1;
  auto q2 = std::make_shared<dns::Msg>(query());
  q2->header.id = 2;
  auto first_ctx = Context::with_cancel(nullptr);
  auto second_ctx = Context::with_cancel(nullptr);
  auto r1 = start(*u, q1, first_ctx);
  auto r2 = start(*u, q2, second_ctx);
  // `poll` runs only ready handlers and does not block, which lets both coroutines reach their
  // waits.
  io_.poll();
  // The joiner's own context ends: it still waits for the shared call.
  second_ctx->cancel();
  io_.poll();
  // The cancelled joiner has not returned yet.
  EXPECT_FALSE(r2->has_value());
  // Opening the gate lets the single shared exchange finish, and both callers complete.
  basic_->gate->cancel();
  io_.run();
  io_.restart();

  ASSERT_EQ(basic_->sent.size(), 1u);
  EXPECT_EQ(basic_->sent[0].get(), q1.get());  // run with the first caller's query and context
  EXPECT_EQ(basic_->contexts[0], first_ctx);
  // Three levels: the slot is filled, the Result succeeded, and the message is not null.
  ASSERT_TRUE(r1->has_value() && **r1 && ***r1);
  ASSERT_TRUE(r2->has_value() && **r2 && ***r2);
  const MsgPtr& a = ***r1;
  const MsgPtr& b = ***r2;
  // Each caller's copy carries its own query ID, 1 and 2.
  EXPECT_EQ(a->header.id, 1);
  EXPECT_EQ(b->header.id, 2);
  EXPECT_NE(a.get(), b.get());
  // While the exchange was shared, neither caller received the upstream's reply object itself.
  EXPECT_NE(a.get(), basic_->last_reply.get());
  EXPECT_NE(b.get(), basic_->last_reply.get());
  // Deep copies: no record is shared between callers.
  EXPECT_NE(a->answer[0].get(), b->answer[0].get());
  EXPECT_EQ(*a->answer[0], *basic_->last_reply->answer[0]);
  EXPECT_EQ(basic_->last_reply->header.id, 1) << "the shared reply itself is left alone";
  // The merge entry is removed once the shared call ends.
  EXPECT_EQ(u->inFlightGroup.size(), 0u);

  // After the call has ended, the same query starts a fresh exchange and, unshared, gets
  // the upstream's reply itself.
  basic_->gate.reset();
  auto r3 = run(*u, q2);
  EXPECT_EQ(basic_->sent.size(), 2u);
  ASSERT_TRUE(r3 && *r3);
  // Pointer identity again, unlike the merged copies above.
  EXPECT_EQ(r3->get(), basic_->last_reply.get());
}

TEST_F(WrapperTest, MergingOutcomesAndKeys) {
  auto u = make([](upstream& w) { w.deduplicate = true; });
  basic_->gate = Context::with_cancel(nullptr);

  {
    SCOPED_TRACE("a failure reaches every caller; a decline too");
    const std::vector<std::function<Result<MsgPtr>(const dns::Msg&)>> scripts = {
        [](const dns::Msg&) -> Result<MsgPtr> { return fail(upstream_down); },
        [](const dns::Msg&) -> Result<MsgPtr> { return MsgPtr(); },
    };
    // Both scripts run in turn, each with two identical queries held behind the same gate.
    for (const auto& script : scripts) {
      basic_->sent.clear();
      basic_->script = script;
      auto r1 = start(*u, std::make_shared<dns::Msg>(query()));
      auto r2 = start(*u, std::make_shared<dns::Msg>(query()));
      io_.poll();
      basic_->gate->cancel();
      io_.run();
      io_.restart();
      // The cancelled gate is replaced with an uncancelled one, so the next pass is held again.
      basic_->gate = Context::with_cancel(nullptr);
      EXPECT_EQ(basic_->sent.size(), 1u);
      // The expected outcome comes from calling the script directly with an equal query.
      const Result<MsgPtr> expected = script(query());
      for (const auto& r : {r1, r2}) {
        ASSERT_TRUE(r->has_value());
        ASSERT_EQ(r->value().has_value(), expected.has_value());
        if (!expected) {
          EXPECT_TRUE(r->value().error() == upstream_down);
        } else {
          // A decline: success with a null message for each caller.
          EXPECT_FALSE(r->value().value());
        }
      }
    }
  }
  {
    // These four queries differ in name case, the RD flag, or the presence of EDNS. Each must get
    // its own key, so none is merged with another.
    SCOPED_TRACE("anything but the ID tells queries apart");
    basic_->sent.clear();
    basic_->script = answer(dns::RcodeSuccess, {a_rr({192, 0, 2, 1})});
    auto plain = query();
    auto other_case = query("Example.com.");
    auto no_rd = query();
    no_rd.header.recursion_desired = false;
    auto with_edns = query();
    with_edns.set_edns0(1232);
    std::vector<std::shared_ptr<std::optional<Result<MsgPtr>>>> results;
    for (const auto& m : {plain, other_case, no_rd, with_edns}) {
      results.push_back(start(*u, std::make_shared<dns::Msg>(m)));
    }
    io_.poll();
    // Four distinct entries are in flight at once, and afterwards four exchanges have been made.
    EXPECT_EQ(u->inFlightGroup.size(), 4u);
    basic_->gate->cancel();
    io_.run();
    io_.restart();
    EXPECT_EQ(basic_->sent.size(), 4u);
    for (auto& r : results) EXPECT_TRUE(r->has_value() && **r && ***r);
  }
  {
    SCOPED_TRACE("a query that cannot be packed has no key");
    basic_->sent.clear();
    // Without the final dot the query cannot be packed, so `getMsgKey` fails before anything is
    // sent.
    auto bad = std::make_shared<dns::Msg>(query("example.com"));  // no final dot
    auto r = run(*u, bad);
    ASSERT_FALSE(r);
    // The wrapper's error is its fixed prefix followed by the key error's message.
    EXPECT_EQ(r.error().message(),
              "failed to caculate msg key, " + std::string(getMsgKey(*bad).error().message()));
    EXPECT_TRUE(basic_->sent.empty());
  }
}

// The expected key is the packed query with its ID set to zero, so two queries differing only in
// ID share a key.
TEST(GetMsgKey, TheWireFormWithoutItsID) {
  auto q = query();
  q.set_edns0(1232);
  auto key = getMsgKey(q);
  ASSERT_TRUE(key);
  auto zeroed = q;
  zeroed.header.id = 0;
  const Bytes expected = packed(zeroed);
  EXPECT_EQ(Bytes(key->begin(), key->end()), expected);

  // Larger than a pooled pack buffer still gives its key.
  auto big = query();
  // Forty glue A records push the message past 512 bytes, which the next check confirms.
  for (int i = 0; i < 40; ++i) big.extra.push_back(a_rr({192, 0, 2, 1}, "glue.example.com."));
  auto big_key = getMsgKey(big);
  ASSERT_TRUE(big_key);
  EXPECT_GT(big_key->size(), 512u);
  auto big_zeroed = big;
  big_zeroed.header.id = 0;
  EXPECT_EQ(Bytes(big_key->begin(), big_key->end()), packed(big_zeroed));

  auto bad = getMsgKey(query("example.com"));
  ASSERT_FALSE(bad);
  // The failure is the not-fully-qualified error.
  EXPECT_TRUE(is(bad.error(), dns::err_not_fqdn));
}

// --- the limit on queries in flight -------------------------------------------------------------

TEST_F(WrapperTest, TooManyConcurrentQueriesFailsAtOnceAndRoomComesBack) {
  // A one-slot bucket: the first held exchange fills it.
  auto u = make([](upstream& w) { w.bk.emplace(1); });
  basic_->script = answer(dns::RcodeSuccess, {a_rr({192, 0, 2, 1})});
  basic_->gate = Context::with_cancel(nullptr);

  auto first = start(*u, std::make_shared<dns::Msg>(query()));
  io_.poll();
  EXPECT_EQ(u->bk->inFlight(), 1);
  auto second = start(*u, std::make_shared<dns::Msg>(query("example.net.")));
  io_.poll();
  // The second query fails as soon as its handlers are polled, without waiting for the slot to
  // free up.
  ASSERT_TRUE(second->has_value()) << "the second query waited for room";
  ASSERT_FALSE(**second);
  EXPECT_TRUE((*second)->error() == err_too_many_concurrent_queries);
  EXPECT_EQ((*second)->error().message(), "too many concurrent queries");
  // Only the first query reached the basic upstream.
  EXPECT_EQ(basic_->sent.size(), 1u);

  basic_->gate->cancel();
  io_.run();
  io_.restart();
  ASSERT_TRUE(first->has_value() && **first && ***first);
  // The first query completed and gave its slot back.
  EXPECT_EQ(u->bk->inFlight(), 0);

  basic_->gate.reset();
  // With the gate cleared, a new query gets the freed slot and is sent.
  auto third = run(*u, std::make_shared<dns::Msg>(query("example.org.")));
  ASSERT_TRUE(third && *third);
  EXPECT_EQ(basic_->sent.size(), 2u);
}

TEST(Bucket, CountsAndRefusesAnUnmatchedRelease) {
  // Capacity two: the third acquire is refused rather than counted.
  bucket b(2);
  EXPECT_TRUE(b.acquire());
  EXPECT_TRUE(b.acquire());
  EXPECT_FALSE(b.acquire());
  EXPECT_EQ(b.inFlight(), 2);
  b.release();
  EXPECT_TRUE(b.acquire());
  b.release();
  // Each release undoes one acquire; this second release brings the count back to zero.
  b.release();
  EXPECT_EQ(b.inFlight(), 0);
  // A further release below zero must abort with this message; gtest checks that in a child
  // process.
  EXPECT_DEATH(b.release(), "nagetive num in bucket");
}

// --- on the wire --------------------------------------------------------------------------------

// A UDP server on a free loopback port that records the first datagram and answers it with
// one A record.
class RecordingUDPServer {
 public:
  // Port 0 lets the operating system pick a free loopback port; `endpoint()` reports the one
  // chosen.
  explicit RecordingUDPServer(asio::io_context& io)
      : socket_(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  asio::ip::udp::endpoint endpoint() const { return socket_.local_endpoint(); }
  const Bytes& datagram() const { return datagram_; }

  asio::awaitable<void> serve_one() {
    std::array<std::uint8_t, 2048> buf{};
    asio::ip::udp::endpoint from;
    const std::size_t n = co_await socket_.async_receive_from(asio::buffer(buf), from,
                                                              asio::use_awaitable);
    // Keeps only the `n` received bytes, so `datagram()` is exactly what the transport sent.
    datagram_.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    auto q = dns::unpack(datagram_);
    // A datagram that does not unpack is recorded but gets no answer.
    if (!q) co_return;
    // Reuses the `answer` script, so the reply answers the received query with one A record.
    auto r = answer(dns::RcodeSuccess, {a_rr({192, 0, 2, 80})})(*q);
    auto wire = dns::pack(**r);
    if (!wire) co_return;
    // Sends to the sender's address, which is the connected client socket.
    co_await socket_.async_send_to(asio::buffer(*wire), from, asio::use_awaitable);
  }

 private:
  asio::ip::udp::socket socket_;
  Bytes datagram_;
};

TEST_F(WrapperTest, AConfiguredClientSubnetReachesTheServerAsRFC7871Prescribes) {
  RecordingUDPServer server(io_);
  const auto target = server.endpoint();

  // The udp transport, one connection per exchange.
  auto transport = std::make_shared<upstreamCommon>();
  // Each exchange dials a new UDP socket on its own strand and connects it to the server; open or
  // connect failures become an Error.
  transport->dialNewConn = [this, target]() -> asio::awaitable<Result<ConnPtr>> {
    asio::ip::udp::socket s(new_strand(io_.get_executor()));
    boost::system::error_code ec;
    s.open(target.protocol(), ec);
    if (!ec) s.connect(target, ec);
    if (ec) co_return fail(Error(ec.message()));
    co_return std::make_unique<UDPConn>(std::move(s));
  };
  transport->writeMsg = udp_write_msg;
  transport->readMsg = udp_read_msg;
  transport->dropMismatched = true;

  auto u = std::make_shared<upstream>();
  u->basicUpstream = transport;
  builtin(*u);
  // `builtin` together with a configured subnet, on a query that carries no EDNS of its own.
  u->edns0.clientSubnet = subnet("192.0.2.1/24");

  auto client = std::make_shared<const dns::Msg>(query());
  // The server is spawned before `run`, so `io_` drives both sides and returns only after the
  // server has replied and the exchange has finished.
  asio::co_spawn(io_, server.serve_one(), asio::detached);
  auto r = run(*u, client);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->answer.size(), 1u);

  // option code 8, length 7, family 1, source 24, scope 0, then three octets: 192.0.2
  const Bytes option{0, 8, 0, 7, 0, 1, 24, 0, 192, 0, 2};
  const Bytes& got = server.datagram();
  ASSERT_GE(got.size(), option.size());
  // The option bytes must end the datagram.
  EXPECT_TRUE(std::equal(option.begin(), option.end(), got.end() - static_cast<std::ptrdiff_t>(option.size())))
      << "the option is the last thing in the datagram";
  auto seen = dns::unpack(got);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->question, client->question);
  // The forwarded query advertises a UDP size of 1480, although the client's query had no OPT
  // record at all.
  EXPECT_EQ(dns::edns_udp_size(*seen->is_edns0()), 1480);
  // The client's query has no OPT record after the exchange.
  EXPECT_FALSE(client->is_edns0()) << "the client's query gained nothing";
}

}  // namespace
}  // namespace zelvan::dispatcher
