// The Store: the registry's single owner of node records, the approved set
// and the revision. `mu` (shared_mutex) guards records, approved and
// revision; `persistMu` guards persistErr. Every record enters and leaves as
// a deep copy. All operations are safe from any thread; no lock is held
// across network or disk work, and no two locks are held at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/a2a/protocol/errors.h"
#include "internal/a2a/registry/types.h"
#include "internal/common/context.h"
#include "internal/common/json.h"
#include "internal/common/logger.h"

namespace zarn::registry {

using protocol::Error;
using protocol::MaybeError;
using protocol::Result;

// What a save writes and a load returns.
struct PersistedState {
  int64_t SchemaVersion = 1;
  uint64_t Revision = 0;
  std::vector<Record> Records;
  std::optional<std::vector<std::string>> Approved;
};

// The store's persistence interface (one implementation: SQLitePersister).
class Persister {
 public:
  virtual ~Persister() = default;
  virtual MaybeError Close() = 0;
  virtual Result<PersistedState> Load(const common::Context& ctx) = 0;
  virtual MaybeError Save(const common::Context& ctx, const PersistedState& state) = 0;
};

// The distinguished "registry: no persisted state" value; recognise it with
// err.Is(NoPersistedState()).
const Error& NoPersistedState();

struct StoreOptions {
  int MaxEndpoints = 0;   // default 8
  int MaxSkills = 0;      // default 64
  int MaxCardBytes = 0;   // default 32768
  bool AllowLocalEndpoints = false;
  bool RequireProof = false;
  bool RequireApproval = false;
  std::vector<std::string> AllowedNodes;
  std::shared_ptr<Persister> Persister_;
  std::shared_ptr<common::Logger> Logger;
  Duration PersistDebounce{0};  // default 250 ms
  common::Clock Now;            // default: the system clock
};

// Applies the defaults of StoreOptions.
StoreOptions normalizeStoreOptions(StoreOptions opts);

// One page of a listing.
struct ListResult {
  std::vector<NodeSummary> Agents;
  std::string NextPageToken;
  uint64_t Revision = 0;
};

// The records: ordered by node id (listings walk it), with a hash index for
// the point lookups of every node request (the tree alone costs a cache miss
// or two per level). The subset of std::map's interface the store uses.
class RecordTable {
 public:
  using Map = std::map<std::string, Record>;
  using iterator = Map::iterator;
  using const_iterator = Map::const_iterator;

  RecordTable() = default;
  RecordTable(const RecordTable&) = delete;  // the index points into map_
  RecordTable& operator=(const RecordTable&) = delete;

  iterator begin() { return map_.begin(); }
  iterator end() { return map_.end(); }
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  void reserve(size_t n) { index_.reserve(n); }

  iterator find(std::string_view id) {
    auto h = index_.find(id);
    return h == index_.end() ? map_.end() : h->second;
  }
  const_iterator find(std::string_view id) const {
    auto h = index_.find(id);
    return h == index_.end() ? map_.end() : const_iterator(h->second);
  }
  std::pair<iterator, bool> emplace(std::string id, Record r) {
    auto res = map_.emplace(std::move(id), std::move(r));
    if (res.second) index_.emplace(std::string_view(res.first->first), res.first);
    return res;
  }
  iterator insert_or_assign(const_iterator hint, std::string id, Record r) {
    const size_t before = map_.size();
    auto it = map_.insert_or_assign(hint, std::move(id), std::move(r));
    if (map_.size() != before) index_.emplace(std::string_view(it->first), it);
    return it;
  }
  iterator erase(iterator it) {
    index_.erase(std::string_view(it->first));
    return map_.erase(it);
  }
  size_t erase(std::string_view id) {
    auto it = find(id);
    if (it == map_.end()) return 0;
    erase(it);
    return 1;
  }

 private:
  Map map_;
  // Keys view the map's own keys, which stay in place while their entry
  // exists.
  std::unordered_map<std::string_view, iterator> index_;
};


class Store {
 public:
  // An in-memory store; never fails, starts no task.
  static std::shared_ptr<Store> NewStore(StoreOptions opts);
  // NewStore, then restore the persisted state and start the writer when a
  // persister is set. The context bounds the load and is the parent of the
  // writer's context.
  static Result<std::shared_ptr<Store>> OpenStore(const common::Context& ctx, StoreOptions opts);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  uint64_t Revision() const;
  const StoreOptions& Options() const { return opts; }

  // Lifecycle (registration, heartbeats, drains, approvals).
  Result<Record> Register(const Registration& reg);
  Result<Record> Heartbeat(const std::string& nodeID);
  // Heartbeat, answering only the fields a heartbeat reply carries, with no
  // copy of the record (the heartbeat endpoint's hot path).
  struct NodeState {
    Status Status_;
    Liveness Liveness_;
    uint64_t Generation = 0;
  };
  Result<NodeState> HeartbeatState(const std::string& nodeID);
  // Register, taking the registration's contents instead of copying them and
  // answering only the state a registration reply carries (the registration
  // endpoint's hot path).
  Result<NodeState> RegisterState(Registration&& reg);
  bool Deregister(const std::string& nodeID);
  MaybeError Drain(const std::string& nodeID);
  MaybeError Approve(const std::string& nodeID);
  bool Revoke(const std::string& nodeID);
  std::vector<std::string> ApprovedNodes() const;
  bool IsApproved(const std::string& nodeID) const;

  // Views and queries.
  std::optional<Record> Get(const std::string& nodeID) const;
  // Runs fn on the record under the read lock, without copying it; false
  // (fn not run) when the node is unknown. fn must not call into the store.
  bool Read(const std::string& nodeID, const std::function<void(const Record&)>& fn) const;
  ListResult List(const std::string& skill, const std::string& label, bool includeDown,
                  int pageSize, const std::string& pageToken) const;
  // Deep copies of all records (in node-id order) and the revision, under
  // one hold of the read lock.
  std::pair<std::vector<Record>, uint64_t> Snapshot() const;
  // Snapshot for the liveness monitor: the same records in the same order,
  // holding only what a health pass and a probe read (id, endpoints, status,
  // liveness, generation and the times and probe result); the key, card,
  // skills and labels stay behind, so a pass does not copy the registry.
  std::pair<std::vector<Record>, uint64_t> HealthSnapshot() const;

  // The monitor's writes.
  bool UpdateHealth(const std::string& nodeID, const Status& status, const Liveness& liveness);
  bool RecordProbe(const std::string& nodeID, const ProbeResult& result);
  std::vector<std::string> RemoveDownBefore(const Time& cutoff);

  // Persistence lifecycle.
  MaybeError Flush(const common::Context& ctx);
  MaybeError Close();
  MaybeError PersistError() const;

 private:
  explicit Store(StoreOptions opts);

  void markDirty();  // call with mu held exclusively
  // Register's steps: validation and approval, then storing the new record
  // (with mu held exclusively), which returns the stored record.
  MaybeError checkRegistration(const Registration& reg, const Time& t) const;
  const Record& storeRegistrationLocked(Record&& rec);
  void restore(PersistedState&& state);  // consumes the loaded records
  void startWriter(const common::Context& ctx);
  void writerLoop(common::Context ctx);

  Time now() const { return common::ReadClock(opts.Now); }

  mutable std::shared_mutex mu;
  RecordTable records;                    // guarded by mu; ordered by node id
  std::set<std::string> approved;         // guarded by mu
  uint64_t revision = 0;                  // guarded by mu
  const StoreOptions opts;
  std::shared_ptr<Persister> persister;

  // One-slot dirty signal (present only with a persister).
  struct Signal {
    std::mutex m;
    std::condition_variable cv;
    bool raised = false;
  };
  std::unique_ptr<Signal> dirty;
  std::thread writer;                  // the persistence writer, when started
  std::function<void()> cancelWriter;  // ends the writer's context
  Duration debounce;
  std::shared_ptr<common::Logger> logger;
  mutable std::mutex persistMu;
  MaybeError persistErr;  // guarded by persistMu
};

// Views of a record.
Agent agentOf(const Record& r);
NodeSummary Summary(const Record& r);
// The same view built by moving out of r (a copy the caller owns), which
// saves a second deep copy; r is left valid but unspecified.
NodeSummary Summary(Record&& r);
// The JSON of Summary(r), written straight from the record.
void WriteRecordSummary(common::JsonWriter& w, const Record& r);

// The listing's page start for a token over the sorted matching ids.
size_t pageStart(const std::string& token, const std::vector<std::string>& ids);

// Validation (checks in order; the first failure is returned).
MaybeError validateRegistration(const Registration& reg, const StoreOptions& opts, const Time& now);
MaybeError validateEndpoint(const std::string& endpoint, bool allowLocal);

}  // namespace zarn::registry
