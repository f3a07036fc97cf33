#include "internal/a2a/registry/edges.h"

#include <cstdint>
#include <limits>

namespace zarn::registry {

namespace {

// The most calls one report may claim.
constexpr int64_t kMaxReportedCalls = 1000000;
constexpr Duration kDefaultEdgeTTL = 15 * common::kMinute;

// a + b for non-negative b, held at INT64_MAX instead of wrapping: a pair
// reported often enough would otherwise turn its totals negative.
int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<int64_t>::max();
  return sum;
}

}  // namespace

void EdgeStore::Observe(const std::string& caller, const std::string& target, int64_t count,
                        int64_t failures, const Time& at) {
  if (caller.empty() || target.empty() || caller == target) return;
  if (count <= 0) count = 1;
  if (count > kMaxReportedCalls) count = kMaxReportedCalls;
  if (failures < 0) failures = 0;
  if (failures > count) failures = count;

  std::lock_guard lock(mu);
  Edge& e = edges[edgeKey{caller, target}];  // a new pair starts from zero counts
  e.Caller = caller;
  e.Target = target;
  e.Count = saturatingAdd(e.Count, count);
  e.Failures = saturatingAdd(e.Failures, failures);
  e.LastSeen = at;
}

std::vector<Edge> EdgeStore::Snapshot(const Time& now, Duration ttl) {
  if (ttl <= Duration::zero()) ttl = kDefaultEdgeTTL;
  const Time cutoff = now.Add(-ttl);
  std::vector<Edge> out;
  std::lock_guard lock(mu);
  for (auto it = edges.begin(); it != edges.end();) {
    if (it->second.LastSeen.Before(cutoff)) {
      it = edges.erase(it);
    } else {
      out.push_back(it->second);
      ++it;
    }
  }
  // The map is ordered by (caller, target) in byte order, so `out` is sorted.
  return out;
}

}  // namespace zarn::registry
