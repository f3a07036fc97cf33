/*
 * Holds the store's construction and the helpers that copy records. Options are brought to their
 * defaults, the approved set is filled from AllowedNodes, and the one-slot dirty signal exists
 * only when a persister is set. markDirty therefore does nothing without a persister and folds
 * repeated changes into one pending wake. The clone and take helpers turn an empty list into an
 * absent one, whether they copy it or move it.
 */
#include "internal/a2a/registry/store.h"

#include <mutex>
#include <utility>

namespace zarn::registry {

// A function-local static is built once, on first use, so every caller gets the same Error object
// to compare with Is().
const Error& NoPersistedState() {
  static const Error kNoPersistedState = Error::Plain("registry: no persisted state");
  return kNoPersistedState;
}

// Zero or negative limits and a non-positive debounce count as unset; for example MaxSkills = -5
// becomes 64.
StoreOptions normalizeStoreOptions(StoreOptions opts) {
  if (opts.MaxEndpoints <= 0) opts.MaxEndpoints = 8;
  if (opts.MaxSkills <= 0) opts.MaxSkills = 64;
  if (opts.MaxCardBytes <= 0) opts.MaxCardBytes = 32768;
  if (opts.PersistDebounce <= Duration::zero()) opts.PersistDebounce = 250 * common::kMillisecond;
  if (!opts.Now) opts.Now = [] { return common::Now(); };
  return opts;
}

Store::Store(StoreOptions o)
    : opts(normalizeStoreOptions(std::move(o))),
      persister(opts.Persister_),
      debounce(opts.PersistDebounce),
      logger(opts.Logger) {
  // Empty ids are skipped, so "" can never be approved through the options.
  for (const auto& id : opts.AllowedNodes) {
    if (!id.empty()) approved.insert(id);
  }
  if (persister) dirty = std::make_unique<Signal>();
}

std::shared_ptr<Store> Store::NewStore(StoreOptions opts) {
  // Plain new is used because the constructor is private, which std::make_shared cannot reach.
  return std::shared_ptr<Store>(new Store(std::move(opts)));
}

Store::~Store() {
  // The writer's context is ended before the thread is joined.
  if (cancelWriter) cancelWriter();
  if (writer.joinable()) writer.join();
}

uint64_t Store::Revision() const {
  std::shared_lock lock(mu);
  return revision;
}

void Store::markDirty() {
  if (!persister || !dirty) return;
  {
    std::lock_guard lk(dirty->m);
    // A raised flag means a wake is already pending, so more changes send no further notify.
    if (dirty->raised) return;
    dirty->raised = true;
  }
  dirty->cv.notify_one();
}

bool Store::IsApproved(const std::string& nodeID) const {
  std::shared_lock lock(mu);
  return approved.count(nodeID) > 0;
}

// Both an empty list and an absent one come back absent; a non-empty list is returned as a copy.
StringList cloneStrings(const StringList& v) {
  if (!v || v->empty()) return std::nullopt;
  return v;
}

SkillList cloneSkills(const SkillList& v) {
  if (!v || v->empty()) return std::nullopt;
  std::vector<Skill> out;
  out.reserve(v->size());
  for (const auto& s : *v) {
    // Member by member: copying the whole skill first would copy its lists
    // twice.
    Skill c;
    c.ID = s.ID;
    c.Name = s.Name;
    c.Description = s.Description;
    c.Tags = cloneStrings(s.Tags);
    c.Examples = cloneStrings(s.Examples);
    out.push_back(std::move(c));
  }
  return out;
}

// Same rule as cloneStrings, but the non-empty list is moved out instead of copied.
StringList takeStrings(StringList&& v) {
  if (!v || v->empty()) return std::nullopt;
  return std::move(v);
}

SkillList takeSkills(SkillList&& v) {
  if (!v || v->empty()) return std::nullopt;
  // The nested tag and example lists of each skill are normalized in place before the whole list
  // is moved out.
  for (Skill& s : *v) {
    s.Tags = takeStrings(std::move(s.Tags));
    s.Examples = takeStrings(std::move(s.Examples));
  }
  return std::move(v);
}

std::optional<Card> cloneCard(const std::optional<Card>& c) {
  return c;  // a std::string copy is already a new buffer; empty content is "absent"
}

// Copies only the id, endpoints, status, liveness, generation, times and probe; copy() adds the
// key, card, skills and labels on top.
void copyHealth(const Record& r, Record* c) {
  c->NodeID = r.NodeID;
  c->Endpoints = cloneStrings(r.Endpoints);
  c->Status_ = r.Status_;
  c->Liveness_ = r.Liveness_;
  c->Generation = r.Generation;
  c->RegisteredAt = r.RegisteredAt;
  c->UpdatedAt = r.UpdatedAt;
  c->LastHeartbeat = r.LastHeartbeat;
  c->LastProbe = r.LastProbe;
  c->Probe = r.Probe;
}

Record copy(const Record& r) {
  Record c;
  copyHealth(r, &c);
  c.PublicKey = r.PublicKey;
  c.Card_ = cloneCard(r.Card_);
  c.Skills = cloneSkills(r.Skills);
  c.Labels = cloneStrings(r.Labels);
  return c;
}

}  // namespace zarn::registry
