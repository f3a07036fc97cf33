// JSON reading and writing with the registry's conventions. Pure functions
// and per-call objects; safe from any thread.
//
// Reading builds a small tree (JsonValue) from one JSON value, keeping for
// every value the span of its raw text so that raw members (card content)
// stay byte-exact. Typed decoders walk the tree with FindMember/EqualFold
// rules: keys match without regard to ASCII case, later duplicates win.
//
// Writing appends straight into a std::string: "<", ">", "&" become \u003c
// \u003e \u0026, U+2028/U+2029 become \u2028 \u2029, invalid UTF-8 becomes
// \ufffd; no white space is added.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/time.h"

namespace zarn::common {

// The deepest nesting of arrays and objects the reader accepts.
inline constexpr int kJsonMaxDepth = 64;

struct JsonValue {
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  // kString: the decoded text (escapes resolved, invalid UTF-8 and lone
  // surrogates replaced by U+FFFD). kNumber: the number's literal text.
  std::string text;
  std::vector<JsonValue> items;                             // kArray
  std::vector<std::pair<std::string, JsonValue>> members;  // kObject, in order
  // The value's raw text is source.substr(raw_begin, raw_end - raw_begin).
  size_t raw_begin = 0;
  size_t raw_end = 0;

  bool IsNull() const { return kind == Kind::kNull; }

  // Declared so that clang with libstdc++ does not instantiate
  // pair<string, JsonValue> while JsonValue is still incomplete.
  JsonValue() = default;
};

enum class JsonStatus {
  kOk,         // one complete value was read
  kEmpty,      // the input held nothing but white space
  kTruncated,  // the input ended inside the value ("unexpected end of JSON input")
  kMalformed,  // a syntax error, or nesting deeper than kJsonMaxDepth
};

struct JsonParse {
  JsonStatus status = JsonStatus::kOk;
  // For kTruncated/kMalformed: a description such as
  // "invalid character '}' looking for beginning of value" or
  // "unexpected end of JSON input" or "exceeded max depth".
  std::string error;
  // Offset just after the value (kOk).
  size_t end = 0;
};

// Reads the first JSON value of input. When only_value is true, anything but
// white space after the value is malformed ("invalid character 'x' after
// top-level value"); otherwise the rest is not examined. out may be null:
// the input is then only checked, with no tree built.
JsonParse ParseJson(std::string_view input, JsonValue* out, bool only_value);

// Name of a kind for error texts: "null", "bool", "number", "string",
// "array", "object".
const char* JsonKindName(JsonValue::Kind k);

// Typed reading helpers. Each returns false with *err set to a description
// (e.g. "cannot unmarshal string into field count of type int64") when the
// value has the wrong kind or does not fit. A null value is never passed to
// them: callers apply the null rule first.
bool JsonGetString(const JsonValue& v, std::string_view field, std::string* out, std::string* err);
bool JsonGetBool(const JsonValue& v, std::string_view field, bool* out, std::string* err);
bool JsonGetInt64(const JsonValue& v, std::string_view field, int64_t* out, std::string* err);
bool JsonGetUint64(const JsonValue& v, std::string_view field, uint64_t* out, std::string* err);
bool JsonGetInt(const JsonValue& v, std::string_view field, int* out, std::string* err);
// An RFC 3339 string.
bool JsonGetTime(const JsonValue& v, std::string_view field, Time* out, std::string* err);
// A list of strings: null elements give "", other kinds are errors.
bool JsonGetStrings(const JsonValue& v, std::string_view field, std::vector<std::string>* out,
                    std::string* err);

// Writer. Commas are placed automatically.
class JsonWriter {
 public:
  explicit JsonWriter(std::string* out) : out_(out) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view k);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Bool(bool b);
  void Null();
  // RFC 3339 text of t (FormatRFC3339OrClamp).
  void Time(const common::Time& t);
  // A raw JSON value written compacted (CompactJson). The text must be one
  // valid JSON value; an empty text writes null.
  void Raw(std::string_view json);
  // A list of strings; absent lists are written by the caller as Null().
  void Strings(const std::vector<std::string>& v);

 private:
  void Separate();
  std::string* out_;
  // One entry per open container: whether it has members yet.
  std::vector<bool> first_;
  bool after_key_ = false;
};

// Appends s as a JSON string literal (quotes included) with the escapes above.
void AppendJsonString(std::string* out, std::string_view s);
// Appends the compacted form of one valid JSON value (white space outside
// strings removed; "<" ">" "&" U+2028 U+2029 inside strings escaped as in
// AppendJsonString; other bytes of strings kept as they are).
void AppendCompactJson(std::string* out, std::string_view json);

}  // namespace zarn::common
