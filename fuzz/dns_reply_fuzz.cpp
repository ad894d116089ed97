// A decoded message as the reply of an upstream, screened by the upstream wrapper (the one
// in front of every transport): rcode, CNAME targets under the domain policies, missing
// addresses, the IP policies. The fake transport under it answers with the fuzzed reply; the
// wrapper's verdict must be what those rules, worked out here over a model of the list files,
// say, the query must reach the transport unchanged but for the client subnet, and the reply
// a client gets is the transport's own (or, merged, a copy with the client's ID).
//
// Input: options (1 byte: each bit switches one screening option), query choice (1 byte),
// then the reply's wire form.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "dns/message.hpp"
#include "fuzz/fuzz_support.hpp"
#include "zelvan-doh-main/dispatcher/ecs.hpp"
#include "zelvan-doh-main/dispatcher/netlist/net.hpp"
#include "zelvan-doh-main/dispatcher/policy.hpp"
#include "zelvan-doh-main/dispatcher/upstream_wrapper.hpp"

using namespace zelvan;
using namespace zelvan::dispatcher;
namespace asio = boost::asio;

namespace {

using zelvan::fuzz::check;
using zelvan::fuzz::remove_at_exit;

// The transport: answers every query with the same reply and keeps what it was sent.
struct FixedReply : Upstream {
  MsgPtr reply;
  QueryPtr sent;
  int calls = 0;
  asio::awaitable<Result<MsgPtr>> Exchange(ContextPtr, QueryPtr query) override {
    ++calls;
    sent = query;
    co_return reply;
  }
};

// Lists: "deny:<ads>|accept:<allowed>" for names, "deny:<private>|accept:<trusted>" for
// addresses. What they hold, as the model sees it:
constexpr std::string_view kAds[] = {"ads.example.", "track.example."};
constexpr std::string_view kAllowed[] = {"ok.example.", "cdn.example."};
constexpr std::string_view kPrivate[] = {"10.0.0.0/8", "192.168.0.0/16", "fc00::/7"};
constexpr std::string_view kTrusted[] = {"10.1.2.3", "2001:db8::/32"};

struct Lists {
  domainPolicies domain;
  ipPolicies ip;
};

const Lists& lists() {
  static const Lists l = [] {
    char tmpl[] = "/tmp/dns_reply_fuzz.XXXXXX";
    check(mkdtemp(tmpl) != nullptr);
    const std::string dir = tmpl;
    remove_at_exit(dir);
    auto write = [&](const char* name, const auto& lines) {
      std::ofstream out(dir + "/" + name);
      for (auto l : lines) out << l << "\n";
      return dir + "/" + name;
    };
    Lists l;
    l.domain = newDomainPolicies("deny:" + write("ads", kAds) + "|accept:" + write("allowed", kAllowed)).value();
    l.ip = newIPPolicies("deny:" + write("private", kPrivate) + "|accept:" + write("trusted", kTrusted)).value();
    return l;
  }();
  return l;
}

// The name is listed or below a listed name: the dot before the suffix is a real one (an even
// run of backslashes before it).
bool under(std::string_view name, std::string_view listed) {
  if (name == listed) return true;
  if (name.size() <= listed.size() || !name.ends_with(listed)) return false;
  std::size_t dot = name.size() - listed.size() - 1;
  if (name[dot] != '.') return false;
  std::size_t backslashes = 0;
  while (backslashes < dot && name[dot - 1 - backslashes] == '\\') ++backslashes;
  return backslashes % 2 == 0;
}

policyFinalAction decide_name(std::string_view name) {
  for (auto n : kAds) if (under(name, n)) return finalDeny;
  for (auto n : kAllowed) if (under(name, n)) return finalAccept;
  return finalUndecided;
}

policyFinalAction decide_ip(const netlist::IPv6& ip) {
  for (auto n : kPrivate) if (netlist::ParseCIDR(n)->Contains(ip)) return finalDeny;
  for (auto n : kTrusted) if (netlist::ParseCIDR(n)->Contains(ip)) return finalAccept;
  return finalUndecided;
}

netlist::IPv6 mapped(const std::array<std::uint8_t, 4>& a) {
  return {0, 0x0000ffff00000000ULL | std::uint64_t{a[0]} << 24 | std::uint64_t{a[1]} << 16 |
                 std::uint64_t{a[2]} << 8 | a[3]};
}

struct Options {
  bool deny_error_rcode, deny_unhandlable, deny_empty_ip, check_cname, domain, ip, ecs, overwrite_ecs;
};

// The verdict the rules give: true when the reply goes to the client.
bool model(const Options& o, const dns::Msg& query, const dns::Msg& reply) {
  policyFinalAction decision = finalUndecided;
  if (o.domain) decision = decide_name(query.question[0].name);
  if (decision == finalAccept) return true;
  if (o.deny_error_rcode && reply.header.rcode != dns::RcodeSuccess) return false;
  if (o.domain && o.check_cname) {
    for (const auto& rr : reply.answer) {
      if (rr->rrtype != dns::TypeCNAME || rr->as<dns::rdata::Name>() == nullptr) continue;
      const auto d = decide_name(rr->as<dns::rdata::Name>()->name);
      if (d == finalAccept) return true;
      if (d == finalDeny) return false;
    }
  }
  bool has_ip = false;
  for (const auto& rr : reply.answer) has_ip |= rr->rrtype == dns::TypeA || rr->rrtype == dns::TypeAAAA;
  if (o.deny_empty_ip && !has_ip) return false;
  if (o.ip) {
    for (const auto& rr : reply.answer) {
      std::optional<netlist::IPv6> ip;
      if (const auto* a = rr->rrtype == dns::TypeA ? rr->as<dns::rdata::A>() : nullptr) ip = mapped(a->addr);
      if (const auto* a = rr->rrtype == dns::TypeAAAA ? rr->as<dns::rdata::AAAA>() : nullptr) {
        ip = netlist::Conv(a->addr);
      }
      if (!ip) continue;
      const auto d = decide_ip(*ip);
      if (d == finalDeny) return false;
      if (d == finalAccept) break;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  auto reply = std::make_shared<dns::Msg>();
  if (!dns::unpack(std::span(data + 2, size - 2), *reply)) return 0;
  const dns::Msg reply_before = reply->deep_copy();

  const std::uint8_t bits = data[0];
  const Options o{(bits & 1) != 0,  (bits & 2) != 0,  (bits & 4) != 0,  (bits & 8) != 0,
                  (bits & 16) != 0, (bits & 32) != 0, (bits & 64) != 0, (bits & 128) != 0};
  constexpr std::string_view names[] = {"example.com.", "x.ads.example.", "ok.example.", "cdn.example."};
  constexpr std::uint16_t types[] = {dns::TypeA, dns::TypeAAAA, dns::TypeMX, dns::TypeA};
  auto query = std::make_shared<dns::Msg>();
  query->set_question(names[data[1] & 3], types[(data[1] >> 2) & 3]);
  query->header.id = 4711;
  if (data[1] & 16) query->set_edns0(1232);
  if (data[1] & 32) {
    query->set_edns0(1232);
    query->is_edns0()->as<dns::rdata::OPT>()->options.emplace_back(newEDNS0SubnetFromStr("198.51.100.0/24").value());
  }
  const bool dedup = (data[1] & 64) != 0;
  const dns::Msg query_before = query->deep_copy();

  auto transport = std::make_shared<FixedReply>();
  transport->reply = reply;
  upstream u;
  u.basicUpstream = transport;
  u.deduplicate = dedup;
  u.policies.denyErrorRcode = o.deny_error_rcode;
  u.policies.denyUnhandlableTypes = o.deny_unhandlable;
  u.policies.denyEmptyIPReply = o.deny_empty_ip;
  u.policies.checkCNAME = o.check_cname;
  if (o.domain) u.policies.domain = lists().domain;
  if (o.ip) u.policies.ip = lists().ip;
  const auto subnet = newEDNS0SubnetFromStr("203.0.113.0/24").value();
  if (o.ecs) u.edns0.clientSubnet = subnet;
  u.edns0.overwriteECS = o.overwrite_ecs;

  asio::io_context io;
  std::optional<Result<MsgPtr>> got;
  asio::co_spawn(io, u.Exchange(nullptr, query), [&](std::exception_ptr e, Result<MsgPtr> r) {
    check(!e);
    got = std::move(r);
  });
  io.run();
  check(got.has_value() && got->has_value());
  const MsgPtr& out = **got;

  check(*query == query_before);  // shared with the other upstreams: never changed
  check(*reply == reply_before);
  const bool handlable = isHandlable(*query);
  if (!handlable) {
    check(transport->calls == 1 || o.deny_unhandlable);
    check(o.deny_unhandlable ? out == nullptr && transport->calls == 0 : out == reply);
    return 0;
  }
  if (o.domain && decide_name(query->question[0].name) == finalDeny) {
    check(out == nullptr && transport->calls == 0);
    return 0;
  }
  check(transport->calls == 1);

  // What went out: the query itself, or a copy carrying the client subnet.
  const bool add_subnet = o.ecs && (o.overwrite_ecs || !checkMsgHasECS(*query));
  if (!add_subnet) {
    check(transport->sent == query);
  } else {
    check(transport->sent != query);
    dns::Msg want = query->deep_copy();
    applyECS(want, subnet);
    check(*transport->sent == want);
  }

  const bool accepted = model(o, *query, *reply);
  if (!accepted) {
    check(out == nullptr);
  } else if (!dedup) {
    check(out == reply);
  } else {
    // A lone merged call is not shared: the caller gets the transport's reply itself.
    check(out == reply || (*out != *reply && out->header.id == query->header.id));
  }

  // The key of merging: the message encoded afresh with its ID zeroed.
  auto key = getMsgKey(*reply);
  auto wire = dns::pack(*reply, dns::Encoding::fresh);
  check(key.has_value() == wire.has_value());
  if (key) {
    check(key->size() == wire->size() && (*key)[0] == 0 && (*key)[1] == 0);
    check(std::equal(key->begin() + 2, key->end(), wire->begin() + 2,
                     [](char k, std::uint8_t w) { return static_cast<std::uint8_t>(k) == w; }));
  }
  return 0;
}
