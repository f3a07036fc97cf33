#include "internal/a2a/registry/codec.h"

#include <array>
#include <optional>

#include "internal/common/strings.h"

namespace zarn::registry {
namespace {

using common::JsonValue;
using common::JsonWriter;
using Kind = JsonValue::Kind;

// The field a member key names: an exact match first, else one that differs
// only in ASCII letter case; -1 for a key that names no field.
template <size_t N>
int FieldIndex(std::string_view key, const std::array<std::string_view, N>& names) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < N; ++i) {
    if (common::EqualFold(names[i], key)) return static_cast<int>(i);
  }
  return -1;
}

bool KindError(const JsonValue& v, std::string_view field, std::string_view type,
               std::string* err) {
  *err = std::string("cannot unmarshal ") + common::JsonKindName(v.kind);
  if (v.kind == Kind::kNumber) *err += " " + v.text;
  if (field.empty()) {
    *err += " into value of type ";
  } else {
    *err += " into field ";
    *err += field;
    *err += " of type ";
  }
  *err += type;
  return false;
}

std::string Path(std::string_view parent, std::string_view key) {
  std::string p(parent);
  p += '.';
  p += key;
  return p;
}

// The raw text of v inside src (the text v was parsed from).
std::string RawText(const JsonValue& v, std::string_view src) {
  if (v.raw_begin > v.raw_end || v.raw_end > src.size()) return std::string();
  return std::string(src.substr(v.raw_begin, v.raw_end - v.raw_begin));
}

// Per-kind appliers. null leaves strings, numbers, booleans and times as they
// were and makes lists and records absent.

bool ReadString(const JsonValue& v, std::string_view field, std::string* out, std::string* err) {
  if (v.IsNull()) return true;
  return common::JsonGetString(v, field, out, err);
}

bool ReadTime(const JsonValue& v, std::string_view field, Time* out, std::string* err) {
  if (v.IsNull()) return true;
  return common::JsonGetTime(v, field, out, err);
}

bool ReadStringList(const JsonValue& v, std::string_view field, StringList* out, std::string* err) {
  if (v.IsNull()) {
    out->reset();
    return true;
  }
  std::vector<std::string> list;
  if (!common::JsonGetStrings(v, field, &list, err)) return false;
  *out = std::move(list);
  return true;
}

constexpr std::array<std::string_view, 2> kCardKeys = {"type", "content"};

// A later card member is applied over the card already read, as a second
// member of the same key updates the fields it names.
bool ReadCard(const JsonValue& v, std::string_view src, std::string_view field,
              std::optional<Card>* out, std::string* err) {
  if (v.IsNull()) {
    out->reset();
    return true;
  }
  if (v.kind != Kind::kObject) return KindError(v, field, "Card", err);
  if (!out->has_value()) out->emplace();
  Card& c = **out;
  for (const auto& [key, m] : v.members) {
    switch (FieldIndex(key, kCardKeys)) {
      case 0:
        if (!ReadString(m, Path(field, "type"), &c.Type, err)) return false;
        break;
      case 1:
        // Raw content keeps the exact text of its value, null included.
        c.Content = RawText(m, src);
        break;
      default:
        break;
    }
  }
  return true;
}

constexpr std::array<std::string_view, 5> kSkillKeys = {"id", "name", "description", "tags",
                                                        "examples"};

bool ReadSkill(const JsonValue& v, std::string_view field, Skill* s, std::string* err) {
  for (const auto& [key, m] : v.members) {
    bool ok = true;
    switch (FieldIndex(key, kSkillKeys)) {
      case 0:
        ok = ReadString(m, Path(field, "id"), &s->ID, err);
        break;
      case 1:
        ok = ReadString(m, Path(field, "name"), &s->Name, err);
        break;
      case 2:
        ok = ReadString(m, Path(field, "description"), &s->Description, err);
        break;
      case 3:
        ok = ReadStringList(m, Path(field, "tags"), &s->Tags, err);
        break;
      case 4:
        ok = ReadStringList(m, Path(field, "examples"), &s->Examples, err);
        break;
      default:
        break;
    }
    if (!ok) return false;
  }
  return true;
}

bool ReadSkills(const JsonValue& v, std::string_view field, SkillList* out, std::string* err) {
  if (v.IsNull()) {
    out->reset();
    return true;
  }
  if (v.kind != Kind::kArray) return KindError(v, field, "[]Skill", err);
  std::vector<Skill> list(v.items.size());
  for (size_t i = 0; i < v.items.size(); ++i) {
    const JsonValue& item = v.items[i];
    if (item.IsNull()) continue;  // an empty skill
    if (item.kind != Kind::kObject) return KindError(item, field, "Skill", err);
    if (!ReadSkill(item, field, &list[i], err)) return false;
  }
  *out = std::move(list);
  return true;
}

constexpr std::array<std::string_view, 5> kProbeKeys = {"ok", "statusCode", "durationMs", "error",
                                                        "at"};

bool ReadProbe(const JsonValue& v, std::string_view field, std::optional<ProbeResult>* out,
               std::string* err) {
  if (v.IsNull()) {
    out->reset();
    return true;
  }
  if (v.kind != Kind::kObject) return KindError(v, field, "ProbeResult", err);
  if (!out->has_value()) out->emplace();
  ProbeResult& p = **out;
  for (const auto& [key, m] : v.members) {
    if (m.IsNull()) continue;
    bool ok = true;
    switch (FieldIndex(key, kProbeKeys)) {
      case 0:
        ok = common::JsonGetBool(m, Path(field, "ok"), &p.OK, err);
        break;
      case 1:
        ok = common::JsonGetInt(m, Path(field, "statusCode"), &p.StatusCode, err);
        break;
      case 2:
        ok = common::JsonGetInt64(m, Path(field, "durationMs"), &p.DurationMS, err);
        break;
      case 3:
        ok = common::JsonGetString(m, Path(field, "error"), &p.Error, err);
        break;
      case 4:
        ok = common::JsonGetTime(m, Path(field, "at"), &p.At, err);
        break;
      default:
        break;
    }
    if (!ok) return false;
  }
  return true;
}

// Writes "key":time, failing for a year that RFC 3339 cannot show.
bool PayloadTime(JsonWriter& w, std::string_view key, const Time& t, std::string* err) {
  std::optional<std::string> text = common::FormatRFC3339(t);
  if (!text) {
    *err = std::string(key) + ": year outside of range [0,9999]";
    return false;
  }
  w.Key(key);
  w.String(*text);
  return true;
}

void WriteStringsOrNull(JsonWriter& w, const StringList& v) {
  if (v) {
    w.Strings(*v);
  } else {
    w.Null();
  }
}

void WriteProtocol(JsonWriter& w, const Protocol& p) {
  w.BeginObject();
  if (!p.Type.empty()) {
    w.Key("type");
    w.String(p.Type);
  }
  if (!p.ProtocolVersion.empty()) {
    w.Key("protocolVersion");
    w.String(p.ProtocolVersion);
  }
  if (!p.Interfaces.empty()) {
    w.Key("interfaces");
    w.BeginArray();
    for (const Interface& i : p.Interfaces) {
      w.BeginObject();
      if (!i.URL.empty()) {
        w.Key("url");
        w.String(i.URL);
      }
      if (!i.ProtocolBinding.empty()) {
        w.Key("protocolBinding");
        w.String(i.ProtocolBinding);
      }
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

void OptionalString(JsonWriter& w, std::string_view key, const std::string& v) {
  if (v.empty()) return;
  w.Key(key);
  w.String(v);
}

}  // namespace

bool DecodeRegistration(const common::JsonValue& v, std::string_view src, Registration* out,
                        std::string* err) {
  if (v.IsNull()) return true;
  if (v.kind != Kind::kObject) return KindError(v, "", "Registration", err);
  static constexpr std::array<std::string_view, 8> kKeys = {
      "nodeId", "publicKey", "endpoints", "card", "skills", "labels", "proof", "issuedAt"};
  for (const auto& [key, m] : v.members) {
    bool ok = true;
    switch (FieldIndex(key, kKeys)) {
      case 0:
        ok = ReadString(m, "nodeId", &out->NodeID, err);
        break;
      case 1:
        ok = ReadString(m, "publicKey", &out->PublicKey, err);
        break;
      case 2:
        ok = ReadStringList(m, "endpoints", &out->Endpoints, err);
        break;
      case 3:
        ok = ReadCard(m, src, "card", &out->Card_, err);
        break;
      case 4:
        ok = ReadSkills(m, "skills", &out->Skills, err);
        break;
      case 5:
        ok = ReadStringList(m, "labels", &out->Labels, err);
        break;
      case 6:
        ok = ReadString(m, "proof", &out->Proof, err);
        break;
      case 7:
        ok = ReadTime(m, "issuedAt", &out->IssuedAt, err);
        break;
      default:
        break;
    }
    if (!ok) return false;
  }
  return true;
}

bool DecodeEdge(const common::JsonValue& v, std::string_view /*src*/, Edge* out, std::string* err) {
  if (v.IsNull()) return true;
  if (v.kind != Kind::kObject) return KindError(v, "", "Edge", err);
  static constexpr std::array<std::string_view, 5> kKeys = {"caller", "target", "count", "failures",
                                                            "lastSeen"};
  for (const auto& [key, m] : v.members) {
    bool ok = true;
    const int f = FieldIndex(key, kKeys);
    if (f < 0 || m.IsNull()) continue;
    switch (f) {
      case 0:
        ok = common::JsonGetString(m, "caller", &out->Caller, err);
        break;
      case 1:
        ok = common::JsonGetString(m, "target", &out->Target, err);
        break;
      case 2:
        ok = common::JsonGetInt64(m, "count", &out->Count, err);
        break;
      case 3:
        ok = common::JsonGetInt64(m, "failures", &out->Failures, err);
        break;
      case 4:
        ok = common::JsonGetTime(m, "lastSeen", &out->LastSeen, err);
        break;
    }
    if (!ok) return false;
  }
  return true;
}

bool DecodeEmptyObject(const common::JsonValue& v, std::string* err) {
  if (v.IsNull() || v.kind == Kind::kObject) return true;
  return KindError(v, "", "object", err);
}

bool DecodeRecordPayload(const common::JsonValue& v, std::string_view src, Record* out,
                         std::string* err) {
  if (v.IsNull()) return true;
  if (v.kind != Kind::kObject) return KindError(v, "", "Record", err);
  static constexpr std::array<std::string_view, 14> kKeys = {
      "NodeID",   "PublicKey",  "Endpoints",    "Card",      "Skills",        "Labels",    "Status",
      "Liveness", "Generation", "RegisteredAt", "UpdatedAt", "LastHeartbeat", "LastProbe", "Probe"};
  for (const auto& [key, m] : v.members) {
    bool ok = true;
    switch (FieldIndex(key, kKeys)) {
      case 0:
        ok = ReadString(m, "NodeID", &out->NodeID, err);
        break;
      case 1:
        ok = ReadString(m, "PublicKey", &out->PublicKey, err);
        break;
      case 2:
        ok = ReadStringList(m, "Endpoints", &out->Endpoints, err);
        break;
      case 3:
        ok = ReadCard(m, src, "Card", &out->Card_, err);
        break;
      case 4:
        ok = ReadSkills(m, "Skills", &out->Skills, err);
        break;
      case 5:
        ok = ReadStringList(m, "Labels", &out->Labels, err);
        break;
      case 6:
        ok = ReadString(m, "Status", &out->Status_, err);
        break;
      case 7:
        ok = ReadString(m, "Liveness", &out->Liveness_, err);
        break;
      case 8:
        if (!m.IsNull()) ok = common::JsonGetUint64(m, "Generation", &out->Generation, err);
        break;
      case 9:
        ok = ReadTime(m, "RegisteredAt", &out->RegisteredAt, err);
        break;
      case 10:
        ok = ReadTime(m, "UpdatedAt", &out->UpdatedAt, err);
        break;
      case 11:
        ok = ReadTime(m, "LastHeartbeat", &out->LastHeartbeat, err);
        break;
      case 12:
        ok = ReadTime(m, "LastProbe", &out->LastProbe, err);
        break;
      case 13:
        ok = ReadProbe(m, "Probe", &out->Probe, err);
        break;
      default:
        break;
    }
    if (!ok) return false;
  }
  return true;
}

void WriteCard(common::JsonWriter& w, const Card& c) {
  w.BeginObject();
  OptionalString(w, "type", c.Type);
  if (!c.Content.empty()) {
    w.Key("content");
    w.Raw(c.Content);
  }
  w.EndObject();
}

void WriteSkill(common::JsonWriter& w, const Skill& s) {
  w.BeginObject();
  OptionalString(w, "id", s.ID);
  OptionalString(w, "name", s.Name);
  OptionalString(w, "description", s.Description);
  if (s.Tags && !s.Tags->empty()) {
    w.Key("tags");
    w.Strings(*s.Tags);
  }
  if (s.Examples && !s.Examples->empty()) {
    w.Key("examples");
    w.Strings(*s.Examples);
  }
  w.EndObject();
}

void WriteProbeResult(common::JsonWriter& w, const ProbeResult& p) {
  w.BeginObject();
  w.Key("ok");
  w.Bool(p.OK);
  if (p.StatusCode != 0) {
    w.Key("statusCode");
    w.Int(p.StatusCode);
  }
  if (p.DurationMS != 0) {
    w.Key("durationMs");
    w.Int(p.DurationMS);
  }
  OptionalString(w, "error", p.Error);
  w.Key("at");
  w.Time(p.At);
  w.EndObject();
}

void WriteNodeSummary(common::JsonWriter& w, const NodeSummary& s) {
  const Agent& a = s.Agent_;
  w.BeginObject();
  OptionalString(w, "name", a.Name);
  OptionalString(w, "displayName", a.DisplayName);
  OptionalString(w, "description", a.Description);
  OptionalString(w, "version", a.Version);
  if (!a.Protocols.empty()) {
    w.Key("protocols");
    w.BeginArray();
    for (const Protocol& p : a.Protocols) WriteProtocol(w, p);
    w.EndArray();
  }
  if (a.Skills && !a.Skills->empty()) {
    w.Key("skills");
    w.BeginArray();
    for (const Skill& sk : *a.Skills) WriteSkill(w, sk);
    w.EndArray();
  }
  if (a.Card_) {
    w.Key("card");
    WriteCard(w, *a.Card_);
  }
  w.Key("status");
  w.String(s.Status_);
  w.Key("liveness");
  w.String(s.Liveness_);
  w.Key("generation");
  w.Uint(s.Generation);
  w.Key("lastHeartbeat");
  w.Time(s.LastHeartbeat);
  if (s.LastProbe) {
    w.Key("lastProbe");
    WriteProbeResult(w, *s.LastProbe);
  }
  w.EndObject();
}

void WriteEdge(common::JsonWriter& w, const Edge& e) {
  w.BeginObject();
  w.Key("caller");
  w.String(e.Caller);
  w.Key("target");
  w.String(e.Target);
  w.Key("count");
  w.Int(e.Count);
  if (e.Failures != 0) {
    w.Key("failures");
    w.Int(e.Failures);
  }
  w.Key("lastSeen");
  w.Time(e.LastSeen);
  w.EndObject();
}

bool EncodeRecordPayload(const Record& r, std::string* out, std::string* err) {
  // Card content must be one JSON value: written as it stands, anything
  // else would leave a payload that no load can read back.
  if (r.Card_ && !r.Card_->Content.empty()) {
    common::JsonParse p = common::ParseJson(r.Card_->Content, nullptr, /*only_value=*/true);
    if (p.status != common::JsonStatus::kOk) {
      *err = "Card.content: invalid JSON: " +
             (p.status == common::JsonStatus::kEmpty ? std::string("empty value") : p.error);
      return false;
    }
  }
  std::string text;
  JsonWriter w(&text);
  w.BeginObject();
  w.Key("NodeID");
  w.String(r.NodeID);
  w.Key("PublicKey");
  w.String(r.PublicKey);
  w.Key("Endpoints");
  WriteStringsOrNull(w, r.Endpoints);
  w.Key("Card");
  if (r.Card_) {
    WriteCard(w, *r.Card_);
  } else {
    w.Null();
  }
  w.Key("Skills");
  if (r.Skills) {
    w.BeginArray();
    for (const Skill& s : *r.Skills) WriteSkill(w, s);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("Labels");
  WriteStringsOrNull(w, r.Labels);
  w.Key("Status");
  w.String(r.Status_);
  w.Key("Liveness");
  w.String(r.Liveness_);
  w.Key("Generation");
  w.Uint(r.Generation);
  if (!PayloadTime(w, "RegisteredAt", r.RegisteredAt, err) ||
      !PayloadTime(w, "UpdatedAt", r.UpdatedAt, err) ||
      !PayloadTime(w, "LastHeartbeat", r.LastHeartbeat, err) ||
      !PayloadTime(w, "LastProbe", r.LastProbe, err)) {
    return false;
  }
  w.Key("Probe");
  if (r.Probe) {
    if (!common::FormatRFC3339(r.Probe->At)) {
      *err = "Probe.at: year outside of range [0,9999]";
      return false;
    }
    WriteProbeResult(w, *r.Probe);
  } else {
    w.Null();
  }
  w.EndObject();
  *out = std::move(text);
  return true;
}

}  // namespace zarn::registry
