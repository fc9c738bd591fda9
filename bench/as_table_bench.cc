// The prefix-to-AS table at full size: loading it, its memory, and lookups
// a second.  The table is the file that KOVRIN_AS_TABLE names, written by
// bench/as_table_gen.py (bench/run writes it).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "prober/base/as_table.h"

namespace {

std::string table_path() {
  const char* path = std::getenv("KOVRIN_AS_TABLE");
  return path != nullptr ? path : "build/as-table-bench.pfx2as";
}

// Resident memory, in bytes.
size_t resident_bytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Peak resident memory so far, in bytes.
size_t peak_bytes() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  return static_cast<size_t>(use.ru_maxrss) * 1024;
}

// The first load, in a process that holds nothing else yet: what it adds
// to the resident memory, and to the peak while it reads.
size_t kept_growth = 0, peak_growth = 0;

const kovrin::AsTable& table() {
  static const kovrin::AsTable loaded = [] {
    const size_t before = resident_bytes(), peak_before = peak_bytes();
    std::string error;
    auto t = kovrin::AsTable::load(table_path(), nullptr, &error);
    if (!t) {
      std::fprintf(stderr, "as_table_bench: %s (bench/as_table_gen.py writes one)\n", error.c_str());
      std::exit(1);
    }
    kept_growth = resident_bytes() - before;
    peak_growth = peak_bytes() - peak_before;
    return std::move(*t);
  }();
  return loaded;
}

void BM_load(benchmark::State& bench) {
  const kovrin::AsTable& first = table();
  for (auto _ : bench) {
    std::string error;
    auto t = kovrin::AsTable::load(table_path(), nullptr, &error);
    if (!t) {
      bench.SkipWithError(error.c_str());
      return;
    }
    benchmark::DoNotOptimize(t->size());
  }
  bench.counters["prefixes"] = static_cast<double>(first.size());
  bench.counters["table_MB"] = static_cast<double>(first.memory_bytes()) / 1e6;
  bench.counters["rss_kept_MB"] = static_cast<double>(kept_growth) / 1e6;
  bench.counters["rss_peak_MB"] = static_cast<double>(peak_growth) / 1e6;
}
BENCHMARK(BM_load)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

// Addresses inside the table's prefixes (each prefix's start with random
// host bits), as routers' addresses are, from every tenth line.
std::vector<kovrin::Address> routed_addresses(bool v6) {
  std::ifstream in(table_path());
  std::mt19937_64 rng(2);
  std::vector<kovrin::Address> out;
  std::string prefix, origin;
  int len = 0;
  for (int n = 0; in >> prefix >> len >> origin; ++n) {
    if (n % 10 != 0 || (prefix.find(':') != std::string::npos) != v6) continue;
    uint8_t b[16] = {};
    inet_pton(v6 ? AF_INET6 : AF_INET, prefix.c_str(), b);
    const int bytes = v6 ? 16 : 4;
    for (int bit = len; bit < bytes * 8; ++bit) {
      if (rng() & 1) b[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
    }
    if (v6) {
      out.push_back(kovrin::Address::ipv6(b));
    } else {
      uint32_t a;
      std::memcpy(&a, b, 4);
      out.push_back(kovrin::Address(a));
    }
  }
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

// Addresses anywhere: IPv4 at random, IPv6 at random in 2000::/3.
std::vector<kovrin::Address> random_addresses(bool v6) {
  std::mt19937_64 rng(3);
  std::vector<kovrin::Address> out;
  for (int i = 0; i < 100000; ++i) {
    uint8_t b[16];
    for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
    if (v6) {
      b[0] = static_cast<uint8_t>(0x20 | (b[0] & 0x1F));
      out.push_back(kovrin::Address::ipv6(b));
    } else {
      uint32_t a;
      std::memcpy(&a, b, 4);
      out.push_back(kovrin::Address(a | 1));
    }
  }
  return out;
}

void lookups(benchmark::State& bench, const std::vector<kovrin::Address>& addrs) {
  const kovrin::AsTable& t = table();
  size_t i = 0, covered = 0;
  for (auto _ : bench) {
    const kovrin::AsLookup l = t.lookup(addrs[i]);
    covered += l.origin != nullptr;
    benchmark::DoNotOptimize(l);
    if (++i == addrs.size()) i = 0;
  }
  bench.SetItemsProcessed(bench.iterations());
  bench.counters["covered"] = static_cast<double>(covered) / static_cast<double>(bench.iterations());
}

void BM_lookup_routed_v4(benchmark::State& bench) {
  static const auto addrs = routed_addresses(false);
  lookups(bench, addrs);
}
BENCHMARK(BM_lookup_routed_v4);

void BM_lookup_routed_v6(benchmark::State& bench) {
  static const auto addrs = routed_addresses(true);
  lookups(bench, addrs);
}
BENCHMARK(BM_lookup_routed_v6);

void BM_lookup_random_v4(benchmark::State& bench) {
  static const auto addrs = random_addresses(false);
  lookups(bench, addrs);
}
BENCHMARK(BM_lookup_random_v4);

void BM_lookup_random_v6(benchmark::State& bench) {
  static const auto addrs = random_addresses(true);
  lookups(bench, addrs);
}
BENCHMARK(BM_lookup_random_v6);

// The text a report shows, on top of the lookup.
void BM_lookup_and_text_v4(benchmark::State& bench) {
  static const auto addrs = routed_addresses(false);
  const kovrin::AsTable& t = table();
  size_t i = 0;
  for (auto _ : bench) {
    benchmark::DoNotOptimize(kovrin::as_text(t.lookup(addrs[i])));
    if (++i == addrs.size()) i = 0;
  }
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_lookup_and_text_v4);

}  // namespace

BENCHMARK_MAIN();
