#include "internal/a2a/registry/monitor.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>

namespace zarn::registry {

namespace {

constexpr Duration kDefaultHeartbeatTTL = 45 * common::kSecond;
constexpr Duration kDefaultProbeInterval = 30 * common::kSecond;
constexpr Duration kDefaultDownRetention = 24 * common::kHour;

MonitorOptions normalizeMonitorOptions(MonitorOptions o) {
  if (o.HeartbeatTTL <= Duration::zero()) o.HeartbeatTTL = kDefaultHeartbeatTTL;
  if (o.ProbeInterval <= Duration::zero()) o.ProbeInterval = kDefaultProbeInterval;
  if (o.DownRetention <= Duration::zero()) o.DownRetention = kDefaultDownRetention;
  if (!o.Now) o.Now = [] { return common::Now(); };
  return o;
}

enum class Age { kFresh, kLate, kDead };

// fresh: age <= ttl (a future heartbeat counts as fresh); late: up to twice
// the ttl; dead beyond. Twice a huge ttl saturates instead of overflowing.
Age classify(Duration age, Duration ttl) {
  if (age <= ttl) return Age::kFresh;
  const Duration twice = ttl > Duration::max() / 2 ? Duration::max() : ttl * 2;
  return age <= twice ? Age::kLate : Age::kDead;
}

}  // namespace

std::vector<ProbeResult> Prober::ProbeMany(const common::Context& ctx,
                                           const std::vector<const Record*>& recs) {
  std::vector<ProbeResult> out;
  out.reserve(recs.size());
  for (const Record* r : recs) out.push_back(Probe(ctx, *r));
  return out;
}

Monitor::Monitor(std::shared_ptr<Store> s, std::shared_ptr<Prober> p, MonitorOptions o)
    : store(std::move(s)), prober(std::move(p)), opts(normalizeMonitorOptions(std::move(o))) {}

std::shared_ptr<Monitor> Monitor::NewMonitor(std::shared_ptr<Store> store,
                                             std::shared_ptr<Prober> prober, MonitorOptions opts) {
  return std::shared_ptr<Monitor>(
      new Monitor(std::move(store), std::move(prober), std::move(opts)));
}

void Monitor::Run(const common::Context& ctx, Duration interval) {
  if (interval <= Duration::zero()) interval = opts.ProbeInterval;
  using Clock = std::chrono::steady_clock;
  // The ticks lie on a fixed grid from the start. Like a timer with a
  // one-slot channel, ticks that fall during a pass collapse into one
  // pending pass, after which the grid resumes.
  Clock::time_point next = Clock::now() + interval;
  bool pending = false;
  for (;;) {
    if (pending) {
      if (ctx.Done()) return;
      pending = false;
    } else {
      const Duration wait = std::chrono::duration_cast<Duration>(next - Clock::now());
      if (wait > Duration::zero() ? ctx.WaitFor(wait) : ctx.Done()) return;
      next += interval;
    }
    Tick(ctx);
#ifdef __GLIBC__
    // A pass copies the health fields of every node and frees them again;
    // without a trim the allocator keeps those pages, some 10% on top of a
    // large registry's resident size.
    malloc_trim(0);
#endif
    const Clock::time_point now = Clock::now();
    if (next <= now) {
      pending = true;
      next += (1 + (now - next) / interval) * interval;
    }
  }
}

std::vector<Change> Monitor::Tick(const common::Context& ctx) {
  // One clock reading serves every age, due test, recorded probe and the
  // eviction cutoff of the pass.
  const Time now = common::ReadClock(opts.Now);
  // Only the health fields: a pass must not copy every card and skill list.
  auto [records, revision] = store->HealthSnapshot();
  (void)revision;

  // The due test depends only on the copy and now, so the probes of the pass
  // can all be chosen first and run together; the decisions and write-backs
  // then follow in snapshot order as if the probes had run one by one.
  std::vector<const Record*> toProbe;
  std::vector<size_t> probeIndex(records.size(), SIZE_MAX);
  for (size_t i = 0; i < records.size(); ++i) {
    if (needsProbe(now, records[i])) {
      probeIndex[i] = toProbe.size();
      toProbe.push_back(&records[i]);
    }
  }
  std::vector<ProbeResult> results;
  if (!toProbe.empty()) results = prober->ProbeMany(ctx, toProbe);

  std::vector<Change> changes;
  for (size_t i = 0; i < records.size(); ++i) {
    std::optional<ProbeResult> probed;
    if (probeIndex[i] != SIZE_MAX) {
      // A prober that returns too few results fails the rest rather than
      // leaving them unjudged.
      probed = probeIndex[i] < results.size() ? std::move(results[probeIndex[i]])
                                              : ProbeResult{.OK = false,
                                                            .StatusCode = 0,
                                                            .DurationMS = 0,
                                                            .Error = "no probe result",
                                                            .At = now};
    }
    if (auto c = decide(now, records[i], std::move(probed))) changes.push_back(std::move(*c));
  }

  const Time cutoff = now.Add(-opts.DownRetention);
  for (auto& id : store->RemoveDownBefore(cutoff)) {
    changes.push_back(Change{std::move(id), kStatusDown, "", "evicted"});
  }

  if (opts.Logger) {
    for (const auto& c : changes) {
      opts.Logger->Info("registry health change",
                        {{"node", c.NodeID}, {"from", c.From}, {"to", c.To}, {"reason", c.Reason}});
    }
  }
  return changes;
}

bool Monitor::needsProbe(const Time& now, const Record& rec) const {
  if (!opts.ProbeEnabled || !prober || rec.Status_ == kStatusDraining) return false;
  if (classify(now.Sub(rec.LastHeartbeat), opts.HeartbeatTTL) == Age::kDead) return false;
  // A node never probed has a zero LastProbe, which lies far enough back.
  return now.Sub(rec.LastProbe) >= opts.ProbeInterval;
}

std::optional<Change> Monitor::tickOne(const common::Context& ctx, const Time& now,
                                       const Record& rec) {
  std::optional<ProbeResult> probed;
  if (needsProbe(now, rec)) probed = prober->Probe(ctx, rec);
  return decide(now, rec, std::move(probed));
}

std::optional<Change> Monitor::decide(const Time& now, const Record& rec,
                                      std::optional<ProbeResult> probed) {
  if (rec.Status_ == kStatusDraining) {
    return transition(kStatusDown, rec.Liveness_, "draining completed", rec);
  }
  const Age age = classify(now.Sub(rec.LastHeartbeat), opts.HeartbeatTTL);

  if (!opts.ProbeEnabled) {
    switch (age) {
      case Age::kDead:
        return transition(kStatusDown, kLivenessHeartbeat, "heartbeat stale", rec);
      case Age::kFresh:
        return transition(kStatusUp, kLivenessHeartbeat, "heartbeat ok", rec);
      case Age::kLate:
        if (rec.Status_ == kStatusUp) {
          return transition(kStatusSuspect, kLivenessHeartbeat, "heartbeat stale", rec);
        }
        return std::nullopt;
    }
  }

  if (age == Age::kDead) return transition(kStatusDown, kLivenessProbe, "heartbeat stale", rec);

  if (probed) {
    // The pass time, not the probe's end, is what the store keeps.
    probed->At = now;
    store->RecordProbe(rec.NodeID, *probed);
    if (!probed->OK) {
      const bool firstFailure = rec.Status_ == kStatusUp || rec.Status_ == kStatusRegistered;
      return transition(firstFailure ? kStatusSuspect : kStatusDown, kLivenessProbe,
                        "probe failed: " + probed->Error, rec);
    }
    if (age == Age::kFresh) {
      return transition(kStatusUp, kLivenessProbe, "heartbeat and probe ok", rec);
    }
  } else if (age == Age::kFresh) {
    return std::nullopt;
  }
  // Late, after a successful probe or with none due.
  if (rec.Status_ == kStatusUp) {
    return transition(kStatusSuspect, kLivenessProbe, "heartbeat stale", rec);
  }
  return std::nullopt;
}

std::optional<Change> Monitor::transition(const Status& to, const Liveness& liveness,
                                          const std::string& reason, const Record& rec) {
  if (rec.Status_ == to && rec.Liveness_ == liveness) return std::nullopt;
  // The result is not consulted: a node removed meanwhile still reports.
  store->UpdateHealth(rec.NodeID, to, liveness);
  return Change{rec.NodeID, rec.Status_, to, reason};
}

}  // namespace zarn::registry
