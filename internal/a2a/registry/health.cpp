// The store's writes that only the liveness monitor makes: status changes,
// probe results and evictions of long-DOWN nodes. Each takes `mu`
// exclusively for one short stretch.
#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/a2a/registry/store.h"

namespace zarn::registry {

bool Store::UpdateHealth(const std::string& nodeID, const Status& status,
                         const Liveness& liveness) {
  const Time t = now();
  std::unique_lock lock(mu);
  auto it = records.find(nodeID);
  if (it == records.end()) {
    // The writer is signalled on every way out, a missing node included.
    markDirty();
    return false;
  }
  Record& r = it->second;
  const bool changed = r.Status_ != status || r.Liveness_ != liveness;
  r.Status_ = status;
  r.Liveness_ = liveness;
  // UpdatedAt always moves: it is the start of the eviction clock.
  r.UpdatedAt = t;
  if (changed) ++revision;
  markDirty();
  return changed;
}

bool Store::RecordProbe(const std::string& nodeID, const ProbeResult& result) {
  std::unique_lock lock(mu);
  auto it = records.find(nodeID);
  if (it == records.end()) return false;
  // Probe results change neither the revision nor the dirty signal; they
  // reach the database only with a save that another change causes.
  it->second.LastProbe = result.At;
  it->second.Probe = result;
  return true;
}

std::vector<std::string> Store::RemoveDownBefore(const Time& cutoff) {
  std::vector<std::string> removed;
  std::unique_lock lock(mu);
  for (auto it = records.begin(); it != records.end();) {
    if (it->second.Status_ == kStatusDown && it->second.UpdatedAt.Before(cutoff)) {
      removed.push_back(it->first);
      it = records.erase(it);
    } else {
      ++it;
    }
  }
  if (!removed.empty()) {
    // The map walks in key order already; the sort keeps the contract
    // independent of the container.
    std::sort(removed.begin(), removed.end());
    ++revision;
  }
  markDirty();
  return removed;
}

}  // namespace zarn::registry
