// Discovery micro-benchmarks: Store::List (first page and a middle page of
// 50) and Store::Get with 10,000 and 100,000 typical nodes, so that the cost
// of a page can be compared across registry sizes in CPU time; and what a
// monitor pass costs at those sizes. Prints the 100k/10k ratios at the end.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_rates.h"
#include "bench/typical_registration.h"
#include "internal/a2a/protocol/pop.h"
#include "internal/a2a/registry/monitor.h"
#include "internal/a2a/registry/store.h"
#include "internal/common/context.h"
#include "tests/testutil/signing.h"

namespace {

using namespace zarn;

// A store of n typical nodes (ids derived from keys, so they arrive in no
// particular order, as in a registry), with its ids sorted.
struct Filled {
  std::shared_ptr<registry::Store> store;
  std::vector<std::string> ids;
};

const Filled& FilledStore(size_t n) {
  static std::map<size_t, Filled> made;
  auto it = made.find(n);
  if (it != made.end()) return it->second;
  registry::StoreOptions opts;
  opts.RequireProof = false;
  Filled f;
  f.store = registry::Store::NewStore(opts);
  for (size_t i = 0; i < n; ++i) {
    const std::string seed = "discovery-node-" + std::to_string(i);
    std::string key(crypto_hash_sha256_BYTES, '\0');
    crypto_hash_sha256(reinterpret_cast<unsigned char*>(key.data()),
                       reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
    registry::Registration reg = bench::TypicalRegistration(i);
    reg.NodeID = protocol::NodeIDFromPublicKey(key);
    reg.PublicKey = testutil::Base64(key);
    if (!f.store->Register(reg).ok()) std::abort();
    f.ids.push_back(reg.NodeID);
  }
  std::sort(f.ids.begin(), f.ids.end());
  return made.emplace(n, std::move(f)).first->second;
}

// The token that names the node before the middle of the sorted ids.
std::string middleToken(const Filled& f) {
  const std::string& id = f.ids[f.ids.size() / 2 - 1];
  std::string out(sodium_base64_ENCODED_LEN(id.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                  '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(id.data()),
                    id.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.size() - 1);
  return out;
}

void listPage(benchmark::State& state, bool middle) {
  const Filled& f = FilledStore(static_cast<size_t>(state.range(0)));
  const std::string token = middle ? middleToken(f) : std::string();
  for (auto _ : state) {
    registry::ListResult page = f.store->List("", "", false, 50, token);
    if (page.Agents.size() != 50) state.SkipWithError("short page");
    benchmark::DoNotOptimize(page);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ListFirstPage(benchmark::State& state) { listPage(state, false); }
BENCHMARK(BM_ListFirstPage)->Arg(10000)->Arg(100000);
void BM_ListMiddlePage(benchmark::State& state) { listPage(state, true); }
BENCHMARK(BM_ListMiddlePage)->Arg(10000)->Arg(100000);

// Lookups cycling over every id in a fixed random order.
void BM_Get(benchmark::State& state) {
  const Filled& f = FilledStore(static_cast<size_t>(state.range(0)));
  std::vector<const std::string*> order;
  for (const auto& id : f.ids) order.push_back(&id);
  std::shuffle(order.begin(), order.end(), std::mt19937_64(7));
  size_t next = 0;
  for (auto _ : state) {
    auto rec = f.store->Get(*order[next]);
    next = next + 1 == order.size() ? 0 : next + 1;
    if (!rec) state.SkipWithError("missing node");
    benchmark::DoNotOptimize(rec);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Get)->Arg(10000)->Arg(100000);

// What a liveness-monitor pass (probing off) costs the registry that serves
// these requests: its snapshot, and the whole pass.
void BM_HealthSnapshot(benchmark::State& state) {
  const Filled& f = FilledStore(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto snap = f.store->HealthSnapshot();
    benchmark::DoNotOptimize(snap);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HealthSnapshot)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_MonitorPass(benchmark::State& state) {
  const Filled& f = FilledStore(static_cast<size_t>(state.range(0)));
  registry::MonitorOptions opts;
  opts.HeartbeatTTL = 1000 * common::kHour;  // every node stays fresh
  auto monitor = registry::Monitor::NewMonitor(f.store, nullptr, opts);
  monitor->Tick(common::Context::Background());  // the first pass moves every node to UP
  for (auto _ : state) {
    auto changes = monitor->Tick(common::Context::Background());
    if (!changes.empty()) state.SkipWithError("a steady pass changed nodes");
    benchmark::DoNotOptimize(changes);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MonitorPass)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  bool ok = false;
  std::map<std::string, double> rates = bench::RunWithRates(argc, argv, &ok);
  if (!ok) return 1;
  for (const char* name : {"BM_ListFirstPage", "BM_ListMiddlePage", "BM_Get"}) {
    const double small = rates[std::string(name) + "/10000"];
    const double large = rates[std::string(name) + "/100000"];
    if (small > 0 && large > 0) {
      std::printf("%s 100k/10k ratio: %.2f\n", name, large / small);
    }
  }
  return 0;
}
