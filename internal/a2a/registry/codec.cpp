#include "internal/a2a/registry/codec.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>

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

namespace {

// The offset of the first byte at or after i (i <= n) that a JSON string
// cannot hold as it stands: '"', '\\', a control character or a byte of 0x80
// or more; n when there is none. Looks at eight bytes at a time: a word
// whose every byte is plain is passed over whole.
size_t plainEnd(const char* s, size_t i, size_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  for (; n - i >= 8; i += 8) {
    uint64_t v;
    std::memcpy(&v, s + i, 8);
    // The high bit of a byte is set by a byte below 0x20 or of 0x80 or more,
    // and by a zero byte (that is, '"' or '\\') after the xor; borrows may
    // mark later bytes too, but never an earlier one than the first stop.
    const uint64_t quote = v ^ (kOnes * '"');
    const uint64_t slash = v ^ (kOnes * '\\');
    if (((v - kOnes * 0x20) | v | (quote - kOnes) | (slash - kOnes)) & kHigh) break;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  while (i < n && p[i] >= 0x20 && p[i] < 0x80 && p[i] != '"' && p[i] != '\\') ++i;
  return i;
}

// Reads a node payload straight from its text, in the form that
// EncodeRecordPayload writes: no white space, the exact key names, each key
// once. Anything else (keys in another letter case, repeated or unknown keys,
// white space, surrogate escapes, bytes that are not valid UTF-8, numbers
// with a fraction or an exponent, very deep card content, ...) makes it give
// up, and the caller reads the text with the general reader instead, which
// applies every reading rule. Where it succeeds, it gives the very record
// that the general reader gives, without building a tree first.
class PayloadReader {
 public:
  explicit PayloadReader(std::string_view s) : s_(s) {}

  bool ReadRecord(Record* r) {
    static constexpr std::array<std::string_view, 14> kKeys = {
        "NodeID",    "PublicKey",     "Endpoints", "Card",       "Skills",
        "Labels",    "Status",        "Liveness",  "Generation", "RegisteredAt",
        "UpdatedAt", "LastHeartbeat", "LastProbe", "Probe"};
    uint32_t seen = 0;
    if (!object(
            [&](int f) {
              switch (f) {
                case 0:
                  return stringOrNull(&r->NodeID);
                case 1:
                  return stringOrNull(&r->PublicKey);
                case 2:
                  return stringList(&r->Endpoints);
                case 3:
                  return card(&r->Card_);
                case 4:
                  return skills(&r->Skills);
                case 5:
                  return stringList(&r->Labels);
                case 6:
                  return stringOrNull(&r->Status_);
                case 7:
                  return stringOrNull(&r->Liveness_);
                case 8:
                  return null() || integer(&r->Generation);
                case 9:
                  return time(&r->RegisteredAt);
                case 10:
                  return time(&r->UpdatedAt);
                case 11:
                  return time(&r->LastHeartbeat);
                case 12:
                  return time(&r->LastProbe);
                case 13:
                  return probe(&r->Probe);
                default:
                  return false;
              }
            },
            kKeys, &seen)) {
      return false;
    }
    return i_ == s_.size();
  }

 private:
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  bool literal(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  bool null() { return literal("null"); }

  // An object whose members are read by member(field index); a key that is
  // not exactly one of names, or that comes twice, gives up.
  template <size_t N, typename F>
  bool object(F&& member, const std::array<std::string_view, N>& names, uint32_t* seen) {
    if (!eat('{')) return false;
    if (eat('}')) return true;
    size_t next = 0;
    for (;;) {
      if (!eat('"')) return false;
      // Keys usually come in declaration order: try the next one first.
      int f = -1;
      if (next < N && startsWithKey(names[next])) {
        f = static_cast<int>(next);
        i_ += names[next].size() + 1;
      } else {
        const size_t start = i_;
        while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\') ++i_;
        if (i_ == s_.size() || s_[i_] != '"') return false;
        const std::string_view key = s_.substr(start, i_ - start);
        ++i_;
        for (size_t k = 0; k < N; ++k) {
          if (names[k] == key) f = static_cast<int>(k);
        }
      }
      if (f < 0 || (*seen & (1u << f)) != 0) return false;
      *seen |= 1u << f;
      next = static_cast<size_t>(f) + 1;
      if (!eat(':') || !member(f)) return false;
      if (eat('}')) return true;
      if (!eat(',')) return false;
    }
  }

  // Whether the text at i_ is name and the quote that ends a key.
  bool startsWithKey(std::string_view name) const {
    if (s_.size() - i_ <= name.size() || s_[i_ + name.size()] != '"') return false;
    for (size_t k = 0; k < name.size(); ++k) {
      if (s_[i_ + k] != name[k]) return false;
    }
    return true;
  }

  // Sets *out to a string's decoded text. A plain string (no escapes, ASCII
  // only), the usual case, becomes a new buffer of exactly its length.
  bool string(std::string* out) {
    if (!eat('"')) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(s_.data());
    const size_t n = s_.size();
    const size_t start = i_;
    i_ = plainEnd(s_.data(), i_, n);
    if (i_ < n && p[i_] == '"') {
      *out = std::string(s_.data() + start, i_ - start);
      ++i_;
      return true;
    }
    std::string text(s_.data() + start, i_ - start);
    for (;;) {
      const size_t run = i_;
      i_ = plainEnd(s_.data(), i_, n);
      text.append(s_.data() + run, i_ - run);
      if (i_ >= n) return false;
      const unsigned char c = p[i_];
      if (c == '"') {
        ++i_;
        *out = std::move(text);
        return true;
      }
      if (c == '\\') {
        if (!escape(&text)) return false;
        continue;
      }
      if (c < 0x20) return false;
      const size_t len = utf8Length(p + i_, n - i_);
      if (len == 0) return false;
      text.append(s_.data() + i_, len);
      i_ += len;
    }
  }

  // The length of the valid UTF-8 sequence at s (a lead byte >= 0x80), or 0.
  static size_t utf8Length(const unsigned char* s, size_t n) {
    auto cont = [&](size_t i, unsigned char lo, unsigned char hi) {
      return i < n && s[i] >= lo && s[i] <= hi;
    };
    const unsigned char c = s[0];
    if (c >= 0xC2 && c <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
      const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
      return cont(1, lo, hi) && cont(2, 0x80, 0xBF) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
      const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
      return cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
  }

  // At '\\'. Surrogate escapes give up (the general reader pairs them).
  bool escape(std::string* out) {
    ++i_;
    if (i_ >= s_.size()) return false;
    const char c = s_[i_++];
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out->push_back(c);
        return true;
      case 'b':
        out->push_back('\b');
        return true;
      case 'f':
        out->push_back('\f');
        return true;
      case 'n':
        out->push_back('\n');
        return true;
      case 'r':
        out->push_back('\r');
        return true;
      case 't':
        out->push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    if (s_.size() - i_ < 4) return false;
    uint32_t cp = 0;
    for (int k = 0; k < 4; ++k) {
      const char h = s_[i_++];
      uint32_t d;
      if (h >= '0' && h <= '9') {
        d = static_cast<uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        d = static_cast<uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        d = static_cast<uint32_t>(h - 'A' + 10);
      } else {
        return false;
      }
      cp = (cp << 4) | d;
    }
    if (cp >= 0xD800 && cp < 0xE000) return false;
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return true;
  }

  // A string field: null leaves it as it was.
  bool stringOrNull(std::string* out) { return null() || string(out); }

  // A list of strings: null makes it absent, a null element is "".
  bool stringList(StringList* out) {
    if (null()) {
      out->reset();
      return true;
    }
    if (!eat('[')) return false;
    std::vector<std::string> list;
    if (!eat(']')) {
      list.reserve(countItems());
      do {
        list.emplace_back();
        if (!null() && !string(&list.back())) return false;
      } while (eat(','));
      if (!eat(']')) return false;
    }
    *out = std::move(list);
    return true;
  }

  // How many elements the array just opened (i_ after its '[', not at ']')
  // seems to hold: the commas at its own level, plus one. Only a capacity
  // hint, so that a list is allocated once and at its size: text that is
  // not valid JSON may give any number, and the reader itself judges it.
  size_t countItems() const {
    const char* s = s_.data();
    const size_t n = s_.size();
    size_t items = 1;
    int depth = 0;
    for (size_t k = i_; k < n; ++k) {
      const char c = s[k];
      if (c == '"') {
        // To the closing quote, past escaped characters.
        for (++k;; ++k) {
          k = plainEnd(s, k, n);
          if (k >= n) return items;
          if (s[k] == '"') break;
          if (s[k] == '\\') ++k;
        }
      } else if (c == ',') {
        items += depth == 0;
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        if (depth-- == 0) break;
      }
    }
    return items;
  }

  // A time string read by the same RFC 3339 rules; null leaves the time as
  // it was.
  bool time(Time* out) {
    if (null()) return true;
    if (!eat('"')) return false;
    // Time texts are plain ASCII; anything needing decoding gives up.
    const size_t start = i_;
    while (i_ < s_.size() && s_[i_] != '"') {
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c < 0x20 || c >= 0x80 || c == '\\') return false;
      ++i_;
    }
    if (i_ == s_.size()) return false;
    std::optional<Time> t = common::ParseRFC3339(s_.substr(start, i_ - start));
    ++i_;
    if (!t) return false;
    *out = *t;
    return true;
  }

  // An integer literal without fraction or exponent; a leading "-" only for
  // signed types; a value that does not fit gives up.
  template <typename T>
  bool integer(T* out) {
    const size_t start = i_;
    if constexpr (std::is_signed_v<T>) eat('-');
    const size_t digits = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    if (i_ == digits || (s_[digits] == '0' && i_ - digits > 1)) return false;
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
    T v{};
    auto [ptr, ec] = std::from_chars(s_.data() + start, s_.data() + i_, v);
    if (ec != std::errc() || ptr != s_.data() + i_) return false;
    *out = v;
    return true;
  }

  bool card(std::optional<Card>* out) {
    if (null()) {
      out->reset();
      return true;
    }
    static constexpr std::array<std::string_view, 2> kNames = {"type", "content"};
    Card c;
    uint32_t seen = 0;
    if (!object(
            [&](int f) {
              if (f == 0) return stringOrNull(&c.Type);
              return rawValue(&c.Content);
            },
            kNames, &seen)) {
      return false;
    }
    *out = std::move(c);
    return true;
  }

  // Any JSON value, kept as its exact text.
  bool rawValue(std::string* out) {
    const size_t start = i_;
    if (!skipValue(0)) return false;
    *out = std::string(s_.data() + start, i_ - start);
    return true;
  }

  // Content nested deeper than this gives up: the general reader counts the
  // payload's own levels too, and could refuse it.
  static constexpr int kDeepestContent = common::kJsonMaxDepth - 4;

  // Passes over the JSON value at i_ (which must not start with white space),
  // checking it by the JSON grammar; white space between its tokens is
  // allowed, as the general reader allows it. Gives up on anything the
  // grammar refuses and on containers nested more than kDeepestContent
  // levels; depth is the number of containers open around the value.
  bool skipValue(int depth) {
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{':
        if (depth >= kDeepestContent) return false;
        ++i_;
        skipSpace();
        if (eat('}')) return true;
        for (;;) {
          if (i_ >= s_.size() || s_[i_] != '"' || !skipString()) return false;
          skipSpace();
          if (!eat(':')) return false;
          skipSpace();
          if (!skipValue(depth + 1)) return false;
          skipSpace();
          if (eat('}')) return true;
          if (!eat(',')) return false;
          skipSpace();
        }
      case '[':
        if (depth >= kDeepestContent) return false;
        ++i_;
        skipSpace();
        if (eat(']')) return true;
        for (;;) {
          if (!skipValue(depth + 1)) return false;
          skipSpace();
          if (eat(']')) return true;
          if (!eat(',')) return false;
          skipSpace();
        }
      case '"':
        return skipString();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return null();
      default:
        return skipNumber();
    }
  }

  void skipSpace() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }

  bool digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }

  // At '"': a string with valid escapes and no control characters. Other
  // bytes of 0x80 or more pass, as the general reader takes them too.
  bool skipString() {
    const size_t n = s_.size();
    for (++i_;;) {
      i_ = plainEnd(s_.data(), i_, n);
      if (i_ >= n) return false;
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        ++i_;
        continue;
      }
      if (++i_ >= n) return false;
      const char e = s_[i_++];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k, ++i_) {
          const char h = i_ < n ? s_[i_] : '\0';
          if (!((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F'))) {
            return false;
          }
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
  }

  // The JSON number grammar; the caller judges the byte after it.
  bool skipNumber() {
    eat('-');
    if (!digit()) return false;
    if (!eat('0')) {
      while (digit()) ++i_;
    }
    if (eat('.')) {
      if (!digit()) return false;
      while (digit()) ++i_;
    }
    if (eat('e') || eat('E')) {
      if (!eat('+')) eat('-');
      if (!digit()) return false;
      while (digit()) ++i_;
    }
    return true;
  }

  bool skills(SkillList* out) {
    if (null()) {
      out->reset();
      return true;
    }
    if (!eat('[')) return false;
    std::vector<Skill> list;
    if (!eat(']')) {
      list.reserve(countItems());
      do {
        list.emplace_back();
        if (!null() && !skill(&list.back())) return false;
      } while (eat(','));
      if (!eat(']')) return false;
    }
    *out = std::move(list);
    return true;
  }

  bool skill(Skill* s) {
    static constexpr std::array<std::string_view, 5> kNames = {"id", "name", "description", "tags",
                                                               "examples"};
    uint32_t seen = 0;
    return object(
        [&](int f) {
          switch (f) {
            case 0:
              return stringOrNull(&s->ID);
            case 1:
              return stringOrNull(&s->Name);
            case 2:
              return stringOrNull(&s->Description);
            case 3:
              return stringList(&s->Tags);
            default:
              return stringList(&s->Examples);
          }
        },
        kNames, &seen);
  }

  bool probe(std::optional<ProbeResult>* out) {
    if (null()) {
      out->reset();
      return true;
    }
    static constexpr std::array<std::string_view, 5> kNames = {"ok", "statusCode", "durationMs",
                                                               "error", "at"};
    ProbeResult p;
    uint32_t seen = 0;
    if (!object(
            [&](int f) {
              if (null()) return true;
              switch (f) {
                case 0:
                  if (literal("true")) {
                    p.OK = true;
                    return true;
                  }
                  return literal("false");
                case 1:
                  return integer(&p.StatusCode);
                case 2:
                  return integer(&p.DurationMS);
                case 3:
                  return string(&p.Error);
                default:
                  return time(&p.At);
              }
            },
            kNames, &seen)) {
      return false;
    }
    *out = std::move(p);
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

bool DecodeRecordPayloadFast(std::string_view text, Record* out) {
  return PayloadReader(text).ReadRecord(out);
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
  WriteSummaryHealth(w, s.Status_, s.Liveness_, s.Generation, s.LastHeartbeat, s.LastProbe);
  w.EndObject();
}

void WriteSummaryHealth(common::JsonWriter& w, const Status& status, const Liveness& liveness,
                        uint64_t generation, const Time& lastHeartbeat,
                        const std::optional<ProbeResult>& lastProbe) {
  w.Key("status");
  w.String(status);
  w.Key("liveness");
  w.String(liveness);
  w.Key("generation");
  w.Uint(generation);
  w.Key("lastHeartbeat");
  w.Time(lastHeartbeat);
  if (lastProbe) {
    w.Key("lastProbe");
    WriteProbeResult(w, *lastProbe);
  }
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
