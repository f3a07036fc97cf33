// Monitor passes: a heartbeat-only pass over 100,000 nodes, and, when an
// agent server is given (ZARN_BENCH_AGENT_PORT, see sections/40_monitor.sh),
// a probing pass over 10,000 nodes whose endpoints answer after 50 ms.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "internal/a2a/registry/monitor.h"
#include "internal/a2a/registry/prober.h"
#include "internal/a2a/registry/store.h"

namespace {

using namespace zarn;

std::shared_ptr<registry::Store> Fill(int n, const std::string& endpointBase,
                                      const common::Time& now) {
  registry::StoreOptions opts;
  opts.AllowLocalEndpoints = true;
  opts.Now = [now] { return now; };
  auto store = registry::Store::NewStore(opts);
  for (int i = 0; i < n; ++i) {
    registry::Registration reg;
    reg.NodeID = "zarn:bench" + std::to_string(1000000 + i);
    reg.PublicKey = "k";
    reg.Endpoints = std::vector<std::string>{endpointBase + "/agents/" + std::to_string(i)};
    if (!store->Register(reg).ok()) std::abort();
  }
  return store;
}

// Probing off: every pass judges 100,000 nodes from their heartbeats.
void BM_MonitorPassHeartbeatOnly(benchmark::State& state) {
  const common::Time now = common::Now().StripMonotonic();
  auto store = Fill(static_cast<int>(state.range(0)), "http://127.0.0.1:9", now);
  registry::MonitorOptions mo;
  mo.ProbeEnabled = false;
  mo.Now = [now] { return now; };
  auto monitor = registry::Monitor::NewMonitor(store, nullptr, mo);
  monitor->Tick(common::Context::Background());  // REGISTERED -> UP once
  for (auto _ : state) {
    benchmark::DoNotOptimize(monitor->Tick(common::Context::Background()));
  }
}
BENCHMARK(BM_MonitorPassHeartbeatOnly)->Arg(100000)->Unit(benchmark::kMillisecond);

// Probing on: every node is due at each pass (a fresh store per pass).
void BM_MonitorPassProbing(benchmark::State& state) {
  const char* port = std::getenv("ZARN_BENCH_AGENT_PORT");
  if (port == nullptr) {
    state.SkipWithError("ZARN_BENCH_AGENT_PORT not set (run through bench/run.sh)");
    return;
  }
  const common::Time now = common::Now().StripMonotonic();
  auto prober = registry::NewHTTPProber(registry::HTTPClient{.Timeout = 2 * common::kSecond},
                                        /*allowLocal=*/true);
  int64_t ok = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto store = Fill(static_cast<int>(state.range(0)), std::string("http://127.0.0.1:") + port, now);
    registry::MonitorOptions mo;
    mo.ProbeEnabled = true;
    mo.Now = [now] { return now; };
    auto monitor = registry::Monitor::NewMonitor(store, prober, mo);
    state.ResumeTiming();
    auto changes = monitor->Tick(common::Context::Background());
    state.PauseTiming();
    for (const auto& c : changes) ok += c.To == registry::kStatusUp;
    state.ResumeTiming();
  }
  state.counters["up_per_pass"] = static_cast<double>(ok) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MonitorPassProbing)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
