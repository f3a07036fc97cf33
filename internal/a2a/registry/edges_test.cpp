/*
 * Tests drive EdgeStore only through Observe and Snapshot. The exception is EdgeStoreTestPeer,
 * which as a friend writes the map directly under the store's own mutex to place totals near the
 * int64 limit. Every test passes its times explicitly, so no real clock is read. A zero ttl in
 * Snapshot takes the 15-minute default, which keeps every report made at kT0 or later. Pairs
 * reduces a snapshot to (caller, target) so that whole orderings can be compared.
 */
#include "internal/a2a/registry/edges.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace zarn::registry {

// Reaches the edge map directly, to place totals no test could report.
class EdgeStoreTestPeer {
 public:
  // Seed overwrites any existing pair whole. It takes mu so it follows the same locking rule as
  // Observe and Snapshot.
  static void Seed(EdgeStore& s, const Edge& e) {
    std::lock_guard lock(s.mu);
    s.edges[edgeKey{e.Caller, e.Target}] = e;
  }
};

namespace {

const Time kT0 = Time::FromUnix(1735787045, 0);

std::vector<std::pair<std::string, std::string>> Pairs(const std::vector<Edge>& edges) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Edge& e : edges) out.emplace_back(e.Caller, e.Target);
  return out;
}

TEST(EdgeStoreTest, ReportsOfOnePairAreSummed) {
  EdgeStore s;
  // Reading at later with the default ttl keeps both pairs, so the sums show: count 3+2=5,
  // failures 1+0=1, and LastSeen is later.
  const Time later = kT0.Add(3 * common::kSecond);
  s.Observe("a", "b", 3, 1, kT0);
  s.Observe("a", "b", 2, 0, later);
  s.Observe("b", "a", 1, 0, kT0);  // the reverse direction is its own pair

  std::vector<Edge> got = s.Snapshot(later, Duration::zero());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Caller, "a");
  EXPECT_EQ(got[0].Target, "b");
  EXPECT_EQ(got[0].Count, 5);
  EXPECT_EQ(got[0].Failures, 1);
  EXPECT_EQ(got[0].LastSeen, later);
  EXPECT_EQ(got[1].Caller, "b");
  EXPECT_EQ(got[1].Count, 1);
}

TEST(EdgeStoreTest, LastSeenFollowsTheLastReportWhateverItsTime) {
  EdgeStore s;
  s.Observe("a", "b", 1, 0, kT0);
  // This report is a second older than the first, but Observe stores LastSeen without comparing,
  // so the pair's time moves back.
  s.Observe("a", "b", 1, 0, kT0.Add(-common::kSecond));
  std::vector<Edge> got = s.Snapshot(kT0, Duration::zero());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].LastSeen, kT0.Add(-common::kSecond));
}

TEST(EdgeStoreTest, CountsAreClamped) {
  struct Case {
    int64_t count, failures;
    int64_t wantCount, wantFailures;
  };
  // Count is clamped before failures, and failures are then capped by the clamped count. For
  // example, {0, 3} first raises count to 1, then caps failures at 1.
  const Case cases[] = {
      {0, 0, 1, 0},
      {-7, 0, 1, 0},
      {std::numeric_limits<int64_t>::min(), 0, 1, 0},
      {5000000, 0, 1000000, 0},
      {1000000, 0, 1000000, 0},
      {std::numeric_limits<int64_t>::max(), 0, 1000000, 0},
      {2, 5, 2, 2},
      {3, -1, 3, 0},
      {0, 3, 1, 1},
      {5000000, 4000000, 1000000, 1000000},
      {4, std::numeric_limits<int64_t>::min(), 4, 0},
  };
  for (const Case& c : cases) {
    EdgeStore s;
    s.Observe("a", "b", c.count, c.failures, kT0);
    std::vector<Edge> got = s.Snapshot(kT0, Duration::zero());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Count, c.wantCount) << c.count << "/" << c.failures;
    EXPECT_EQ(got[0].Failures, c.wantFailures) << c.count << "/" << c.failures;
  }
}

TEST(EdgeStoreTest, TotalsSaturateInsteadOfWrapping) {
  EdgeStore s;
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  // The first report makes kMax-10 + 1000000 overflow, so both totals hold at kMax. The second
  // adds 1000000 calls and 0 failures, and both totals stay at kMax.
  EdgeStoreTestPeer::Seed(s, Edge{"a", "b", kMax - 10, kMax - 10, kT0});
  s.Observe("a", "b", 1000000, 1000000, kT0);
  s.Observe("a", "b", 1000000, 0, kT0);
  std::vector<Edge> got = s.Snapshot(kT0, Duration::zero());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Count, kMax);
  EXPECT_EQ(got[0].Failures, kMax);
}

TEST(EdgeStoreTest, SelfAndBlankReportsAreDropped) {
  EdgeStore s;
  s.Observe("a", "a", 3, 1, kT0);
  s.Observe("", "b", 3, 1, kT0);
  s.Observe("a", "", 3, 1, kT0);
  s.Observe("", "", 3, 1, kT0);
  EXPECT_TRUE(s.Snapshot(kT0, Duration::zero()).empty());
  // Ids differing only in case or white space are different nodes.
  s.Observe("a", "A", 1, 0, kT0);
  s.Observe("a", "a ", 1, 0, kT0);
  EXPECT_EQ(s.Snapshot(kT0, Duration::zero()).size(), 2u);
}

TEST(EdgeStoreTest, ExpiryKeepsTheCutoffAndRemovesWhatIsOlder) {
  EdgeStore s;
  const Time now = kT0;
  const Time cutoff = now.Add(-15 * common::kMinute);
  // Before is strict, so a pair last seen exactly at now minus 15 minutes survives, while "old",
  // one nanosecond earlier, is erased.
  s.Observe("keep", "x", 1, 0, cutoff);
  s.Observe("old", "x", 4, 2, cutoff.Add(-common::kNanosecond));

  // ttl <= 0 takes the 15-minute default.
  for (Duration ttl : {Duration::zero(), -common::kSecond}) {
    // The first pass erases "old", so the second pass sees the same single survivor through a
    // negative ttl.
    std::vector<Edge> got = s.Snapshot(now, ttl);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Caller, "keep");
  }
  // The removed pair stays gone, and a new report starts from zero counts.
  s.Observe("old", "x", 1, 0, now);
  // "keep" sorts before "old", so the re-added pair is at index 1, with only the new report's
  // counts.
  std::vector<Edge> got = s.Snapshot(now, Duration::zero());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Caller, "old");
  EXPECT_EQ(got[1].Count, 1);
  EXPECT_EQ(got[1].Failures, 0);

  // A shorter ttl removes the pair kept above; one nanosecond later than
  // the cutoff of a one-minute ttl still stays.
  EdgeStore t;
  // With a one-minute ttl, a-b sits exactly on the cutoff and stays, while c-d is one nanosecond
  // older and is erased.
  t.Observe("a", "b", 1, 0, now.Add(-common::kMinute));
  t.Observe("c", "d", 1, 0, now.Add(-common::kMinute - common::kNanosecond));
  EXPECT_EQ(Pairs(t.Snapshot(now, common::kMinute)),
            (std::vector<std::pair<std::string, std::string>>{{"a", "b"}}));
}

TEST(EdgeStoreTest, SnapshotIsSortedByCallerThenTargetInByteOrder) {
  EdgeStore s;
  s.Observe("zarn:b", "zarn:a", 1, 0, kT0);
  s.Observe("zarn:a", "zarn:c", 1, 0, kT0);
  s.Observe("zarn:a", "zarn:b", 1, 0, kT0);
  s.Observe("\xff", "zarn:a", 1, 0, kT0);  // bytes above 0x7f sort last
  s.Observe("Z", "zarn:a", 1, 0, kT0);     // upper case before lower case
  EXPECT_EQ(Pairs(s.Snapshot(kT0, Duration::zero())),
            (std::vector<std::pair<std::string, std::string>>{{"Z", "zarn:a"},
                                                              {"zarn:a", "zarn:b"},
                                                              {"zarn:a", "zarn:c"},
                                                              {"zarn:b", "zarn:a"},
                                                              {"\xff", "zarn:a"}}));
}

TEST(EdgeStoreTest, SnapshotReturnsCopies) {
  EdgeStore s;
  s.Observe("a", "b", 2, 1, kT0);
  std::vector<Edge> first = s.Snapshot(kT0, Duration::zero());
  ASSERT_EQ(first.size(), 1u);
  // Snapshot pushes copies of each Edge, so editing this vector leaves the stored pair unchanged.
  first[0].Count = 99;
  first[0].Caller = "zz";
  std::vector<Edge> second = s.Snapshot(kT0, Duration::zero());
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].Caller, "a");
  EXPECT_EQ(second[0].Count, 2);
}

}  // namespace
}  // namespace zarn::registry
