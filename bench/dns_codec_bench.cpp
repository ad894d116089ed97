// The DNS codec on the hot path: decoding and encoding a typical query and a typical reply
// (CNAME + 2 A + OPT). Reports ns/op and heap allocations per operation (allocs/op).
#include <array>
#include <vector>

#include <benchmark/benchmark.h>

#include "alloc_counter.hpp"
#include "dns/message.hpp"

namespace {

using namespace zelvan::dns;

Msg typical_query(bool edns) {
  Msg q;
  q.set_question("www.example.com.", TypeA);
  if (edns) q.set_edns0(1232);
  return q;
}

Msg typical_reply() {
  Msg q = typical_query(true);
  Msg r;
  r.set_reply(q);
  r.header.recursion_available = true;
  r.answer.push_back(new_rr("www.example.com.", TypeCNAME, 300, rdata::Name{"www.example.com.cdn.example.net."}));
  r.answer.push_back(new_rr("www.example.com.cdn.example.net.", TypeA, 60, rdata::A{{192, 0, 2, 10}}));
  r.answer.push_back(new_rr("www.example.com.cdn.example.net.", TypeA, 60, rdata::A{{192, 0, 2, 11}}));
  r.set_edns0(1232);
  return r;
}

std::vector<std::uint8_t> wire_of(const Msg& m) { return *pack(m); }

// Runs body once per iteration and sets allocs/op from the allocation counter.
template <typename Body>
void run(benchmark::State& state, Body body) {
  const auto before = zelvan::bench::allocation_count();
  for (auto _ : state) body();
  const auto allocs = zelvan::bench::allocation_count() - before;
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(allocs),
                                                   benchmark::Counter::kAvgIterations);
}

// Packs m once per iteration into a 512-byte buffer.
void run_pack(benchmark::State& state, const Msg& m) {
  std::array<std::uint8_t, 512> buf;
  std::vector<std::uint8_t> spill;
  run(state, [&] {
    auto out = pack(m, buf, spill);
    benchmark::DoNotOptimize(out);
  });
}

void BM_UnpackQuery(benchmark::State& state) {
  const auto wire = wire_of(typical_query(state.range(0) != 0));
  run(state, [&] {
    Msg m;  // a fresh message each time, as a listener decodes into a new one
    auto ok = unpack(wire, m);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(m);
  });
}
BENCHMARK(BM_UnpackQuery)->ArgName("edns")->Arg(0)->Arg(1);

void BM_UnpackQueryReused(benchmark::State& state) {
  const auto wire = wire_of(typical_query(false));
  Msg m;  // a pooled message: its question vector and name keep their capacity
  run(state, [&] {
    auto ok = unpack(wire, m);
    benchmark::DoNotOptimize(ok);
  });
}
BENCHMARK(BM_UnpackQueryReused);

void BM_PackQuery(benchmark::State& state) { run_pack(state, typical_query(state.range(0) != 0)); }
BENCHMARK(BM_PackQuery)->ArgName("edns")->Arg(0)->Arg(1);

void BM_UnpackReply(benchmark::State& state) {
  const auto wire = wire_of(typical_reply());
  run(state, [&] {
    Msg m;
    auto ok = unpack(wire, m);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(m);
  });
}
BENCHMARK(BM_UnpackReply);

void BM_PackReply(benchmark::State& state) { run_pack(state, typical_reply()); }
BENCHMARK(BM_PackReply);

// A reply decoded from the wire and passed on unchanged: its own octets are written again.
void BM_PackDecodedReply(benchmark::State& state) {
  Msg r;
  if (!unpack(wire_of(typical_reply()), r)) {
    state.SkipWithError("typical reply does not decode");
    return;
  }
  run_pack(state, r);
}
BENCHMARK(BM_PackDecodedReply);

void BM_ShallowCopyReply(benchmark::State& state) {
  const Msg r = typical_reply();
  run(state, [&] {
    Msg copy = r;
    benchmark::DoNotOptimize(copy);
  });
}
BENCHMARK(BM_ShallowCopyReply);

void BM_DeepCopyReply(benchmark::State& state) {
  const Msg r = typical_reply();
  run(state, [&] {
    Msg copy = r.deep_copy();
    benchmark::DoNotOptimize(copy);
  });
}
BENCHMARK(BM_DeepCopyReply);

}  // namespace

BENCHMARK_MAIN();
