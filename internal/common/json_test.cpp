/*
 * Unit tests for the JSON reader, the typed getters and the writers. Reader tests give ParseJson
 * literal inputs and check the decoded tree, raw spans, end offset, and exact status and error
 * text, often in both modes (with a tree and with a null out), which must agree. Getter tests run
 * each helper over elements of one parsed array. Writer tests compare appended text byte for byte,
 * and the round-trip test feeds AppendJsonString output back through the reader.
 */
#include "internal/common/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarn::common {
namespace {

using Kind = JsonValue::Kind;

// Uses EXPECT rather than ASSERT, so one bad case does not stop a table loop; on failure it still
// returns whatever tree was built. only_value is true, so trailing text also fails.
JsonValue MustParse(std::string_view in) {
  JsonValue v;
  JsonParse p = ParseJson(in, &v, /*only_value=*/true);
  EXPECT_EQ(p.status, JsonStatus::kOk) << in << ": " << p.error;
  return v;
}

TEST(JsonParse, StringDecoding) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\u0000")", std::string("\0", 1)},
      // Surrogate pairs join; lone halves become U+FFFD.
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},
      {R"("\ude00")", "\xEF\xBF\xBD"},
      {R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"("\ud83d\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      // Valid UTF-8 stays; every invalid byte becomes one U+FFFD.
      {"\"h\xC3\xA9llo\"", "h\xC3\xA9llo"},
      {"\"a\xFF"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // UTF-8 surrogate
      {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\"\xF4\x90\x80\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xF0\x9F\x98\x80\x7F\"", "\xF0\x9F\x98\x80\x7F"},
  };
  for (const Case& c : cases) {
    JsonValue v = MustParse(c.in);
    EXPECT_EQ(v.kind, Kind::kString) << c.in;
    EXPECT_EQ(v.text, c.want) << c.in;
  }
}

// The object has blanks around it and a repeated key "a"; the tree keeps both members in input
// order, leaving the choice between them to lookups.
TEST(JsonParse, ValuesAndRawSpans) {
  const std::string src = R"( {"a" : [1, -2.5e+3, true, false, null] , "b":{ "c" : "x" }, "a":0} )";
  JsonValue v;
  JsonParse p = ParseJson(src, &v, true);
  ASSERT_EQ(p.status, JsonStatus::kOk) << p.error;
  ASSERT_EQ(v.kind, Kind::kObject);
  ASSERT_EQ(v.members.size(), 3u);  // duplicates are kept in order
  EXPECT_EQ(v.members[0].first, "a");
  EXPECT_EQ(v.members[2].first, "a");
  const JsonValue& arr = v.members[0].second;
  ASSERT_EQ(arr.kind, Kind::kArray);
  ASSERT_EQ(arr.items.size(), 5u);
  EXPECT_EQ(arr.items[0].text, "1");
  EXPECT_EQ(arr.items[1].kind, Kind::kNumber);
  // Numbers keep their literal text, exponent sign included, not a normalised form.
  EXPECT_EQ(arr.items[1].text, "-2.5e+3");
  EXPECT_TRUE(arr.items[2].boolean);
  EXPECT_EQ(arr.items[3].kind, Kind::kBool);
  EXPECT_FALSE(arr.items[3].boolean);
  EXPECT_TRUE(arr.items[4].IsNull());

  // Spans exclude surrounding white space: the whole value starts at offset 1, after the leading
  // blank, and ends before the trailing one, while blanks inside a container stay in its span.
  auto raw = [&](const JsonValue& x) { return src.substr(x.raw_begin, x.raw_end - x.raw_begin); };
  EXPECT_EQ(raw(v), src.substr(1, src.size() - 2));
  EXPECT_EQ(raw(arr), "[1, -2.5e+3, true, false, null]");
  EXPECT_EQ(raw(v.members[1].second), R"({ "c" : "x" })");
  EXPECT_EQ(raw(v.members[1].second.members[0].second), R"("x")");
  // end lies just after the closing brace, not after the trailing blank, even though only_value
  // made the reader look past it.
  EXPECT_EQ(p.end, src.size() - 1);
}

// The thirty-digit literal is accepted: the reader checks only number syntax and leaves range to
// the typed getters.
TEST(JsonParse, Numbers) {
  const std::vector<std::string> good = {
      "0", "-0", "12", "-12", "0.5", "1e5", "1E-5", "1.25e+10", "123456789012345678901234567890"};
  for (const std::string& n : good) {
    JsonValue v = MustParse(n);
    EXPECT_EQ(v.kind, Kind::kNumber) << n;
    EXPECT_EQ(v.text, n);
  }
  struct Bad {
    std::string in;
    JsonStatus status;
    std::string error;
  };
  // "01" is the complete number "0" followed by a stray '1'. Input stopping where a digit is still
  // required ("-", "1.", "1e+") is truncated; a wrong byte there ("-a", "1.x", "1ex") is
  // malformed.
  const std::vector<Bad> bad = {
      {"01", JsonStatus::kMalformed, "invalid character '1' after top-level value"},
      {"-a", JsonStatus::kMalformed, "invalid character 'a' in numeric literal"},
      {"1.x", JsonStatus::kMalformed,
       "invalid character 'x' after decimal point in numeric literal"},
      {"1e+", JsonStatus::kTruncated, "unexpected end of JSON input"},
      {"1ex", JsonStatus::kMalformed, "invalid character 'x' in exponent of numeric literal"},
      {"+1", JsonStatus::kMalformed, "invalid character '+' looking for beginning of value"},
      {".5", JsonStatus::kMalformed, "invalid character '.' looking for beginning of value"},
      {"-", JsonStatus::kTruncated, "unexpected end of JSON input"},
      {"1.", JsonStatus::kTruncated, "unexpected end of JSON input"},
  };
  for (const Bad& b : bad) {
    JsonValue v;
    JsonParse p = ParseJson(b.in, &v, true);
    EXPECT_EQ(p.status, b.status) << b.in;
    EXPECT_EQ(p.error, b.error) << b.in;
  }
}

// Ending while a value is still open gives kTruncated; any wrong byte seen before the end gives
// kMalformed, so "tru" is truncated but "nul1" is malformed.
TEST(JsonParse, TruncatedVersusMalformed) {
  struct Case {
    std::string in;
    JsonStatus status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", JsonStatus::kEmpty, ""},
      {" \t\r\n ", JsonStatus::kEmpty, ""},
      {"{", JsonStatus::kTruncated, "unexpected end of JSON input"},
      {R"({"a")", JsonStatus::kTruncated, "unexpected end of JSON input"},
      {R"({"a":)", JsonStatus::kTruncated, "unexpected end of JSON input"},
      {R"({"a":1,)", JsonStatus::kTruncated, "unexpected end of JSON input"},
      {R"(["abc)", JsonStatus::kTruncated, "unexpected end of JSON input"},
      {R"("\u12)", JsonStatus::kTruncated, "unexpected end of JSON input"},
      {R"("\)", JsonStatus::kTruncated, "unexpected end of JSON input"},
      {"[1", JsonStatus::kTruncated, "unexpected end of JSON input"},
      {"tru", JsonStatus::kTruncated, "unexpected end of JSON input"},
      {"}", JsonStatus::kMalformed, "invalid character '}' looking for beginning of value"},
      {"{1:2}", JsonStatus::kMalformed,
       "invalid character '1' looking for beginning of object key string"},
      {R"({"a" 1})", JsonStatus::kMalformed, "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", JsonStatus::kMalformed,
       "invalid character '\"' after object key:value pair"},
      {R"({"a":1,})", JsonStatus::kMalformed,
       "invalid character '}' looking for beginning of object key string"},
      {"[1 2]", JsonStatus::kMalformed, "invalid character '2' after array element"},
      {"[1,]", JsonStatus::kMalformed, "invalid character ']' looking for beginning of value"},
      {"nul1", JsonStatus::kMalformed, "invalid character '1' in literal null (expecting 'l')"},
      {"\"a\nb\"", JsonStatus::kMalformed, "invalid character '\\n' in string literal"},
      {R"("\x")", JsonStatus::kMalformed, "invalid character 'x' in string escape code"},
      {R"("\u12g4")", JsonStatus::kMalformed,
       "invalid character 'g' in \\u hexadecimal character escape"},
      {"{} x", JsonStatus::kMalformed, "invalid character 'x' after top-level value"},
      {"\x01", JsonStatus::kMalformed, "invalid character '\\x01' looking for beginning of value"},
      // A syntax error ahead of the end wins over the missing rest.
      {R"({"a":[1,}])", JsonStatus::kMalformed,
       "invalid character '}' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    JsonValue v;
    JsonParse p = ParseJson(c.in, &v, true);
    EXPECT_EQ(p.status, c.status) << c.in;
    EXPECT_EQ(p.error, c.error) << c.in;
    // Checking without building a tree gives the same verdict.
    JsonParse q = ParseJson(c.in, nullptr, true);
    EXPECT_EQ(q.status, c.status) << c.in;
    EXPECT_EQ(q.error, c.error) << c.in;
  }
}

// end is 7, the length of {"a":1}; with only_value set, trailing white space is accepted yet end
// still stops before it.
TEST(JsonParse, OnlyValueAndEnd) {
  JsonValue v;
  JsonParse p = ParseJson(R"({"a":1} trailing)", &v, /*only_value=*/false);
  ASSERT_EQ(p.status, JsonStatus::kOk);
  EXPECT_EQ(p.end, 7u);
  EXPECT_EQ(v.members.size(), 1u);

  p = ParseJson(R"({"a":1} trailing)", &v, /*only_value=*/true);
  EXPECT_EQ(p.status, JsonStatus::kMalformed);
  EXPECT_EQ(p.error, "invalid character 't' after top-level value");

  p = ParseJson("{\"a\":1}\n\t ", &v, /*only_value=*/true);
  EXPECT_EQ(p.status, JsonStatus::kOk);
  EXPECT_EQ(p.end, 7u);

  // A number at the very end of the input is complete; a second value
  // after it is not examined unless only_value is set.
  p = ParseJson("12 13", &v, false);
  EXPECT_EQ(p.status, JsonStatus::kOk);
  EXPECT_EQ(v.text, "12");
  p = ParseJson("12 13", &v, true);
  EXPECT_EQ(p.status, JsonStatus::kMalformed);
}

// nested(n) gives n openers then n closers; 64 levels pass in both modes and 65 fail. The object
// chain counts the same way: replacing 1 by {} adds the 65th container.
TEST(JsonParse, DepthCap) {
  auto nested = [](int depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_EQ(ParseJson(nested(kJsonMaxDepth, '[', ']'), nullptr, true).status, JsonStatus::kOk);
  JsonValue v;
  EXPECT_EQ(ParseJson(nested(kJsonMaxDepth, '[', ']'), &v, true).status, JsonStatus::kOk);

  JsonParse p = ParseJson(nested(kJsonMaxDepth + 1, '[', ']'), &v, true);
  EXPECT_EQ(p.status, JsonStatus::kMalformed);
  EXPECT_EQ(p.error, "exceeded max depth");

  std::string objects;
  for (int i = 0; i < kJsonMaxDepth; ++i) objects += "{\"k\":";
  EXPECT_EQ(ParseJson(objects + "1" + std::string(kJsonMaxDepth, '}'), &v, true).status,
            JsonStatus::kOk);
  p = ParseJson(objects + "{}" + std::string(kJsonMaxDepth, '}'), &v, true);
  EXPECT_EQ(p.error, "exceeded max depth");

  // Far deeper than the cap, and cut off: reported as too deep, no crash.
  p = ParseJson(std::string(100000, '['), &v, false);
  EXPECT_EQ(p.status, JsonStatus::kMalformed);
  EXPECT_EQ(p.error, "exceeded max depth");
  p = ParseJson(std::string(100000, '['), nullptr, false);
  EXPECT_EQ(p.status, JsonStatus::kMalformed);
}

// Each round builds seed % 24 bytes, 0 to 23, chosen by a linear congruential step from an
// alphabet that includes invalid UTF-8 bytes and a control byte.
TEST(JsonParse, ArbitraryBytesNeverCrash) {
  // A cheap deterministic sweep of short byte strings drawn from the
  // characters that steer the reader; run under the sanitizers.
  const std::string alphabet = "{}[]\",:\\u0123dDeE.-+ tfnrl\xFF\xC3\xED\x01";
  uint32_t seed = 12345;
  JsonValue v;
  for (int i = 0; i < 20000; ++i) {
    std::string in;
    const int len = static_cast<int>(seed % 24);
    for (int j = 0; j < len; ++j) {
      seed = seed * 1103515245u + 12345u;
      in.push_back(alphabet[(seed >> 16) % alphabet.size()]);
    }
    // This step changes the seed even when len is 0; without it a zero length would repeat for
    // every remaining round.
    seed = seed * 1103515245u + 12345u;
    JsonParse a = ParseJson(in, &v, true);
    JsonParse b = ParseJson(in, nullptr, true);
    // Both modes must agree on status; a kOk tree must keep its span inside the input, and every
    // failure other than kEmpty must carry text.
    ASSERT_EQ(a.status, b.status) << in;
    if (a.status == JsonStatus::kOk) {
      EXPECT_LE(v.raw_end, in.size());
    } else if (a.status != JsonStatus::kEmpty) {
      EXPECT_FALSE(a.error.empty());
    }
  }
}

TEST(JsonGet, TypedHelpers) {
  JsonValue v = MustParse(R"([42, -9223372036854775808, 9223372036854775808, 1.5, 1e3, "7", -1,
                              18446744073709551615, 2147483648, true, "2026-10-10T09:21:44.5+02:00",
                              "nope", ["a", null, "b"], ["a", 1]])");
  const auto& it = v.items;
  std::string err;
  int64_t i64 = 0;
  EXPECT_TRUE(JsonGetInt64(it[0], "count", &i64, &err));
  EXPECT_EQ(i64, 42);
  EXPECT_TRUE(JsonGetInt64(it[1], "count", &i64, &err));
  EXPECT_EQ(i64, INT64_MIN);
  // it[1], the int64 minimum, is accepted; it[2], one above the maximum, is rejected with its text
  // quoted. 1.5 and 1e3 both fail, so whole values with a fraction or exponent are refused.
  EXPECT_FALSE(JsonGetInt64(it[2], "count", &i64, &err));  // out of range
  EXPECT_EQ(err, "cannot unmarshal number 9223372036854775808 into field count of type int64");
  EXPECT_FALSE(JsonGetInt64(it[3], "count", &i64, &err));  // fraction
  EXPECT_EQ(err, "cannot unmarshal number 1.5 into field count of type int64");
  EXPECT_FALSE(JsonGetInt64(it[4], "count", &i64, &err));  // exponent
  EXPECT_FALSE(JsonGetInt64(it[5], "count", &i64, &err));  // string
  EXPECT_EQ(err, "cannot unmarshal string into field count of type int64");
  // Still the value read from it[1]: failed calls leave the output as it was.
  EXPECT_EQ(i64, INT64_MIN);  // untouched by failures

  uint64_t u64 = 0;
  EXPECT_FALSE(JsonGetUint64(it[6], "Generation", &u64, &err));
  EXPECT_EQ(err, "cannot unmarshal number -1 into field Generation of type uint64");
  EXPECT_TRUE(JsonGetUint64(it[7], "Generation", &u64, &err));
  EXPECT_EQ(u64, UINT64_MAX);

  int i = 0;
  // 2147483648 is one above the largest 32-bit int, so JsonGetInt refuses what JsonGetInt64
  // accepts.
  EXPECT_FALSE(JsonGetInt(it[8], "statusCode", &i, &err));
  EXPECT_TRUE(JsonGetInt(it[0], "statusCode", &i, &err));
  EXPECT_EQ(i, 42);

  bool b = false;
  EXPECT_TRUE(JsonGetBool(it[9], "ok", &b, &err));
  EXPECT_TRUE(b);
  EXPECT_FALSE(JsonGetBool(it[0], "ok", &b, &err));
  EXPECT_EQ(err, "cannot unmarshal number 42 into field ok of type bool");

  std::string s;
  EXPECT_TRUE(JsonGetString(it[5], "id", &s, &err));
  EXPECT_EQ(s, "7");
  EXPECT_FALSE(JsonGetString(it[12], "id", &s, &err));
  EXPECT_EQ(err, "cannot unmarshal array into field id of type string");

  Time t;
  ASSERT_TRUE(JsonGetTime(it[10], "at", &t, &err)) << err;
  // The +02:00 offset reads back as 7200 seconds and ".5" as 500000000 nanoseconds; an unparsable
  // string's error quotes the string.
  EXPECT_EQ(t.OffsetSeconds(), 7200);
  EXPECT_EQ(t.UnixSeconds(), 1791616904);
  EXPECT_EQ(t.Nanoseconds(), 500000000);
  EXPECT_FALSE(JsonGetTime(it[11], "at", &t, &err));
  EXPECT_NE(err.find("\"nope\""), std::string::npos) << err;
  EXPECT_FALSE(JsonGetTime(it[0], "at", &t, &err));

  std::vector<std::string> list;
  // A null element becomes ""; a number element, or a value that is not an array, fails.
  EXPECT_TRUE(JsonGetStrings(it[12], "tags", &list, &err));
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_FALSE(JsonGetStrings(it[13], "tags", &list, &err));
  EXPECT_FALSE(JsonGetStrings(it[5], "tags", &list, &err));
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0\x01\b\f\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD stays as it is
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJsonString(&out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JsonWrite, Compact) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {" { \"a\" : [ 1 , 2 ] ,\n\t\"b\" : \"x y\" } ", R"({"a":[1,2],"b":"x y"})"},
      {R"("a \" } \\" )", R"("a \" } \\")"},
      {R"({"h":"<b>&</b>"})", R"({"h":"\u003cb\u003e\u0026\u003c/b\u003e"})"},
      {"\"\xE2\x80\xA8\xE2\x80\xA9\"", R"("\u2028\u2029")"},
      {"\"\xFF \xC3\xA9\"", "\"\xFF \xC3\xA9\""},  // other bytes kept
      {"null", "null"},
      {R"("\u003c")", R"("\u003c")"},
  };
  for (const Case& c : cases) {
    std::string out = "prefix:";
    AppendCompactJson(&out, c.in);
    EXPECT_EQ(out, "prefix:" + c.want) << c.in;
  }
}

// Commas appear only between siblings: none after a key and none before a container's first item,
// empty containers included. Keys are escaped like values, Raw compacts and escapes '<', Raw("")
// gives null, and a 120000000-nanosecond fraction prints as ".12".
TEST(JsonWrite, WriterPlacesCommas) {
  std::string out;
  JsonWriter w(&out);
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(-1);
  w.Uint(18446744073709551615u);
  w.Bool(true);
  w.Null();
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.Key("s<");
  w.String("x&y");
  w.Key("raw");
  w.Raw(" [ 1, {\"k\" : \"<\"} ] ");
  w.Key("empty");
  w.Raw("");
  w.Key("list");
  w.Strings({"p", "q"});
  w.Key("t");
  w.Time(Time::FromUnix(1791616904, 120000000, 7200));
  w.Key("zero");
  w.Time(Time{});
  w.EndObject();
  EXPECT_EQ(out, R"({"a":[-1,18446744073709551615,true,null,{},[]],"s\u003c":"x\u0026y",)"
                 R"("raw":[1,{"k":"\u003c"}],"empty":null,"list":["p","q"],)"
                 R"("t":"2026-10-10T09:21:44.12+02:00","zero":"0001-01-01T00:00:00Z"})");
  // What the writer produces reads back.
  EXPECT_EQ(ParseJson(out, nullptr, true).status, JsonStatus::kOk);
}

// Empty text, escaped characters, NUL and control bytes, and quotes and backslashes must all
// decode to the same bytes.
TEST(JsonRoundTrip, WrittenStringsReadBack) {
  const std::vector<std::string> texts = {"", "a<b>&c", "\xE2\x80\xA8", std::string("\0x\x1f", 3),
                                          "\xF0\x9F\x98\x80 \"quoted\" \\"};
  for (const std::string& s : texts) {
    std::string out;
    AppendJsonString(&out, s);
    JsonValue v = MustParse(out);
    EXPECT_EQ(v.text, s);
  }
}

}  // namespace
}  // namespace zarn::common
