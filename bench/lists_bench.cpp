// Domain lists and network lists of a million entries: load time, memory after loading
// (resident-set growth while the list is kept), and the cost of one lookup with its heap
// allocations. The list files are generated into a temporary folder when the program starts.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "alloc_counter.hpp"
#include "zelvan-doh-main/dispatcher/domainlist/load_helper.hpp"
#include "zelvan-doh-main/dispatcher/netlist/list.hpp"

namespace {

namespace domainlist = zelvan::dispatcher::domainlist;
namespace netlist = zelvan::dispatcher::netlist;

// Keeps the list size and the lookup sample size together.
constexpr int entries = 1'000'000;
// Must be a power of two, because bench_lookups wraps its index with & (n-1). entries/queries is
// 61, so every 61st entry is a sample candidate, up to 16384 of them.
constexpr std::size_t queries = 1 << 14;

const char* const tlds[] = {"com", "net", "org", "cn", "io", "example", "info", "co.uk"};

std::string letters(std::mt19937_64& rng, std::size_t n) {
  std::string s(n, 'a');
  for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

// Names of 10 to 30 bytes in the main, a few short ones and 2% over 32 bytes; all distinct
// thanks to the running number in the first label.
std::string listed_name(std::mt19937_64& rng, int i) {
  const char* tld = tlds[rng() % std::size(tlds)];
  // About 2 in 100 names get a first label of 10 to 39 letters plus the hex number and a second
  // label of 5 to 24 letters.
  if (rng() % 100 < 2) {
    return fmt::format("{}{:x}.{}.{}.", letters(rng, 10 + rng() % 30), i, letters(rng, 5 + rng() % 20), tld);
  }
  return fmt::format("{}{:x}.{}.", letters(rng, 3 + rng() % 14), i, tld);
}

struct Files {
  std::filesystem::path dir;
  std::string domains, networks;
  std::vector<std::string> hit_names, miss_names;
  std::vector<netlist::IPv6> hit_addrs, random_addrs;

  Files() {
    dir = std::filesystem::temp_directory_path() / ("zelvan_lists_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    domains = (dir / "domains.txt").string();
    networks = (dir / "networks.txt").string();

    // A fixed seed makes the files, and so the results, the same from run to run.
    std::mt19937_64 rng(42);
    std::ofstream d(domains, std::ios::binary);
    for (int i = 0; i < entries; ++i) {
      const auto name = listed_name(rng, i);
      d << name << '\n';
      if (static_cast<std::size_t>(i) % (entries / queries) == 0 && hit_names.size() < queries) {
        hit_names.push_back("www." + name);  // matched through its parent
      }
    }
    // Each miss name has a label with a hyphen, and no generated name contains one.
    for (std::size_t i = 0; i < queries; ++i) {
      miss_names.push_back(fmt::format("www.{}-unlisted.{}.", letters(rng, 12), tlds[i % std::size(tlds)]));
    }

    std::ofstream n(networks, std::ios::binary);
    for (int i = 0; i < entries; ++i) {
      std::string net;
      // 70% are IPv4 networks with a prefix of 16 to 32. The rest are IPv6 networks whose first
      // group starts with 2, with a prefix of 32 to 128.
      if (rng() % 10 < 7) {
        const auto v4 = static_cast<std::uint32_t>(rng());
        net = fmt::format("{}.{}.{}.{}/{}", v4 >> 24, (v4 >> 16) & 255, (v4 >> 8) & 255, v4 & 255,
                          16 + rng() % 17);
      } else {
        const auto a = rng(), b = rng();
        net = fmt::format("2{:03x}:{:x}:{:x}:{:x}:{:x}::/{}", a & 0xfff, (a >> 16) & 0xffff,
                          (a >> 32) & 0xffff, (a >> 48) & 0xffff, b & 0xffff, 32 + rng() % 97);
      }
      n << net << '\n';
      if (static_cast<std::size_t>(i) % (entries / queries) == 0 && hit_addrs.size() < queries) {
        // Some address inside the network: its start with random host bits.
        const auto parsed = *netlist::ParseCIDR(net);
        // Keeps the network bits and takes random host bits: for a /24 the top 24 bits come from
        // the network and the low 8 from host.
        const netlist::IPv6 host{rng(), rng()};
        hit_addrs.push_back({parsed.ip[0] | (host[0] & ~parsed.mask[0]),
                             parsed.ip[1] | (host[1] & ~parsed.mask[1])});
      }
    }
    for (std::size_t i = 0; i < queries; ++i) {
      // Mostly IPv4 (mapped), like the A records that dominate replies.
      random_addrs.push_back(rng() % 10 < 7 ? netlist::IPv6{0, 0x0000ffff00000000ULL | (rng() & 0xffffffff)}
                                            : netlist::IPv6{rng(), rng()});
    }
  }
  // Runs at program exit, because the only instance is a function-local static.
  ~Files() { std::filesystem::remove_all(dir); }
};

// The files are generated on the first call only.
Files& files() {
  static Files f;
  return f;
}

// Resident set in bytes (Linux); 0 where /proc is missing.
double rss_bytes() {
  // The second field of statm is the resident page count.
  std::ifstream statm("/proc/self/statm");
  double size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// Heap bytes in use (glibc); 0 elsewhere.
double heap_bytes() {
#if defined(__GLIBC__)
  // uordblks counts bytes in use in the heap arenas and hblkhd counts bytes in mmapped blocks.
  const auto info = ::mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
#else
  return 0;
#endif
}

// The loaded lists outlive the load benchmarks, so the lookup benchmarks reuse them.
std::unique_ptr<domainlist::List> domain_list;
std::unique_ptr<netlist::List> net_list;

template <typename List, typename Load>
void bench_load(benchmark::State& state, std::unique_ptr<List>& keep, Load load) {
  // Generates the files before the timed loop, so generation time and memory stay out of the
  // figures.
  files();
  for (auto _ : state) {
    const double before = rss_bytes();
    const double heap_before = heap_bytes();
    const auto start = std::chrono::steady_clock::now();
    auto list = load();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (!list) {
      state.SkipWithError(std::string(list.error().message()).c_str());
      return;
    }
    // The list is moved into keep before resident size is read again, so the difference is the
    // memory the kept list still holds.
    keep = std::make_unique<List>(std::move(*list));
    const double delta = rss_bytes() - before;
    state.counters["load_ms"] = took.count();
    state.counters["entries"] = static_cast<double>(keep->Len());
    state.counters["rss_MiB"] = delta / (1024 * 1024);
    state.counters["heap_MiB"] = (heap_bytes() - heap_before) / (1024 * 1024);
    state.counters["rss_B/entry"] = delta / static_cast<double>(keep->Len());
  }
}

void BM_LoadDomainList(benchmark::State& state) {
  bench_load(state, domain_list, [] { return domainlist::LoadFormFile(files().domains); });
}

void BM_LoadNetList(benchmark::State& state) {
  bench_load(state, net_list, [] { return netlist::NewListFromFile(files().networks); });
}

// found averaged over iterations gives the hit rate.
template <typename Lookup>
void bench_lookups(benchmark::State& state, std::size_t n, Lookup lookup) {
  std::size_t i = 0, found = 0;
  const auto allocs_before = zelvan::bench::allocation_count();
  for (auto _ : state) {
    found += lookup(i) ? 1 : 0;
    i = (i + 1) & (n - 1);
  }
  const auto allocs = zelvan::bench::allocation_count() - allocs_before;
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.counters["found"] = benchmark::Counter(static_cast<double>(found), benchmark::Counter::kAvgIterations);
}

// Loads the list when the load benchmark has not run first, for example when it was filtered out.
const domainlist::List& loaded_domains() {
  if (!domain_list) domain_list = std::make_unique<domainlist::List>(*domainlist::LoadFormFile(files().domains));
  return *domain_list;
}

const netlist::List& loaded_nets() {
  if (!net_list) net_list = std::make_unique<netlist::List>(*netlist::NewListFromFile(files().networks));
  return *net_list;
}

void BM_DomainHas_ListedParent(benchmark::State& state) {
  const auto& list = loaded_domains();
  const auto& names = files().hit_names;
  bench_lookups(state, names.size(), [&](std::size_t i) { return list.Has(names[i]); });
}

void BM_DomainHas_Unlisted(benchmark::State& state) {
  const auto& list = loaded_domains();
  const auto& names = files().miss_names;
  bench_lookups(state, names.size(), [&](std::size_t i) { return list.Has(names[i]); });
}

void BM_NetContains_Listed(benchmark::State& state) {
  const auto& list = loaded_nets();
  const auto& addrs = files().hit_addrs;
  bench_lookups(state, addrs.size(), [&](std::size_t i) { return list.Contains(addrs[i]); });
}

void BM_NetContains_Random(benchmark::State& state) {
  const auto& list = loaded_nets();
  const auto& addrs = files().random_addrs;
  bench_lookups(state, addrs.size(), [&](std::size_t i) { return list.Contains(addrs[i]); });
}

}  // namespace

BENCHMARK(BM_LoadDomainList)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadNetList)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DomainHas_ListedParent);
BENCHMARK(BM_DomainHas_Unlisted);
BENCHMARK(BM_NetContains_Listed);
BENCHMARK(BM_NetContains_Random);

BENCHMARK_MAIN();
