// The store's write operations that a node or an administrator causes:
// registration, heartbeats, drains, deregistration and the approved set.
// Each holds `mu` for one stretch; messages that carry a node id are built by
// concatenation because an id may hold any byte, NUL included.
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/a2a/registry/store.h"
#include "internal/common/strings.h"

namespace zarn::registry {

namespace {

Error notRegistered(const std::string& nodeID) {
  return Error::Protocol(protocol::kCodeNotFound, "node " + nodeID + " is not registered");
}

}  // namespace

MaybeError Store::checkRegistration(const Registration& reg, const Time& t) const {
  if (MaybeError err = validateRegistration(reg, opts, t)) return err;
  if (opts.RequireApproval) {
    bool ok;
    {
      std::shared_lock lock(mu);
      ok = approved.count(reg.NodeID) > 0;
    }
    if (!ok) {
      return Error::Protocol(protocol::kCodeForbidden,
                             "node " + reg.NodeID +
                                 " is not approved by the registry administrator");
    }
  }
  return std::nullopt;
}

// The record is built before the lock: only the generation and the first
// registration time depend on the table.
const Record& Store::storeRegistrationLocked(Record&& rec) {
  auto it = records.find(rec.NodeID);
  if (it != records.end()) {
    rec.Generation = it->second.Generation + 1;
    rec.RegisteredAt = it->second.RegisteredAt;
    it->second = std::move(rec);
  } else {
    std::string key = rec.NodeID;
    it = records.emplace(std::move(key), std::move(rec)).first;
  }
  ++revision;
  markDirty();
  return it->second;
}

namespace {

void stampNew(Record* rec, const Time& t) {
  rec->Status_ = kStatusRegistered;
  rec->Liveness_ = kLivenessProbe;
  rec->Generation = 1;
  rec->RegisteredAt = t;
  rec->UpdatedAt = t;
  rec->LastHeartbeat = t;
}

}  // namespace

Result<Record> Store::Register(const Registration& reg) {
  // One reading serves the proof check and every time stamp of the record.
  const Time t = now();
  if (MaybeError err = checkRegistration(reg, t)) return *err;
  Record rec;
  rec.NodeID = reg.NodeID;
  rec.PublicKey = reg.PublicKey;
  rec.Endpoints = cloneStrings(reg.Endpoints);
  rec.Card_ = cloneCard(reg.Card_);
  rec.Skills = cloneSkills(reg.Skills);
  rec.Labels = cloneStrings(reg.Labels);
  stampNew(&rec, t);
  std::unique_lock lock(mu);
  return copy(storeRegistrationLocked(std::move(rec)));
}

Result<Store::NodeState> Store::RegisterState(Registration&& reg) {
  const Time t = now();
  if (MaybeError err = checkRegistration(reg, t)) return *err;
  Record rec;
  rec.NodeID = std::move(reg.NodeID);
  rec.PublicKey = std::move(reg.PublicKey);
  rec.Endpoints = takeStrings(std::move(reg.Endpoints));
  rec.Card_ = std::move(reg.Card_);
  rec.Skills = takeSkills(std::move(reg.Skills));
  rec.Labels = takeStrings(std::move(reg.Labels));
  stampNew(&rec, t);
  std::unique_lock lock(mu);
  const Record& stored = storeRegistrationLocked(std::move(rec));
  return NodeState{stored.Status_, stored.Liveness_, stored.Generation};
}

Result<Record> Store::Heartbeat(const std::string& nodeID) {
  const Time t = now();
  std::unique_lock lock(mu);
  auto it = records.find(nodeID);
  if (it == records.end()) return notRegistered(nodeID);
  // Only the time moves: status changes are the monitor's, and heartbeats
  // neither raise the revision nor wake the persistence writer.
  it->second.LastHeartbeat = t;
  return copy(it->second);
}

Result<Store::NodeState> Store::HeartbeatState(const std::string& nodeID) {
  const Time t = now();
  std::unique_lock lock(mu);
  auto it = records.find(nodeID);
  if (it == records.end()) return notRegistered(nodeID);
  it->second.LastHeartbeat = t;  // as Heartbeat: only the time moves
  const Record& r = it->second;
  return NodeState{r.Status_, r.Liveness_, r.Generation};
}

bool Store::Deregister(const std::string& nodeID) {
  std::unique_lock lock(mu);
  const bool removed = records.erase(nodeID) > 0;
  if (removed) ++revision;
  markDirty();
  return removed;
}

MaybeError Store::Drain(const std::string& nodeID) {
  std::unique_lock lock(mu);
  auto it = records.find(nodeID);
  if (it == records.end()) {
    markDirty();
    return notRegistered(nodeID);
  }
  if (it->second.Status_ != kStatusDraining) {
    it->second.Status_ = kStatusDraining;
    it->second.UpdatedAt = now();
    ++revision;
  }
  markDirty();
  return std::nullopt;
}

MaybeError Store::Approve(const std::string& nodeID) {
  if (common::TrimSpace(nodeID).empty()) {
    return Error::Protocol(protocol::kCodeInvalidRequest, "node id is required");
  }
  std::unique_lock lock(mu);
  approved.insert(nodeID);  // exactly as received: no trimming
  markDirty();
  return std::nullopt;
}

bool Store::Revoke(const std::string& nodeID) {
  std::unique_lock lock(mu);
  const bool removed = approved.erase(nodeID) > 0;
  markDirty();
  return removed;
}

std::vector<std::string> Store::ApprovedNodes() const {
  std::vector<std::string> out;
  {
    std::shared_lock lock(mu);
    out.assign(approved.begin(), approved.end());
  }
  // std::set<std::string> already iterates in ascending byte order
  // (char_traits<char> compares as unsigned char); the result is never absent.
  return out;
}

}  // namespace zarn::registry
