#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/a2a/registry/store.h"

namespace zarn::registry {
namespace {

using common::kSecond;

class HealthStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<Store> newStore() {
    StoreOptions o;
    o.Now = [this] { return t; };
    return Store::NewStore(std::move(o));
  }

  static Registration reg(const std::string& id) {
    Registration r;
    r.NodeID = id;
    r.PublicKey = "key-of-" + id;
    r.Endpoints = std::vector<std::string>{"https://" + id + ".example.com"};
    return r;
  }

  // Registers id at the current time and gives it a status.
  void put(Store& s, const std::string& id, const Status& status) {
    ASSERT_TRUE(s.Register(reg(id)).ok());
    s.UpdateHealth(id, status, kLivenessProbe);
  }

  Time t = Time::FromUnix(1700000000, 0);
};

TEST_F(HealthStoreTest, UpdateHealthReportsAndCountsOnlyRealChanges) {
  auto s = newStore();
  ASSERT_TRUE(s->Register(reg("n1")).ok());
  const Record before = *s->Get("n1");
  const uint64_t rev0 = s->Revision();

  struct Step {
    Status status;
    Liveness liveness;
    bool changed;
  };
  // A status change, the same again, a liveness-only change.
  const Step steps[] = {
      {kStatusUp, kLivenessProbe, true},
      {kStatusUp, kLivenessProbe, false},
      {kStatusUp, kLivenessHeartbeat, true},
  };
  uint64_t rev = rev0;
  for (const Step& st : steps) {
    t = t.Add(kSecond);
    EXPECT_EQ(s->UpdateHealth("n1", st.status, st.liveness), st.changed);
    if (st.changed) ++rev;
    EXPECT_EQ(s->Revision(), rev);
    Record r = *s->Get("n1");
    EXPECT_EQ(r.Status_, st.status);
    EXPECT_EQ(r.Liveness_, st.liveness);
    // UpdatedAt moves even when nothing differed: it restarts the eviction
    // clock. Nothing else moves.
    EXPECT_TRUE(r.UpdatedAt.Equal(t));
    EXPECT_EQ(r.Generation, before.Generation);
    EXPECT_TRUE(r.LastHeartbeat.Equal(before.LastHeartbeat));
    EXPECT_TRUE(r.RegisteredAt.Equal(before.RegisteredAt));
  }

  EXPECT_FALSE(s->UpdateHealth("missing", kStatusUp, kLivenessProbe));
  EXPECT_EQ(s->Revision(), rev);
  EXPECT_FALSE(s->Get("missing").has_value());
}

TEST_F(HealthStoreTest, RecordProbeKeepsResultWithoutRevision) {
  auto s = newStore();
  ASSERT_TRUE(s->Register(reg("n1")).ok());
  const uint64_t rev = s->Revision();
  const Time at = t.Add(5 * kSecond);
  ProbeResult first{.OK = false,
                    .StatusCode = 503,
                    .DurationMS = 12,
                    .Error = "endpoint x answered 503",
                    .At = at};
  EXPECT_TRUE(s->RecordProbe("n1", first));
  Record r = *s->Get("n1");
  EXPECT_TRUE(r.LastProbe.Equal(at));
  ASSERT_TRUE(r.Probe.has_value());
  EXPECT_EQ(*r.Probe, first);
  EXPECT_EQ(r.Status_, kStatusRegistered);

  // A later result replaces the earlier one whole.
  ProbeResult second{
      .OK = true, .StatusCode = 200, .DurationMS = 0, .Error = "", .At = at.Add(kSecond)};
  EXPECT_TRUE(s->RecordProbe("n1", second));
  r = *s->Get("n1");
  EXPECT_EQ(*r.Probe, second);
  EXPECT_TRUE(r.LastProbe.Equal(second.At));

  EXPECT_FALSE(s->RecordProbe("missing", second));
  EXPECT_EQ(s->Revision(), rev);
}

TEST_F(HealthStoreTest, RemoveDownBeforeEvictsOnlyDownStrictlyBeforeCutoff) {
  auto s = newStore();
  const Time t0 = t;
  put(*s, "zeta", kStatusDown);        // DOWN since t0
  put(*s, "alpha", kStatusDown);       // DOWN since t0
  put(*s, "suspect", kStatusSuspect);  // old, but not DOWN
  t = t0.Add(10 * kSecond);
  put(*s, "late", kStatusDown);  // DOWN since t0+10s
  const uint64_t rev = s->Revision();

  // A cutoff equal to the time a node went DOWN keeps it.
  EXPECT_TRUE(s->RemoveDownBefore(t0).empty());
  EXPECT_EQ(s->Revision(), rev);

  // Two removed at once: ascending order, one revision step.
  EXPECT_EQ(s->RemoveDownBefore(t0.Add(common::kNanosecond)),
            (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_EQ(s->Revision(), rev + 1);
  EXPECT_FALSE(s->Get("alpha").has_value());
  EXPECT_FALSE(s->Get("zeta").has_value());
  EXPECT_TRUE(s->Get("suspect").has_value());
  EXPECT_TRUE(s->Get("late").has_value());

  EXPECT_EQ(s->RemoveDownBefore(t0.Add(11 * kSecond)), (std::vector<std::string>{"late"}));
  EXPECT_EQ(s->Revision(), rev + 2);
  EXPECT_TRUE(s->Get("suspect").has_value());
}

// Counts saves so that a raised dirty signal becomes visible.
class CountingPersister : public Persister {
 public:
  MaybeError Close() override { return std::nullopt; }
  Result<PersistedState> Load(const common::Context&) override { return NoPersistedState(); }
  MaybeError Save(const common::Context&, const PersistedState&) override {
    {
      std::lock_guard lk(m);
      ++saves;
    }
    cv.notify_all();
    return std::nullopt;
  }
  bool waitForSaves(int n) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return saves >= n; });
  }
  std::mutex m;
  std::condition_variable cv;
  int saves = 0;
};

TEST_F(HealthStoreTest, WritesThatChangeNothingStillWakeThePersistenceWriter) {
  auto persister = std::make_shared<CountingPersister>();
  StoreOptions o;
  o.Persister_ = persister;
  o.PersistDebounce = common::kNanosecond;
  auto opened = Store::OpenStore(common::Context::Background(), std::move(o));
  ASSERT_TRUE(opened.ok());
  auto s = *opened;

  // Each wait needs a new signal: the writer saves once per signal taken.
  EXPECT_FALSE(s->UpdateHealth("missing", kStatusUp, kLivenessProbe));
  EXPECT_TRUE(persister->waitForSaves(1));
  EXPECT_TRUE(s->RemoveDownBefore(t).empty());
  EXPECT_TRUE(persister->waitForSaves(2));
  EXPECT_FALSE(s->Close().has_value());
}

}  // namespace
}  // namespace zarn::registry
