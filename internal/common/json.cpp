/*
 * Reads JSON text into a JsonValue tree and writes JSON back out with HTML-sensitive characters
 * and U+2028/U+2029 escaped. ParseJson runs a Parser over the input, filling a JsonValue (or only
 * checking syntax when given null) and reporting a status, an error message and the offset where
 * the value ended; on failure the output value is reset. The JsonGet* helpers turn one parsed
 * value into a typed field and produce a "cannot unmarshal" message on a kind mismatch. On the
 * write side, JsonWriter keeps a stack of first-element flags and an after-key flag so that each
 * call emits exactly the commas it needs. It relies on AppendJsonString for strings and
 * AppendCompactJson for JSON that is already encoded.
 */
#include "internal/common/json.h"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <type_traits>

#include "internal/common/strings.h"

namespace zarn::common {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Only the four JSON white-space bytes count; vertical tab and form feed are not space here.
inline bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Returns 0-15 for a hex digit of either case and -1 otherwise, e.g. 'B' gives 11.
int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence starting at s[0] (n bytes available),
// or 0 when the bytes there are not one (overlong forms, surrogates, code
// points above U+10FFFF and cut-off sequences included). *cp receives the
// code point.
size_t DecodeUTF8(const unsigned char* s, size_t n, uint32_t* cp) {
  const unsigned char c = s[0];
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  // cont(i, lo, hi) is true when byte i exists and lies in [lo, hi]; the narrowed ranges below are
  // what reject overlong forms, surrogates and values past U+10FFFF.
  auto cont = [&](size_t i, unsigned char lo, unsigned char hi) {
    return i < n && s[i] >= lo && s[i] <= hi;
  };
  // Lead bytes C0 and C1 fall outside this range because they could only encode values below 0x80;
  // e.g. C3 A9 gives (3 << 6) | 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1, 0x80, 0xBF)) return 0;
    *cp = (uint32_t(c & 0x1F) << 6) | (s[1] & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    // After E0 the second byte must be at least A0 so the result reaches U+0800; after ED it must
    // be at most 9F so U+D800..U+DFFF cannot come out.
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2, 0x80, 0xBF)) return 0;
    *cp = (uint32_t(c & 0x0F) << 12) | (uint32_t(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // After F0 the second byte must be at least 90 so the result reaches U+10000; after F4 it must
    // be at most 8F so the result stays at or below U+10FFFF.
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2, 0x80, 0xBF) || !cont(3, 0x80, 0xBF)) return 0;
    *cp = (uint32_t(c & 0x07) << 18) | (uint32_t(s[1] & 0x3F) << 12) |
          (uint32_t(s[2] & 0x3F) << 6) | (s[3] & 0x3F);
    return 4;
  }
  return 0;
}

// The inverse of DecodeUTF8, with the length chosen by the value, e.g. 0xE9 is below 0x800 and
// becomes C3 A9. No range check is made; callers in this file pass at most U+10FFFF.
void AppendUTF8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// The offending byte of a syntax error, quoted in single quotes. A byte at
// or above 0x80 is shown as the code point of the same number.
std::string QuoteChar(unsigned char c) {
  // Control characters with a C escape name are shown by that name, and a single quote is escaped
  // so the quoting stays unambiguous.
  switch (c) {
    case '\'':
      return "'\\''";
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    default:
      break;
  }
  std::string s = "'";
  // Printable ASCII appears as itself; other C0 controls and DEL appear as \xNN, e.g. 0x01 gives
  // '\x01'.
  if (c >= 0x20 && c < 0x7F) {
    s.push_back(static_cast<char>(c));
  } else if (c < 0x20 || c == 0x7F) {
    s += "\\x";
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 0xF]);
  } else if (c < 0xA1 || c == 0xAD) {  // C1 controls, NBSP, soft hyphen
    s += "\\u00";
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 0xF]);
  } else {
    AppendUTF8(&s, c);
  }
  s.push_back('\'');
  return s;
}

// A recursive-descent reader over one input. Recursion happens only when a
// container opens, and containers are capped at kJsonMaxDepth, so the stack
// depth is bounded whatever the input. With a null output value it only
// checks the syntax.
class Parser {
 public:
  // The cursor works on unsigned bytes so comparisons against 0x80 and 0x20 need no sign handling.
  explicit Parser(std::string_view in)
      : begin_(reinterpret_cast<const unsigned char*>(in.data())),
        cur_(begin_),
        end_(begin_ + in.size()) {}

  void SkipSpace() {
    while (cur_ < end_ && IsSpace(*cur_)) ++cur_;
  }
  bool AtEnd() const { return cur_ >= end_; }
  // Reads without a bounds check; call it only when AtEnd() is false.
  unsigned char Peek() const { return *cur_; }
  // Byte offset of the cursor from the start of the input, used for raw ranges, number text and
  // the end reported by ParseJson.
  size_t Offset() const { return static_cast<size_t>(cur_ - begin_); }

  // Reads one value (leading white space allowed) into out (may be null).
  // depth is the number of containers already open around it.
  bool Value(JsonValue* out, int depth) {
    SkipSpace();
    // Running out of input before a value starts counts as truncation rather than malformed input,
    // so callers can tell an incomplete document from a bad one.
    if (AtEnd()) return Truncated();
    // Offset of the value's first byte after leading white space; it becomes raw_begin and, for
    // numbers, the start of the copied text.
    const size_t start = Offset();
    bool ok;
    switch (*cur_) {
      case '{':
        // With depth 0 at the top level, a container may open only while fewer than kJsonMaxDepth
        // enclose it; its contents are read with depth + 1.
        if (depth >= kJsonMaxDepth) return Fail("exceeded max depth");
        if (out) out->kind = JsonValue::Kind::kObject;
        ok = Object(out, depth + 1);
        break;
      case '[':
        if (depth >= kJsonMaxDepth) return Fail("exceeded max depth");
        if (out) out->kind = JsonValue::Kind::kArray;
        ok = Array(out, depth + 1);
        break;
      case '"':
        if (out) out->kind = JsonValue::Kind::kString;
        ok = String(out ? &out->text : nullptr);
        break;
      // The kind is set before the literal is checked; if the check fails, the partly filled value
      // is cleared later by ParseJson.
      case 't':
        if (out) {
          out->kind = JsonValue::Kind::kBool;
          out->boolean = true;
        }
        ok = Literal("true");
        break;
      case 'f':
        if (out) out->kind = JsonValue::Kind::kBool;
        ok = Literal("false");
        break;
      case 'n':
        if (out) out->kind = JsonValue::Kind::kNull;
        ok = Literal("null");
        break;
      default:
        // A number is kept as its exact source text rather than converted, so no precision is lost
        // here; the typed getters convert it later.
        if (*cur_ == '-' || IsDigit(*cur_)) {
          if (out) out->kind = JsonValue::Kind::kNumber;
          ok = Number();
          if (ok && out)
            out->text.assign(reinterpret_cast<const char*>(begin_) + start, Offset() - start);
          break;
        }
        // Any other byte, such as a capitalized literal or a '+', starts no value and is
        // malformed.
        return Fail("invalid character " + QuoteChar(*cur_) + " looking for beginning of value");
    }
    if (!ok) return false;
    // raw_begin and raw_end bound the value's own source bytes, e.g. for top-level input "  [1,
    // 2]" they are 2 and 8.
    if (out) {
      out->raw_begin = start;
      out->raw_end = Offset();
    }
    return true;
  }

  JsonStatus status() const { return status_; }
  std::string& error() { return error_; }

  // Public so that ParseJson can report trailing data through the same fields; it always returns
  // false so callers can write return Fail(...).
  bool Fail(std::string msg) {
    status_ = JsonStatus::kMalformed;
    error_ = std::move(msg);
    return false;
  }

 private:
  bool Truncated() {
    status_ = JsonStatus::kTruncated;
    error_ = "unexpected end of JSON input";
    return false;
  }

  // At '{'.
  bool Object(JsonValue* out, int depth) {
    ++cur_;
    SkipSpace();
    // An input that ends right after '{' is truncated.
    if (AtEnd()) return Truncated();
    if (*cur_ == '}') {
      ++cur_;
      return true;
    }
    for (;;) {
      // Each path into the loop or back to its top has skipped space and checked AtEnd, so *cur_
      // is always in bounds here.
      if (*cur_ != '"') {
        return Fail("invalid character " + QuoteChar(*cur_) +
                    " looking for beginning of object key string");
      }
      JsonValue* member = nullptr;
      if (out) {
        // The member is appended before its key and value are read, so a failure leaves a partial
        // member; ParseJson then discards the whole value. Duplicate keys are all kept, in input
        // order.
        out->members.emplace_back();
        // This pointer stays usable because out->members is not touched again until this member's
        // value has been read; nested values grow their own vectors.
        member = &out->members.back().second;
        if (!String(&out->members.back().first)) return false;
      } else if (!String(nullptr)) {
        return false;
      }
      SkipSpace();
      if (AtEnd()) return Truncated();
      if (*cur_ != ':') return Fail("invalid character " + QuoteChar(*cur_) + " after object key");
      ++cur_;
      // Value skips the space after ':'; depth already includes this object.
      if (!Value(member, depth)) return false;
      SkipSpace();
      if (AtEnd()) return Truncated();
      if (*cur_ == '}') {
        ++cur_;
        return true;
      }
      if (*cur_ != ',') {
        return Fail("invalid character " + QuoteChar(*cur_) + " after object key:value pair");
      }
      // After a comma only a key may follow, so a trailing comma as in {"a":1,} fails at the loop
      // top while looking for an object key string.
      ++cur_;
      SkipSpace();
      if (AtEnd()) return Truncated();
    }
  }

  // At '['.
  bool Array(JsonValue* out, int depth) {
    ++cur_;
    SkipSpace();
    if (AtEnd()) return Truncated();
    if (*cur_ == ']') {
      ++cur_;
      return true;
    }
    for (;;) {
      // As in Object, the element is appended first and filled in place; nested reads do not touch
      // out->items.
      JsonValue* item = nullptr;
      if (out) {
        out->items.emplace_back();
        item = &out->items.back();
      }
      if (!Value(item, depth)) return false;
      SkipSpace();
      if (AtEnd()) return Truncated();
      if (*cur_ == ']') {
        ++cur_;
        return true;
      }
      if (*cur_ != ',')
        return Fail("invalid character " + QuoteChar(*cur_) + " after array element");
      // After a comma Value runs again, so a trailing comma as in [1,] fails with "looking for
      // beginning of value".
      ++cur_;
    }
  }

  // The first letter has already matched in Value; the rest is checked byte by byte, so "nul" at
  // end of input is truncated and "nulx" fails expecting 'l'. A letter right after the word is
  // left for the caller.
  bool Literal(const char* word) {
    ++cur_;
    for (const char* w = word + 1; *w; ++w, ++cur_) {
      if (AtEnd()) return Truncated();
      if (*cur_ != static_cast<unsigned char>(*w)) {
        return Fail("invalid character " + QuoteChar(*cur_) + " in literal " + word +
                    " (expecting " + QuoteChar(static_cast<unsigned char>(*w)) + ")");
      }
    }
    return true;
  }

  // The JSON number grammar. The number ends at the first byte that cannot
  // continue it; the caller judges that byte.
  bool Number() {
    if (*cur_ == '-') {
      ++cur_;
      if (AtEnd()) return Truncated();
      if (!IsDigit(*cur_))
        return Fail("invalid character " + QuoteChar(*cur_) + " in numeric literal");
    }
    // A leading zero takes no more digits: in "012" the number ends after '0' and the caller
    // judges the '1'.
    if (*cur_ == '0') {
      ++cur_;
    } else {
      while (cur_ < end_ && IsDigit(*cur_)) ++cur_;
    }
    // A fraction needs at least one digit: "1." at end of input is truncated, "1.x" is malformed.
    if (cur_ < end_ && *cur_ == '.') {
      ++cur_;
      if (AtEnd()) return Truncated();
      if (!IsDigit(*cur_)) {
        return Fail("invalid character " + QuoteChar(*cur_) +
                    " after decimal point in numeric literal");
      }
      while (cur_ < end_ && IsDigit(*cur_)) ++cur_;
    }
    // The exponent takes an optional sign and then at least one digit, e.g. "1e+" at end of input
    // is truncated.
    if (cur_ < end_ && (*cur_ == 'e' || *cur_ == 'E')) {
      ++cur_;
      if (AtEnd()) return Truncated();
      if (*cur_ == '+' || *cur_ == '-') {
        ++cur_;
        if (AtEnd()) return Truncated();
      }
      if (!IsDigit(*cur_)) {
        return Fail("invalid character " + QuoteChar(*cur_) + " in exponent of numeric literal");
      }
      while (cur_ < end_ && IsDigit(*cur_)) ++cur_;
    }
    return true;
  }

  // Four hex digits at p (which must hold at least four bytes); -1 if not.
  static int Hex4(const unsigned char* p) {
    // Builds the value one nibble at a time, high first, e.g. "00e9" gives 0xE9.
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = HexValue(p[i]);
      if (h < 0) return -1;
      v = (v << 4) | h;
    }
    return v;
  }

  // At '"'. Decodes into out (may be null): escapes resolved, surrogate
  // pairs joined, lone surrogates and invalid UTF-8 bytes replaced by U+FFFD.
  bool String(std::string* out) {
    ++cur_;
    for (;;) {
      const unsigned char* run = cur_;
      while (cur_ < end_ && *cur_ >= 0x20 && *cur_ < 0x80 && *cur_ != '"' && *cur_ != '\\') ++cur_;
      if (out && cur_ > run) out->append(reinterpret_cast<const char*>(run), cur_ - run);
      if (AtEnd()) return Truncated();
      const unsigned char c = *cur_;
      if (c == '"') {
        ++cur_;
        return true;
      }
      if (c == '\\') {
        if (!Escape(out)) return false;
        continue;
      }
      // Raw bytes below 0x20 are not allowed in JSON strings, so a literal newline inside a string
      // is malformed.
      if (c < 0x20) return Fail("invalid character " + QuoteChar(c) + " in string literal");
      uint32_t cp;
      const size_t n = DecodeUTF8(cur_, static_cast<size_t>(end_ - cur_), &cp);
      // Each undecodable byte becomes one U+FFFD and decoding resumes at the next byte, so E2 82
      // followed by a quote yields two replacements.
      if (n == 0) {
        if (out) out->append(kReplacement, 3);
        ++cur_;
      } else {
        if (out) out->append(reinterpret_cast<const char*>(cur_), n);
        cur_ += n;
      }
    }
  }

  // At '\\' inside a string.
  bool Escape(std::string* out) {
    ++cur_;
    if (AtEnd()) return Truncated();
    const unsigned char c = *cur_++;
    char simple = 0;
    switch (c) {
      case '"':
        simple = '"';
        break;
      case '\\':
        simple = '\\';
        break;
      case '/':
        simple = '/';
        break;
      case 'b':
        simple = '\b';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      case 'u':
        break;
      default:
        --cur_;
        return Fail("invalid character " + QuoteChar(c) + " in string escape code");
    }
    if (simple) {
      if (out) out->push_back(simple);
      return true;
    }
    // All four digits are checked before Hex4 reads them, so it never reads past end_; a short
    // escape at end of input is truncated, while a bad digit fails with the cursor on it.
    for (int i = 0; i < 4; ++i) {
      if (cur_ + i >= end_) {
        cur_ = end_;
        return Truncated();
      }
      if (HexValue(cur_[i]) < 0) {
        cur_ += i;
        return Fail("invalid character " + QuoteChar(*cur_) +
                    " in \\u hexadecimal character escape");
      }
    }
    uint32_t cp = static_cast<uint32_t>(Hex4(cur_));
    cur_ += 4;
    if (cp >= 0xD800 && cp < 0xE000) {
      // A high surrogate joins with an immediately following low one;
      // anything else is a lone surrogate. The next escape, if not taken
      // here, is read on its own.
      uint32_t joined = 0;
      if (cp < 0xDC00 && end_ - cur_ >= 6 && cur_[0] == '\\' && cur_[1] == 'u') {
        const int lo = Hex4(cur_ + 2);
        // Hex4 returns -1 on a bad digit, which fails this range test, so a malformed second
        // escape is reported when String reads it in turn.
        if (lo >= 0xDC00 && lo < 0xE000) {
          joined = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
          cur_ += 6;
        }
      }
      // A joined pair is at least 0x10000, so zero can mark that no pair was formed.
      cp = joined ? joined : 0xFFFD;
    }
    if (out) AppendUTF8(out, cp);
    return true;
  }

  // begin_ stays fixed for offset arithmetic; only cur_ moves, and only forward.
  const unsigned char* begin_;
  const unsigned char* cur_;
  const unsigned char* end_;
  // status_ and error_ hold the outcome of the most recent failure, if any.
  JsonStatus status_ = JsonStatus::kOk;
  std::string error_;
};

// Always returns false so callers can return it directly; for numbers the text is included, e.g.
// "cannot unmarshal number 1.5 into field n of type int".
bool TypeError(const JsonValue& v, std::string_view field, const char* type, std::string* err) {
  std::string what = JsonKindName(v.kind);
  if (v.kind == JsonValue::Kind::kNumber) what += " " + v.text;
  *err = "cannot unmarshal " + what + " into field " + std::string(field) + " of type " + type;
  return false;
}

// An integer literal: optional '-', digits, no fraction or exponent.
bool IsIntegerLiteral(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c == '.' || c == 'e' || c == 'E') return false;
  }
  return true;
}

template <typename T>
bool GetInteger(const JsonValue& v, std::string_view field, const char* type, T* out,
                std::string* err) {
  if (v.kind != JsonValue::Kind::kNumber || !IsIntegerLiteral(v.text)) {
    return TypeError(v, field, type, err);
  }
  // A negative literal is a type error for unsigned targets, e.g. -1 or -0 into uint64.
  if constexpr (std::is_unsigned_v<T>) {
    if (v.text[0] == '-') return TypeError(v, field, type, err);
  }
  T value{};
  const char* first = v.text.data();
  const char* last = first + v.text.size();
  auto [ptr, ec] = std::from_chars(first, last, value);
  // from_chars reports out-of-range values, so 9223372036854775808 into int64 fails as a type
  // error rather than wrapping.
  if (ec != std::errc() || ptr != last) return TypeError(v, field, type, err);
  *out = value;
  return true;
}

}  // namespace

// out is reset first so it never keeps earlier content. On success end is the offset just past the
// value, before any trailing space; with only_value false the bytes after it are not examined.
JsonParse ParseJson(std::string_view input, JsonValue* out, bool only_value) {
  JsonParse res;
  if (out) *out = JsonValue{};
  Parser p(input);
  p.SkipSpace();
  // Input that is empty or all white space is reported as kEmpty, with end at the input's length.
  if (p.AtEnd()) {
    res.status = JsonStatus::kEmpty;
    res.end = input.size();
    return res;
  }
  bool ok = p.Value(out, 0);
  const size_t end = p.Offset();
  if (ok && only_value) {
    p.SkipSpace();
    if (!p.AtEnd()) {
      ok = p.Fail("invalid character " + QuoteChar(p.Peek()) + " after top-level value");
    }
  }
  if (!ok) {
    res.status = p.status();
    res.error = std::move(p.error());
    if (out) *out = JsonValue{};
    return res;
  }
  res.end = end;
  return res;
}

// "unknown" is returned only for a value outside the enumerators.
const char* JsonKindName(JsonValue::Kind k) {
  switch (k) {
    case JsonValue::Kind::kNull:
      return "null";
    case JsonValue::Kind::kBool:
      return "bool";
    case JsonValue::Kind::kNumber:
      return "number";
    case JsonValue::Kind::kString:
      return "string";
    case JsonValue::Kind::kArray:
      return "array";
    case JsonValue::Kind::kObject:
      return "object";
  }
  return "unknown";
}

bool JsonGetString(const JsonValue& v, std::string_view field, std::string* out, std::string* err) {
  if (v.kind != JsonValue::Kind::kString) return TypeError(v, field, "string", err);
  *out = v.text;
  return true;
}

bool JsonGetBool(const JsonValue& v, std::string_view field, bool* out, std::string* err) {
  if (v.kind != JsonValue::Kind::kBool) return TypeError(v, field, "bool", err);
  *out = v.boolean;
  return true;
}

bool JsonGetInt64(const JsonValue& v, std::string_view field, int64_t* out, std::string* err) {
  return GetInteger(v, field, "int64", out, err);
}

bool JsonGetUint64(const JsonValue& v, std::string_view field, uint64_t* out, std::string* err) {
  return GetInteger(v, field, "uint64", out, err);
}

bool JsonGetInt(const JsonValue& v, std::string_view field, int* out, std::string* err) {
  return GetInteger(v, field, "int", out, err);
}

bool JsonGetTime(const JsonValue& v, std::string_view field, Time* out, std::string* err) {
  if (v.kind != JsonValue::Kind::kString) return TypeError(v, field, "time", err);
  std::string why;
  // The value must be a string in RFC 3339 form; on failure the message quotes the text and adds
  // the parser's reason.
  std::optional<Time> t = ParseRFC3339(v.text, &why);
  if (!t) {
    *err =
        "field " + std::string(field) + ": parsing time " + Quote(v.text) + " as RFC 3339: " + why;
    return false;
  }
  *out = *t;
  return true;
}

bool JsonGetStrings(const JsonValue& v, std::string_view field, std::vector<std::string>* out,
                    std::string* err) {
  if (v.kind != JsonValue::Kind::kArray) return TypeError(v, field, "[]string", err);
  std::vector<std::string> list;
  list.reserve(v.items.size());
  for (const JsonValue& item : v.items) {
    // A null element becomes an empty string; any other non-string element fails with that
    // element's kind. out is assigned only after every element passes, so an error leaves it
    // unchanged.
    if (item.kind == JsonValue::Kind::kNull) {
      list.emplace_back();
    } else if (item.kind == JsonValue::Kind::kString) {
      list.push_back(item.text);
    } else {
      return TypeError(item, field, "string", err);
    }
  }
  *out = std::move(list);
  return true;
}

// ---- writing ----

void AppendJsonString(std::string* out, std::string_view s) {
  // ASCII bytes written as they are; a table keeps the common run cheap.
  static constexpr auto kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[c] = true;
    for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = false;
    return t;
  }();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n && kPlain[p[i]]) ++i;
  if (i == n) {
    // The usual case (keys, ids, URLs): one copy with its quotes.
    const size_t at = out->size();
    out->resize(at + n + 2);
    char* d = out->data() + at;
    d[0] = '"';
    if (n > 0) std::memcpy(d + 1, s.data(), n);
    d[n + 1] = '"';
    return;
  }
  out->push_back('"');
  size_t start = 0;
  // start is the first byte not yet copied; flush copies the pending run [start, upto) before an
  // escape is written.
  auto flush = [&](size_t upto) {
    if (upto > start) out->append(s.data() + start, upto - start);
  };
  while (i < n) {
    while (i < n && kPlain[p[i]]) ++i;
    if (i == n) break;
    const unsigned char c = p[i];
    if (c < 0x80) {
      flush(i);
      switch (c) {
        case '"':
          out->append("\\\"");
          break;
        case '\\':
          out->append("\\\\");
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        case '\t':
          out->append("\\t");
          break;
        default:
          out->append("\\u00");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    uint32_t cp;
    const size_t len = DecodeUTF8(p + i, n - i, &cp);
    if (len == 0) {
      flush(i);
      out->append("\\ufffd");
      start = ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      flush(i);
      out->append(cp == 0x2028 ? "\\u2028" : "\\u2029");
      i += len;
      start = i;
    } else {
      i += len;
    }
  }
  flush(n);
  out->push_back('"');
}

// The input is taken as already valid JSON: white space outside strings is dropped and, inside
// strings, the same HTML and U+2028/U+2029 escapes as AppendJsonString are applied, with no other
// check of UTF-8.
void AppendCompactJson(std::string* out, std::string_view json) {
  // Bytes that need a look inside a string; all others are copied in runs
  // (card content is written this way on every listing and lookup).
  static constexpr auto kSpecial = [] {
    std::array<bool, 256> t{};
    // 0xE2 is the lead byte of both U+2028 (E2 80 A8) and U+2029 (E2 80 A9), so it is the only
    // multi-byte lead that needs a look.
    for (unsigned char c : {'"', '\\', '<', '>', '&', '\xE2'}) t[c] = true;
    return t;
  }();
  const auto* p = reinterpret_cast<const unsigned char*>(json.data());
  const size_t n = json.size();
  out->reserve(out->size() + n);
  bool in_string = false;
  size_t i = 0;
  while (i < n) {
    const size_t run = i;
    if (!in_string) {
      while (i < n && !IsSpace(p[i]) && p[i] != '"') ++i;
      out->append(json.data() + run, i - run);
      if (i == n) break;
      if (p[i] == '"') {
        out->push_back('"');
        in_string = true;
      }
      ++i;  // white space outside strings is dropped
      continue;
    }
    while (i < n && !kSpecial[p[i]]) ++i;
    out->append(json.data() + run, i - run);
    if (i == n) break;
    const unsigned char c = p[i];
    switch (c) {
      case '"':
        in_string = false;
        out->push_back('"');
        ++i;
        break;
      case '\\':
        // An escape is copied whole so that an escaped quote does not end
        // the string.
        out->push_back('\\');
        // A backslash at the very end is copied alone; i then passes n and the loop stops.
        if (i + 1 < n) out->push_back(static_cast<char>(p[i + 1]));
        i += 2;
        break;
      case '<':
        out->append("\\u003c");
        ++i;
        break;
      case '>':
        out->append("\\u003e");
        ++i;
        break;
      case '&':
        out->append("\\u0026");
        ++i;
        break;
      default:  // 0xE2: U+2028 and U+2029 are escaped, other sequences kept
        if (i + 2 < n && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
          out->append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
          i += 3;
        } else {
          out->push_back(static_cast<char>(c));
          ++i;
        }
    }
  }
}

// Called before every key and value. Right after Key no comma is written; otherwise the innermost
// container's flag decides: the first element clears it and later ones get a comma. With an empty
// stack nothing is written, so top-level values are not separated.
void JsonWriter::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (first_.back()) {
      first_.back() = false;
    } else {
      out_->push_back(',');
    }
  }
}

void JsonWriter::BeginObject() {
  Separate();
  out_->push_back('{');
  // The flag is pushed after Separate so the container itself counts as an element of its parent.
  first_.push_back(true);
}

// Begin and End calls must be balanced by the caller; the emptiness check only avoids popping an
// empty stack.
void JsonWriter::EndObject() {
  out_->push_back('}');
  if (!first_.empty()) first_.pop_back();
}

void JsonWriter::BeginArray() {
  Separate();
  out_->push_back('[');
  first_.push_back(true);
}

void JsonWriter::EndArray() {
  out_->push_back(']');
  if (!first_.empty()) first_.pop_back();
}

void JsonWriter::Key(std::string_view k) {
  Separate();
  AppendJsonString(out_, k);
  out_->push_back(':');
  // E.g. Key("a"); Int(1); Key("b") inside an object yields "a":1,"b": because the value after a
  // key takes no comma.
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  Separate();
  AppendJsonString(out_, s);
}

void JsonWriter::Int(int64_t v) {
  Separate();
  // 24 bytes exceed the 20 characters of the longest int64 or uint64 text, so to_chars always has
  // room.
  char buf[24];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, ptr);
}

void JsonWriter::Uint(uint64_t v) {
  Separate();
  char buf[24];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, ptr);
}

void JsonWriter::Bool(bool b) {
  Separate();
  out_->append(b ? "true" : "false");
}

void JsonWriter::Null() {
  Separate();
  out_->append("null");
}

void JsonWriter::Time(const common::Time& t) {
  Separate();
  // RFC 3339 text holds nothing that needs escaping.
  out_->push_back('"');
  out_->append(FormatRFC3339OrClamp(t));
  out_->push_back('"');
}

void JsonWriter::Raw(std::string_view json) {
  Separate();
  const size_t before = out_->size();
  AppendCompactJson(out_, json);
  // Input that is empty or all white space writes nothing, so null is written instead to keep the
  // output valid.
  if (out_->size() == before) out_->append("null");
}

void JsonWriter::Strings(const std::vector<std::string>& v) {
  // The array is one value in its parent, so the usual comma rules apply to it as a whole.
  BeginArray();
  for (const std::string& s : v) String(s);
  EndArray();
}

}  // namespace zarn::common
