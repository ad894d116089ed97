// Taking and giving back pooled objects: ns/op and heap allocations per op, on one thread and
// on two threads sharing the package-wide pools. In steady state a pool allocates nothing.

#include <array>
#include <cstdint>
#include <memory>

#include <benchmark/benchmark.h>

#include "alloc_counter.hpp"
#include "zelvan-doh-main/dispatcher/pool/chan.hpp"
#include "zelvan-doh-main/dispatcher/pool/msg.hpp"
#include "zelvan-doh-main/dispatcher/pool/msg_buf.hpp"
#include "zelvan-doh-main/dispatcher/pool/pack_buf.hpp"
#include "zelvan-doh-main/dispatcher/pool/tcp_buf.hpp"

namespace pool = zelvan::dispatcher::pool;

namespace {

// allocation_count() is process-wide, so only the first thread reports it, counted from its
// first timed iteration (all threads have warmed up by then): the counter reads as heap
// allocations per operation over all threads.
template <typename Op>
void run_counted(benchmark::State& state, Op op) {
  for (int i = 0; i < 64; ++i) op();  // warm this thread's cache
  std::uint64_t before = 0;
  bool first = true;
  for (auto _ : state) {
    if (first) [[unlikely]] {
      before = zelvan::bench::allocation_count();
      first = false;
    }
    op();
  }
  const std::uint64_t allocs = zelvan::bench::allocation_count() - before;
  state.counters["allocs/op"] = benchmark::Counter(
      state.thread_index() == 0 ? static_cast<double>(allocs) : 0.0,
      benchmark::Counter::kAvgIterations);
}

void BM_MsgBufGetPut(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  run_counted(state, [&] {
    pool::Buf b = pool::GetMsgBuf(size);
    benchmark::DoNotOptimize(b.data());
    pool::ReleaseMsgBuf(std::move(b));
  });
}
BENCHMARK(BM_MsgBufGetPut)->Arg(12)->Arg(1480)->Arg(65535)->Threads(1)->Threads(2);

// 32 buffers in flight per thread: more than a thread cache holds, so half-caches move
// to and from the shared list.
void BM_MsgBufBurst32(benchmark::State& state) {
  std::array<pool::Buf, 32> held;
  run_counted(state, [&] {
    for (auto& b : held) b = pool::GetMsgBuf(1480);
    for (auto& b : held) pool::ReleaseMsgBuf(std::move(b));
  });
  state.SetItemsProcessed(state.iterations() * 32);
}
BENCHMARK(BM_MsgBufBurst32)->Threads(1)->Threads(2);

// What a pool saves: a fresh zero-filled buffer from the heap, as Get makes when its class is
// empty.
void BM_HeapNewDelete2048(benchmark::State& state) {
  run_counted(state, [&] {
    auto* p = new std::uint8_t[2048]();
    benchmark::DoNotOptimize(p);
    delete[] p;
  });
}
BENCHMARK(BM_HeapNewDelete2048)->Threads(1)->Threads(2);

void BM_FixedBufs(benchmark::State& state) {
  run_counted(state, [&] {
    pool::Buf p = pool::GetPackBuf();
    pool::Buf h = pool::GetTCPHeaderBuf();
    pool::Buf w = pool::GetTCPWriteBuf();
    benchmark::DoNotOptimize(p.data());
    benchmark::DoNotOptimize(h.data());
    benchmark::DoNotOptimize(w.data());
    pool::ReleaseTCPWriteBuf(std::move(w));
    pool::ReleaseTCPHeaderBuf(std::move(h));
    pool::ReleasePackBuf(std::move(p));
  });
}
BENCHMARK(BM_FixedBufs)->Threads(1)->Threads(2);

void BM_MsgGetRelease(benchmark::State& state) {
  run_counted(state, [&] {
    auto m = pool::GetMsg();
    m->question.push_back({});
    benchmark::DoNotOptimize(m.get());
    pool::ReleaseMsg(std::move(m));
  });
}
BENCHMARK(BM_MsgGetRelease)->Threads(1)->Threads(2);

// A query's result queue: taken, offered a reply (and a late second one), drained, given back.
void BM_ResChanCycle(benchmark::State& state) {
  auto reply = std::make_shared<zelvan::dns::Msg>();
  run_counted(state, [&] {
    auto q = pool::GetResChan();
    q->try_send(reply);
    q->try_send(reply);
    benchmark::DoNotOptimize(q->try_receive());
    q->try_send(reply);
    pool::ReleaseResChan(std::move(q));
  });
}
BENCHMARK(BM_ResChanCycle)->Threads(1)->Threads(2);

}  // namespace

BENCHMARK_MAIN();
