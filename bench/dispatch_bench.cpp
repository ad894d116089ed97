// Cost of one dispatch over in-memory upstreams that answer at once: ns per query and heap
// allocations per query, plus the two pooled per-query objects alone (which must allocate
// nothing in steady state).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "alloc_counter.hpp"
#include "zelvan-doh-main/dispatcher/dispatcher.hpp"
#include "zelvan-doh-main/dispatcher/logger.hpp"
#include "zelvan-doh-main/dispatcher/pool/chan.hpp"

namespace {

namespace asio = boost::asio;
using namespace zelvan;
using namespace zelvan::dispatcher;

// Exchange does no I/O and returns the stored reply straight away, so the timing covers the
// dispatcher's own work.
struct InstantUpstream : Upstream {
  MsgPtr reply;
  asio::awaitable<Result<MsgPtr>> Exchange(ContextPtr, QueryPtr) override { co_return reply; }
};

// state.range(0) is the number of upstreams, 1 or 3 from the registration below. Each upstream
// answers with a reply that set_reply builds from the same query.
void BM_Dispatch(benchmark::State& state) {
  asio::io_context io;
  Dispatcher d{std::make_shared<Config>()};
  auto query = std::make_shared<dns::Msg>();
  query->set_question("www.example.com.", dns::TypeA);
  for (int i = 0; i < state.range(0); ++i) {
    auto u = std::make_shared<InstantUpstream>();
    u->reply = std::make_shared<dns::Msg>();
    u->reply->set_reply(*query);
    d.upstreams["upstream-" + std::to_string(i)] = u;
  }
  dispatcher_log().set_level(LogLevel::info);  // the product's default without -debug

  // One query runs to completion: the dispatch coroutine is spawned, io.run drains it, and restart
  // is needed because run leaves the context stopped once it runs out of work.
  auto one = [&] {
    auto ctx = Context::with_cancel(Context::background());
    asio::co_spawn(io, d.dispatch(ctx, query), asio::detached);
    io.run();
    io.restart();
  };
  for (int i = 0; i < 1000; ++i) one();  // warm the pools

  // The counter covers the whole process, so allocs/query is every new call during the timed loop
  // divided by the iterations.
  const auto before = bench::allocation_count();
  for (auto _ : state) one();
  state.counters["allocs/query"] = benchmark::Counter(
      static_cast<double>(bench::allocation_count() - before) / state.iterations());
}
BENCHMARK(BM_Dispatch)->Arg(1)->Arg(3);

void BM_PooledPerQueryObjects(benchmark::State& state) {
  auto q = std::make_shared<dns::Msg>();
  q->set_question("www.example.com.", dns::TypeA);
  // Fills the logger and result-channel pools before counting, so the timed loop shows only the
  // steady-state reuse of pooled objects.
  for (int i = 0; i < 100; ++i) {
    auto log = getRequestLogger(q);
    pool::ReleaseResChan(pool::GetResChan());
  }
  const auto before = bench::allocation_count();
  for (auto _ : state) {
    auto log = getRequestLogger(q);
    auto queue = pool::GetResChan();
    benchmark::DoNotOptimize(queue.get());
    pool::ReleaseResChan(std::move(queue));
  }
  state.counters["allocs/query"] = benchmark::Counter(
      static_cast<double>(bench::allocation_count() - before) / state.iterations());
}
BENCHMARK(BM_PooledPerQueryObjects);

}  // namespace

BENCHMARK_MAIN();
