/*
 * Tests the Store's write operations against a clock the test controls: registration and
 * re-registration, the approved set, heartbeats, drains, deregistration and concurrent writers.
 * Each test builds its own store through newStore, whose Now returns the fixture's member t, so a
 * test moves time by assigning t before the next call. The checks centre on how generations are
 * counted, which operations raise the revision, and which time stamps each operation moves.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/a2a/registry/codec.h"
#include "internal/a2a/registry/store.h"
#include "internal/common/strings.h"

namespace zarn::registry {
namespace {

using common::kSecond;

class LifecycleTest : public ::testing::Test {
 protected:
  // Proof checks are off, so a registration only needs the fields reg fills in. The clock lambda
  // captures this, so a store must not be used after its fixture is gone.
  std::shared_ptr<Store> newStore(bool requireApproval = false,
                                  std::vector<std::string> allowed = {}) {
    StoreOptions o;
    o.RequireProof = false;
    o.RequireApproval = requireApproval;
    o.AllowedNodes = std::move(allowed);
    // t is read on every call, not once, so a later assignment to t changes the stamps of every
    // following operation.
    o.Now = [this] { return t; };
    return Store::NewStore(std::move(o));
  }

  // The public key is derived from the id so tests can see it carried through, e.g. "node-a" gives
  // "key-of-node-a".
  static Registration reg(const std::string& id,
                          std::vector<std::string> endpoints = {"https://a.example.com"}) {
    Registration r;
    r.NodeID = id;
    r.PublicKey = "key-of-" + id;
    r.Endpoints = std::move(endpoints);
    return r;
  }

  // A start time with a nanosecond part, so equal stamps show that one clock reading was reused,
  // not merely that two readings landed on the same second.
  Time t = Time::FromUnix(1700000000, 123456789);
};

TEST_F(LifecycleTest, RegisterCreatesRecordAtGenerationOne) {
  auto s = newStore();
  Registration r = reg("node-a");
  r.Labels = std::vector<std::string>{"prod"};
  r.Skills = std::vector<Skill>{{"s1", "Search", "", std::vector<std::string>{}, std::nullopt}};
  r.Card_ = Card{"agent", ""};

  // Register reads the clock once, so RegisteredAt, UpdatedAt and LastHeartbeat all equal t, and
  // the revision goes from 0 to 1.
  Result<Record> got = s->Register(r);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->NodeID, "node-a");
  EXPECT_EQ(got->PublicKey, "key-of-node-a");
  EXPECT_EQ(got->Generation, 1u);
  EXPECT_EQ(got->Status_, kStatusRegistered);
  EXPECT_EQ(got->Liveness_, kLivenessProbe);
  EXPECT_EQ(got->RegisteredAt, t);
  EXPECT_EQ(got->UpdatedAt, t);
  EXPECT_EQ(got->LastHeartbeat, t);
  EXPECT_TRUE(got->LastProbe.IsZero());
  EXPECT_FALSE(got->Probe.has_value());
  EXPECT_EQ(s->Revision(), 1u);

  // Empty inner lists and empty card content are stored as absent.
  std::optional<Record> stored = s->Get("node-a");
  ASSERT_TRUE(stored);
  ASSERT_TRUE(stored->Skills);
  // The one skill was given an empty Tags list, and it reads back with Tags absent.
  EXPECT_FALSE((*stored->Skills)[0].Tags.has_value());
  ASSERT_TRUE(stored->Card_);
  EXPECT_EQ(stored->Card_->Type, "agent");
  EXPECT_EQ(stored->Card_->Content, "");
  EXPECT_EQ(stored->Labels, (StringList{{"prod"}}));

  // What the caller receives is its own.
  got->Endpoints->push_back("https://b.example.com");
  (*got->Skills)[0].Name = "changed";
  // Changes made to the returned copy above must not reach the stored record.
  EXPECT_EQ(s->Get("node-a")->Endpoints->size(), 1u);
  EXPECT_EQ((*s->Get("node-a")->Skills)[0].Name, "Search");
}

TEST_F(LifecycleTest, EmptyListsInRegistrationAreStoredAbsent) {
  auto s = newStore();
  Registration r = reg("node-a");
  r.Labels = std::vector<std::string>{};
  r.Skills = std::vector<Skill>{};
  ASSERT_TRUE(s->Register(r).ok());
  std::optional<Record> got = s->Get("node-a");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->Labels.has_value());
  EXPECT_FALSE(got->Skills.has_value());
  EXPECT_FALSE(got->Card_.has_value());
}

// The endpoint's form of Register stores exactly what Register stores
// (empty lists absent, generations counted) and answers the same state.
TEST_F(LifecycleTest, RegisterStateStoresWhatRegisterStores) {
  // Both stores get identical registrations; viaCopy goes through Register, viaMove through
  // RegisterState.
  auto viaCopy = newStore();
  auto viaMove = newStore();
  auto full = [](const std::string& id) {
    Registration r = reg(id, {"https://a.example.com", "https://b.example.com"});
    r.Labels = std::vector<std::string>{};
    r.Skills = std::vector<Skill>{{"s1", "Search", "d", std::vector<std::string>{},
                                   std::vector<std::string>{"ex"}}};
    r.Card_ = Card{"agent", R"({"k":1})"};
    return r;
  };
  // Every field of a record, as the persisted payload writes it.
  auto payloadOf = [](const std::optional<Record>& r) {
    std::string out, err;
    if (r) {
      EXPECT_TRUE(EncodeRecordPayload(*r, &out, &err)) << err;
    }
    return out;
  };
  // The second round re-registers the same id, so generation 2 and the re-registration branch are
  // compared too.
  for (int round = 0; round < 2; ++round) {
    Result<Record> a = viaCopy->Register(full("node-a"));
    Result<Store::NodeState> b = viaMove->RegisterState(full("node-a"));
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(b->Generation, a->Generation);
    EXPECT_EQ(b->Status_, a->Status_);
    EXPECT_EQ(b->Liveness_, a->Liveness_);
    EXPECT_EQ(payloadOf(viaMove->Get("node-a")), payloadOf(viaCopy->Get("node-a")));
    EXPECT_EQ(viaMove->Revision(), viaCopy->Revision());
  }
  // A blank id fails on the move path as well, and the revision stays at 2, one per round.
  Result<Store::NodeState> bad = viaMove->RegisterState(reg("   "));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "nodeId is required");
  EXPECT_EQ(viaMove->Revision(), 2u);
}

TEST_F(LifecycleTest, ReRegistrationRaisesGenerationAndResetsState) {
  auto s = newStore();
  const Time first = t;
  ASSERT_TRUE(s->Register(reg("node-a")).ok());
  ASSERT_TRUE(s->UpdateHealth("node-a", kStatusUp, kLivenessHeartbeat));
  ProbeResult p;
  p.OK = true;
  p.StatusCode = 200;
  p.At = t;
  ASSERT_TRUE(s->RecordProbe("node-a", p));
  // Taken after UpdateHealth and RecordProbe, so only the re-registration below is counted.
  const uint64_t before = s->Revision();

  // Thirty seconds later: RegisteredAt keeps the first time, the other stamps move to the new t,
  // and health and probe data start over.
  t = t.Add(30 * kSecond);
  Result<Record> again = s->Register(reg("node-a", {"https://b.example.com"}));
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(again->Generation, 2u);
  EXPECT_EQ(again->RegisteredAt, first);
  EXPECT_EQ(again->UpdatedAt, t);
  EXPECT_EQ(again->LastHeartbeat, t);
  EXPECT_EQ(again->Status_, kStatusRegistered);
  EXPECT_EQ(again->Liveness_, kLivenessProbe);
  EXPECT_FALSE(again->Probe.has_value());
  EXPECT_TRUE(again->LastProbe.IsZero());
  EXPECT_EQ(again->Endpoints, (StringList{{"https://b.example.com"}}));
  EXPECT_EQ(s->Revision(), before + 1);
  EXPECT_EQ(s->Register(reg("node-a"))->Generation, 3u);

  // After deregistration the generation and the first registration time
  // start over.
  EXPECT_TRUE(s->Deregister("node-a"));
  // With the record gone, the new-entry branch runs and keeps generation 1 and the current time.
  t = t.Add(kSecond);
  Result<Record> fresh = s->Register(reg("node-a"));
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->Generation, 1u);
  EXPECT_EQ(fresh->RegisteredAt, t);
}

TEST_F(LifecycleTest, FailedValidationStoresNothing) {
  auto s = newStore();
  Result<Record> got = s->Register(reg("   "));
  ASSERT_FALSE(got.ok());
  // Validation fails before anything is stored: the revision stays 0 and the snapshot is empty.
  EXPECT_EQ(protocol::CodeOf(got.error()), protocol::kCodeInvalidRequest);
  EXPECT_EQ(got.error().Message(), "nodeId is required");
  EXPECT_EQ(s->Revision(), 0u);
  EXPECT_TRUE(s->Snapshot().first.empty());
}

TEST_F(LifecycleTest, ApprovalGatesRegistration) {
  // "pre-approved" enters the approved set through AllowedNodes, without a call to Approve.
  auto s = newStore(/*requireApproval=*/true, {"pre-approved"});
  EXPECT_TRUE(s->Register(reg("pre-approved")).ok());
  const uint64_t rev = s->Revision();

  Result<Record> refused = s->Register(reg("node-b"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(protocol::CodeOf(refused.error()), protocol::kCodeForbidden);
  // Text renders kCodeForbidden as -32011 ahead of the message.
  EXPECT_EQ(refused.error().Text(),
            "a2a error -32011: node node-b is not approved by the registry administrator");
  EXPECT_EQ(s->Revision(), rev);
  EXPECT_FALSE(s->Get("node-b"));

  // Approve returns no error on success; it changes only the approved set, so the revision does
  // not move.
  ASSERT_FALSE(s->Approve("node-b").has_value());
  EXPECT_EQ(s->Revision(), rev);  // approvals do not count as changes
  ASSERT_TRUE(s->Register(reg("node-b")).ok());

  // Revoking keeps the record; only the next registration is refused.
  EXPECT_TRUE(s->Revoke("node-b"));
  EXPECT_TRUE(s->Get("node-b"));
  EXPECT_FALSE(s->Register(reg("node-b")).ok());
  EXPECT_FALSE(s->Revoke("node-b"));
  EXPECT_FALSE(s->Revoke("never-approved"));
}

TEST_F(LifecycleTest, ApproveKeepsIdExactlyAsReceived) {
  auto s = newStore(/*requireApproval=*/true);
  // Every one of these counts as blank, the UTF-8 no-break space "\xC2\xA0" included.
  for (const std::string blank : {"", "   ", " \t\n", "\xC2\xA0"}) {
    MaybeError err = s->Approve(blank);
    ASSERT_TRUE(err.has_value()) << "blank id " << common::Quote(blank);
    EXPECT_EQ(err->Text(), "a2a error -32020: node id is required");
  }
  EXPECT_TRUE(s->ApprovedNodes().empty());

  // The id is stored untrimmed, so only the exact string " node-a " may register.
  ASSERT_FALSE(s->Approve(" node-a ").has_value());
  EXPECT_FALSE(s->Register(reg("node-a")).ok());
  EXPECT_TRUE(s->Register(reg(" node-a ")).ok());
  EXPECT_EQ(s->ApprovedNodes(), std::vector<std::string>{" node-a "});
}

TEST_F(LifecycleTest, ApprovedNodesInByteOrder) {
  // The seed list holds a duplicate and an empty entry; neither shows up in the result below,
  // which holds "b" once and no empty id.
  auto s = newStore(false, {"b", "", "b"});
  EXPECT_EQ(newStore()->ApprovedNodes(), std::vector<std::string>{});
  for (const char* id : {"a", "\xff", "Z", "B", "a"}) ASSERT_FALSE(s->Approve(id).has_value());
  // Unsigned byte order: 'B' < 'Z' < 'a' < 'b' < 0xff, and the second "a" adds nothing.
  EXPECT_EQ(s->ApprovedNodes(), (std::vector<std::string>{"B", "Z", "a", "b", "\xff"}));
}

TEST_F(LifecycleTest, HeartbeatMovesOnlyTheHeartbeatTime) {
  auto s = newStore();
  const Time registered = t;
  ASSERT_TRUE(s->Register(reg("node-a")).ok());
  // The status is set to down so the heartbeat can be seen to leave it alone; updated is captured
  // after this change.
  ASSERT_TRUE(s->UpdateHealth("node-a", kStatusDown, kLivenessProbe));
  const Time updated = s->Get("node-a")->UpdatedAt;
  const uint64_t rev = s->Revision();

  // Ten seconds later only LastHeartbeat moves; the revision and every other field stay as they
  // were.
  t = t.Add(10 * kSecond);
  Result<Record> hb = s->Heartbeat("node-a");
  ASSERT_TRUE(hb.ok()) << hb.error().Text();
  EXPECT_EQ(hb->Status_, kStatusDown);
  EXPECT_EQ(hb->LastHeartbeat, t);
  EXPECT_EQ(hb->UpdatedAt, updated);
  EXPECT_EQ(hb->RegisteredAt, registered);
  EXPECT_EQ(hb->Generation, 1u);
  EXPECT_EQ(s->Revision(), rev);
  EXPECT_EQ(s->Get("node-a")->LastHeartbeat, t);
}

TEST_F(LifecycleTest, HeartbeatStateActsAsHeartbeat) {
  auto s = newStore();
  ASSERT_TRUE(s->Register(reg("node-a")).ok());
  // Registering twice makes the returned generation 2, a value HeartbeatState must read from the
  // record rather than assume.
  ASSERT_TRUE(s->Register(reg("node-a")).ok());  // generation 2
  ASSERT_TRUE(s->UpdateHealth("node-a", kStatusSuspect, kLivenessHeartbeat));
  const Record before = *s->Get("node-a");
  const uint64_t rev = s->Revision();

  t = t.Add(10 * kSecond);
  Result<Store::NodeState> hb = s->HeartbeatState("node-a");
  ASSERT_TRUE(hb.ok()) << hb.error().Text();
  EXPECT_EQ(hb->Status_, kStatusSuspect);
  EXPECT_EQ(hb->Liveness_, kLivenessHeartbeat);
  EXPECT_EQ(hb->Generation, 2u);
  const Record after = *s->Get("node-a");
  EXPECT_EQ(after.LastHeartbeat, t);
  EXPECT_EQ(after.UpdatedAt, before.UpdatedAt);
  EXPECT_EQ(after.Status_, before.Status_);
  EXPECT_EQ(s->Revision(), rev);

  // An unknown id fails exactly as Heartbeat does.
  const std::string id = std::string("ghost\0tail", 10);
  Result<Store::NodeState> miss = s->HeartbeatState(id);
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(miss.error().Text(), s->Heartbeat(id).error().Text());
  EXPECT_EQ(protocol::CodeOf(miss.error()), protocol::kCodeNotFound);
}

TEST_F(LifecycleTest, UnknownNodesAreReportedWithTheirWholeId) {
  auto s = newStore();
  // Ids may hold any byte; the message must carry all of them.
  const std::string id = std::string("ghost\0tail", 10);
  Result<Record> hb = s->Heartbeat(id);
  ASSERT_FALSE(hb.ok());
  EXPECT_EQ(protocol::CodeOf(hb.error()), protocol::kCodeNotFound);
  EXPECT_EQ(hb.error().Message(), "node " + id + " is not registered");

  // Text renders kCodeNotFound as -32017.
  MaybeError dr = s->Drain("ghost");
  ASSERT_TRUE(dr.has_value());
  EXPECT_EQ(dr->Text(), "a2a error -32017: node ghost is not registered");

  // Deregister of an unknown id returns false and leaves the revision at 0.
  EXPECT_FALSE(s->Deregister("ghost"));
  EXPECT_EQ(s->Revision(), 0u);
}

TEST_F(LifecycleTest, DrainTwiceChangesOnce) {
  auto s = newStore();
  ASSERT_TRUE(s->Register(reg("node-a")).ok());
  ASSERT_TRUE(s->UpdateHealth("node-a", kStatusSuspect, kLivenessHeartbeat));
  const uint64_t rev = s->Revision();
  const Time registered = t;

  // The first drain sets the status, stamps UpdatedAt and raises the revision by one; the second,
  // five seconds later, changes nothing. Liveness and LastHeartbeat are untouched by either.
  t = t.Add(5 * kSecond);
  const Time drained = t;
  ASSERT_FALSE(s->Drain("node-a").has_value());
  EXPECT_EQ(s->Revision(), rev + 1);
  t = t.Add(5 * kSecond);
  ASSERT_FALSE(s->Drain("node-a").has_value());
  EXPECT_EQ(s->Revision(), rev + 1);

  std::optional<Record> got = s->Get("node-a");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Status_, kStatusDraining);
  EXPECT_EQ(got->Liveness_, kLivenessHeartbeat);
  EXPECT_EQ(got->UpdatedAt, drained);
  EXPECT_EQ(got->LastHeartbeat, registered);
  EXPECT_EQ(got->Generation, 1u);
}

TEST_F(LifecycleTest, DeregisterKeepsApproval) {
  auto s = newStore(/*requireApproval=*/true, {"node-a"});
  ASSERT_TRUE(s->Register(reg("node-a")).ok());
  EXPECT_TRUE(s->Deregister("node-a"));
  // Two changes: the registration and the removal. The failed second Deregister below adds none.
  EXPECT_EQ(s->Revision(), 2u);
  EXPECT_FALSE(s->Get("node-a"));
  EXPECT_FALSE(s->Deregister("node-a"));
  EXPECT_EQ(s->Revision(), 2u);
  // The approval outlives the record, so the same id can register again.
  EXPECT_EQ(s->ApprovedNodes(), std::vector<std::string>{"node-a"});
  EXPECT_TRUE(s->Register(reg("node-a")).ok());
}

TEST_F(LifecycleTest, ConcurrentWritersCountEveryChange) {
  auto s = newStore();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 100;
  std::vector<std::thread> workers;
  // Workers 0 and 2 register; workers 1 and 3 heartbeat and list, and their heartbeats may fail on
  // ids not yet registered, which is ignored. An ASSERT inside a thread only leaves that thread's
  // lambda.
  for (int w = 0; w < kThreads; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < kPerThread; ++i) {
        // Ids n0 to n9, so each registering thread registers every id ten times.
        const std::string id = "n" + std::to_string(i % 10);
        if (w % 2 == 0) {
          ASSERT_TRUE(s->Register(reg(id)).ok());
        } else {
          (void)s->Heartbeat(id);
          (void)s->List("", "", true, 3, "");
        }
      }
    });
  }
  for (auto& th : workers) th.join();
  // Two registering threads, 100 registrations each over ten ids.
  EXPECT_EQ(s->Revision(), 2u * kPerThread);
  auto [recs, rev] = s->Snapshot();
  ASSERT_EQ(recs.size(), 10u);
  uint64_t generations = 0;
  for (const auto& r : recs) generations += r.Generation;
  // Nothing is deregistered, so each registration raises one generation and the revision by one
  // each: 10 ids with 20 registrations apiece sum to 200.
  EXPECT_EQ(generations, rev);
}

}  // namespace
}  // namespace zarn::registry
