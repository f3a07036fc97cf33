// The direct payload reader against the general one: wherever the direct
// reader succeeds it must give exactly the general reader's record, and it
// must succeed on everything EncodeRecordPayload writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "internal/a2a/registry/codec.h"

namespace zarn::registry {
namespace {

const Time kAt = Time::FromUnix(1791616904, 250000000, 7200);

// The general reader: a tree, then the record.
bool General(const std::string& text, Record* out) {
  common::JsonValue v;
  if (common::ParseJson(text, &v, /*only_value=*/true).status != common::JsonStatus::kOk) {
    return false;
  }
  std::string err;
  return DecodeRecordPayload(v, text, out, &err);
}

// Field-by-field equality, times exactly (instant, offset, monotonic part).
void ExpectSameRecord(const Record& a, const Record& b, const std::string& text) {
  SCOPED_TRACE(text);
  EXPECT_EQ(a.NodeID, b.NodeID);
  EXPECT_EQ(a.PublicKey, b.PublicKey);
  EXPECT_EQ(a.Endpoints, b.Endpoints);
  EXPECT_EQ(a.Card_, b.Card_);
  EXPECT_EQ(a.Skills, b.Skills);
  EXPECT_EQ(a.Labels, b.Labels);
  EXPECT_EQ(a.Status_, b.Status_);
  EXPECT_EQ(a.Liveness_, b.Liveness_);
  EXPECT_EQ(a.Generation, b.Generation);
  EXPECT_EQ(a.RegisteredAt, b.RegisteredAt);
  EXPECT_EQ(a.UpdatedAt, b.UpdatedAt);
  EXPECT_EQ(a.LastHeartbeat, b.LastHeartbeat);
  EXPECT_EQ(a.LastProbe, b.LastProbe);
  EXPECT_EQ(a.Probe, b.Probe);
}

// Whether the direct reader agrees with the general one on text: it may give
// up, but when it succeeds the general reader succeeds with the same record.
// Returns whether the direct reader succeeded.
bool Agrees(const std::string& text) {
  Record fast;
  if (!DecodeRecordPayloadFast(text, &fast)) return false;
  Record general;
  EXPECT_TRUE(General(text, &general)) << "only the direct reader accepts: " << text;
  ExpectSameRecord(fast, general, text);
  return true;
}

std::vector<Record> WrittenRecords() {
  std::vector<Record> out;
  Record full;
  full.NodeID = "zarn:aaaaaaaaaaaaaaaaaaaaaaaaaa";
  full.PublicKey = "a2V5<>&\"\\/";
  full.Endpoints = std::vector<std::string>{"https://a.example/x?y&z", ""};
  full.Card_ = Card{"a2a", R"({"name":"<x>","v":[1,2.5e3,-0,true,null],"s":"\u2028 é"})"};
  Skill s1{"s1", "Search", "finds\tthings\n", std::vector<std::string>{"web", ""}, std::nullopt};
  Skill s2{"", "", "", std::nullopt, std::vector<std::string>{"ex"}};
  full.Skills = std::vector<Skill>{s1, s2, Skill{}};
  full.Labels = std::vector<std::string>{};
  full.Status_ = kStatusUp;
  full.Liveness_ = kLivenessHeartbeat;
  full.Generation = UINT64_MAX;
  full.RegisteredAt = kAt;
  full.UpdatedAt = Time::FromUnix(1791616904, 0, 0);
  full.LastHeartbeat = Time::FromUnix(1791616904, 123456789, -5 * 3600 - 1800);
  full.Probe = ProbeResult{false, -1, INT64_MIN, "dial tcp: refused \x01 \x7f", kAt};
  out.push_back(full);

  Record unicode;
  unicode.NodeID = "zarn:\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 \xE2\x80\xA8\xE2\x80\xA9";
  unicode.PublicKey = std::string("nul\0byte", 8);
  unicode.Card_ = Card{"", "\"just a string\""};
  unicode.Skills = std::vector<Skill>{};
  unicode.Probe = ProbeResult{true, 0, 0, "", Time()};
  out.push_back(unicode);

  Record invalid;  // written as U+FFFD, read back as such
  invalid.NodeID = "zarn:\xff\xfe bad \xC0\xAF";
  invalid.Card_ = Card{"t", ""};
  out.push_back(invalid);

  out.push_back(Record());  // every list and record absent, every time unset

  Record deep;
  deep.Card_ = Card{"", std::string(60, '[') + std::string(60, ']')};
  out.push_back(deep);
  return out;
}

TEST(PayloadFast, ReadsEverythingTheEncoderWrites) {
  for (const Record& r : WrittenRecords()) {
    std::string text;
    std::string err;
    ASSERT_TRUE(EncodeRecordPayload(r, &text, &err)) << err;
    EXPECT_TRUE(Agrees(text)) << "the direct reader gave up on " << text;
  }
}

TEST(PayloadFast, OtherFormsAgreeOrGiveUp) {
  const std::string base =
      R"({"NodeID":"zarn:a","PublicKey":"k","Endpoints":["https://a.example"],)"
      R"("Card":{"type":"a2a","content":{"n":1}},"Skills":[{"id":"s"}],"Labels":["l"],)"
      R"("Status":"UP","Liveness":"probe","Generation":2,"RegisteredAt":"2026-10-10T09:21:44Z",)"
      R"("UpdatedAt":"2026-10-10T09:21:44Z","LastHeartbeat":"2026-10-10T09:21:44Z",)"
      R"("LastProbe":"0001-01-01T00:00:00Z","Probe":{"ok":true,"at":"2026-10-10T09:21:44Z"}})";
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = base;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  struct Case {
    std::string text;
    bool direct;  // whether the direct reader is expected to succeed
  } cases[] = {
      {base, true},
      {"{}", true},
      {with("[\"l\"]", "[null,\"x\"]"), true},
      {with("[{\"id\":\"s\"}]", "[null,{\"tags\":null}]"), true},
      {with("\"Status\":\"UP\"", "\"Status\":null"), true},
      {with("\"Generation\":2", "\"Generation\":null"), true},
      {with("\"Card\":{\"type\":\"a2a\",\"content\":{\"n\":1}}", "\"Card\":{}"), true},
      {with("{\"n\":1}", "null"), true},
      {with("\"ok\":true", "\"ok\":null,\"statusCode\":-0"), true},
      {with("\"zarn:a\"", "\"zarn:\\u00e9\\u0041\\/\""), true},
      {with("{\"n\":1}", nested(60)), true},
      {with("{\"n\":1}", nested(61)), false},  // gives up short of the limit
      {with("{\"n\":1}", nested(63)), false},  // too deep inside the payload
      {" " + base, false},
      {base + " ", false},
      {base + "x", false},
      {"null", false},
      {"[]", false},
      {with("\"NodeID\"", "\"nodeid\""), false},
      {with("\"Labels\":[\"l\"]", "\"Labels\":[\"l\"],\"Labels\":null"), false},
      {with("\"Labels\"", "\"Other\":1,\"Labels\""), false},
      {with("\"Generation\":2", "\"Generation\":2.0"), false},
      {with("\"Generation\":2", "\"Generation\":1e3"), false},
      {with("\"Generation\":2", "\"Generation\":02"), false},
      {with("\"Generation\":2", "\"Generation\":-2"), false},
      {with("\"Generation\":2", "\"Generation\":18446744073709551616"), false},
      {with("\"Generation\":2", "\"Generation\":\"2\""), false},
      {with("\"ok\":true", "\"ok\":true,\"statusCode\":2147483648"), false},
      {with("\"zarn:a\"", "\"\\ud83d\\ude00\""), false},
      {with("\"zarn:a\"", "\"\\ud800\""), false},
      {with("\"zarn:a\"", "\"\xff\""), false},
      {with("\"zarn:a\"", "\"a\tb\""), false},
      {with("\"2026-10-10T09:21:44Z\",\"UpdatedAt\"", "\"2026-10-10\",\"UpdatedAt\""), false},
      {with("[\"https://a.example\"]", "{}"), false},
      {with("[\"https://a.example\"]", "[1]"), false},
      {with("\"Skills\":[{\"id\":\"s\"}]", "\"Skills\":[1]"), false},
      {with("\"Probe\":{", "\"Probe\":{\"ok\":1,"), false},
      {with("\"Probe\":{", "\"Probe\":{ "), false},
      {with("{\"n\":1}", " {\"n\":1}"), false},
      {with("{\"n\":1}", "{\"n\":1,}"), false},
      {base.substr(0, base.size() - 1), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Agrees(c.text), c.direct) << c.text;
  }
}

// The card content is checked by the JSON grammar without a tree, and plain
// strings are scanned eight bytes at a time: values of every JSON form, and
// stops (escapes, control characters, bytes of 0x80 or more) at every
// offset of a word, read as the general reader reads them or give up where
// it would refuse them.
TEST(PayloadFast, ContentFormsAndStringStopsAgree) {
  const std::string base =
      R"({"NodeID":"zarn:a","Endpoints":["https://a.example"],"Card":{"content":CONTENT},)"
      R"("Skills":[{"id":"s","tags":["t"]}],"Labels":["l"]})";
  auto withContent = [&](const std::string& content) {
    std::string s = base;
    s.replace(s.find("CONTENT"), 7, content);
    return s;
  };
  auto nestedObjects = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "{\"a\":";
    return s + "1" + std::string(n, '}');
  };
  struct Case {
    std::string content;
    bool direct;
  } cases[] = {
      {R"([1,-2,0,0.5,-0.0e+10,1E-3,2e5,true,false,null,"s",{},[]])", true},
      {"{ \"a\" :\t[ 1 ,\n2 ]\r}", true},
      {R"("\u00e9\ud83d\ude00\ud800 x\"\\\/\b\f\n\r\t")", true},
      {"\"\xff\xfe \xc3\xa9 \x7f\"", true},
      {"-12.5e-7", true},
      {nestedObjects(60), true},
      {nestedObjects(61), false},
      {R"("bad \x escape")", false},
      {R"("\u12G4")", false},
      {"\"a\x01b\"", false},
      {"01", false},
      {"-", false},
      {"1.", false},
      {"1e", false},
      {"1e+", false},
      {".5", false},
      {"tru", false},
      {"nul", false},
      {R"({"a":1,})", false},
      {"[1,]", false},
      {R"({"a" 1})", false},
      {"{1:2}", false},
      {R"("open)", false},
      {"[1 2]", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Agrees(withContent(c.content)), c.direct) << c.content;
  }

  // One stop at each offset of a string longer than two words, in a plain
  // string field, in a list element and inside the card content.
  const std::string stops[] = {"\\n", "\\u0041", "\\\"", "\xc3\xa9", "\x7f", "\x01", "\xff"};
  for (const std::string& stop : stops) {
    for (size_t at = 0; at <= 20; ++at) {
      std::string text(20, 'x');
      text.insert(at, stop);
      // A control character fails every reader; a byte that is not UTF-8
      // makes the direct reader give up on a string field, while card
      // content keeps it as it stands.
      const bool control = stop == "\x01";
      const bool field = !control && stop != "\xff";
      std::string payload = withContent("1");
      payload.replace(payload.find("zarn:a"), 6, text);
      EXPECT_EQ(Agrees(payload), field) << payload;
      payload = withContent("1");
      payload.replace(payload.find("https://a.example"), 17, text);
      EXPECT_EQ(Agrees(payload), field) << payload;
      EXPECT_EQ(Agrees(withContent("\"" + text + "\"")), !control) << text;
    }
  }
}

// List elements holding commas, brackets and escaped quotes: the list's
// size is read ahead only as a hint, so whatever it counts, the list read is
// the general reader's.
TEST(PayloadFast, ListsWithTrickyElementsAgree) {
  const std::string lists[] = {
      R"(["a,b","c\"],d",null,"{[","]}",""])",
      R"(["\\",",","\\\""])",
      R"([null])",
      R"([])",
  };
  for (const std::string& list : lists) {
    const std::string payload = R"({"Endpoints":)" + list + R"(,"Skills":[{"tags":)" + list +
                                R"(},null,{"examples":)" + list + R"(}],"Labels":)" + list + "}";
    EXPECT_TRUE(Agrees(payload)) << payload;
  }
}

// Random damage to written payloads: whatever the direct reader still
// accepts, the general reader reads the same way.
TEST(PayloadFast, DamagedPayloadsAgree) {
  std::vector<std::string> texts;
  for (const Record& r : WrittenRecords()) {
    std::string text;
    std::string err;
    ASSERT_TRUE(EncodeRecordPayload(r, &text, &err)) << err;
    texts.push_back(text);
  }
  static constexpr char kBytes[] = "{}[]\":,\\ nul0123456789-.eEtrufalsu\xff\xc3\xa9\x01";
  std::mt19937 rng(7);
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string s = texts[rng() % texts.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !s.empty(); ++e) {
      const size_t at = rng() % s.size();
      const char b = kBytes[rng() % (sizeof kBytes - 1)];
      switch (rng() % 3) {
        case 0:
          s[at] = b;
          break;
        case 1:
          s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), b);
          break;
        default:
          s.erase(at, 1);
          break;
      }
    }
    if (Agrees(s)) ++accepted;
    if (HasFailure()) break;
  }
  // Many damaged texts are still valid payloads; they must have been tried.
  EXPECT_GT(accepted, 100);
}

}  // namespace
}  // namespace zarn::registry
