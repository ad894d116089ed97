#pragma once
// upstream: what the dispatcher holds for each configured upstream. It stands in front of one
// basic upstream (a transport) and adds that upstream's options: a limit on queries in
// flight, the screening of queries (handlable types, domain policies), a fixed client subnet,
// the screening of replies (response code, CNAME targets, missing addresses, IP policies),
// and the merging of identical queries in flight.
//
// Its fields are filled once by the upstream's construction and only read afterwards, by any
// number of query tasks at once. The query given to Exchange is shared with the other
// upstreams of the same dispatch and is never changed here: the client subnet goes into a
// copy.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/context.hpp"
#include "common/error.hpp"
#include "dns/message.hpp"
#include "zelvan-doh-main/dispatcher/inflight_group.hpp"
#include "zelvan-doh-main/dispatcher/policy.hpp"
#include "zelvan-doh-main/dispatcher/upstream.hpp"

namespace zelvan::dispatcher {

// "too many concurrent queries": the upstream's limit on queries in flight is reached.
extern const Error err_too_many_concurrent_queries;

// The limit on queries in flight. Never waits: a full bucket refuses at once.
class bucket {
 public:
  explicit bucket(std::int64_t max) : max_(max) {}
  bucket(const bucket&) = delete;
  bucket& operator=(const bucket&) = delete;

  // Takes a place when fewer than max are taken.
  bool acquire();
  // Gives a place back; giving back more than was taken stops the program with
  // "nagetive num in bucket".
  void release();

  std::int64_t inFlight() const;
  std::int64_t max() const noexcept { return max_; }

 private:
  mutable std::mutex mu_;
  std::int64_t i_ = 0;  // places taken; guarded by mu_
  const std::int64_t max_;
};

class upstream final : public Upstream {
 public:
  struct edns0Options {
    std::optional<dns::EdnsSubnet> clientSubnet;  // none: queries go as they came
    bool overwriteECS = false;  // replace a client subnet the query already carries
  };

  struct policyOptions {
    std::optional<ipPolicies> ip;
    std::optional<domainPolicies> domain;
    bool denyErrorRcode = false;        // decline replies whose rcode is not NOERROR
    bool denyUnhandlableTypes = false;  // decline unhandlable queries instead of passing them
    bool denyEmptyIPReply = false;      // decline replies without A or AAAA in the answer
    bool checkCNAME = false;            // judge CNAME targets by the domain policies
  };

  edns0Options edns0;
  policyOptions policies;
  bool deduplicate = false;            // merge identical queries in flight
  std::optional<bucket> bk;            // none: no limit
  InflightGroup<Result<MsgPtr>> inFlightGroup;
  std::shared_ptr<Upstream> basicUpstream;

  // With deduplicate, identical queries (equal but for their IDs) in flight at the same time
  // cost one exchange, run with the context and query of the first of them; the others wait
  // for it whatever their own contexts do, and each caller gets its own copy of the reply,
  // carrying its own query ID.
  // Without deduplicate it is exchange itself, without a coroutine frame of its own; with no
  // limit, screening or client subnet either, the basic upstream's Exchange.
  boost::asio::awaitable<Result<MsgPtr>> Exchange(ContextPtr ctx, QueryPtr query) override;
  // The basic upstream's, without deduplicate: a merged query waits for another's exchange.
  bool endsByContextDeadline() const noexcept override {
    return !deduplicate && basicUpstream && basicUpstream->endsByContextDeadline();
  }

  // One exchange with the limit, the screening and the client subnet, without merging.
  boost::asio::awaitable<Result<MsgPtr>> exchange(ContextPtr ctx, QueryPtr query);

 private:
  // No limit, no screening and no client subnet: exchange is the basic upstream's own.
  bool adds_nothing() const noexcept;
  // Exchange with deduplicate.
  boost::asio::awaitable<Result<MsgPtr>> exchange_merged(ContextPtr ctx, QueryPtr query);
};

// Opcode QUERY, exactly one question, class IN, type A or AAAA: what the policies can judge.
bool isHandlable(const dns::Msg& query) noexcept;

// The query's wire form with its ID zeroed: equal for queries that differ only in their ID.
// Error: the packing error.
Result<std::string> getMsgKey(const dns::Msg& query);

// The first CNAME target in the answer section that the policies decide, or finalUndecided.
policyFinalAction checkMsgCNAME(const domainPolicies& policies, const dns::Msg& reply) noexcept;
// The first A or AAAA address in the answer section that the policies decide, or
// finalUndecided; IPv4 is checked in its IPv4-mapped form.
policyFinalAction checkMsgIP(const ipPolicies& policies, const dns::Msg& reply);
// Whether the answer section holds an A or AAAA record at all.
bool checkMsgHasValidIP(const dns::Msg& reply) noexcept;

}  // namespace zelvan::dispatcher
