/*
 * Tests the liveness monitor against a real store that reads a test-controlled clock, with a fake
 * prober whose answers and calls the tests steer and count. A node's heartbeat age is set by
 * moving the fixture's clock back before registering it through put and then restoring the pass
 * time before the monitor is built, since the store and the monitor both read that clock. The
 * state-machine table runs each case through tickOne and again through a whole Tick, checking
 * status, liveness, revision steps and the stored probe. The remaining tests cover pass ordering
 * with evictions and log lines, an empty registry, probe matching, removal during a pass, probe
 * spacing across passes, option defaults and Run's cancellation.
 */
#include "internal/a2a/registry/monitor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/a2a/registry/store.h"
#include "internal/common/logger.h"

namespace zarn::registry {
namespace {

using common::kHour;
using common::kMillisecond;
using common::kNanosecond;
using common::kSecond;

// These equal the defaults the monitor applies when options are unset, as OptionsDefaultWhenUnset
// checks, so the boundaries the tests probe sit where they would in a default setup.
constexpr Duration kTTL = 45 * kSecond;
constexpr Duration kInterval = 30 * kSecond;
constexpr Duration kRetention = 24 * kHour;

// Answers per node id (success unless told otherwise) and records the calls.
// Its results carry a time of its own, which the monitor must replace.
class FakeProber : public Prober {
 public:
  // The hook is copied under the lock and called after it is released, because std::mutex is not
  // recursive and a hook that calls back into this prober would otherwise deadlock.
  ProbeResult Probe(const common::Context&, const Record& rec) override {
    ProbeResult r;
    std::function<void(const Record&)> hook;
    {
      std::lock_guard lk(m);
      calls.push_back(rec.NodeID);
      auto it = failures.find(rec.NodeID);
      if (it == failures.end()) {
        r.OK = true;
        r.StatusCode = 200;
      } else {
        r.Error = it->second;
        r.StatusCode = 503;
      }
      // Seven differs from the three used for earlier results in the table, so the test can tell
      // that this result, not an older one, was stored.
      r.DurationMS = 7;
      // Unix second 1 is far from any pass time, so the check that the stored At equals the pass
      // time shows that the monitor overwrote it.
      r.At = Time::FromUnix(1, 0);
      hook = during;
    }
    if (hook) hook(rec);
    return r;
  }

  void fail(const std::string& id, std::string text) {
    std::lock_guard lk(m);
    failures[id] = std::move(text);
  }
  void succeed(const std::string& id) {
    std::lock_guard lk(m);
    failures.erase(id);
  }
  std::vector<std::string> takeCalls() {
    std::lock_guard lk(m);
    // Returns the calls and leaves the list empty, so each check counts only the probes made since
    // the previous take.
    return std::exchange(calls, {});
  }

  std::mutex m;
  std::map<std::string, std::string> failures;
  std::vector<std::string> calls;
  std::function<void(const Record&)> during;
};

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StoreOptions so;
    // The lambda reads the clock field at each call, so assigning clock later moves the store's
    // time without rebuilding it.
    so.Now = [this] { return clock; };
    store = Store::NewStore(std::move(so));
    prober = std::make_shared<FakeProber>();
  }

  std::shared_ptr<Monitor> newMonitor(bool probing, bool withProber = true) {
    MonitorOptions o;
    o.ProbeEnabled = probing;
    o.HeartbeatTTL = kTTL;
    o.ProbeInterval = kInterval;
    o.DownRetention = kRetention;
    o.Now = [this] { return clock; };
    // Every log line is kept in logLines so tests can match status changes against what was
    // logged.
    o.Logger = std::make_shared<common::Logger>(
        [this](std::string_view line) { logLines.emplace_back(line); });
    // With withProber false the monitor gets no prober, and by the header's contract nothing is
    // then ever probed.
    return Monitor::NewMonitor(store, withProber ? prober : nullptr, std::move(o));
  }

  // Registers id at the current clock (its heartbeat time) and sets its
  // status and liveness.
  void put(const std::string& id, const Status& status = kStatusRegistered,
           const Liveness& liveness = kLivenessProbe) {
    Registration r;
    r.NodeID = id;
    r.PublicKey = "key-of-" + id;
    r.Endpoints = std::vector<std::string>{"https://" + id + ".example.com"};
    ASSERT_TRUE(store->Register(r).ok());
    // The default arguments are what a fresh registration is expected to hold, so UpdateHealth
    // runs only when a case needs another status or liveness.
    if (status != kStatusRegistered || liveness != kLivenessProbe) {
      store->UpdateHealth(id, status, liveness);
    }
  }

  // A missing node fails the current test but still yields an empty Record, so the caller can go
  // on reading fields.
  Record get(const std::string& id) {
    auto r = store->Get(id);
    EXPECT_TRUE(r.has_value()) << id;
    return r.value_or(Record{});
  }

  // A fixed start keeps every pass time and every stored time reproducible across runs.
  Time clock = Time::FromUnix(1800000000, 0);
  std::shared_ptr<Store> store;
  std::shared_ptr<FakeProber> prober;
  std::vector<std::string> logLines;
  common::Context ctx = common::Context::Background();
};

// One line of the node state machine, judged at one pass.
struct Row {
  const char* name;
  bool probing;
  Status status;
  Liveness liveness;
  // Negative for a heartbeat that lies after the pass time, as in the future-heartbeat row.
  Duration age;                        // pass time minus last heartbeat
  std::optional<Duration> sinceProbe;  // pass time minus last probe; none: never
  bool probeFails = false;
  bool withProber = true;
  // Expected.
  bool probed = false;
  const char* to = nullptr;  // nullptr: no change
  const char* reason = "";
  // Checked only when to is set; unchanged rows must keep their original liveness.
  Liveness livenessAfter = "";
};

// Worked bounds with a TTL of 45 s: an age of exactly 45 s is fresh, 45 s plus 1 ns is late,
// exactly 90 s is still late, and 90 s plus 1 ns is dead. With probing off a written change always
// ends in heartbeat liveness; with probing on it ends in probe liveness.
const Row kRows[] = {
    // Drains end at the next pass, in either mode, keeping the liveness.
    {"drain probing off", false, kStatusDraining, kLivenessProbe, 0 * kSecond, std::nullopt, false,
     true, false, "DOWN", "draining completed", kLivenessProbe},
    {"drain probing on, due", true, kStatusDraining, kLivenessHeartbeat, 0 * kSecond, std::nullopt,
     false, true, false, "DOWN", "draining completed", kLivenessHeartbeat},
    // Probing off.
    {"off dead", false, kStatusUp, kLivenessProbe, kTTL * 2 + kNanosecond, std::nullopt, false,
     true, false, "DOWN", "heartbeat stale", kLivenessHeartbeat},
    {"off dead, DOWN/probe becomes DOWN/heartbeat", false, kStatusDown, kLivenessProbe,
     kTTL * 2 + kNanosecond, std::nullopt, false, true, false, "DOWN", "heartbeat stale",
     kLivenessHeartbeat},
    {"off dead, already DOWN/heartbeat", false, kStatusDown, kLivenessHeartbeat, 10 * kHour,
     std::nullopt, false, true, false, nullptr},
    {"off fresh at exactly TTL", false, kStatusSuspect, kLivenessHeartbeat, kTTL, std::nullopt,
     false, true, false, "UP", "heartbeat ok", kLivenessHeartbeat},
    {"off fresh, REGISTERED", false, kStatusRegistered, kLivenessProbe, 0 * kSecond, std::nullopt,
     false, true, false, "UP", "heartbeat ok", kLivenessHeartbeat},
    {"off fresh from DOWN", false, kStatusDown, kLivenessHeartbeat, 1 * kSecond, std::nullopt,
     false, true, false, "UP", "heartbeat ok", kLivenessHeartbeat},
    {"off fresh, future heartbeat", false, kStatusSuspect, kLivenessHeartbeat, -10 * kSecond,
     std::nullopt, false, true, false, "UP", "heartbeat ok", kLivenessHeartbeat},
    {"off fresh, already UP/heartbeat", false, kStatusUp, kLivenessHeartbeat, 1 * kSecond,
     std::nullopt, false, true, false, nullptr},
    {"off fresh, UP/probe: liveness-only change", false, kStatusUp, kLivenessProbe, 1 * kSecond,
     std::nullopt, false, true, false, "UP", "heartbeat ok", kLivenessHeartbeat},
    {"off late just past TTL, UP", false, kStatusUp, kLivenessHeartbeat, kTTL + kNanosecond,
     std::nullopt, false, true, false, "SUSPECT", "heartbeat stale", kLivenessHeartbeat},
    {"off late at exactly 2xTTL, UP", false, kStatusUp, kLivenessProbe, kTTL * 2, std::nullopt,
     false, true, false, "SUSPECT", "heartbeat stale", kLivenessHeartbeat},
    {"off late, REGISTERED unchanged", false, kStatusRegistered, kLivenessProbe, kTTL * 2,
     std::nullopt, false, true, false, nullptr},
    {"off late, SUSPECT unchanged", false, kStatusSuspect, kLivenessProbe, 60 * kSecond,
     std::nullopt, false, true, false, nullptr},
    {"off late, DOWN unchanged", false, kStatusDown, kLivenessProbe, 60 * kSecond, std::nullopt,
     false, true, false, nullptr},
    // Probing on, dead: no probe at all.
    {"on dead, due", true, kStatusUp, kLivenessProbe, kTTL * 2 + kNanosecond, std::nullopt, false,
     true, false, "DOWN", "heartbeat stale", kLivenessProbe},
    {"on dead, from REGISTERED", true, kStatusRegistered, kLivenessProbe, 3 * kHour, kInterval,
     false, true, false, "DOWN", "heartbeat stale", kLivenessProbe},
    // Probing on, probe due and failed.
    {"on fresh, due, failed, UP", true, kStatusUp, kLivenessProbe, 1 * kSecond, kInterval, true,
     true, true, "SUSPECT", "probe failed: boom", kLivenessProbe},
    {"on late, never probed, failed, REGISTERED", true, kStatusRegistered, kLivenessProbe, kTTL * 2,
     std::nullopt, true, true, true, "SUSPECT", "probe failed: boom", kLivenessProbe},
    {"on fresh, due, failed, SUSPECT", true, kStatusSuspect, kLivenessProbe, kTTL, kInterval, true,
     true, true, "DOWN", "probe failed: boom", kLivenessProbe},
    {"on fresh, due, failed, DOWN/heartbeat", true, kStatusDown, kLivenessHeartbeat, 0 * kSecond,
     kInterval, true, true, true, "DOWN", "probe failed: boom", kLivenessProbe},
    {"on late, due, failed, already DOWN/probe", true, kStatusDown, kLivenessProbe, 60 * kSecond,
     kHour, true, true, true, nullptr},
    // Probing on, probe due and succeeded.
    {"on fresh, due, ok, REGISTERED", true, kStatusRegistered, kLivenessProbe, 0 * kSecond,
     std::nullopt, false, true, true, "UP", "heartbeat and probe ok", kLivenessProbe},
    {"on fresh at TTL, due at exactly interval, ok, DOWN", true, kStatusDown, kLivenessProbe, kTTL,
     kInterval, false, true, true, "UP", "heartbeat and probe ok", kLivenessProbe},
    {"on fresh, due, ok, UP/heartbeat: liveness-only change", true, kStatusUp, kLivenessHeartbeat,
     1 * kSecond, kInterval, false, true, true, "UP", "heartbeat and probe ok", kLivenessProbe},
    {"on fresh, due, ok, already UP/probe", true, kStatusUp, kLivenessProbe, 1 * kSecond, kInterval,
     false, true, true, nullptr},
    {"on late, due, ok, UP", true, kStatusUp, kLivenessProbe, kTTL + kNanosecond, kInterval, false,
     true, true, "SUSPECT", "heartbeat stale", kLivenessProbe},
    {"on late, due, ok, SUSPECT unchanged", true, kStatusSuspect, kLivenessProbe, kTTL * 2,
     kInterval, false, true, true, nullptr},
    {"on late, due, ok, REGISTERED unchanged", true, kStatusRegistered, kLivenessProbe,
     60 * kSecond, std::nullopt, false, true, true, nullptr},
    // Probing on, probe not due.
    {"on fresh, not due, SUSPECT unchanged", true, kStatusSuspect, kLivenessProbe, 1 * kSecond,
     kInterval - kNanosecond, false, true, false, nullptr},
    {"on fresh, not due, UP/heartbeat unchanged", true, kStatusUp, kLivenessHeartbeat, 1 * kSecond,
     kInterval - kNanosecond, false, true, false, nullptr},
    {"on late, not due, UP", true, kStatusUp, kLivenessProbe, 60 * kSecond, kInterval - kNanosecond,
     false, true, false, "SUSPECT", "heartbeat stale", kLivenessProbe},
    {"on late, not due, DOWN unchanged", true, kStatusDown, kLivenessProbe, 60 * kSecond,
     1 * kSecond, false, true, false, nullptr},
    {"on without prober, never probed, fresh", true, kStatusRegistered, kLivenessProbe, 0 * kSecond,
     std::nullopt, false, false, false, nullptr},
    {"on without prober, late, UP", true, kStatusUp, kLivenessProbe, 60 * kSecond, std::nullopt,
     false, false, false, "SUSPECT", "heartbeat stale", kLivenessProbe},
    {"on without prober, dead", true, kStatusSuspect, kLivenessProbe, 91 * kSecond, std::nullopt,
     false, false, false, "DOWN", "heartbeat stale", kLivenessProbe},
};

TEST_F(MonitorTest, StateMachineTable) {
  const Time pass = clock;
  // Every row once through tickOne and once through a whole pass.
  for (bool viaTick : {false, true}) {
    for (const Row& row : kRows) {
      SCOPED_TRACE(std::string(row.name) + (viaTick ? " (Tick)" : " (tickOne)"));
      // TEST_F runs SetUp only once per test, so it is called again here to give each row a new
      // store, prober and log.
      SetUp();
      // Registering at pass minus age places the node's heartbeat exactly age before the pass.
      clock = pass.Add(-row.age);
      put("node", row.status, row.liveness);
      std::optional<ProbeResult> earlier;
      if (row.sinceProbe) {
        // Not-due rows use the interval minus 1 ns, so exactly one interval since the last probe
        // counts as due.
        earlier = ProbeResult{.OK = true,
                              .StatusCode = 200,
                              .DurationMS = 3,
                              .Error = "",
                              .At = pass.Add(-*row.sinceProbe)};
        store->RecordProbe("node", *earlier);
      }
      if (row.probeFails) prober->fail("node", "boom");
      // The clock must be back at the pass time before the monitor exists, so that Tick's Now and
      // the store's write times equal pass.
      clock = pass;
      // The revision is read after all setup writes, so only the monitor's writes count; each
      // reported change must add exactly one step.
      const uint64_t rev = store->Revision();
      auto m = newMonitor(row.probing, row.withProber);

      std::vector<Change> changes;
      if (viaTick) {
        changes = m->Tick(ctx);
      } else if (auto c = m->tickOne(ctx, pass, get("node"))) {
        changes.push_back(*c);
      }

      EXPECT_EQ(prober->takeCalls().size(), row.probed ? 1u : 0u);
      const Record after = get("node");
      if (row.to) {
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(changes[0], (Change{"node", row.status, row.to, row.reason}));
        EXPECT_EQ(after.Status_, row.to);
        EXPECT_EQ(after.Liveness_, row.livenessAfter);
        EXPECT_TRUE(after.UpdatedAt.Equal(pass));
        EXPECT_EQ(store->Revision(), rev + 1);
      } else {
        EXPECT_TRUE(changes.empty());
        EXPECT_EQ(after.Status_, row.status);
        EXPECT_EQ(after.Liveness_, row.liveness);
        EXPECT_EQ(store->Revision(), rev);
      }
      if (row.probed) {
        // The pass time is recorded, not the prober's own.
        EXPECT_TRUE(after.LastProbe.Equal(pass));
        ASSERT_TRUE(after.Probe.has_value());
        EXPECT_TRUE(after.Probe->At.Equal(pass));
        EXPECT_EQ(after.Probe->OK, !row.probeFails);
        EXPECT_EQ(after.Probe->DurationMS, 7);
      } else if (earlier) {
        // A pass that does not probe must leave the earlier stored result exactly as it was.
        EXPECT_EQ(after.Probe, earlier);
      } else {
        EXPECT_TRUE(after.LastProbe.IsZero());
        EXPECT_FALSE(after.Probe.has_value());
      }
    }
  }
}

TEST_F(MonitorTest, PassReportsInSnapshotOrderThenEvictionsAndLogsAfter) {
  const Time pass = clock;
  // DOWN/heartbeat nodes with dead heartbeats stay as they are; those that
  // went DOWN more than the retention ago go, the one exactly at it stays.
  clock = pass.Add(-kRetention - kSecond);
  put("zz-old", kStatusDown, kLivenessHeartbeat);
  put("old", kStatusDown, kLivenessHeartbeat);
  clock = pass.Add(-kRetention);
  put("edge", kStatusDown, kLivenessHeartbeat);
  clock = pass.Add(-60 * kSecond);
  put("b-late", kStatusUp, kLivenessHeartbeat);
  clock = pass;
  // a-new is registered at the pass time with a fresh heartbeat, so the pass moves it from
  // REGISTERED to UP.
  put("a-new");
  const uint64_t rev = store->Revision();

  auto m = newMonitor(false);
  auto changes = m->Tick(ctx);
  // a-new comes before b-late although it was registered after it, and old comes before zz-old as
  // the evictions are in ascending id order.
  const std::vector<Change> want = {
      {"a-new", kStatusRegistered, kStatusUp, "heartbeat ok"},
      {"b-late", kStatusUp, kStatusSuspect, "heartbeat stale"},
      {"old", kStatusDown, "", "evicted"},
      {"zz-old", kStatusDown, "", "evicted"},
  };
  EXPECT_EQ(changes, want);
  // Two status changes and one step for both evictions.
  EXPECT_EQ(store->Revision(), rev + 3);
  EXPECT_TRUE(store->Get("edge").has_value());
  EXPECT_FALSE(store->Get("old").has_value());

  ASSERT_EQ(logLines.size(), want.size());
  const char* expected[] = {
      "level=INFO msg=\"registry health change\" node=a-new from=REGISTERED to=UP "
      "reason=\"heartbeat ok\"",
      "level=INFO msg=\"registry health change\" node=b-late from=UP to=SUSPECT reason=\"heartbeat "
      "stale\"",
      "level=INFO msg=\"registry health change\" node=old from=DOWN to=\"\" reason=evicted",
      "level=INFO msg=\"registry health change\" node=zz-old from=DOWN to=\"\" reason=evicted",
  };
  for (size_t i = 0; i < want.size(); ++i) {
    // Lines are matched as substrings, so any other fields the logger adds to a line do not
    // matter.
    EXPECT_NE(logLines[i].find(expected[i]), std::string::npos) << logLines[i];
  }

  // The next pass a nanosecond later evicts the node whose cutoff was equal.
  clock = pass.Add(kNanosecond);
  changes = m->Tick(ctx);
  EXPECT_EQ(changes, (std::vector<Change>{{"edge", kStatusDown, "", "evicted"}}));
}

TEST_F(MonitorTest, EmptyRegistryPassChangesAndLogsNothing) {
  auto m = newMonitor(true);
  const uint64_t rev = store->Revision();
  // A pass over no nodes must neither write to the store nor log anything.
  EXPECT_TRUE(m->Tick(ctx).empty());
  EXPECT_TRUE(logLines.empty());
  EXPECT_EQ(store->Revision(), rev);
}

TEST_F(MonitorTest, ProbesAreMatchedToTheirNodes) {
  put("a");
  put("b", kStatusSuspect);
  // b was probed one second ago, so it is not due; with a fresh heartbeat it stays SUSPECT, and
  // only a and c are probed.
  store->RecordProbe(
      "b",
      ProbeResult{
          .OK = true, .StatusCode = 200, .DurationMS = 1, .Error = "", .At = clock.Add(-kSecond)});
  put("c");
  prober->fail("a", "endpoint https://a.example.com answered 503");
  auto changes = newMonitor(true)->Tick(ctx);
  // The call order a then c, together with each node getting its own outcome, shows that results
  // are paired with the right records.
  EXPECT_EQ(prober->takeCalls(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(changes,
            (std::vector<Change>{{"a", kStatusRegistered, kStatusSuspect,
                                  "probe failed: endpoint https://a.example.com answered 503"},
                                 {"c", kStatusRegistered, kStatusUp, "heartbeat and probe ok"}}));
  EXPECT_FALSE(get("a").Probe->OK);
  EXPECT_TRUE(get("c").Probe->OK);
}

TEST_F(MonitorTest, NodeRemovedDuringPassIsStillReported) {
  put("gone");
  prober->fail("gone", "boom");
  // The hook removes the node while its probe is in flight, so the decision is made for a record
  // that no longer exists in the store.
  prober->during = [this](const Record& r) { store->Deregister(r.NodeID); };
  auto changes = newMonitor(true)->Tick(ctx);
  EXPECT_EQ(
      changes,
      (std::vector<Change>{{"gone", kStatusRegistered, kStatusSuspect, "probe failed: boom"}}));
  EXPECT_FALSE(store->Get("gone").has_value());
  ASSERT_EQ(logLines.size(), 1u);
  EXPECT_NE(logLines[0].find("node=gone"), std::string::npos);
}

TEST_F(MonitorTest, ProbeIntervalAndRepeatedFailuresAcrossPasses) {
  const Time t0 = clock;
  put("n");
  auto m = newMonitor(true);
  // Passes every 15 s with fresh heartbeats; probes at least 30 s apart.
  struct Pass {
    int at;  // seconds after registration
    bool fail;
    bool probed;
    std::vector<Change> changes;
  };
  // Trace with probes due every 30 s after the last one: probes at 0 (UP), 30 (SUSPECT), 60
  // (DOWN), 90 (already DOWN/probe, no report) and 120 (UP again). The passes at 15, 29, 45 and
  // 105 fall within 30 s of the previous probe and are skipped.
  const std::vector<Pass> passes = {
      {0, false, true, {{"n", kStatusRegistered, kStatusUp, "heartbeat and probe ok"}}},
      {15, false, false, {}},
      {29, true, false, {}},
      {30, true, true, {{"n", kStatusUp, kStatusSuspect, "probe failed: boom"}}},
      {45, true, false, {}},
      {60, true, true, {{"n", kStatusSuspect, kStatusDown, "probe failed: boom"}}},
      {90, true, true, {}},     // already DOWN/probe: nothing to report
      {105, false, false, {}},  // fresh heartbeats alone do not lift DOWN
      {120, false, true, {{"n", kStatusDown, kStatusUp, "heartbeat and probe ok"}}},
  };
  for (const Pass& p : passes) {
    SCOPED_TRACE(p.at);
    clock = t0.Add(p.at * kSecond);
    // A heartbeat at every pass keeps the age at zero, so only probe results drive the changes.
    ASSERT_TRUE(store->Heartbeat("n").ok());
    if (p.fail)
      prober->fail("n", "boom");
    else
      prober->succeed("n");
    EXPECT_EQ(m->Tick(ctx), p.changes);
    EXPECT_EQ(prober->takeCalls().size(), p.probed ? 1u : 0u);
  }
}

TEST_F(MonitorTest, OptionsDefaultWhenUnset) {
  MonitorOptions o;
  // A negative TTL counts as unset and is replaced by the default, as is every zero field.
  o.HeartbeatTTL = -kSecond;
  auto m = Monitor::NewMonitor(store, nullptr, o);
  EXPECT_FALSE(m->Options().ProbeEnabled);
  EXPECT_EQ(m->Options().HeartbeatTTL, 45 * kSecond);
  EXPECT_EQ(m->Options().ProbeInterval, 30 * kSecond);
  EXPECT_EQ(m->Options().DownRetention, 24 * kHour);
  // An unset clock is replaced, so Options().Now is callable.
  EXPECT_TRUE(static_cast<bool>(m->Options().Now));
}

TEST_F(MonitorTest, RunWaitsOneIntervalAndReturnsOnCancel) {
  put("n");
  auto m = newMonitor(false);
  {
    // Cancelled before the first interval ends: no pass at all.
    auto [c, cancel] = common::Context::WithCancel(ctx);
    // The context is captured by copy so the thread holds its own handle while the outer scope
    // cancels.
    std::thread t([&, c = c] { m->Run(c, kHour); });
    // Cancelling may happen before Run even starts waiting. Either way no pass runs, since the
    // first would come an hour later, which the status check below confirms.
    cancel();
    t.join();
    EXPECT_EQ(get("n").Status_, kStatusRegistered);
  }
  {
    // With a short interval passes happen until cancellation.
    std::mutex mu;
    std::condition_variable cv;
    bool passed = false;
    // The test takes a call to Now as the sign that a pass ran, and signals the waiting thread
    // from inside it.
    auto watcher = Monitor::NewMonitor(store, nullptr,
                                       MonitorOptions{.ProbeEnabled = false,
                                                      .HeartbeatTTL = kTTL,
                                                      .ProbeInterval = kInterval,
                                                      .DownRetention = kRetention,
                                                      .Now =
                                                          [&] {
                                                            {
                                                              std::lock_guard lk(mu);
                                                              passed = true;
                                                            }
                                                            cv.notify_all();
                                                            return clock;
                                                          },
                                                      .Logger = nullptr});
    auto [c, cancel] = common::Context::WithCancel(ctx);
    std::thread t([&, c = c] { watcher->Run(c, 5 * kMillisecond); });
    {
      std::unique_lock lk(mu);
      // With a 5 ms interval a pass is expected well within the 10 s limit; the predicate guards
      // against spurious wakeups.
      EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return passed; }));
    }
    // Cancelling and then joining requires Run to return once its context ends; otherwise the join
    // blocks.
    cancel();
    t.join();
  }
}

}  // namespace
}  // namespace zarn::registry
