// Agent views of records and the store's read operations (Get, List,
// Snapshot). Readers take `mu` shared for one stretch and hand out copies.
#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/a2a/registry/codec.h"
#include "internal/a2a/registry/store.h"

namespace zarn::registry {

namespace {

constexpr int kDefaultListPageSize = 50;

constexpr char kBase64URL[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Page tokens: the bytes of a node id in unpadded URL-safe base64.
std::string encodeToken(std::string_view id) {
  std::string out;
  out.reserve((id.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= id.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(id[i])) << 16) | (uint32_t(uint8_t(id[i + 1])) << 8) |
                 uint32_t(uint8_t(id[i + 2]));
    out.push_back(kBase64URL[(v >> 18) & 63]);
    out.push_back(kBase64URL[(v >> 12) & 63]);
    out.push_back(kBase64URL[(v >> 6) & 63]);
    out.push_back(kBase64URL[v & 63]);
  }
  const size_t rest = id.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(uint8_t(id[i])) << 16;
    out.push_back(kBase64URL[(v >> 18) & 63]);
    out.push_back(kBase64URL[(v >> 12) & 63]);
  } else if (rest == 2) {
    uint32_t v = (uint32_t(uint8_t(id[i])) << 16) | (uint32_t(uint8_t(id[i + 1])) << 8);
    out.push_back(kBase64URL[(v >> 18) & 63]);
    out.push_back(kBase64URL[(v >> 12) & 63]);
    out.push_back(kBase64URL[(v >> 6) & 63]);
  }
  return out;
}

// The inverse of encodeToken. Fails on any byte outside the URL-safe
// alphabet (a padding sign, white space and line breaks included) and on a
// length that no encoding has (4k+1). Unused low bits of the last character
// are ignored, so only the decoded bytes matter.
std::optional<std::string> decodeToken(std::string_view text) {
  static const std::array<int8_t, 256> kIndex = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[uint8_t(kBase64URL[i])] = int8_t(i);
    return t;
  }();
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int8_t v = kIndex[uint8_t(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xFF));
    }
  }
  return out;
}

bool hasString(const StringList& list, const std::string& want) {
  return list && std::find(list->begin(), list->end(), want) != list->end();
}

bool hasSkill(const SkillList& skills, const std::string& want) {
  if (!skills) return false;
  return std::any_of(skills->begin(), skills->end(),
                     [&](const Skill& s) { return s.ID == want || s.Name == want; });
}

struct listFilter {
  const std::string& skill;
  const std::string& label;
  bool includeDown;

  bool matches(const Record& r) const {
    if (!includeDown && r.Status_ == kStatusDown) return false;
    if (!skill.empty() && !hasSkill(r.Skills, skill)) return false;
    if (!label.empty() && !hasString(r.Labels, label)) return false;
    return true;
  }
};

// The one protocol of a record with endpoints (none without).
std::vector<Protocol> protocolsOf(const StringList& endpoints) {
  std::vector<Protocol> out;
  if (endpoints && !endpoints->empty()) {
    Protocol p;
    p.Type = "A2A";
    p.ProtocolVersion = "1.0";
    p.Interfaces.reserve(endpoints->size());
    for (const auto& ep : *endpoints) p.Interfaces.push_back(Interface{ep, "JSONRPC"});
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

Agent agentOf(const Record& r) {
  Agent a;
  a.Name = r.NodeID;
  a.DisplayName = r.NodeID;
  a.Protocols = protocolsOf(r.Endpoints);
  a.Skills = cloneSkills(r.Skills);
  a.Card_ = cloneCard(r.Card_);
  return a;
}

NodeSummary Summary(const Record& r) {
  NodeSummary s;
  s.Agent_ = agentOf(r);
  s.Status_ = r.Status_;
  s.Liveness_ = r.Liveness_;
  s.Generation = r.Generation;
  s.LastHeartbeat = r.LastHeartbeat;
  s.LastProbe = r.Probe;
  return s;
}

NodeSummary Summary(Record&& r) {
  NodeSummary s;
  s.Agent_.Name = r.NodeID;
  s.Agent_.DisplayName = std::move(r.NodeID);
  s.Agent_.Protocols = protocolsOf(r.Endpoints);
  s.Agent_.Skills = takeSkills(std::move(r.Skills));
  s.Agent_.Card_ = std::move(r.Card_);
  s.Status_ = std::move(r.Status_);
  s.Liveness_ = std::move(r.Liveness_);
  s.Generation = r.Generation;
  s.LastHeartbeat = r.LastHeartbeat;
  s.LastProbe = std::move(r.Probe);
  return s;
}

void WriteRecordSummary(common::JsonWriter& w, const Record& r) {
  w.BeginObject();
  if (!r.NodeID.empty()) {
    w.Key("name");
    w.String(r.NodeID);
    w.Key("displayName");
    w.String(r.NodeID);
  }
  if (r.Endpoints && !r.Endpoints->empty()) {
    // protocolsOf: one A2A protocol with a JSON-RPC interface per endpoint.
    w.Key("protocols");
    w.BeginArray();
    w.BeginObject();
    w.Key("type");
    w.String("A2A");
    w.Key("protocolVersion");
    w.String("1.0");
    w.Key("interfaces");
    w.BeginArray();
    for (const std::string& ep : *r.Endpoints) {
      w.BeginObject();
      if (!ep.empty()) {
        w.Key("url");
        w.String(ep);
      }
      w.Key("protocolBinding");
      w.String("JSONRPC");
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    w.EndArray();
  }
  if (r.Skills && !r.Skills->empty()) {
    w.Key("skills");
    w.BeginArray();
    for (const Skill& sk : *r.Skills) WriteSkill(w, sk);  // empty lists left out
    w.EndArray();
  }
  if (r.Card_) {
    w.Key("card");
    WriteCard(w, *r.Card_);
  }
  WriteSummaryHealth(w, r.Status_, r.Liveness_, r.Generation, r.LastHeartbeat, r.Probe);
  w.EndObject();
}

bool Store::Read(const std::string& nodeID, const std::function<void(const Record&)>& fn) const {
  std::shared_lock lock(mu);
  auto it = records.find(nodeID);
  if (it == records.end()) return false;
  fn(it->second);
  return true;
}

std::optional<Record> Store::Get(const std::string& nodeID) const {
  std::shared_lock lock(mu);
  auto it = records.find(nodeID);
  if (it == records.end()) return std::nullopt;
  return copy(it->second);
}

size_t pageStart(const std::string& token, const std::vector<std::string>& ids) {
  if (token.empty()) return 0;
  std::optional<std::string> id = decodeToken(token);
  if (!id) return 0;
  auto it = std::lower_bound(ids.begin(), ids.end(), *id);
  if (it == ids.end() || *it != *id) return 0;
  return static_cast<size_t>(it - ids.begin()) + 1;
}

// The records are kept ordered by node id, so a page is a forward walk from
// the record the token names: it costs the page plus the records skipped by
// the filters, never a sort of the whole table. The result equals filtering
// every record, sorting the ids and slicing after pageStart.
ListResult Store::List(const std::string& skill, const std::string& label, bool includeDown,
                       int pageSize, const std::string& pageToken) const {
  const size_t size = pageSize <= 0 ? kDefaultListPageSize : static_cast<size_t>(pageSize);
  const listFilter filter{skill, label, includeDown};
  ListResult res;

  std::shared_lock lock(mu);
  res.Revision = revision;

  auto it = records.begin();
  if (!pageToken.empty()) {
    // A token whose node is gone or no longer passes the filters starts the
    // listing over, as does one that does not decode.
    if (std::optional<std::string> after = decodeToken(pageToken)) {
      auto named = records.find(*after);
      if (named != records.end() && filter.matches(named->second)) it = std::next(named);
    }
  }

  const std::string* last = nullptr;
  for (; it != records.end() && res.Agents.size() < size; ++it) {
    if (!filter.matches(it->second)) continue;
    res.Agents.push_back(Summary(it->second));
    last = &it->first;
  }
  if (last != nullptr && res.Agents.size() == size) {
    for (; it != records.end(); ++it) {
      if (filter.matches(it->second)) {
        res.NextPageToken = encodeToken(*last);
        break;
      }
    }
  }
  return res;
}

std::pair<std::vector<Record>, uint64_t> Store::Snapshot() const {
  std::pair<std::vector<Record>, uint64_t> out;
  std::shared_lock lock(mu);
  out.first.reserve(records.size());
  for (const auto& [id, rec] : records) out.first.push_back(copy(rec));
  out.second = revision;
  return out;
}

std::pair<std::vector<Record>, uint64_t> Store::HealthSnapshot() const {
  std::pair<std::vector<Record>, uint64_t> out;
  std::shared_lock lock(mu);
  out.first.reserve(records.size());
  for (const auto& [id, rec] : records) copyHealth(rec, &out.first.emplace_back());
  out.second = revision;
  return out;
}

}  // namespace zarn::registry
