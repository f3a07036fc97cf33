/*
 * Tests the store's persistence lifecycle against an in-memory fake persister whose saves can be
 * held and made to fail, plus one round trip through the SQLite persister. The fixture opens each
 * store with the fake, a short debounce unless the test sets one, and a clock that reads the
 * fixture's `now`, which tests reassign to control heartbeat times. Tests synchronise with the
 * writer thread through the fake's condition variable: waitSaves and waitEntered block until a
 * count is reached, and a false result within kQuiet is how a test shows that no save came.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/a2a/registry/sqlite_persister.h"
#include "internal/a2a/registry/store.h"
#include "internal/common/context.h"
#include "internal/common/logger.h"

namespace zarn::registry {
namespace {

using common::Context;

// Long enough for any save on a loaded machine; waits end as soon as the
// awaited save happens.
constexpr auto kPatience = std::chrono::seconds(20);
// Short so that a save follows a change quickly; kQuiet below is fifteen of these periods.
constexpr Duration kDebounce = 20 * common::kMillisecond;
// How long to keep watching for a save that must not come: many debounce
// periods.
constexpr auto kQuiet = std::chrono::milliseconds(300);

// A persister in memory that counts and keeps every save; saves can be held
// at a gate and made to fail.
class FakePersister : public Persister {
 public:
  MaybeError Close() override {
    std::lock_guard lk(m);
    ++closes;
    return closeErr;
  }
  Result<PersistedState> Load(const Context&) override {
    std::lock_guard lk(m);
    return loadResult;
  }
  // Counts and notifies before waiting at the gate, so waitEntered can see the writer inside Save
  // while the gate is closed; cv.wait releases m, which lets setGate reopen it. Failed saves are
  // recorded too.
  MaybeError Save(const Context&, const PersistedState& state) override {
    std::unique_lock lk(m);
    ++entered;
    cv.notify_all();
    cv.wait(lk, [&] { return !gate; });
    saved.push_back(state);
    cv.notify_all();
    return saveErr;
  }

  // Waits until at least n saves have finished.
  bool waitSaves(size_t n, std::chrono::milliseconds within = kPatience) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, within, [&] { return saved.size() >= n; });
  }
  bool waitEntered(int n) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, kPatience, [&] { return entered >= n; });
  }
  void setGate(bool closed) {
    std::lock_guard lk(m);
    gate = closed;
    cv.notify_all();
  }
  size_t saves() {
    std::lock_guard lk(m);
    return saved.size();
  }
  PersistedState lastSave() {
    std::lock_guard lk(m);
    return saved.back();
  }

  std::mutex m;
  std::condition_variable cv;
  // The default makes every open start from an empty database unless a test sets a loaded state.
  Result<PersistedState> loadResult = NoPersistedState();
  MaybeError saveErr;
  MaybeError closeErr;
  bool gate = false;
  int entered = 0;
  int closes = 0;
  std::vector<PersistedState> saved;
};

// Collects log lines.
struct LogLines {
  std::mutex m;
  std::vector<std::string> lines;
  std::shared_ptr<common::Logger> logger() {
    return std::make_shared<common::Logger>([this](std::string_view line) {
      std::lock_guard lk(m);
      lines.emplace_back(line);
    });
  }
  std::vector<std::string> get() {
    std::lock_guard lk(m);
    return lines;
  }
};

class PersistenceTest : public ::testing::Test {
 protected:
  // A zero debounce means unset and becomes kDebounce. The Now lambda reads `now` on each call, so
  // assigning `now` later moves the store's clock.
  std::shared_ptr<Store> open(StoreOptions o = {}, const Context& ctx = Context::Background()) {
    o.Persister_ = fake;
    if (o.PersistDebounce == Duration::zero()) o.PersistDebounce = kDebounce;
    o.Now = [this] { return now; };
    auto s = Store::OpenStore(ctx, std::move(o));
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().Text());
    return s.ok() ? *s : nullptr;
  }

  std::shared_ptr<FakePersister> fake = std::make_shared<FakePersister>();
  Time now = Time::FromUnix(1780000000, 500, 3600);
};

Record savedRecord(const std::string& id) {
  Record r;
  r.NodeID = id;
  r.PublicKey = "key-" + id;
  r.Endpoints = std::vector<std::string>{"https://" + id.substr(5) + ".example.com"};
  r.Card_ = Card{"t", R"({"a":1})"};
  r.Skills = std::vector<Skill>{{"s", "S", "", std::vector<std::string>{"x"}, std::nullopt}};
  r.Labels = std::vector<std::string>{"l"};
  r.Status_ = kStatusUp;
  r.Liveness_ = kLivenessHeartbeat;
  r.Generation = 5;
  r.RegisteredAt = Time::FromUnix(1770000000, 1, 0);
  r.UpdatedAt = Time::FromUnix(1770000100, 2, 0);
  r.LastHeartbeat = Time::FromUnix(1770000200, 3, 0);
  r.LastProbe = Time::FromUnix(1770000300, 4, 0);
  r.Probe = ProbeResult{true, 200, 12, "", Time::FromUnix(1770000300, 4, 0)};
  return r;
}

// Without a persister, Flush, Close and PersistError all return no error and nothing is saved.
TEST(PersistenceNoPersister, StoreStaysInMemory) {
  auto s = Store::OpenStore(Context::Background(), StoreOptions{});
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE((*s)->Approve("a"));
  EXPECT_FALSE((*s)->Flush(Context::Background()));
  EXPECT_FALSE((*s)->Close());
  EXPECT_FALSE((*s)->PersistError());
}

TEST_F(PersistenceTest, EmptyDatabaseStartsEmptyAndSavesNothingUntilAChange) {
  // OpenStore tests with Is, which still matches through the wrap, so this counts as an empty
  // database rather than a failed open.
  fake->loadResult = Error::Wrap("registry: outer", NoPersistedState());  // wrapped still counts
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Revision(), 0u);
  EXPECT_FALSE(fake->waitSaves(1, kQuiet));
}

// One raise, one debounce, one save; the quiet wait shows no second save follows.
TEST_F(PersistenceTest, OneChangeGivesExactlyOneSave) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Approve("zarn:a"));
  ASSERT_TRUE(fake->waitSaves(1));
  EXPECT_FALSE(fake->waitSaves(2, kQuiet));
  PersistedState st = fake->lastSave();
  EXPECT_EQ(st.SchemaVersion, 1);
  EXPECT_EQ(st.Approved, (std::vector<std::string>{"zarn:a"}));
  EXPECT_FALSE(s->PersistError());
}

TEST_F(PersistenceTest, ChangesDuringASaveCauseExactlyOneMore) {
  auto s = open();
  ASSERT_TRUE(s);
  // With the gate closed the first save stays inside Save, so later changes happen while it is in
  // progress.
  fake->setGate(true);
  ASSERT_FALSE(s->Approve("zarn:a"));
  ASSERT_TRUE(fake->waitEntered(1));
  // The writer is inside Save: these raises collapse into one.
  ASSERT_FALSE(s->Approve("zarn:b"));
  // The writer lowers the signal before its debounce, so these three changes raise it again only
  // once; the second save then carries the state after all of them, b and c with a revoked.
  EXPECT_TRUE(s->Revoke("zarn:a"));
  ASSERT_FALSE(s->Approve("zarn:c"));
  fake->setGate(false);
  ASSERT_TRUE(fake->waitSaves(2));
  EXPECT_FALSE(fake->waitSaves(3, kQuiet));
  EXPECT_EQ(fake->lastSave().Approved, (std::vector<std::string>{"zarn:b", "zarn:c"}));
}

// Heartbeats raise no signal, so the writer saves nothing; Close's own flush takes a fresh
// snapshot, which holds the last heartbeat time, 1780000005.
TEST_F(PersistenceTest, HeartbeatsAloneSaveNothingButCloseCarriesThem) {
  PersistedState loaded;
  loaded.Records = {savedRecord("zarn:hb")};
  fake->loadResult = loaded;
  auto s = open();
  ASSERT_TRUE(s);
  for (int i = 1; i <= 5; ++i) {
    now = Time::FromUnix(1780000000 + i, 0, 3600);
    ASSERT_TRUE(s->Heartbeat("zarn:hb").ok());
  }
  EXPECT_FALSE(fake->waitSaves(1, kQuiet));
  EXPECT_FALSE(s->Close());
  ASSERT_EQ(fake->saves(), 1u);
  ASSERT_EQ(fake->lastSave().Records.size(), 1u);
  EXPECT_TRUE(fake->lastSave().Records[0].LastHeartbeat.Equal(Time::FromUnix(1780000005, 0)));
}

TEST_F(PersistenceTest, CloseSavesAChangeStillInItsDebounce) {
  StoreOptions o;
  // An hour's debounce keeps the writer waiting when Close runs; cancelling the writer cuts the
  // wait short before it saves, so Close's flush is the only save.
  o.PersistDebounce = common::kHour;
  auto s = open(o);
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Approve("zarn:late"));
  ASSERT_FALSE(s->Close());
  EXPECT_EQ(fake->saves(), 1u);
  EXPECT_EQ(fake->lastSave().Approved, (std::vector<std::string>{"zarn:late"}));
  EXPECT_EQ(fake->closes, 1);
}

TEST_F(PersistenceTest, EndOfTheOpenContextStopsTheWriterButNotClose) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto s = open({}, ctx);
  ASSERT_TRUE(s);
  // Ending the open context stops the writer, so the approval below is never saved by it; Close
  // still flushes with its own background timeout.
  cancel();
  ASSERT_FALSE(s->Approve("zarn:a"));
  EXPECT_FALSE(fake->waitSaves(1, kQuiet));
  EXPECT_FALSE(s->Close());
  EXPECT_EQ(fake->saves(), 1u);
  EXPECT_EQ(fake->lastSave().Approved, (std::vector<std::string>{"zarn:a"}));
}

TEST_F(PersistenceTest, FailedSavesAreLoggedRememberedAndClearedBySuccess) {
  LogLines log;
  StoreOptions o;
  o.Logger = log.logger();
  // Every save fails from here on, yet the fake still records it, so waitSaves counts failed
  // attempts.
  fake->saveErr = Error::Plain("registry: commit snapshot: disk full");
  auto s = open(o);
  ASSERT_TRUE(s);

  ASSERT_FALSE(s->Approve("zarn:a"));
  ASSERT_TRUE(fake->waitSaves(1));
  ASSERT_FALSE(s->Approve("zarn:b"));  // a new change makes a new attempt
  ASSERT_TRUE(fake->waitSaves(2));

  auto err = s->PersistError();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "registry: commit snapshot: disk full");

  {
    // The writer thread may be reading saveErr inside Save, so it is changed under the fake's
    // mutex.
    std::lock_guard lk(fake->m);
    fake->saveErr.reset();
  }
  // A successful direct Flush replaces the remembered error with none.
  EXPECT_FALSE(s->Flush(Context::Background()));
  EXPECT_FALSE(s->PersistError());

  // Close joins the writer, so both warnings are written by now.
  fake->closeErr = Error::Plain("close failed");
  auto closeErr = s->Close();
  ASSERT_TRUE(closeErr);
  EXPECT_EQ(closeErr->Text(), "close failed");
  int warnings = 0;
  for (const auto& line : log.get()) {
    if (line.find("registry persistence failed") == std::string::npos) continue;
    ++warnings;
    EXPECT_NE(line.find("WARN"), std::string::npos) << line;
    EXPECT_NE(line.find("err="), std::string::npos) << line;
    EXPECT_NE(line.find("disk full"), std::string::npos) << line;
  }
  // Only the writer logs a failed save; the direct Flush and Close's flush succeed, so the two
  // warnings come from the two writer saves.
  EXPECT_EQ(warnings, 2);
}

TEST_F(PersistenceTest, CloseReportsTheSaveErrorFirstAndClosesAnyway) {
  auto s = open();
  ASSERT_TRUE(s);
  fake->saveErr = Error::Plain("save failed");
  fake->closeErr = Error::Plain("close failed");
  // Close returns the save error ahead of the close error but still closes the persister once.
  auto err = s->Close();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "save failed");
  EXPECT_EQ(fake->closes, 1);
}

TEST_F(PersistenceTest, RestoreResetsLivenessAndKeepsIdentity) {
  PersistedState loaded;
  loaded.Revision = 7;
  Record dupOld = savedRecord("zarn:dup");
  dupOld.Generation = 1;
  // Restore uses insert_or_assign, so of two records with one id the later one, with generation 5,
  // replaces the earlier.
  loaded.Records = {savedRecord("zarn:a"), dupOld, savedRecord("zarn:dup")};
  // An empty list is normalised to absent on restore, checked below through Labels.
  loaded.Records[0].Labels = std::vector<std::string>{};  // stored through the deep copy
  // The empty id is skipped; the expected list shows the allowed nodes merged in and the repeated
  // "b" kept once.
  loaded.Approved = std::vector<std::string>{"a", "", "b"};
  fake->loadResult = loaded;
  StoreOptions o;
  o.AllowedNodes = {"b", "c"};
  auto s = open(o);
  ASSERT_TRUE(s);

  EXPECT_EQ(s->Revision(), 7u);
  EXPECT_EQ(s->ApprovedNodes(), (std::vector<std::string>{"a", "b", "c"}));
  auto r = s->Get("zarn:a");
  ASSERT_TRUE(r);
  const Record want = savedRecord("zarn:a");
  EXPECT_EQ(r->Status_, kStatusRegistered);
  EXPECT_EQ(r->Liveness_, kLivenessProbe);
  EXPECT_FALSE(r->Probe.has_value());
  EXPECT_TRUE(r->LastProbe.IsZero());
  EXPECT_EQ(r->LastHeartbeat, now);
  EXPECT_EQ(r->UpdatedAt, now);
  EXPECT_EQ(r->Generation, want.Generation);
  EXPECT_EQ(r->RegisteredAt, want.RegisteredAt);
  EXPECT_EQ(r->PublicKey, want.PublicKey);
  EXPECT_EQ(r->Endpoints, want.Endpoints);
  EXPECT_EQ(r->Card_, want.Card_);
  EXPECT_EQ(r->Skills, want.Skills);
  EXPECT_FALSE(r->Labels.has_value());
  auto dup = s->Get("zarn:dup");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->Generation, 5u);  // the later record replaces the earlier

  // A restore raises no signal.
  EXPECT_FALSE(fake->waitSaves(1, kQuiet));
}

TEST_F(PersistenceTest, RestoredRevision) {
  struct Case {
    uint64_t stored;
    size_t records;
    uint64_t want;
  };
  // Stored 7 with one record stays 7; stored 0 with two records becomes 1, as restore never leaves
  // revision 0 over records; 0 with none stays 0.
  for (const Case& c : {Case{7, 1, 7}, Case{0, 2, 1}, Case{0, 0, 0}}) {
    // open uses the fixture's fake, so each case replaces it to start from a fresh load result and
    // counts.
    fake = std::make_shared<FakePersister>();
    PersistedState loaded;
    loaded.Revision = c.stored;
    for (size_t i = 0; i < c.records; ++i) {
      loaded.Records.push_back(savedRecord("zarn:n" + std::to_string(i)));
    }
    fake->loadResult = loaded;
    auto s = open();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Revision(), c.want) << c.stored << " with " << c.records << " records";
  }
}

TEST_F(PersistenceTest, UnsupportedSchemaOrLoadErrorFailsTheOpen) {
  // Only version 1 is accepted; the other tests load a default PersistedState and open, so its
  // default version must be the accepted one.
  for (int64_t version : {2, 0, -1}) {
    fake = std::make_shared<FakePersister>();
    PersistedState loaded;
    loaded.SchemaVersion = version;
    fake->loadResult = loaded;
    StoreOptions o;
    // OpenStore is called directly because the fixture's open would record a failed expectation on
    // the expected error.
    o.Persister_ = fake;
    auto s = Store::OpenStore(Context::Background(), o);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Text(), "registry: persisted state has an unsupported schema version");
    // A failed open leaves the persister unclosed.
    EXPECT_EQ(fake->closes, 0);
  }

  const Error loadErr = Error::Plain("registry: decode node zarn:x: bad");
  fake = std::make_shared<FakePersister>();
  fake->loadResult = loadErr;
  StoreOptions o;
  o.Persister_ = fake;
  auto s = Store::OpenStore(Context::Background(), o);
  ASSERT_FALSE(s.ok());
  // A load failure other than an empty database is returned as it is, neither wrapped nor
  // replaced.
  EXPECT_TRUE(s.error().Is(loadErr));
  EXPECT_EQ(s.error().Text(), loadErr.Text());
  EXPECT_EQ(fake->closes, 0);
  EXPECT_EQ(fake->saves(), 0u);
}

// The real persister under the store: what one process saves the next
// restores.
TEST(PersistenceSQLite, StateSurvivesAReopen) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zarn-persist-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so tmpl then names the created directory.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string path = tmpl + "/data/registry.db";
  {
    auto p = OpenSQLitePersister(path);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    StoreOptions o;
    o.Persister_ = *p;
    auto s = Store::OpenStore(Context::Background(), o);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    ASSERT_FALSE((*s)->Approve("zarn:kept"));
    // Close flushes, so the approval reaches the database without waiting for the writer's
    // debounce.
    ASSERT_FALSE((*s)->Close());
  }
  {
    auto p = OpenSQLitePersister(path);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    StoreOptions o;
    o.Persister_ = *p;
    auto s = Store::OpenStore(Context::Background(), o);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    // The second store restores from the same file, so the approval written by the first is back.
    EXPECT_EQ((*s)->ApprovedNodes(), (std::vector<std::string>{"zarn:kept"}));
    EXPECT_FALSE((*s)->Close());
  }
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace zarn::registry
