// The store's persistence lifecycle: restore at open, the debounced writer,
// Flush and Close. Saves run on the writer thread (and in Close) without the
// store's lock; persistMu guards only the result of the last flush.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "internal/a2a/registry/store.h"

namespace zarn::registry {
namespace {

// Every save gets its own deadline, independent of the writer's context.
constexpr Duration kSaveTimeout = 5 * common::kSecond;

// The only schema version written and accepted.
constexpr int64_t kSchemaVersion = 1;

// What the deep copy does to a record, done in place to one the caller
// owns: every empty list becomes absent (a card's empty content is already
// absent). Restoring moves loaded records in instead of copying them.
void normalizeLists(Record& r) {
  auto strings = [](StringList& v) {
    if (v && v->empty()) v.reset();
  };
  strings(r.Endpoints);
  strings(r.Labels);
  if (r.Skills && r.Skills->empty()) r.Skills.reset();
  if (r.Skills) {
    for (Skill& s : *r.Skills) {
      strings(s.Tags);
      strings(s.Examples);
    }
  }
}

}  // namespace

Result<std::shared_ptr<Store>> Store::OpenStore(const common::Context& ctx, StoreOptions opts) {
  std::shared_ptr<Store> s = NewStore(std::move(opts));
  if (!s->persister) return s;

  Result<PersistedState> loaded = s->persister->Load(ctx);
  if (!loaded.ok()) {
    // An empty database: start empty. Any other failure ends the open as it
    // is, so a file that cannot be read is never overwritten.
    if (!loaded.error().Is(NoPersistedState())) return loaded.error();
  } else {
    if (loaded->SchemaVersion != kSchemaVersion) {
      return Error::Plain("registry: persisted state has an unsupported schema version");
    }
    s->restore(std::move(*loaded));
  }
  s->startWriter(ctx);
  return s;
}

void Store::restore(PersistedState&& state) {
  std::unique_lock lock(mu);
  const Time t = now();
  records.reserve(records.size() + state.Records.size());
  for (Record& loaded : state.Records) {
    // A restored node starts over: registered, probe-judged, heartbeat now.
    // The loaded record is the store's own once normalised: moved in, not
    // copied.
    Record& r = loaded;
    normalizeLists(r);
    r.Status_ = kStatusRegistered;
    r.Liveness_ = kLivenessProbe;
    r.Probe.reset();
    r.LastProbe = Time();
    r.LastHeartbeat = t;
    r.UpdatedAt = t;
    // Loaded records come in id order, so the end is the usual place.
    std::string id = r.NodeID;
    records.insert_or_assign(records.end(), std::move(id), std::move(r));
  }
  if (state.Approved) {
    for (const std::string& id : *state.Approved) {
      if (!id.empty()) approved.insert(id);
    }
  }
  revision = state.Revision;
  if (revision == 0 && !records.empty()) revision = 1;
  // No dirty signal: a restored state is saved again after the next change.
}

void Store::startWriter(const common::Context& ctx) {
  auto [writerCtx, cancel] = common::Context::WithCancel(ctx);
  cancelWriter = std::move(cancel);
  writer = std::thread([this, c = std::move(writerCtx)] { writerLoop(c); });
}

void Store::writerLoop(common::Context ctx) {
  // The context's end wakes the waits below. The callback may run on another
  // thread (whoever ends the context), possibly after this loop has
  // returned, so it reaches the signal only through `wake`, which the loop
  // disconnects on its way out.
  struct Wake {
    std::mutex m;
    Signal* sig = nullptr;  // guarded by m; null once the loop has ended
    std::atomic<bool> stop{false};
  };
  auto wake = std::make_shared<Wake>();
  wake->sig = dirty.get();
  common::Context::Registration onDone = ctx.OnDone([wake] {
    wake->stop = true;
    std::lock_guard lk(wake->m);
    if (wake->sig != nullptr) {
      // Taking the signal's mutex orders the flag before the waiter's check.
      std::lock_guard sl(wake->sig->m);
      wake->sig->cv.notify_all();
    }
  });

  for (;;) {
    {
      // Wait for the signal (taking it lowers it) or the context's end.
      std::unique_lock lk(dirty->m);
      dirty->cv.wait(lk, [&] { return dirty->raised || wake->stop.load(); });
      if (wake->stop) break;
      dirty->raised = false;
      // Wait out the debounce period; the context's end cuts it short.
      if (dirty->cv.wait_for(lk, debounce, [&] { return wake->stop.load(); })) break;
    }

    auto [saveCtx, cancelSave] =
        common::Context::WithTimeout(common::Context::Background(), kSaveTimeout);
    MaybeError err = Flush(saveCtx);
    cancelSave();
    if (err && logger) logger->Warn("registry persistence failed", {{"err", err->Text()}});
  }

  std::lock_guard lk(wake->m);
  wake->sig = nullptr;
}

MaybeError Store::Flush(const common::Context& ctx) {
  if (!persister) return std::nullopt;

  // Two separate reads of the store; neither lock is held while saving.
  auto [recs, rev] = Snapshot();
  PersistedState state;
  state.SchemaVersion = kSchemaVersion;
  state.Revision = rev;
  state.Records = std::move(recs);
  state.Approved = ApprovedNodes();

  MaybeError err = persister->Save(ctx, state);
  {
    std::lock_guard lk(persistMu);
    persistErr = err;
  }
  return err;
}

MaybeError Store::Close() {
  if (!persister) return std::nullopt;

  // Stop the writer first; a save it has begun runs to its end.
  if (cancelWriter) cancelWriter();
  if (writer.joinable()) writer.join();

  auto [ctx, cancel] = common::Context::WithTimeout(common::Context::Background(), kSaveTimeout);
  MaybeError saveErr = Flush(ctx);
  cancel();
  MaybeError closeErr = persister->Close();
  return saveErr ? saveErr : closeErr;
}

MaybeError Store::PersistError() const {
  std::lock_guard lk(persistMu);
  return persistErr;
}

}  // namespace zarn::registry
