// Snapshot persistence against SQLite itself: Save and Load of 10,000 and
// 100,000 typical records next to a raw SQLite insert and select of the same
// rows (same payload texts, one transaction, one prepared statement, the
// same connection pragmas). Each pair is measured side by side, both sides
// in every iteration, so that a busy machine weighs on both alike; the
// ratios are printed at the end against their bars (save <= 1.5x raw
// insert, load <= 2x raw select). The payload codec is also timed alone.
//
// persist_bench --seed <db path> <nodes> instead writes a database holding
// <nodes> typical records (for the start-up measurement of
// bench/sections/30_persistence.sh) and exits.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/typical_registration.h"
#include "internal/a2a/registry/codec.h"
#include "internal/a2a/registry/sqlite_persister.h"
#include "internal/common/context.h"
#include "internal/common/json.h"
#include "internal/common/time.h"

namespace {

using namespace zarn;
using registry::PersistedState;
using registry::Record;

// A node id of the usual shape ("zarn:" and 26 base32 characters), spread
// over the id space like ids derived from keys.
std::string nodeID(uint64_t i) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  uint64_t x = i * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
  std::string id = "zarn:";
  for (int c = 0; c < 26; ++c) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    id.push_back(kAlphabet[(x >> 59) & 31]);
  }
  return id;
}

// A live node as the store holds it: the typical registration (two
// endpoints, three skills, a 500-byte card, two labels), UP, probed, with
// times in a non-UTC zone as the store's clock gives them.
Record typicalRecord(uint64_t i) {
  registry::Registration reg = bench::TypicalRegistration(i);
  Record r;
  r.NodeID = nodeID(i);
  r.PublicKey = "m3Lq4T0v9kXwZ2yB8sRj" + std::to_string(1'000'000'000'000 + i) + "aE1cQ9pU=";
  r.Endpoints = std::move(reg.Endpoints);
  r.Card_ = std::move(reg.Card_);
  r.Skills = std::move(reg.Skills);
  r.Labels = std::move(reg.Labels);
  r.Status_ = registry::kStatusUp;
  r.Liveness_ = registry::kLivenessProbe;
  r.Generation = 1 + i % 5;
  const common::Time t =
      common::Time::FromUnix(1'767'225'600 + static_cast<int64_t>(i), 123'456'789, 3600);
  r.RegisteredAt = t;
  r.UpdatedAt = t.Add(common::kMinute);
  r.LastHeartbeat = t.Add(2 * common::kMinute);
  r.LastProbe = t.Add(3 * common::kMinute);
  r.Probe = registry::ProbeResult{true, 200, 37, "", r.LastProbe};
  return r;
}

// The store's snapshot of n typical nodes (in node-id order, as the store
// hands it out) and the row texts that a save of it writes.
struct Workload {
  PersistedState state;
  std::vector<std::string> payloads;
  std::vector<std::string> updatedAts;
};

PersistedState typicalState(size_t n) {
  PersistedState st;
  st.Revision = n;
  st.Approved = std::vector<std::string>{};
  st.Records.reserve(n);
  for (size_t i = 0; i < n; ++i) st.Records.push_back(typicalRecord(i));
  std::sort(st.Records.begin(), st.Records.end(),
            [](const Record& a, const Record& b) { return a.NodeID < b.NodeID; });
  return st;
}

const Workload& workload(size_t n) {
  static std::map<size_t, std::unique_ptr<Workload>> cache;
  auto& w = cache[n];
  if (!w) {
    w = std::make_unique<Workload>();
    w->state = typicalState(n);
    for (const Record& r : w->state.Records) {
      std::string payload;
      std::string err;
      if (!registry::EncodeRecordPayload(r, &payload, &err)) std::abort();
      w->payloads.push_back(std::move(payload));
      w->updatedAts.push_back(common::FormatRFC3339OrClamp(r.UpdatedAt.UTC()));
    }
  }
  return *w;
}

// One temporary directory for the run's database files.
const std::string& benchDir() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zarn-persist-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }();
  return dir;
}

std::string dbPath(const std::string& name, size_t n) {
  return benchDir() + "/" + name + "-" + std::to_string(n) + ".db";
}

// A raw connection configured like the persister's: the same pragmas and
// tables.
struct RawDB {
  explicit RawDB(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      std::abort();
    }
    for (const char* sql :
         {"PRAGMA busy_timeout(5000)", "PRAGMA journal_mode(WAL)", "PRAGMA synchronous(NORMAL)",
          "PRAGMA foreign_keys(1)",
          "CREATE TABLE IF NOT EXISTS registry_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
          "CREATE TABLE IF NOT EXISTS registry_nodes (id TEXT PRIMARY KEY, payload TEXT NOT NULL, "
          "updated_at TEXT NOT NULL)"}) {
      exec(sql);
    }
  }
  ~RawDB() { sqlite3_close_v2(db); }
  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "%s: %s\n", sql, sqlite3_errmsg(db));
      std::abort();
    }
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) std::abort();
    return s;
  }
  sqlite3* db = nullptr;
};

std::shared_ptr<registry::SQLitePersister> openPersister(const std::string& path) {
  auto p = registry::OpenSQLitePersister(path);
  if (!p.ok()) {
    std::fprintf(stderr, "%s\n", p.error().Text().c_str());
    std::abort();
  }
  return *p;
}

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Reports a pair measured side by side: each iteration runs both sides, in
// alternating order, so that both see the same state of the machine. The
// iteration time is the sum; the counters give each side per iteration.
void reportPair(benchmark::State& state, double oursMs, double rawMs) {
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = oursMs / n;
  state.counters["raw_ms"] = rawMs / n;
  state.counters["ratio"] = rawMs > 0 ? oursMs / rawMs : 0;
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Runs ours and its raw counterpart once per iteration, each going first
// every other time, and reports their summed times side by side. Each
// returns an error text ("" when it went well); the first error ends the run.
void runPair(benchmark::State& state, const std::function<std::string()>& ours,
             const std::function<std::string()>& raw) {
  double ms[2] = {0, 0};  // ours, raw
  bool oursFirst = true;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      const bool isOurs = (side == 0) == oursFirst;
      const Clock::time_point start = Clock::now();
      const std::string err = isOurs ? ours() : raw();
      if (!err.empty()) {
        state.SkipWithError(err.c_str());
        return;
      }
      ms[isOurs ? 0 : 1] += msSince(start);
    }
    oursFirst = !oursFirst;
  }
  reportPair(state, ms[0], ms[1]);
}

// What a save minimally costs in SQLite: the previous rows deleted and the
// same rows inserted through one prepared statement, in one transaction.
void rawInsert(RawDB& raw, sqlite3_stmt* ins, const Workload& w) {
  raw.exec("BEGIN");
  raw.exec("DELETE FROM registry_nodes");
  for (size_t i = 0; i < w.payloads.size(); ++i) {
    const std::string& id = w.state.Records[i].NodeID;
    sqlite3_bind_text(ins, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_text(ins, 2, w.payloads[i].data(), static_cast<int>(w.payloads[i].size()),
                      SQLITE_STATIC);
    sqlite3_bind_text(ins, 3, w.updatedAts[i].data(), static_cast<int>(w.updatedAts[i].size()),
                      SQLITE_STATIC);
    if (sqlite3_step(ins) != SQLITE_DONE) std::abort();
    sqlite3_reset(ins);
  }
  raw.exec("COMMIT");
}

// Save of the snapshot against the raw insert of its rows (another file of
// the same directory, configured alike).
void BM_SaveVsRawInsert(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const Workload& w = workload(n);
  auto p = openPersister(dbPath("save", n));
  RawDB raw(dbPath("raw", n));
  sqlite3_stmt* ins =
      raw.prepare("INSERT INTO registry_nodes (id, payload, updated_at) VALUES (?, ?, ?)");
  const common::Context ctx = common::Context::Background();
  runPair(
      state,
      [&] {
        auto err = p->Save(ctx, w.state);
        return err ? err->Text() : std::string();
      },
      [&] {
        rawInsert(raw, ins, w);
        return std::string();
      });
  sqlite3_finalize(ins);
  p->Close();
}

// The file that the loads read: n typical records saved once.
const std::string& savedFile(size_t n) {
  static std::map<size_t, std::string> saved;
  auto [it, fresh] = saved.emplace(n, dbPath("load", n));
  if (fresh) {
    auto p = openPersister(it->second);
    if (auto err = p->Save(common::Context::Background(), workload(n).state)) {
      std::fprintf(stderr, "%s\n", err->Text().c_str());
      std::abort();
    }
    p->Close();
  }
  return it->second;
}

// What a load minimally costs in SQLite: the same query over the same file,
// every id and payload copied out as text.
size_t rawSelect(sqlite3_stmt* sel) {
  std::vector<std::pair<std::string, std::string>> rows;
  while (sqlite3_step(sel) == SQLITE_ROW) {
    rows.emplace_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(sel, 0)),
                                  static_cast<size_t>(sqlite3_column_bytes(sel, 0))),
                      std::string(reinterpret_cast<const char*>(sqlite3_column_text(sel, 1)),
                                  static_cast<size_t>(sqlite3_column_bytes(sel, 1))));
  }
  sqlite3_reset(sel);
  benchmark::DoNotOptimize(rows.data());
  return rows.size();
}

// Load of the saved snapshot against the raw select of its rows, both over
// the same file.
void BM_LoadVsRawSelect(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string& file = savedFile(n);
  auto p = openPersister(file);
  RawDB raw(file);
  sqlite3_stmt* sel = raw.prepare("SELECT id, payload FROM registry_nodes ORDER BY id");
  const common::Context ctx = common::Context::Background();
  runPair(
      state,
      [&] {
        // The loaded state is freed inside the measurement, like the raw rows.
        auto loaded = p->Load(ctx);
        if (!loaded.ok() || loaded->Records.size() != n) return std::string("load failed");
        benchmark::DoNotOptimize(loaded->Records.data());
        return std::string();
      },
      [&] {
        return rawSelect(sel) == n ? std::string()
                                   : std::string("raw select found another number of rows");
      });
  sqlite3_finalize(sel);
  p->Close();
}

// The payload codec alone: the encoding that a save does and the parsing
// and decoding that a load does, without SQLite.
void BM_EncodePayloads(benchmark::State& state) {
  const Workload& w = workload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::string payload;
    std::string err;
    for (const Record& r : w.state.Records) {
      payload.clear();
      if (!registry::EncodeRecordPayload(r, &payload, &err)) std::abort();
      benchmark::DoNotOptimize(payload.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// How a load reads payloads: directly, falling back to the general reader.
void BM_DecodePayloads(benchmark::State& state) {
  const Workload& w = workload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    for (const std::string& payload : w.payloads) {
      Record r;
      if (!registry::DecodeRecordPayloadFast(payload, &r)) std::abort();
      benchmark::DoNotOptimize(r.NodeID.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The general reader alone: a tree first, then the record.
void BM_DecodePayloadsGeneral(benchmark::State& state) {
  const Workload& w = workload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    for (const std::string& payload : w.payloads) {
      common::JsonValue v;
      Record r;
      std::string err;
      if (common::ParseJson(payload, &v, true).status != common::JsonStatus::kOk ||
          !registry::DecodeRecordPayload(v, payload, &r, &err)) {
        std::abort();
      }
      benchmark::DoNotOptimize(r.NodeID.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Fixed iteration counts: every iteration measures both sides of a pair.
BENCHMARK(BM_SaveVsRawInsert)->Arg(10'000)->Iterations(6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadVsRawSelect)->Arg(10'000)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveVsRawInsert)->Arg(100'000)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadVsRawSelect)->Arg(100'000)->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodePayloads)->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePayloads)->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePayloadsGeneral)->Arg(10'000)->Unit(benchmark::kMillisecond);

// The console table, then one line per pair measurement against its bar.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      const std::string name = r.benchmark_name();
      const char* what = nullptr;
      double bar = 0;
      if (name.rfind("BM_SaveVsRawInsert/", 0) == 0) {
        what = "save vs raw insert";
        bar = 1.5;
      } else if (name.rfind("BM_LoadVsRawSelect/", 0) == 0) {
        what = "load vs raw select";
        bar = 2.0;
      } else {
        continue;
      }
      auto counter = [&](const char* k) {
        auto it = r.counters.find(k);
        return it == r.counters.end() ? 0.0 : it->second.value;
      };
      char line[256];
      std::snprintf(line, sizeof line,
                    "%-19s %-7s %9.1f ms vs %9.1f ms: ratio %.3f (bar <= %.1f)%s", what,
                    rows(name).c_str(), counter("ours_ms"), counter("raw_ms"), counter("ratio"),
                    bar, counter("ratio") <= bar ? "" : "  MISSED");
      lines_.emplace_back(line);
    }
  }
  // "BM_X/10000/iterations:6" -> "10000".
  static std::string rows(const std::string& name) {
    const size_t from = name.find('/') + 1;
    return name.substr(from, name.find('/', from) - from);
  }

  void PrintRatios() const {
    for (const std::string& l : lines_) std::printf("%s\n", l.c_str());
  }

 private:
  std::vector<std::string> lines_;
};

// Writes a database of n typical records, as the registry saves them.
int seed(const std::string& path, size_t n) {
  const PersistedState st = typicalState(n);
  auto started = std::chrono::steady_clock::now();
  auto p = openPersister(path);
  if (auto err = p->Save(common::Context::Background(), st)) {
    std::fprintf(stderr, "%s\n", err->Text().c_str());
    return 1;
  }
  if (auto err = p->Close()) {
    std::fprintf(stderr, "%s\n", err->Text().c_str());
    return 1;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  started);
  std::printf("seeded %zu nodes into %s in %lld ms\n", n, path.c_str(),
              static_cast<long long>(ms.count()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--seed") == 0) {
    if (argc != 4) {
      std::fputs("usage: persist_bench --seed <db path> <nodes>\n", stderr);
      return 2;
    }
    return seed(argv[2], std::strtoull(argv[3], nullptr, 10));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(benchDir(), ec);
  return 0;
}
