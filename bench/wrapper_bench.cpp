// Cost of the upstream wrapper in front of an in-memory upstream that answers at once: ns and
// heap allocations per Exchange for each option the wrapper adds, against calling the
// upstream directly; and the cost of a query's merging key alone.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "alloc_counter.hpp"
#include "zelvan-doh-main/dispatcher/ecs.hpp"
#include "zelvan-doh-main/dispatcher/upstream_wrapper.hpp"

namespace {

namespace asio = boost::asio;
using namespace zelvan;
using namespace zelvan::dispatcher;

// Answers every Exchange with the one stored reply, whatever the context or query, so the timings
// hold only what sits in front of it.
struct InstantUpstream : Upstream {
  MsgPtr reply;
  asio::awaitable<Result<MsgPtr>> Exchange(ContextPtr, QueryPtr) override { co_return reply; }
};

// The same query object is sent on every iteration: one question plus EDNS0 with a size of 1232.
std::shared_ptr<dns::Msg> make_query() {
  auto q = std::make_shared<dns::Msg>();
  q->set_question("www.example.com.", dns::TypeA);
  q->set_edns0(1232);
  return q;
}

// Reports heap allocations per key; the 100 untimed calls keep one-time allocations out of the
// count.
void BM_GetMsgKey(benchmark::State& state) {
  auto q = make_query();
  for (int i = 0; i < 100; ++i) benchmark::DoNotOptimize(getMsgKey(*q));
  const auto before = bench::allocation_count();
  for (auto _ : state) {
    auto key = getMsgKey(*q);
    benchmark::DoNotOptimize(key);
  }
  state.counters["allocs/op"] = benchmark::Counter(
      static_cast<double>(bench::allocation_count() - before) / state.iterations());
}
BENCHMARK(BM_GetMsgKey);

// The benchmark argument: DenseRange below runs each value from direct (0) to all (5).
enum Variant : int { direct, screening, limit, ecs, dedup, all };

void BM_Exchange(benchmark::State& state) {
  asio::io_context io;
  auto query = make_query();
  auto basic = std::make_shared<InstantUpstream>();
  basic->reply = std::make_shared<dns::Msg>();
  basic->reply->set_reply(*query);
  basic->reply->answer.push_back(
      dns::new_rr("www.example.com.", dns::TypeA, 60, dns::rdata::A{{192, 0, 2, 1}}));

  auto u = std::make_shared<upstream>();
  u->basicUpstream = basic;
  const auto v = static_cast<Variant>(state.range(0));
  if (v != direct) {  // the tray program's screening
    u->policies.denyErrorRcode = true;
    u->policies.checkCNAME = true;
    u->policies.denyEmptyIPReply = true;
  }
  // limit, ecs and dedup each add one option on top of the screening; all turns on all three at
  // once.
  if (v == limit || v == all) u->bk.emplace(1024);
  if (v == ecs || v == all) u->edns0.clientSubnet = *newEDNS0SubnetFromStr("192.0.2.1/24");
  if (v == dedup || v == all) u->deduplicate = true;
  // direct calls the in-memory upstream itself, the baseline the other variants are measured
  // against.
  Upstream& target = v == direct ? static_cast<Upstream&>(*basic) : *u;
  // Cancel-only, with no deadline, so no executor or shared timer is involved.
  auto ctx = Context::with_cancel(Context::background());

  std::uint64_t before = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 1000; ++i) co_await target.Exchange(ctx, query);  // warm the pools
        // Counted from here, after the warm-up, and read after io.run() returns, which is once the
        // coroutine has finished the timed loop.
        before = bench::allocation_count();
        for (auto _ : state) {
          auto r = co_await target.Exchange(ctx, query);
          benchmark::DoNotOptimize(r);
        }
      },
      asio::detached);
  io.run();
  state.counters["allocs/op"] = benchmark::Counter(
      static_cast<double>(bench::allocation_count() - before) / state.iterations());
}
BENCHMARK(BM_Exchange)
    ->ArgName("direct0_screening1_limit2_ecs3_dedup4_all5")
    ->DenseRange(direct, all);

}  // namespace

BENCHMARK_MAIN();
