// Many threads drive the registry's components at once: the store and its
// persistence writer, the liveness monitor, the edge store, the limiters and
// the HTTP transport. The checks at the end catch lost, torn or unsaved
// updates; the ThreadSanitizer build (`make test-tsan`) runs these tests to
// catch data races on the way.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/a2a/registry/edges.h"
#include "internal/a2a/registry/http_server.h"
#include "internal/a2a/registry/limits.h"
#include "internal/a2a/registry/monitor.h"
#include "internal/a2a/registry/prober.h"
#include "internal/a2a/registry/server.h"
#include "internal/a2a/registry/sqlite_persister.h"
#include "internal/a2a/registry/store.h"
#include "internal/common/context.h"
#include "internal/common/json.h"
#include "internal/common/time.h"
#include "tests/testutil/process.h"
#include "tests/testutil/signing.h"

namespace zarn::registry {
namespace {

using common::Context;
using namespace std::chrono_literals;

// Short enough that the writer saves many times while the threads run.
constexpr Duration kDebounce = common::kMillisecond;

// A temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "zarn-concurrency-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  bool ok() const { return !path_.empty(); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A store persisted to a fresh SQLite file with a short debounce.
std::shared_ptr<Store> OpenPersistentStore(const std::string& dbPath, StoreOptions opts) {
  auto persister = OpenSQLitePersister(dbPath);
  EXPECT_TRUE(persister.ok()) << persister.error().Text();
  if (!persister.ok()) return nullptr;
  opts.Persister_ = *persister;
  opts.PersistDebounce = kDebounce;
  auto opened = Store::OpenStore(Context::Background(), opts);
  EXPECT_TRUE(opened.ok()) << opened.error().Text();
  return opened.ok() ? *opened : nullptr;
}

// Closes the store (the writer stops, then a last save) and reads the
// database back through a new connection.
std::optional<PersistedState> CloseAndLoad(Store& store, const std::string& dbPath) {
  if (MaybeError err = store.Close()) {
    ADD_FAILURE() << "close: " << err->Text();
    return std::nullopt;
  }
  auto persister = OpenSQLitePersister(dbPath);
  if (!persister.ok()) {
    ADD_FAILURE() << persister.error().Text();
    return std::nullopt;
  }
  Result<PersistedState> loaded = (*persister)->Load(Context::Background());
  (*persister)->Close();
  if (!loaded.ok()) {
    ADD_FAILURE() << "load: " << loaded.error().Text();
    return std::nullopt;
  }
  return std::move(*loaded);
}

// Field-by-field equality of record lists; times compare as instants (the
// database keeps them as text, without the monotonic reading).
void ExpectSameRecords(std::vector<Record> got, std::vector<Record> want) {
  auto byID = [](const Record& a, const Record& b) { return a.NodeID < b.NodeID; };
  std::sort(got.begin(), got.end(), byID);
  std::sort(want.begin(), want.end(), byID);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    const Record& a = got[i];
    const Record& b = want[i];
    SCOPED_TRACE(b.NodeID);
    EXPECT_EQ(a.NodeID, b.NodeID);
    EXPECT_EQ(a.PublicKey, b.PublicKey);
    EXPECT_EQ(a.Endpoints, b.Endpoints);
    EXPECT_EQ(a.Card_, b.Card_);
    EXPECT_TRUE(a.Skills == b.Skills);
    EXPECT_EQ(a.Labels, b.Labels);
    EXPECT_EQ(a.Status_, b.Status_);
    EXPECT_EQ(a.Liveness_, b.Liveness_);
    EXPECT_EQ(a.Generation, b.Generation);
    EXPECT_TRUE(a.RegisteredAt.Equal(b.RegisteredAt));
    EXPECT_TRUE(a.UpdatedAt.Equal(b.UpdatedAt));
    EXPECT_TRUE(a.LastHeartbeat.Equal(b.LastHeartbeat));
    EXPECT_TRUE(a.LastProbe.Equal(b.LastProbe));
    ASSERT_EQ(a.Probe.has_value(), b.Probe.has_value());
    if (a.Probe) {
      EXPECT_EQ(a.Probe->OK, b.Probe->OK);
      EXPECT_EQ(a.Probe->StatusCode, b.Probe->StatusCode);
      EXPECT_EQ(a.Probe->DurationMS, b.Probe->DurationMS);
      EXPECT_EQ(a.Probe->Error, b.Probe->Error);
      EXPECT_TRUE(a.Probe->At.Equal(b.Probe->At));
    }
  }
}

Registration MakeRegistration(const std::string& id, const std::string& owner,
                              const std::string& endpoint = "https://agent.example.com/a2a") {
  Registration reg;
  reg.NodeID = id;
  reg.PublicKey = "pk-" + id;
  reg.Endpoints = std::vector<std::string>{endpoint};
  Skill skill;
  skill.ID = "s-" + owner;
  skill.Name = "skill of " + owner;
  reg.Skills = std::vector<Skill>{skill};
  reg.Labels = std::vector<std::string>{owner};
  return reg;
}

// Writers with disjoint node ids, one id they all register, readers that
// list, page, look up and snapshot, approvals and a flusher racing the
// persistence writer. Without a monitor every change is known, so the
// revision must equal their count exactly, and the saved state must equal
// the final snapshot.
TEST(StoreConcurrency, EveryChangeIsCountedAndTheLastStateIsSaved) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string dbPath = dir.File("registry.db");
  std::shared_ptr<Store> store = OpenPersistentStore(dbPath, StoreOptions{});
  ASSERT_TRUE(store);

  constexpr int kWriters = 4;
  constexpr int kOwn = 16;
  constexpr int kRounds = 5;
  constexpr int kReaders = 3;
  const std::string kShared = "zarn:shared";
  auto ownID = [](int w, int i) { return "zarn:w" + std::to_string(w) + "-" + std::to_string(i); };
  auto owner = [](int w) { return "w" + std::to_string(w); };

  struct WriterResult {
    uint64_t counted = 0;                  // changes that raise the revision
    std::map<std::string, uint64_t> live;  // id -> generation at the end
    std::set<std::string> approved;
  };
  std::vector<WriterResult> results(kWriters);
  std::atomic<int> writersLeft{kWriters};

  auto writer = [&](int w) {
    WriterResult& out = results[w];
    std::vector<uint64_t> gen(kOwn, 0);  // 0: not registered
    for (int r = 0; r < kRounds; ++r) {
      for (int i = 0; i < kOwn; ++i) {
        const std::string id = ownID(w, i);
        Result<Record> rec = store->Register(MakeRegistration(id, owner(w)));
        if (!rec.ok()) {
          ADD_FAILURE() << rec.error().Text();
          continue;
        }
        ++out.counted;
        ++gen[i];
        EXPECT_EQ(rec->Generation, gen[i]) << id;
        Result<Record> hb = store->Heartbeat(id);
        EXPECT_TRUE(hb.ok() && hb->Generation == gen[i]) << id;
        if ((i + r) % 3 == 0) {
          EXPECT_FALSE(store->Drain(id)) << id;
          ++out.counted;
          EXPECT_FALSE(store->Drain(id)) << id;  // already draining: no change
        }
        if ((i + r) % 4 == 0) {
          EXPECT_TRUE(store->Deregister(id)) << id;
          ++out.counted;
          EXPECT_FALSE(store->Deregister(id)) << id;
          EXPECT_FALSE(store->Heartbeat(id).ok()) << id;
          EXPECT_TRUE(store->Drain(id).has_value()) << id;
          gen[i] = 0;
        }
      }
      Result<Record> shared = store->Register(MakeRegistration(kShared, owner(w)));
      EXPECT_TRUE(shared.ok());
      if (shared.ok()) ++out.counted;

      // Approvals change no revision; odd rounds take theirs back.
      const std::string approvedID = "zarn:approved-" + owner(w) + "-" + std::to_string(r);
      EXPECT_FALSE(store->Approve(approvedID));
      if (r % 2 == 1) {
        EXPECT_TRUE(store->Revoke(approvedID));
      } else {
        out.approved.insert(approvedID);
      }
    }
    for (int i = 0; i < kOwn; ++i) {
      if (gen[i] > 0) out.live[ownID(w, i)] = gen[i];
    }
    writersLeft.fetch_sub(1);
  };

  auto reader = [&](int k) {
    const std::string mine = owner(k % kWriters);
    uint64_t lastRev = 0;
    for (int pass = 0; writersLeft.load() > 0 || pass < 3; ++pass) {
      // A paged listing: each page ascends; the revision never falls. A page
      // token whose node has gone starts the listing over, hence the cap.
      std::string token;
      for (int page = 0; page < 200; ++page) {
        ListResult res = store->List("", "", true, 7, token);
        EXPECT_GE(res.Revision, lastRev);
        lastRev = std::max(lastRev, res.Revision);
        EXPECT_LE(res.Agents.size(), 7u);
        for (size_t i = 1; i < res.Agents.size(); ++i) {
          EXPECT_LT(res.Agents[i - 1].Agent_.Name, res.Agents[i].Agent_.Name);
        }
        if (res.NextPageToken.empty()) break;
        token = res.NextPageToken;
      }
      // A skill filter yields only that writer's nodes (or the shared one,
      // whose last registration may be theirs).
      for (const NodeSummary& s : store->List("s-" + mine, "", true, 500, "").Agents) {
        const std::string& id = s.Agent_.Name;
        EXPECT_TRUE(id == kShared || id.rfind("zarn:" + mine + "-", 0) == 0) << id;
      }
      // A snapshot is sorted and every record is whole.
      auto [recs, rev] = store->Snapshot();
      EXPECT_GE(rev, lastRev);
      lastRev = std::max(lastRev, rev);
      for (size_t i = 0; i < recs.size(); ++i) {
        if (i > 0) {
          EXPECT_LT(recs[i - 1].NodeID, recs[i].NodeID);
        }
        EXPECT_EQ(recs[i].PublicKey, "pk-" + recs[i].NodeID);
        ASSERT_TRUE(recs[i].Labels && recs[i].Labels->size() == 1u) << recs[i].NodeID;
        ASSERT_TRUE(recs[i].Skills && recs[i].Skills->size() == 1u) << recs[i].NodeID;
        EXPECT_EQ((*recs[i].Skills)[0].ID, "s-" + (*recs[i].Labels)[0]) << recs[i].NodeID;
      }
      for (int i = 0; i < kOwn; i += 3) {
        const std::string id = ownID(k % kWriters, i);
        if (std::optional<Record> got = store->Get(id)) {
          EXPECT_EQ(got->NodeID, id);
          EXPECT_GE(got->Generation, 1u);
          EXPECT_EQ(got->Labels, (StringList{{mine}}));
        }
      }
      EXPECT_GE(store->Revision(), lastRev);
    }
  };

  // Saves from another thread race the writer's own; each must succeed.
  auto flusher = [&] {
    while (writersLeft.load() > 0) {
      EXPECT_FALSE(store->Flush(Context::Background()));
      EXPECT_FALSE(store->PersistError());
    }
  };

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) threads.emplace_back(writer, w);
  for (int k = 0; k < kReaders; ++k) threads.emplace_back(reader, k);
  threads.emplace_back(flusher);
  for (auto& t : threads) t.join();

  uint64_t counted = 0;
  std::map<std::string, uint64_t> live;
  std::vector<std::string> approved;
  for (const auto& r : results) {
    counted += r.counted;
    live.insert(r.live.begin(), r.live.end());
    approved.insert(approved.end(), r.approved.begin(), r.approved.end());
  }
  live[kShared] = kWriters * kRounds;  // every registration of it raised its generation
  std::sort(approved.begin(), approved.end());

  EXPECT_EQ(store->Revision(), counted);
  auto [recs, rev] = store->Snapshot();
  EXPECT_EQ(rev, counted);
  std::map<std::string, uint64_t> got;
  for (const Record& r : recs) got[r.NodeID] = r.Generation;
  EXPECT_EQ(got, live);
  EXPECT_EQ(store->ApprovedNodes(), approved);

  std::optional<PersistedState> saved = CloseAndLoad(*store, dbPath);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Revision, rev);
  ExpectSameRecords(saved->Records, recs);
  EXPECT_EQ(saved->Approved, std::optional<std::vector<std::string>>(approved));
}

// Answers from the endpoint alone: hosts named "ok." are alive. Safe from any
// thread.
class EndpointProber : public Prober {
 public:
  ProbeResult Probe(const Context&, const Record& rec) override {
    probes.fetch_add(1);
    ProbeResult r;
    r.OK = rec.Endpoints && !rec.Endpoints->empty() &&
           (*rec.Endpoints)[0].find("://ok.") != std::string::npos;
    r.StatusCode = r.OK ? 200 : 503;
    r.DurationMS = 1;
    if (!r.OK) r.Error = "unexpected status 503";
    return r;
  }
  std::atomic<int64_t> probes{0};
};

// Monitor passes (a fake prober, nodes probed every pass, DOWN nodes evicted
// at once) race registrations, heartbeats, drains and removals, while the
// edge store and the limiters are hammered beside them. Nodes that stay
// alive are never lost and keep every generation; churned nodes end up
// evicted or UP; edges add up exactly; limiters grant exactly their budget.
TEST(MonitorConcurrency, PassesRaceTheLifecycleWithoutLosingLiveNodes) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string dbPath = dir.File("registry.db");
  std::shared_ptr<Store> store = OpenPersistentStore(dbPath, StoreOptions{});
  ASSERT_TRUE(store);
  auto prober = std::make_shared<EndpointProber>();
  MonitorOptions mopts;
  mopts.ProbeEnabled = true;
  mopts.HeartbeatTTL = common::kHour;  // nothing goes stale while the test runs
  mopts.ProbeInterval = common::kNanosecond;
  mopts.DownRetention = common::kNanosecond;
  std::shared_ptr<Monitor> monitor = Monitor::NewMonitor(store, prober, mopts);
  auto edges = EdgeStore::NewEdgeStore();

  constexpr int kKeepers = 2;
  constexpr int kKept = 8;
  constexpr int kChurners = 2;
  constexpr int kChurned = 8;
  constexpr int kRounds = 30;
  auto keptID = [](int t, int i) {
    return "zarn:keep-" + std::to_string(t) + "-" + std::to_string(i);
  };
  auto churnID = [](int t, int i) {
    return "zarn:churn-" + std::to_string(t) + "-" + std::to_string(i);
  };

  std::atomic<bool> stop{false};
  std::atomic<int> passes{0};
  std::thread monitorThread([&] {
    // Passes run on this one thread until the others are done, at least a few.
    while (!stop.load() || passes.load() < 5) {
      monitor->Tick(Context::Background());
      passes.fetch_add(1);
    }
  });

  std::vector<std::map<std::string, uint64_t>> keptGen(kKeepers);
  auto keeper = [&](int t) {
    for (int r = 0; r < kRounds; ++r) {
      for (int i = 0; i < kKept; ++i) {
        const std::string id = keptID(t, i);
        if (r % 5 == 0) {
          Result<Record> rec =
              store->Register(MakeRegistration(id, "keep", "https://ok.example.com"));
          ASSERT_TRUE(rec.ok()) << rec.error().Text();
          EXPECT_EQ(rec->Generation, ++keptGen[t][id]) << id;
        }
        // A registered live node is never lost, whatever the monitor does.
        Result<Record> hb = store->Heartbeat(id);
        ASSERT_TRUE(hb.ok()) << id << ": " << hb.error().Text();
        EXPECT_EQ(hb->Generation, keptGen[t][id]) << id;
        EXPECT_NE(hb->Status_, kStatusDown) << id;
      }
    }
  };

  auto churner = [&](int t) {
    for (int r = 0; r < kRounds; ++r) {
      for (int i = 0; i < kChurned; ++i) {
        const std::string id = churnID(t, i);
        const char* endpoint = (i + r) % 2 ? "https://ok.example.com" : "https://down.example.com";
        switch ((i + r) % 4) {
          case 0:
          case 1:
            EXPECT_TRUE(store->Register(MakeRegistration(id, "churn", endpoint)).ok());
            break;
          case 2:
            store->Drain(id);
            break;
          case 3:
            store->Deregister(id);
            break;
        }
        store->Heartbeat(id);
        store->Get(id);
      }
    }
  };

  auto reader = [&] {
    uint64_t lastRev = 0;
    while (!stop.load()) {
      std::string token;
      for (int page = 0; page < 100; ++page) {
        ListResult res = store->List("", "", page % 2 == 0, 5, token);
        EXPECT_GE(res.Revision, lastRev);
        lastRev = std::max(lastRev, res.Revision);
        if (res.NextPageToken.empty()) break;
        token = res.NextPageToken;
      }
      auto [recs, rev] = store->Snapshot();
      EXPECT_GE(rev, lastRev);
      lastRev = std::max(lastRev, rev);
    }
  };

  // Edge reports on a few pairs; a reader sees every total only grow.
  constexpr int kEdgeThreads = 3;
  constexpr int kReports = 400;
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"zarn:a", "zarn:b"}, {"zarn:b", "zarn:a"}, {"zarn:a", "zarn:c"}, {"zarn:c", "zarn:d"}};
  std::vector<std::map<std::pair<std::string, std::string>, std::pair<int64_t, int64_t>>> sent(
      kEdgeThreads);
  auto edgeReporter = [&](int t) {
    for (int n = 0; n < kReports; ++n) {
      const auto& p = pairs[(n + t) % pairs.size()];
      const int64_t count = 1 + n % 3;
      const int64_t failures = n % 2;
      edges->Observe(p.first, p.second, count, failures, common::Now());
      sent[t][p].first += count;
      sent[t][p].second += failures;
    }
  };
  auto edgeReader = [&] {
    std::map<std::pair<std::string, std::string>, int64_t> seen;
    while (!stop.load()) {
      for (const Edge& e : edges->Snapshot(common::Now(), common::kHour)) {
        int64_t& last = seen[{e.Caller, e.Target}];
        EXPECT_GE(e.Count, last);
        EXPECT_LE(e.Failures, e.Count);
        last = e.Count;
      }
    }
  };

  // Limiters on a frozen clock: no refill, so each key grants exactly its
  // burst however many threads ask; the concurrency limit is never passed.
  const Time frozen = Time::FromUnix(1'700'000'000, 0);
  rateLimiter rate(600, 7, [frozen] { return frozen; });
  concurrencyLimiter slots(3);
  constexpr int kLimiterThreads = 4;
  constexpr int kKeys = 10;
  std::vector<std::atomic<int>> granted(kKeys);
  std::atomic<int> inflight{0};
  std::atomic<int> maxInflight{0};
  std::atomic<int> acquired{0};
  auto limiterUser = [&](int t) {
    for (int n = 0; n < 300; ++n) {
      const int key = (n + t) % kKeys;
      if (rate.allow("key-" + std::to_string(key))) granted[key].fetch_add(1);
      if (slots.acquire("peer")) {
        const int now = inflight.fetch_add(1) + 1;
        int prev = maxInflight.load();
        while (now > prev && !maxInflight.compare_exchange_weak(prev, now)) {
        }
        acquired.fetch_add(1);
        inflight.fetch_sub(1);
        slots.release("peer");
      }
    }
  };

  std::vector<std::thread> workers;
  std::vector<std::thread> watchers;
  for (int t = 0; t < kKeepers; ++t) workers.emplace_back(keeper, t);
  for (int t = 0; t < kChurners; ++t) workers.emplace_back(churner, t);
  for (int t = 0; t < kEdgeThreads; ++t) workers.emplace_back(edgeReporter, t);
  for (int t = 0; t < kLimiterThreads; ++t) workers.emplace_back(limiterUser, t);
  watchers.emplace_back(reader);
  watchers.emplace_back(edgeReader);
  for (auto& t : workers) t.join();
  stop.store(true);
  for (auto& t : watchers) t.join();
  monitorThread.join();
  EXPECT_GE(passes.load(), 5);
  EXPECT_GT(prober->probes.load(), 0);

  // Edges: every report counted once.
  std::map<std::pair<std::string, std::string>, std::pair<int64_t, int64_t>> want;
  for (const auto& m : sent) {
    for (const auto& [p, c] : m) {
      want[p].first += c.first;
      want[p].second += c.second;
    }
  }
  std::map<std::pair<std::string, std::string>, std::pair<int64_t, int64_t>> have;
  for (const Edge& e : edges->Snapshot(common::Now(), common::kHour)) {
    have[{e.Caller, e.Target}] = {e.Count, e.Failures};
  }
  EXPECT_EQ(have, want);

  for (int k = 0; k < kKeys; ++k) EXPECT_EQ(granted[k].load(), 7) << "key-" << k;
  EXPECT_LE(maxInflight.load(), 3);
  EXPECT_GT(acquired.load(), 0);
  EXPECT_EQ(slots.inflightFor("peer"), 0);

  // A few more passes on this thread settle the churn: failing and drained
  // nodes go DOWN and are evicted, live ones are UP.
  for (int i = 0; i < 5; ++i) monitor->Tick(Context::Background());
  auto [recs, rev] = store->Snapshot();
  std::map<std::string, uint64_t> kept;
  for (const auto& m : keptGen) kept.insert(m.begin(), m.end());
  size_t keptSeen = 0;
  for (const Record& r : recs) {
    SCOPED_TRACE(r.NodeID);
    EXPECT_EQ(r.Status_, kStatusUp);
    ASSERT_TRUE(r.Endpoints);
    EXPECT_EQ((*r.Endpoints)[0], "https://ok.example.com");
    if (auto it = kept.find(r.NodeID); it != kept.end()) {
      EXPECT_EQ(r.Generation, it->second);
      ++keptSeen;
    }
  }
  EXPECT_EQ(keptSeen, kept.size());

  std::optional<PersistedState> saved = CloseAndLoad(*store, dbPath);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Revision, rev);
  ExpectSameRecords(saved->Records, recs);
}

// An HttpServer serving on a loopback port from its own thread.
class ServingHttp {
 public:
  ServingHttp(std::shared_ptr<const Server> api, int threads)
      : http_(std::move(api), Options(threads)) {
    thread_ = std::thread([this] { err_ = http_.ListenAndServe("127.0.0.1:0"); });
  }
  ~ServingHttp() { Stop(); }

  // The bound port once listening; 0 when it did not come up.
  uint16_t WaitPort() {
    for (int i = 0; i < 20000 && http_.Port() == 0; ++i) std::this_thread::sleep_for(1ms);
    return http_.Port();
  }
  void Stop() {
    if (!thread_.joinable()) return;
    http_.Shutdown(5 * common::kSecond);
    thread_.join();
    EXPECT_FALSE(err_) << err_->Text();
  }

 private:
  static HttpServerOptions Options(int threads) {
    HttpServerOptions o;
    o.Threads = threads;
    return o;
  }
  HttpServer http_;
  std::thread thread_;
  protocol::MaybeError err_;
};

std::string Q(const std::string& s) {
  std::string out;
  common::AppendJsonString(&out, s);
  return out;
}

std::string SignedRegistration(const testutil::TestNode& node, const std::string& endpoint) {
  const Time issued = common::Now().UTC().StripMonotonic();
  const std::vector<std::string> eps = {endpoint};
  return "{\"nodeId\":" + Q(node.NodeID()) + ",\"publicKey\":" + Q(node.PublicKeyBase64()) +
         ",\"endpoints\":[" + Q(endpoint) +
         "],\"issuedAt\":" + Q(common::FormatRFC3339OrClamp(issued)) +
         ",\"proof\":" + Q(node.Proof(issued, eps)) + "}";
}

std::string QueryEscape(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// The real transport with per-address and per-node limits on, clients on
// keep-alive connections registering (with signed proofs), heartbeating,
// paging, reading topology and reporting edges, while the monitor probes
// every node over HTTP (live nodes point at a second server, the others at a
// closed port) and the writer saves to SQLite. Every request gets a sound
// answer; nodes that stayed alive keep every generation; every accepted edge
// report is counted; the saved state equals the final snapshot.
TEST(HttpConcurrency, ClientsAreServedWhileTheMonitorProbesOverHttp) {
  // The probe target: a registry without limits whose /healthz answers 200.
  auto targetServer = Server::NewServer(Store::NewStore(StoreOptions{}), nullptr, ServerOptions{});
  ServingHttp target(targetServer, 2);
  const uint16_t targetPort = target.WaitPort();
  ASSERT_NE(targetPort, 0);
  const std::string liveEndpoint = "http://127.0.0.1:" + std::to_string(targetPort);
  const std::string deadEndpoint = "http://127.0.0.1:" + std::to_string(testutil::FreePort());

  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string dbPath = dir.File("registry.db");
  StoreOptions sopts;
  sopts.RequireProof = true;
  sopts.AllowLocalEndpoints = true;
  std::shared_ptr<Store> store = OpenPersistentStore(dbPath, sopts);
  ASSERT_TRUE(store);
  auto edges = EdgeStore::NewEdgeStore();
  ServerOptions vopts;
  vopts.IPRateLimit = 2000;
  vopts.IPBurst = 200;
  vopts.IPConcurrency = 6;
  vopts.PeerRPM = 6000;
  vopts.PeerBurst = 30;
  auto api = Server::NewServer(store, edges, vopts);
  ServingHttp serving(api, 4);
  const uint16_t port = serving.WaitPort();
  ASSERT_NE(port, 0);

  auto prober = NewHTTPProber(HTTPClient{.Timeout = 10 * common::kSecond, .MaxRedirects = 10},
                              /*allowLocal=*/true);
  prober->Path = "/healthz";
  MonitorOptions mopts;
  mopts.ProbeEnabled = true;
  mopts.HeartbeatTTL = common::kHour;
  mopts.ProbeInterval = common::kMillisecond;
  mopts.DownRetention = common::kNanosecond;
  std::shared_ptr<Monitor> monitor = Monitor::NewMonitor(store, prober, mopts);
  std::atomic<bool> stop{false};
  std::atomic<int> passes{0};
  std::thread monitorThread([&] {
    while (!stop.load() || passes.load() < 3) {
      monitor->Tick(Context::Background());
      passes.fetch_add(1);
    }
  });

  constexpr int kClients = 6;
  constexpr int kIters = 48;
  std::vector<testutil::TestNode> kept(kClients);
  std::vector<testutil::TestNode> churned(kClients);
  std::vector<int> registered(kClients, 0);     // 201 answers per kept node
  std::vector<int> edgesAccepted(kClients, 0);  // 202 answers per (c -> c+1) pair
  std::atomic<int> transportFailures{0};
  std::atomic<int> limited{0};

  auto client = [&](int c) {
    auto conn = std::make_unique<testutil::HttpConn>(port);
    // One exchange; the connection is replaced when the server closed it.
    auto exchange =
        [&](const std::string& method, const std::string& target, const std::string& body,
            std::initializer_list<int> allowed) -> std::optional<testutil::HttpResponse> {
      std::optional<testutil::HttpResponse> resp = conn->Do(method, target, body);
      if (!resp) {
        transportFailures.fetch_add(1);
        ADD_FAILURE() << method << " " << target << ": no answer";
      } else {
        if (resp->status == 429) limited.fetch_add(1);
        if (std::find(allowed.begin(), allowed.end(), resp->status) == allowed.end()) {
          ADD_FAILURE() << method << " " << target << ": " << resp->status << " " << resp->body;
        }
      }
      if (!resp || resp->closed) conn = std::make_unique<testutil::HttpConn>(port);
      return resp;
    };
    const std::string keptID = kept[c].NodeID();
    const std::string peerID = kept[(c + 1) % kClients].NodeID();
    const std::string churnID = churned[c].NodeID();
    for (int n = 0; n < kIters; ++n) {
      switch (n % 8) {
        case 0: {
          auto r = exchange("POST", "/v1/registrations", SignedRegistration(kept[c], liveEndpoint),
                            {201, 429});
          if (r && r->status == 201) ++registered[c];
          break;
        }
        case 1:
          exchange("POST", "/v1/registrations/" + keptID + "/heartbeat", "", {200, 404, 429});
          break;
        case 2: {
          // Pages follow their tokens to the end (or a cap, as a token whose
          // node has gone starts over).
          std::string token;
          for (int page = 0; page < 20; ++page) {
            std::string target = "/v1/agents?includeDown=true&pageSize=2";
            if (!token.empty()) target += "&pageToken=" + QueryEscape(token);
            auto r = exchange("GET", target, "", {200, 429});
            if (!r || r->status != 200) break;
            common::JsonValue v;
            ASSERT_EQ(common::ParseJson(r->body, &v, true).status, common::JsonStatus::kOk);
            token.clear();
            for (const auto& [k, m] : v.members) {
              if (k == "nextPageToken") token = m.text;
            }
            if (token.empty()) break;
          }
          break;
        }
        case 3:
          exchange("GET", "/v1/agents/" + keptID, "", {200, 404, 429});
          break;
        case 4: {
          auto r = exchange("POST", "/v1/observations/edges",
                            "{\"caller\":" + Q(keptID) + ",\"target\":" + Q(peerID) + "}",
                            {202, 404, 429});
          if (r && r->status == 202) ++edgesAccepted[c];
          break;
        }
        case 5: {
          auto r = exchange("GET", "/v1/topology", "", {200, 429});
          if (r && r->status == 200) {
            common::JsonValue v;
            EXPECT_EQ(common::ParseJson(r->body, &v, true).status, common::JsonStatus::kOk);
          }
          break;
        }
        case 6:
          switch ((n / 8) % 3) {
            case 0:
              exchange("POST", "/v1/registrations", SignedRegistration(churned[c], deadEndpoint),
                       {201, 429});
              break;
            case 1:
              exchange("POST", "/v1/registrations/" + churnID + "/drain", "", {200, 404, 429});
              break;
            case 2:
              exchange("DELETE", "/v1/registrations/" + churnID, "", {204, 404, 429});
              break;
          }
          break;
        case 7:
          exchange("GET", n % 16 == 7 ? "/readyz" : "/healthz", "", {200, 429});
          break;
      }
    }
  };

  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) clients.emplace_back(client, c);
  for (auto& t : clients) t.join();
  stop.store(true);
  monitorThread.join();
  EXPECT_EQ(transportFailures.load(), 0);

  // Settle on this thread: the nodes at the closed port fail their probes,
  // go DOWN and are evicted; the live ones are UP.
  for (int i = 0; i < 4; ++i) monitor->Tick(Context::Background());
  auto [recs, rev] = store->Snapshot();
  std::map<std::string, uint64_t> want;
  for (int c = 0; c < kClients; ++c) {
    if (registered[c] > 0) want[kept[c].NodeID()] = static_cast<uint64_t>(registered[c]);
  }
  std::map<std::string, uint64_t> got;
  for (const Record& r : recs) {
    got[r.NodeID] = r.Generation;
    EXPECT_EQ(r.Status_, kStatusUp) << r.NodeID;
    ASSERT_TRUE(r.Probe) << r.NodeID;
    EXPECT_TRUE(r.Probe->OK) << r.NodeID << ": " << r.Probe->Error;
    EXPECT_EQ(r.Probe->StatusCode, 200) << r.NodeID;
  }
  EXPECT_FALSE(want.empty()) << "every registration was refused";
  EXPECT_EQ(got, want);

  std::map<std::pair<std::string, std::string>, int64_t> wantEdges, gotEdges;
  for (int c = 0; c < kClients; ++c) {
    if (edgesAccepted[c] > 0) {
      wantEdges[{kept[c].NodeID(), kept[(c + 1) % kClients].NodeID()}] = edgesAccepted[c];
    }
  }
  for (const Edge& e : edges->Snapshot(common::Now(), common::kHour)) {
    gotEdges[{e.Caller, e.Target}] = e.Count;
  }
  EXPECT_EQ(gotEdges, wantEdges);

  // The transport is still whole, and shutting it down closes idle
  // keep-alive connections at once.
  std::vector<std::unique_ptr<testutil::HttpConn>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<testutil::HttpConn>(port));
    auto health = idle.back()->Do("GET", "/healthz");
    ASSERT_TRUE(health);
    EXPECT_TRUE(health->status == 200 || health->status == 429) << health->status;
    EXPECT_FALSE(health->closed);
  }
  serving.Stop();
  for (auto& conn : idle) EXPECT_TRUE(conn->WaitClosed(5s));
  target.Stop();
  std::optional<PersistedState> saved = CloseAndLoad(*store, dbPath);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Revision, rev);
  ExpectSameRecords(saved->Records, recs);
}

}  // namespace
}  // namespace zarn::registry
