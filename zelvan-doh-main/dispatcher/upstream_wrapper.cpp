#include "zelvan-doh-main/dispatcher/upstream_wrapper.hpp"

#include <array>
#include <span>
#include <utility>
#include <vector>

#include "zelvan-doh-main/dispatcher/ecs.hpp"
#include "zelvan-doh-main/dispatcher/netlist/net.hpp"
#include "zelvan-doh-main/dispatcher/pool/fatal.hpp"
#include "zelvan-doh-main/dispatcher/pool/pack_buf.hpp"

namespace zelvan::dispatcher {

namespace asio = boost::asio;

const Error err_too_many_concurrent_queries("too many concurrent queries");

bool bucket::acquire() {
  std::lock_guard lock(mu_);
  if (i_ >= max_) return false;
  ++i_;
  return true;
}

void bucket::release() {
  std::lock_guard lock(mu_);
  // Every release pairs with an accepted acquire; one more can only be a programming error.
  if (i_ <= 0) pool::fatal("nagetive num in bucket");
  --i_;
}

std::int64_t bucket::inFlight() const {
  std::lock_guard lock(mu_);
  return i_;
}

namespace {

// Gives the bucket's place back on every way out of exchange.
struct BucketPlace {
  bucket* bk = nullptr;
  BucketPlace() = default;
  BucketPlace(const BucketPlace&) = delete;
  BucketPlace& operator=(const BucketPlace&) = delete;
  ~BucketPlace() {
    if (bk != nullptr) bk->release();
  }
};

// The pooled pack buffer goes back on every way out of getMsgKey.
struct PackBuf {
  pool::Buf buf = pool::GetPackBuf();
  PackBuf() = default;
  PackBuf(const PackBuf&) = delete;
  PackBuf& operator=(const PackBuf&) = delete;
  ~PackBuf() { pool::ReleasePackBuf(std::move(buf)); }
};

}  // namespace

bool isHandlable(const dns::Msg& query) noexcept {
  if (query.header.opcode != dns::OpcodeQuery || query.question.size() != 1) return false;
  const dns::Question& q = query.question[0];
  return q.qclass == dns::ClassINET && (q.qtype == dns::TypeA || q.qtype == dns::TypeAAAA);
}

Result<std::string> getMsgKey(const dns::Msg& query) {
  // The query itself is packed and the ID zeroed in the packed bytes: the same bytes as
  // packing a copy with ID 0, without copying the message. Encoded afresh, so that queries
  // that differ only in how their client encoded them share a key.
  PackBuf pb;
  std::vector<std::uint8_t> spill;  // only for queries over 512 bytes
  auto wire = dns::pack(query, pb.buf.span(), spill, dns::Encoding::fresh);
  if (!wire) return fail(wire.error());
  std::string key(reinterpret_cast<const char*>(wire->data()), wire->size());
  key[0] = 0;
  key[1] = 0;
  return key;
}

policyFinalAction checkMsgCNAME(const domainPolicies& policies, const dns::Msg& reply) noexcept {
  for (const auto& rr : reply.answer) {
    if (!rr || rr->rrtype != dns::TypeCNAME) continue;
    const auto* target = rr->as<dns::rdata::Name>();
    if (target == nullptr) continue;
    const policyFinalAction a = policies.check(target->name);
    if (a == finalAccept || a == finalDeny) return a;
  }
  return finalUndecided;
}

policyFinalAction checkMsgIP(const ipPolicies& policies, const dns::Msg& reply) {
  std::array<std::uint8_t, 16> ip{};
  for (const auto& rr : reply.answer) {
    if (!rr) continue;
    if (rr->rrtype == dns::TypeA) {
      const auto* a = rr->as<dns::rdata::A>();
      if (a == nullptr) continue;  // an address of another length
      ip = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a->addr[0], a->addr[1], a->addr[2], a->addr[3]};
    } else if (rr->rrtype == dns::TypeAAAA) {
      const auto* a = rr->as<dns::rdata::AAAA>();
      if (a == nullptr) continue;
      ip = a->addr;
    } else {
      continue;
    }
    const policyFinalAction d = policies.check(netlist::Conv(ip));
    if (d == finalAccept || d == finalDeny) return d;
  }
  return finalUndecided;
}

bool checkMsgHasValidIP(const dns::Msg& reply) noexcept {
  for (const auto& rr : reply.answer) {
    if (rr && (rr->rrtype == dns::TypeA || rr->rrtype == dns::TypeAAAA)) return true;
  }
  return false;
}

bool upstream::adds_nothing() const noexcept {
  return !bk && !edns0.clientSubnet && !policies.ip && !policies.domain &&
         !policies.denyErrorRcode && !policies.denyUnhandlableTypes && !policies.denyEmptyIPReply;
}

asio::awaitable<Result<MsgPtr>> upstream::Exchange(ContextPtr ctx, QueryPtr query) {
  if (deduplicate) return exchange_merged(std::move(ctx), std::move(query));
  // exchange would only pass the query on and the result back, one coroutine frame later.
  if (adds_nothing()) return basicUpstream->Exchange(std::move(ctx), std::move(query));
  return exchange(std::move(ctx), std::move(query));
}

asio::awaitable<Result<MsgPtr>> upstream::exchange_merged(ContextPtr ctx, QueryPtr query) {
  auto key = getMsgKey(*query);
  if (!key) co_return failf("failed to caculate msg key, {}", key.error());

  auto [r, shared] = co_await inFlightGroup.Do(std::move(*key), [&] { return exchange(ctx, query); });
  if (!r || !*r || !shared) co_return std::move(r);
  // The shared reply is only read from here on; each caller changes a copy of its own.
  auto copy = std::make_shared<dns::Msg>((*r)->deep_copy());
  copy->header.id = query->header.id;
  co_return copy;
}

asio::awaitable<Result<MsgPtr>> upstream::exchange(ContextPtr ctx, QueryPtr query) {
  BucketPlace place;
  if (bk) {
    if (!bk->acquire()) co_return fail(err_too_many_concurrent_queries);
    place.bk = &*bk;
  }

  if (!isHandlable(*query)) {
    if (policies.denyUnhandlableTypes) co_return MsgPtr();
    co_return co_await basicUpstream->Exchange(std::move(ctx), std::move(query));
  }

  policyFinalAction decision = finalUndecided;
  if (policies.domain) {
    decision = policies.domain->check(query->question[0].name);
    if (decision == finalDeny) co_return MsgPtr();
  }

  QueryPtr sent = query;
  if (edns0.clientSubnet && (edns0.overwriteECS || !checkMsgHasECS(*query))) {
    auto copy = std::make_shared<dns::Msg>(query->deep_copy());
    applyECS(*copy, *edns0.clientSubnet);
    sent = std::move(copy);
  }

  Result<MsgPtr> r = co_await basicUpstream->Exchange(std::move(ctx), std::move(sent));
  if (!r || !*r) co_return r;  // a failure, or the transport declined
  const dns::Msg& reply = **r;

  if (decision == finalAccept) co_return r;
  if (policies.denyErrorRcode && reply.header.rcode != dns::RcodeSuccess) co_return MsgPtr();
  if (policies.domain && policies.checkCNAME) {
    const policyFinalAction c = checkMsgCNAME(*policies.domain, reply);
    if (c == finalAccept) co_return r;
    if (c == finalDeny) co_return MsgPtr();
  }
  if (policies.denyEmptyIPReply && !checkMsgHasValidIP(reply)) co_return MsgPtr();
  if (policies.ip && checkMsgIP(*policies.ip, reply) == finalDeny) co_return MsgPtr();
  co_return r;
}

}  // namespace zelvan::dispatcher
