// The liveness monitor: passes over a snapshot of the store that judge each
// node from its heartbeat age and, with probing on, from a probe of its
// agent card; writes status changes back, evicts long-DOWN nodes and logs
// the changes. Its options are fixed after construction; passes run on one
// thread at a time (Run's, or the caller of Tick), never two at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/a2a/registry/store.h"
#include "internal/a2a/registry/types.h"
#include "internal/common/context.h"
#include "internal/common/logger.h"
#include "internal/common/time.h"

namespace zarn::registry {

// Checks whether a node answers. A failed probe is a result with OK false and
// an explanatory Error text; there is no other failure. Implementations may
// be called from any thread.
class Prober {
 public:
  virtual ~Prober() = default;
  virtual ProbeResult Probe(const common::Context& ctx, const Record& rec) = 0;
  // Probes several records and returns their results in the same order. The
  // default probes one after another; implementations may run them
  // concurrently. A cancelled context fails the remaining probes at once.
  virtual std::vector<ProbeResult> ProbeMany(const common::Context& ctx,
                                             const std::vector<const Record*>& recs);
};

struct MonitorOptions {
  bool ProbeEnabled = false;
  Duration HeartbeatTTL{0};                // default 45 s
  Duration ProbeInterval{0};               // default 30 s
  Duration DownRetention{0};               // default 24 h
  common::Clock Now;                       // default: the system clock
  std::shared_ptr<common::Logger> Logger;  // absent: nothing is logged
};

// One status change of a pass. To is empty for an eviction.
struct Change {
  std::string NodeID;
  Status From;
  Status To;
  std::string Reason;
  bool operator==(const Change&) const = default;
};

class Monitor {
 public:
  // The monitor with defaults applied (a duration <= 0 counts as unset). The
  // prober may be absent: then nothing is ever probed.
  static std::shared_ptr<Monitor> NewMonitor(std::shared_ptr<Store> store,
                                             std::shared_ptr<Prober> prober, MonitorOptions opts);

  // Runs a pass every interval (the first one interval after the start) until
  // ctx ends. Ticks are not queued: a pass longer than the interval is
  // followed by at most one immediate pass. interval <= 0 means ProbeInterval.
  void Run(const common::Context& ctx, Duration interval);

  // One pass; returns its changes: per node in snapshot order, then the
  // evictions in ascending node-id order.
  std::vector<Change> Tick(const common::Context& ctx);

  const MonitorOptions& Options() const { return opts; }

  // The decision for one record copy at the pass time now, probing it when a
  // probe is due. Internal; public for tests.
  std::optional<Change> tickOne(const common::Context& ctx, const Time& now, const Record& rec);
  // Writes a target status and liveness back unless the copy already has
  // both; returns the change, or none. Internal; public for tests.
  std::optional<Change> transition(const Status& to, const Liveness& liveness,
                                   const std::string& reason, const Record& rec);

 private:
  Monitor(std::shared_ptr<Store> store, std::shared_ptr<Prober> prober, MonitorOptions opts);

  // Whether the pass at now probes rec: probing on, not draining, heartbeat
  // not dead, a prober present and the last probe at least ProbeInterval ago.
  bool needsProbe(const Time& now, const Record& rec) const;
  // The decision once the probe (if needsProbe) is made: records the probe
  // result with the pass time and writes the outcome back.
  std::optional<Change> decide(const Time& now, const Record& rec,
                               std::optional<ProbeResult> probed);

  std::shared_ptr<Store> store;
  std::shared_ptr<Prober> prober;
  const MonitorOptions opts;
};

// At most this many probes of one pass are in flight at once.
inline constexpr size_t kMaxConcurrentProbes = 64;

}  // namespace zarn::registry
