// Persistence micro-benchmarks: one whole snapshot save (one transaction that
// rewrites every node row) and one load, for registries of several sizes, on
// a real SQLite file in a temporary directory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/a2a/registry/sqlite_persister.h"
#include "internal/common/context.h"
#include "internal/common/time.h"

namespace {

using namespace zarn;
using registry::PersistedState;
using registry::Record;

// Builds registries of n records that all have the same shape and times SQLitePersister Save and
// Load for each size. Each benchmark run gets its own database through TempDB. Every record
// carries fixed text, the same skills and labels, and one shared timestamp, so only the record
// count changes between the 100, 1000 and 10000 arguments. Items processed is iterations times
// that count, so the report reads as records per second.
Record typicalRecord(size_t i) {
  Record r;
  r.NodeID = "zarn:node" + std::to_string(i);
  r.PublicKey = "MCowBQYDK2VwAyEA" + std::to_string(i);
  r.Endpoints = std::vector<std::string>{"https://agent" + std::to_string(i) + ".example.com/a2a"};
  r.Card_ = registry::Card{
      "a2a", R"({"name":"agent","description":"a typical agent card","version":"1.0.0"})"};
  r.Skills = std::vector<registry::Skill>{
      {"search", "Search", "finds things", std::vector<std::string>{"web", "index"}, std::nullopt},
      {"summarize", "Summarize", "", std::nullopt, std::vector<std::string>{"summarize this"}}};
  r.Labels = std::vector<std::string>{"prod", "eu"};
  r.Status_ = registry::kStatusUp;
  r.Liveness_ = registry::kLivenessProbe;
  r.Generation = 2;
  common::Time t = common::Time::FromUnix(1767225600, 123456789, 3600);
  r.RegisteredAt = t;
  r.UpdatedAt = t;
  r.LastHeartbeat = t;
  r.LastProbe = t;
  r.Probe = registry::ProbeResult{true, 200, 12, "", t};
  return r;
}

// Revision is set to the record count, so the state for n records carries revision n. Approved is
// set to an empty list rather than left without a value.
PersistedState stateOf(size_t n) {
  PersistedState st;
  st.Revision = n;
  st.Approved = std::vector<std::string>{};
  for (size_t i = 0; i < n; ++i) st.Records.push_back(typicalRecord(i));
  return st;
}

// Owns a directory made unique by mkdtemp and the persister opened on registry.db inside it. Any
// failure aborts the process, because the benchmark cannot run without both. The destructor closes
// the persister before it deletes the directory and the file in it.
struct TempDB {
  TempDB() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zarn-bench-db-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    auto p = registry::OpenSQLitePersister(dir + "/registry.db");
    if (!p.ok()) std::abort();
    persister = *p;
  }
  ~TempDB() {
    persister->Close();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::shared_ptr<registry::SQLitePersister> persister;
};

void BM_SaveSnapshot(benchmark::State& state) {
  TempDB db;
  // The state is built once, outside the timed loop, so only Save is measured, and every iteration
  // writes the same records again.
  const PersistedState st = stateOf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    if (auto err = db.persister->Save(common::Context::Background(), st)) {
      // On the first error the run is marked as failed and the loop stops. SetItemsProcessed below
      // still counts only the iterations that finished.
      state.SkipWithError(err->Text().c_str());
      break;
    }
  }
  // For example, 50 iterations at Arg(1000) report 50000 items.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SaveSnapshot)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_LoadSnapshot(benchmark::State& state) {
  TempDB db;
  // The database is filled once before timing starts, so each iteration loads the same n records.
  if (auto err = db.persister->Save(common::Context::Background(),
                                    stateOf(static_cast<size_t>(state.range(0))))) {
    state.SkipWithError(err->Text().c_str());
    return;
  }
  for (auto _ : state) {
    auto loaded = db.persister->Load(common::Context::Background());
    if (!loaded.ok()) {
      state.SkipWithError(loaded.error().Text().c_str());
      break;
    }
    // Keeps the loaded records observable so the compiler cannot drop the Load call as unused.
    benchmark::DoNotOptimize(loaded->Records.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadSnapshot)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
