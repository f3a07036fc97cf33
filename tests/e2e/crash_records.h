// The states that the crash writer saves, one per save number k: k records
// whose every field is derived from k and the record's index, so that a
// loaded state can be matched against the one save that must have made it.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "internal/a2a/registry/store.h"
#include "internal/a2a/registry/types.h"
#include "internal/common/time.h"

namespace zarn::e2e {

// Record i (0 <= i < k) of save k. Ids sort in index order.
inline registry::Record CrashRecord(uint64_t k, uint64_t i) {
  char id[32];
  std::snprintf(id, sizeof id, "zarn:%08llu", static_cast<unsigned long long>(i));
  const std::string ks = std::to_string(k);
  const std::string is = std::to_string(i);
  const common::Time t = common::Time::FromUnix(1'700'000'000 + static_cast<int64_t>(k),
                                                static_cast<int64_t>(i) * 1000);
  registry::Record r;
  r.NodeID = id;
  r.PublicKey = "key-" + is + "-" + ks;
  r.Endpoints = std::vector<std::string>{"https://n" + is + ".example.net/s" + ks};
  r.Card_ = registry::Card{"a2a", "{\"save\":" + ks + ",\"node\":" + is + "}"};
  r.Skills =
      std::vector<registry::Skill>{{"s" + ks, "skill " + is, "", std::nullopt, std::nullopt}};
  r.Labels = std::vector<std::string>{"save-" + ks};
  r.Status_ = registry::kStatusUp;
  r.Liveness_ = registry::kLivenessProbe;
  r.Generation = k * 1'000'000 + i;
  r.RegisteredAt = t;
  r.UpdatedAt = t;
  r.LastHeartbeat = t;
  return r;
}

// The whole state of save k: revision k with records 0..k-1.
inline registry::PersistedState CrashState(uint64_t k) {
  registry::PersistedState st;
  st.SchemaVersion = 1;
  st.Revision = k;
  st.Records.reserve(k);
  for (uint64_t i = 0; i < k; ++i) st.Records.push_back(CrashRecord(k, i));
  st.Approved = std::vector<std::string>{"approved-" + std::to_string(k)};
  return st;
}

// Whether a loaded record equals record i of save k field by field (times
// as instants).
inline bool MatchesCrashRecord(const registry::Record& got, uint64_t k, uint64_t i) {
  const registry::Record want = CrashRecord(k, i);
  return got.NodeID == want.NodeID && got.PublicKey == want.PublicKey &&
         got.Endpoints == want.Endpoints && got.Card_ == want.Card_ && got.Skills == want.Skills &&
         got.Labels == want.Labels && got.Status_ == want.Status_ &&
         got.Liveness_ == want.Liveness_ && got.Generation == want.Generation &&
         got.RegisteredAt.Equal(want.RegisteredAt) && got.UpdatedAt.Equal(want.UpdatedAt) &&
         got.LastHeartbeat.Equal(want.LastHeartbeat) && got.LastProbe.IsZero() && !got.Probe;
}

}  // namespace zarn::e2e
