/*
 * Tests the registry codec: the registration and edge readers, the heartbeat body check, the node
 * payload writer and reader, and the summary, edge, card, skill and probe writers. Readers are fed
 * a tree from common::ParseJson together with the same source text, so members kept raw, such as
 * card content, can be cut from that text. Tables of cases pin down the reading rules (key case,
 * later duplicates, nulls, wrong kinds with their exact messages), and FixtureRecord is the shared
 * input for the exact payload text and the round trips. Written captures what a writer appends, so
 * whole outputs compare byte for byte.
 */
#include "internal/a2a/registry/codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace zarn::registry {
namespace {

using common::JsonParse;
using common::JsonStatus;
using common::JsonValue;

// 2026-10-10T09:21:44.25+02:00
const Time kAt = Time::FromUnix(1791616904, 250000000, 7200);

// Fails the test if the body does not parse, then decodes with the body itself as the source text
// for raw members.
bool DecodeReg(const std::string& body, Registration* reg, std::string* err) {
  JsonValue v;
  JsonParse p = common::ParseJson(body, &v, /*only_value=*/false);
  EXPECT_EQ(p.status, JsonStatus::kOk) << body << ": " << p.error;
  return DecodeRegistration(v, body, reg, err);
}

// Unlike DecodeReg, a parse failure here is returned through *err rather than failing the test, so
// the bad-text cases in ReadingRules can compare the parser's whole message.
bool DecodePayload(const std::string& text, Record* rec, std::string* err) {
  JsonValue v;
  JsonParse p = common::ParseJson(text, &v, /*only_value=*/true);
  if (p.status != JsonStatus::kOk) {
    *err = p.error;
    return false;
  }
  return DecodeRecordPayload(v, text, rec, err);
}

// Runs f against a writer appending to a local string and returns that text.
template <typename F>
std::string Written(F f) {
  std::string out;
  common::JsonWriter w(&out);
  f(w);
  return out;
}

TEST(CodecRegistration, ReadsEveryFieldWhateverTheKeyCase) {
  const std::string body = R"({
    "NODEID": "zarn:abc", "publickey": "a2V5", "Endpoints": ["https://a.example", "http://b.example"],
    "card": {"TYPE": "a2a", "Content": { "name" : "x",  "n": [1, 2.50] }},
    "skills": [{"ID": "s1", "name": "Search", "Description": "d", "tags": ["t"], "EXAMPLES": []}, null],
    "labels": [], "proof": "c2ln", "issuedAt": "2026-10-10T09:21:44.25+02:00", "unknown": {"x": [1]}
  })";
  Registration reg;
  std::string err;
  ASSERT_TRUE(DecodeReg(body, &reg, &err)) << err;
  EXPECT_EQ(reg.NodeID, "zarn:abc");
  EXPECT_EQ(reg.PublicKey, "a2V5");
  EXPECT_EQ(reg.Endpoints, (StringList{{"https://a.example", "http://b.example"}}));
  ASSERT_TRUE(reg.Card_);
  EXPECT_EQ(reg.Card_->Type, "a2a");
  // The content is the value's text byte for byte, white space included.
  EXPECT_EQ(reg.Card_->Content, R"({ "name" : "x",  "n": [1, 2.50] })");
  ASSERT_TRUE(reg.Skills);
  ASSERT_EQ(reg.Skills->size(), 2u);
  // "EXAMPLES": [] gives a present but empty list, which compares unequal to an absent one.
  EXPECT_EQ((*reg.Skills)[0], (Skill{"s1", "Search", "d", StringList{{"t"}},
                                     StringList{std::vector<std::string>{}}}));
  // A null element of the skills array becomes a default Skill rather than an error or a dropped
  // element.
  EXPECT_EQ((*reg.Skills)[1], Skill{});
  // Empty lists are kept as present-but-empty; the store drops them.
  ASSERT_TRUE(reg.Labels);
  EXPECT_TRUE(reg.Labels->empty());
  EXPECT_EQ(reg.Proof, "c2ln");
  // kAt has 250000000 ns and an offset of 7200 s, so equality needs both the .25 fraction and the
  // +02:00 offset kept from the text.
  EXPECT_TRUE(reg.IssuedAt == kAt);
}

TEST(CodecRegistration, DuplicatesAndNulls) {
  struct Case {
    const char* name;
    std::string body;
    std::function<void(const Registration&)> check;
  };
  const std::vector<Case> cases = {
      {"later duplicate wins",
       R"({"nodeId":"a","NodeId":"b","endpoints":["x"],"endpoints":["y","z"]})",
       [](const Registration& r) {
         EXPECT_EQ(r.NodeID, "b");
         EXPECT_EQ(r.Endpoints, (StringList{{"y", "z"}}));
       }},
      {"null leaves a string as it was", R"({"nodeId":"a","nodeId":null,"issuedAt":null})",
       [](const Registration& r) {
         EXPECT_EQ(r.NodeID, "a");
         // issuedAt was only ever null, so it stays the zero time.
         EXPECT_TRUE(r.IssuedAt.IsZero());
       }},
      {"null makes lists and the card absent",
       R"({"endpoints":["x"],"endpoints":null,"card":{"type":"t"},"card":null,"skills":[],"skills":null,"labels":null})",
       [](const Registration& r) {
         EXPECT_FALSE(r.Endpoints);
         EXPECT_FALSE(r.Card_);
         EXPECT_FALSE(r.Skills);
         EXPECT_FALSE(r.Labels);
       }},
      {"null elements of a string list are empty strings", R"({"labels":["a",null]})",
       [](const Registration& r) {
         EXPECT_EQ(r.Labels, (StringList{{"a", ""}}));
       }},
      {"content null keeps its text", R"({"card":{"content":null}})",
       [](const Registration& r) {
         ASSERT_TRUE(r.Card_);
         // Content is kept as raw text, so a JSON null there is the four characters "null", and
         // the card stays present.
         EXPECT_EQ(r.Card_->Content, "null");
       }},
      {"a second card updates the first",
       R"({"card":{"type":"a","content":[1]},"card":{"type":"b"}})",
       [](const Registration& r) {
         ASSERT_TRUE(r.Card_);
         EXPECT_EQ(r.Card_->Type, "b");
         // The second card object is read into the first: its type replaces "a", and its missing
         // content leaves "[1]" as it was.
         EXPECT_EQ(r.Card_->Content, "[1]");
       }},
      {"content of any kind, escapes untouched", R"({"card":{"content":"\u003c\/x>"}})",
       [](const Registration& r) { EXPECT_EQ(r.Card_->Content, R"("\u003c\/x>")"); }},
      {"null body changes nothing", "null",
       [](const Registration& r) { EXPECT_TRUE(r.NodeID.empty()); }},
  };
  // SCOPED_TRACE puts the case name on any failure raised by the shared check.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registration reg;
    std::string err;
    ASSERT_TRUE(DecodeReg(c.body, &reg, &err)) << err;
    c.check(reg);
  }
}

// Messages follow one pattern: a number quotes its literal, other kinds give only their kind name,
// nested fields join with dots (card.type, skills.tags), and a bad list element names the list
// field with the element type.
TEST(CodecRegistration, WrongKindsAreErrors) {
  struct Case {
    std::string body;
    std::string err;
  };
  const std::vector<Case> cases = {
      {R"({"nodeId":5})", "cannot unmarshal number 5 into field nodeId of type string"},
      {R"({"endpoints":"https://a"})",
       "cannot unmarshal string into field endpoints of type []string"},
      {R"({"endpoints":[1]})", "cannot unmarshal number 1 into field endpoints of type string"},
      {R"({"card":"x"})", "cannot unmarshal string into field card of type Card"},
      {R"({"card":{"type":true}})", "cannot unmarshal bool into field card.type of type string"},
      {R"({"skills":{}})", "cannot unmarshal object into field skills of type []Skill"},
      {R"({"skills":[1]})", "cannot unmarshal number 1 into field skills of type Skill"},
      {R"({"skills":[{"tags":{}}]})",
       "cannot unmarshal object into field skills.tags of type []string"},
      {R"({"issuedAt":1})", "cannot unmarshal number 1 into field issuedAt of type time"},
      {"[]", "cannot unmarshal array into value of type Registration"},
      {R"("x")", "cannot unmarshal string into value of type Registration"},
  };
  for (const Case& c : cases) {
    Registration reg;
    std::string err;
    EXPECT_FALSE(DecodeReg(c.body, &reg, &err)) << c.body;
    EXPECT_EQ(err, c.err) << c.body;
  }
  Registration reg;
  std::string err;
  // A malformed time only has to name its field; the rest of the message is not fixed here.
  EXPECT_FALSE(DecodeReg(R"({"issuedAt":"yesterday"})", &reg, &err));
  EXPECT_NE(err.find("issuedAt"), std::string::npos) << err;
}

TEST(CodecEdge, ReadsAndRejects) {
  auto decode = [](const std::string& body, Edge* e, std::string* err) {
    JsonValue v;
    EXPECT_EQ(common::ParseJson(body, &v, false).status, JsonStatus::kOk) << body;
    return DecodeEdge(v, body, e, err);
  };
  Edge e;
  std::string err;
  ASSERT_TRUE(decode(
      R"({"Caller":"a","TARGET":"b","count":3,"failures":-1,"lastSeen":"2026-10-10T09:21:44.25+02:00","x":1})",
      &e, &err))
      << err;
  EXPECT_EQ(e.Caller, "a");
  EXPECT_EQ(e.Target, "b");
  EXPECT_EQ(e.Count, 3);
  EXPECT_EQ(e.Failures, -1);
  EXPECT_TRUE(e.LastSeen == kAt);

  // Counts must be integer literals: a quoted number, a fraction and even the integral 1e2 are
  // refused; 9223372036854775808 is one past the int64 maximum, and month 13 is not a valid time.
  const std::vector<std::string> bad = {R"({"count":"3"})",
                                        R"({"count":1.5})",
                                        R"({"count":1e2})",
                                        R"({"failures":9223372036854775808})",
                                        R"({"lastSeen":"2026-13-01T00:00:00Z"})",
                                        R"({"caller":[]})",
                                        "[1]",
                                        "7"};
  for (const std::string& b : bad) {
    Edge x;
    EXPECT_FALSE(decode(b, &x, &err)) << b;
    EXPECT_FALSE(err.empty());
  }
}

// The body's content is never looked at; only its top-level kind decides.
TEST(CodecEmptyObject, OnlyObjectsAndNullPass) {
  struct Case {
    std::string body;
    bool ok;
  };
  const std::vector<Case> cases = {{"{}", true},   {R"({"a":[1]})", true}, {"null", true},
                                   {"[]", false},  {R"("x")", false},      {"0", false},
                                   {"true", false}};
  for (const Case& c : cases) {
    JsonValue v;
    ASSERT_EQ(common::ParseJson(c.body, &v, true).status, JsonStatus::kOk);
    std::string err;
    EXPECT_EQ(DecodeEmptyObject(v, &err), c.ok) << c.body;
    if (!c.ok) {
      EXPECT_FALSE(err.empty());
    }
  }
}

// Values chosen to exercise the writer: < > & to be escaped, card content with spaces and a
// newline to be compacted, a present but empty Labels, empty skill examples and description, and
// three different offsets.
Record FixtureRecord() {
  Record r;
  r.NodeID = "zarn:aaaa";
  r.PublicKey = "a2V5<>";
  r.Endpoints = StringList{{"https://a.example/x?y&z"}};
  r.Card_ = Card{"a2a", "{ \"name\" : \"<x>\",\n \"v\": [1, 2] }"};
  r.Skills = SkillList{
      {Skill{"s1", "Search", "", StringList{{"web"}}, StringList{std::vector<std::string>{}}}}};
  r.Labels = StringList{std::vector<std::string>{}};
  r.Status_ = kStatusUp;
  r.Liveness_ = kLivenessProbe;
  r.Generation = 3;
  r.RegisteredAt = kAt;
  r.UpdatedAt = Time::FromUnix(1791616904, 0, 0);
  // -5*3600-1800 is -19800 s, written as -05:30; all nine fraction digits of 123456789 ns are
  // written.
  r.LastHeartbeat = Time::FromUnix(1791616904, 123456789, -5 * 3600 - 1800);
  // LastProbe left as the zero time.
  r.Probe = ProbeResult{true, 200, 12, "", kAt};
  return r;
}

TEST(CodecPayload, ExactText) {
  std::string text;
  std::string err;
  ASSERT_TRUE(EncodeRecordPayload(FixtureRecord(), &text, &err)) << err;
  EXPECT_EQ(
      text,
      R"({"NodeID":"zarn:aaaa","PublicKey":"a2V5\u003c\u003e",)"
      R"("Endpoints":["https://a.example/x?y\u0026z"],)"
      R"("Card":{"type":"a2a","content":{"name":"\u003cx\u003e","v":[1,2]}},)"
      R"("Skills":[{"id":"s1","name":"Search","tags":["web"]}],"Labels":[],)"
      R"("Status":"UP","Liveness":"probe","Generation":3,)"
      R"("RegisteredAt":"2026-10-10T09:21:44.25+02:00","UpdatedAt":"2026-10-10T07:21:44Z",)"
      R"("LastHeartbeat":"2026-10-10T01:51:44.123456789-05:30","LastProbe":"0001-01-01T00:00:00Z",)"
      R"("Probe":{"ok":true,"statusCode":200,"durationMs":12,"at":"2026-10-10T09:21:44.25+02:00"}})");

  // A default record writes absent lists, card and probe as null and every zero time as
  // 0001-01-01T00:00:00Z.
  Record empty;
  ASSERT_TRUE(EncodeRecordPayload(empty, &text, &err)) << err;
  EXPECT_EQ(
      text,
      R"({"NodeID":"","PublicKey":"","Endpoints":null,"Card":null,"Skills":null,"Labels":null,)"
      R"("Status":"","Liveness":"","Generation":0,"RegisteredAt":"0001-01-01T00:00:00Z",)"
      R"("UpdatedAt":"0001-01-01T00:00:00Z","LastHeartbeat":"0001-01-01T00:00:00Z",)"
      R"("LastProbe":"0001-01-01T00:00:00Z","Probe":null})");
}

// Three variants: the fixture; one with endpoints, card and probe absent, skills present but empty
// and labels filled; one with endpoints empty, skills absent and a card of empty strings.
TEST(CodecPayload, RoundTripKeepsListsTimesAndOffsets) {
  std::vector<Record> records;
  records.push_back(FixtureRecord());
  Record absent = FixtureRecord();
  absent.Endpoints.reset();
  absent.Labels = StringList{{"l1", "l2"}};
  absent.Skills = SkillList{std::vector<Skill>{}};
  absent.Card_.reset();
  absent.Probe.reset();
  records.push_back(absent);
  Record empties = FixtureRecord();
  empties.Endpoints = StringList{std::vector<std::string>{}};
  empties.Skills.reset();
  empties.Card_ = Card{"", ""};
  records.push_back(empties);

  for (const Record& r : records) {
    std::string text;
    std::string err;
    ASSERT_TRUE(EncodeRecordPayload(r, &text, &err)) << err;
    Record back;
    ASSERT_TRUE(DecodePayload(text, &back, &err)) << err << "\n" << text;
    EXPECT_EQ(back.NodeID, r.NodeID);
    EXPECT_EQ(back.PublicKey, r.PublicKey);
    EXPECT_EQ(back.Endpoints, r.Endpoints);  // null and [] both survive
    EXPECT_EQ(back.Labels, r.Labels);
    // A skill's empty tags or examples are left out of the text and so
    // come back absent.
    SkillList wantSkills = r.Skills;
    // Only Examples needs resetting: the fixture's one skill has non-empty tags.
    if (wantSkills) {
      for (Skill& s : *wantSkills) {
        if (s.Examples && s.Examples->empty()) s.Examples.reset();
      }
    }
    EXPECT_EQ(back.Skills, wantSkills);
    EXPECT_EQ(back.Status_, r.Status_);
    EXPECT_EQ(back.Liveness_, r.Liveness_);
    EXPECT_EQ(back.Generation, r.Generation);
    // Times come back as the same instant in the same offset.
    EXPECT_TRUE(back.RegisteredAt == r.RegisteredAt);
    EXPECT_TRUE(back.UpdatedAt == r.UpdatedAt);
    EXPECT_TRUE(back.LastHeartbeat == r.LastHeartbeat);
    EXPECT_EQ(back.LastHeartbeat.OffsetSeconds(), -5 * 3600 - 1800);
    // The fixture's zero LastProbe is written as year 1 and read back as zero again.
    EXPECT_TRUE(back.LastProbe.IsZero());
    EXPECT_EQ(back.Probe, r.Probe);
    ASSERT_EQ(back.Card_.has_value(), r.Card_.has_value());
    if (r.Card_) {
      EXPECT_EQ(back.Card_->Type, r.Card_->Type);
      // Content comes back compacted: equal as JSON.
      std::string compact;
      // The expected content is the original passed through AppendCompactJson, so the test holds
      // only while the encoder compacts the same way.
      common::AppendCompactJson(&compact, r.Card_->Content);
      EXPECT_EQ(back.Card_->Content, compact);
    }
    // A second encoding of what was read is the same text.
    std::string again;
    // Encoding what was read gives the first text again, so after one write the text no longer
    // changes across save and load.
    ASSERT_TRUE(EncodeRecordPayload(back, &again, &err));
    EXPECT_EQ(again, text);
  }
}

TEST(CodecPayload, EncodingFailures) {
  std::string text;
  std::string err;
  Record r = FixtureRecord();
  // 253402300800 is the first second of year 10000, one past the range; the message names the
  // field that failed.
  r.UpdatedAt = Time::FromUnix(253402300800, 0, 0);  // year 10000
  EXPECT_FALSE(EncodeRecordPayload(r, &text, &err));
  EXPECT_NE(err.find("UpdatedAt"), std::string::npos) << err;

  r = FixtureRecord();
  // The failing time sits inside the probe, and the message names Probe.
  r.Probe->At = Time::FromUnix(-62167219201, 0, 0);  // year -1
  EXPECT_FALSE(EncodeRecordPayload(r, &text, &err));
  EXPECT_NE(err.find("Probe"), std::string::npos) << err;

  // Card content that is not one JSON value would leave an unreadable row.
  r = FixtureRecord();
  // A truncated object and two values side by side are both refused when written.
  r.Card_->Content = "{\"a\":";
  EXPECT_FALSE(EncodeRecordPayload(r, &text, &err));
  r.Card_->Content = "1 2";
  EXPECT_FALSE(EncodeRecordPayload(r, &text, &err));

  // Year 0 and year 9999 have a text form.
  r = FixtureRecord();
  // Both ends of 0..9999 are inclusive, down to the last nanosecond of 9999.
  r.RegisteredAt = Time::FromUnix(-62167219200, 0, 0);
  r.UpdatedAt = Time::FromUnix(253402300799, 999999999, 0);
  ASSERT_TRUE(EncodeRecordPayload(r, &text, &err)) << err;
  EXPECT_NE(text.find(R"("RegisteredAt":"0000-01-01T00:00:00Z")"), std::string::npos);
  EXPECT_NE(text.find(R"("UpdatedAt":"9999-12-31T23:59:59.999999999Z")"), std::string::npos);
}

// "Status" then "status" show a later key winning even when its case differs; "OK" matches ok, and
// the missing durationMs stays 0.
TEST(CodecPayload, ReadingRules) {
  Record r;
  std::string err;
  ASSERT_TRUE(DecodePayload(
      R"({"nodeid":"zarn:x","PUBLICKEY":"k","generation":7,"Status":"DOWN","status":"UP",)"
      R"("card":{"content": [1, {"a" : 2}] },"probe":{"OK":true,"statusCode":500,"error":"boom",)"
      R"("at":"2026-10-10T07:21:44Z"},"Extra":[1,2],"Labels":null})",
      &r, &err))
      << err;
  EXPECT_EQ(r.NodeID, "zarn:x");
  EXPECT_EQ(r.PublicKey, "k");
  EXPECT_EQ(r.Generation, 7u);
  EXPECT_EQ(r.Status_, "UP");
  ASSERT_TRUE(r.Card_);
  EXPECT_EQ(r.Card_->Content, R"([1, {"a" : 2}])");
  ASSERT_TRUE(r.Probe);
  EXPECT_EQ(*r.Probe, (ProbeResult{true, 500, 0, "boom", Time::FromUnix(1791616904, 0, 0)}));
  EXPECT_FALSE(r.Labels);
  EXPECT_TRUE(r.RegisteredAt.IsZero());  // missing key: never set

  struct Bad {
    std::string text;
    std::string err;
  };
  // Generation is read as uint64, so a negative number, a fraction and a quoted number are all
  // refused.
  const std::vector<Bad> bad = {
      {R"({"Generation":-1})", "cannot unmarshal number -1 into field Generation of type uint64"},
      {R"({"Generation":1.5})", "cannot unmarshal number 1.5 into field Generation of type uint64"},
      {R"({"Generation":"1"})", "cannot unmarshal string into field Generation of type uint64"},
      {R"({"Endpoints":{}})", "cannot unmarshal object into field Endpoints of type []string"},
      {R"({"Probe":{"statusCode":1.5}})",
       "cannot unmarshal number 1.5 into field Probe.statusCode of type int"},
      {R"({"Probe":[]})", "cannot unmarshal array into field Probe of type ProbeResult"},
      {R"({"Card":1})", "cannot unmarshal number 1 into field Card of type Card"},
      {R"({"NodeID":"a"} x)", "invalid character 'x' after top-level value"},
      {R"({"NodeID":"a")", "unexpected end of JSON input"},
      {"[]", "cannot unmarshal array into value of type Record"},
  };
  for (const Bad& b : bad) {
    Record x;
    EXPECT_FALSE(DecodePayload(b.text, &x, &err)) << b.text;
    EXPECT_EQ(err, b.err) << b.text;
  }
  Record x;
  // A day that the month does not have is refused, and the message names the field.
  EXPECT_FALSE(DecodePayload(R"({"UpdatedAt":"2026-02-30T00:00:00Z"})", &x, &err));
  EXPECT_NE(err.find("UpdatedAt"), std::string::npos) << err;
}

// Covers the summary writer's omissions: an empty skill name, absent tags, an empty card type, and
// a failed probe's zero statusCode and durationMs.
TEST(CodecViews, NodeSummaryExactBytes) {
  NodeSummary s;
  s.Agent_.Name = "zarn:aaaa";
  s.Agent_.DisplayName = "zarn:aaaa";
  s.Agent_.Protocols = {Protocol{"A2A",
                                 "1.0",
                                 {Interface{"https://a.example", "JSONRPC"},
                                  Interface{"http://b.example:8080/p", "JSONRPC"}}}};
  s.Agent_.Skills = SkillList{{Skill{"s1", "", "find <things>", std::nullopt, StringList{{"e1"}}}}};
  s.Agent_.Card_ = Card{"", "{ \"k\": \"v & w\" }"};
  s.Status_ = kStatusSuspect;
  s.Liveness_ = kLivenessHeartbeat;
  // The largest uint64 is written in full, with no rounding.
  s.Generation = 18446744073709551615u;
  s.LastHeartbeat = kAt;
  // 5000 ns after the second is written as .000005, the fraction cut at its last non-zero digit.
  s.LastProbe = ProbeResult{false, 0, 0, "dial tcp: refused", Time::FromUnix(1791616904, 5000, 0)};
  EXPECT_EQ(
      Written([&](common::JsonWriter& w) { WriteNodeSummary(w, s); }),
      R"({"name":"zarn:aaaa","displayName":"zarn:aaaa","protocols":[{"type":"A2A",)"
      R"("protocolVersion":"1.0","interfaces":[{"url":"https://a.example","protocolBinding":"JSONRPC"},)"
      R"({"url":"http://b.example:8080/p","protocolBinding":"JSONRPC"}]}],)"
      R"("skills":[{"id":"s1","description":"find \u003cthings\u003e","examples":["e1"]}],)"
      R"("card":{"content":{"k":"v \u0026 w"}},"status":"SUSPECT","liveness":"heartbeat",)"
      R"("generation":18446744073709551615,"lastHeartbeat":"2026-10-10T09:21:44.25+02:00",)"
      R"("lastProbe":{"ok":false,"error":"dial tcp: refused","at":"2026-10-10T07:21:44.000005Z"}})");

  // Nothing optional: only the keys that are always written remain.
  NodeSummary bare;
  // A present but empty skills list is still left out, as are the empty name and display name;
  // status, liveness, generation and lastHeartbeat are always written.
  bare.Agent_.Skills = SkillList{std::vector<Skill>{}};
  bare.Status_ = kStatusRegistered;
  bare.Liveness_ = kLivenessProbe;
  EXPECT_EQ(Written([&](common::JsonWriter& w) { WriteNodeSummary(w, bare); }),
            R"({"status":"REGISTERED","liveness":"probe","generation":0,)"
            R"("lastHeartbeat":"0001-01-01T00:00:00Z"})");
}

// Writers leave out zero and empty members: an edge drops failures at 0, a probe keeps only ok and
// at when the rest are zero, and a negative duration is not zero, so it is written.
TEST(CodecViews, SmallWriters) {
  struct Case {
    std::string got;
    std::string want;
  };
  const Edge withFailures{"a", "b", 5, 1, kAt};
  const Edge noFailures{"a", "b", 1, 0, Time::FromUnix(1791616904, 0, 0)};
  const std::vector<Case> cases = {
      {Written([&](auto& w) { WriteEdge(w, withFailures); }),
       R"({"caller":"a","target":"b","count":5,"failures":1,"lastSeen":"2026-10-10T09:21:44.25+02:00"})"},
      {Written([&](auto& w) { WriteEdge(w, noFailures); }),
       R"({"caller":"a","target":"b","count":1,"lastSeen":"2026-10-10T07:21:44Z"})"},
      {Written([](auto& w) { WriteCard(w, Card{}); }), "{}"},
      {Written([](auto& w) {
         // Content "null" is written as a JSON null value, not as a string.
         WriteCard(w, Card{"t", "null"});
       }),
       R"({"type":"t","content":null})"},
      {Written([](auto& w) { WriteSkill(w, Skill{}); }), "{}"},
      {Written([](auto& w) {
         // The present but empty tags list is left out, just like an absent one.
         WriteSkill(w,
                    Skill{"", "n", "", StringList{std::vector<std::string>{}}, StringList{{"x"}}});
       }),
       R"({"name":"n","examples":["x"]})"},
      {Written([](auto& w) { WriteProbeResult(w, ProbeResult{}); }),
       R"({"ok":false,"at":"0001-01-01T00:00:00Z"})"},
      {Written([](auto& w) {
         WriteProbeResult(w, ProbeResult{true, 503, -1, "e", {}});
       }),
       R"({"ok":true,"statusCode":503,"durationMs":-1,"error":"e","at":"0001-01-01T00:00:00Z"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace zarn::registry
