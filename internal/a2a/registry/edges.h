// The edge store: observed caller-to-target call counts with expiry, in
// memory only. `mu` guards `edges`; use from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/a2a/registry/types.h"

namespace zarn::registry {

struct edgeKey {
  std::string caller;
  std::string target;
  bool operator<(const edgeKey& o) const {
    return caller != o.caller ? caller < o.caller : target < o.target;
  }
};

class EdgeStore {
 public:
  static std::shared_ptr<EdgeStore> NewEdgeStore() { return std::make_shared<EdgeStore>(); }

  // Adds one report (clamped; dropped when a side is empty or both are equal).
  void Observe(const std::string& caller, const std::string& target, int64_t count,
               int64_t failures, const Time& at);
  // Removes pairs last seen strictly before now - ttl (ttl <= 0: 15 minutes)
  // and returns the others sorted by caller, then target.
  std::vector<Edge> Snapshot(const Time& now, Duration ttl);

 private:
  friend class EdgeStoreTestPeer;  // tests seed totals near the int64 limit
  std::mutex mu;
  std::map<edgeKey, Edge> edges;  // guarded by mu
};

}  // namespace zarn::registry
