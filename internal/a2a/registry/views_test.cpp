/*
 * Tests the registry store's listing, its page tokens, the summary views and the two snapshots. A
 * ten-node fixture, registered out of id order, drives table cases of List that check each page's
 * ids, the revision, and that every page but the last returns refToken of its last id. Further
 * tests cover restarting at the first page when a token's node has left the list or the token is
 * malformed, and agreement between the ways of writing a summary. A randomized walk compares List
 * with referenceList, which filters, byte-sorts and slices, while the store changes between pages.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "internal/a2a/registry/codec.h"
#include "internal/a2a/registry/store.h"

namespace zarn::registry {
namespace {

using Ids = std::vector<std::string>;

// Reference page token: the id's bytes in unpadded URL-safe base64.
std::string refToken(const std::string& id) {
  // Each byte is laid out as eight bits, most significant first, the bits are zero-padded to a
  // multiple of six, and each six-bit group indexes this alphabet; no '=' is added. Example: "a"
  // is 01100001, padded to 011000 010000, giving indexes 24 and 16, so "YQ".
  static const char* kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string bits;
  for (unsigned char c : id) {
    for (int b = 7; b >= 0; --b) bits.push_back(((c >> b) & 1) ? '1' : '0');
  }
  while (bits.size() % 6 != 0) bits.push_back('0');
  std::string out;
  // Parsing the group in base 2 gives a value from 0 to 63, always inside the alphabet.
  for (size_t i = 0; i < bits.size(); i += 6) out.push_back(kAlpha[std::stoi(bits.substr(i, 6), nullptr, 2)]);
  return out;
}

Ids idsOf(const ListResult& r) {
  Ids out;
  // Summary copies NodeID into Agent_.Name, as SummaryOfARecord checks, so these are the node ids
  // in listing order.
  for (const auto& s : r.Agents) out.push_back(s.Agent_.Name);
  return out;
}

// A fixed clock keeps every timestamp the store writes the same across runs.
const Time kT0 = Time::FromUnix(1700000000, 0);

std::shared_ptr<Store> newStore() {
  StoreOptions o;
  o.RequireProof = false;
  o.Now = [] { return kT0; };
  return Store::NewStore(std::move(o));
}

struct Seed {
  std::string id;
  std::vector<Skill> skills;
  std::vector<std::string> labels;
  Status status;
};

void add(Store& s, const Seed& seed) {
  Registration r;
  r.NodeID = seed.id;
  r.PublicKey = "k";
  r.Endpoints = std::vector<std::string>{"https://node.example.com"};
  r.Skills = seed.skills;
  r.Labels = seed.labels;
  Result<Record> got = s.Register(r);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // Register leaves a node at kStatusRegistered, so any other seeded status needs a health update
  // afterwards.
  if (seed.status != kStatusRegistered) {
    ASSERT_TRUE(s.UpdateHealth(seed.id, seed.status, kLivenessProbe));
  }
}

Skill skill(std::string id, std::string name = "", std::vector<std::string> tags = {}) {
  Skill s;
  s.ID = std::move(id);
  s.Name = std::move(name);
  // Empty tags leave Tags unset rather than holding an empty list.
  if (!tags.empty()) s.Tags = std::move(tags);
  return s;
}

// Ten nodes of mixed statuses, skills and labels. Inserted out of order so
// that the listing's order comes from the ids, not from insertion.
std::shared_ptr<Store> fixture() {
  auto s = newStore();
  // n07 carries "search" only as a tag, and the cases expect no match for it, so tags never count
  // for the skill filter; n09 has an empty id and the name "search", n04 matches by name, and
  // n04's label "Prod" differs in case from "prod".
  const std::vector<Seed> seeds = {
      {"n07", {skill("x", "", {"search"})}, {}, kStatusRegistered},  // tag only
      {"n03", {skill("search")}, {"dev"}, kStatusDown},
      {"n01", {skill("search", "Web Search")}, {"prod", "eu"}, kStatusUp},
      {"n10", {skill("translate")}, {"staging"}, kStatusUp},
      {"n05", {}, {"prod"}, kStatusDraining},
      {"n02", {skill("translate", "Translator")}, {"prod"}, kStatusRegistered},
      {"n09", {skill("", "search")}, {"prod", "eu"}, kStatusRegistered},
      {"n04", {skill("summarize", "search")}, {"Prod"}, kStatusSuspect},
      {"n08", {skill("search")}, {"eu"}, kStatusDown},
      {"n06", {skill("search")}, {"prod"}, kStatusUp},
  };
  for (const auto& seed : seeds) add(*s, seed);
  return s;
}

// pages holds the ids expected from each call in turn, and a single empty page means nothing
// matches.
struct ListCase {
  const char* name;
  std::string skill;
  std::string label;
  bool includeDown;
  int pageSize;
  std::vector<Ids> pages;
};

TEST(ListTest, PagesOfTheFixture) {
  // kVisible is kAll without n03 and n08, the two DOWN nodes.
  const Ids kVisible = {"n01", "n02", "n04", "n05", "n06", "n07", "n09", "n10"};
  const Ids kAll = {"n01", "n02", "n03", "n04", "n05", "n06", "n07", "n08", "n09", "n10"};
  // Trace of the first case: the "prod" label is on n01, n02, n05, n06 and n09 (n04 has "Prod";
  // draining n05 stays visible), so size 2 gives three pages, the last holding only n09.
  const std::vector<ListCase> cases = {
      {"five matches by two", "", "prod", false, 2, {{"n01", "n02"}, {"n05", "n06"}, {"n09"}}},
      {"page exactly filled", "", "prod", false, 5, {{"n01", "n02", "n05", "n06", "n09"}}},
      {"size zero", "", "", false, 0, {kVisible}},
      {"size negative", "", "", false, -1, {kVisible}},
      {"size above count", "", "", false, 1000, {kVisible}},
      {"down shown", "", "", true, 0, {kAll}},
      {"skill by id or name", "search", "", false, 3, {{"n01", "n04", "n06"}, {"n09"}}},
      {"skill with down", "search", "", true, 0, {{"n01", "n03", "n04", "n06", "n08", "n09"}}},
      {"skill by display name", "Web Search", "", false, 0, {{"n01"}}},
      {"skill is case-sensitive", "web search", "", false, 0, {{}}},
      {"label is case-sensitive", "", "Prod", false, 0, {{"n04"}}},
      {"label upper", "", "PROD", false, 0, {{}}},
      {"skill and label", "search", "eu", false, 1, {{"n01"}, {"n09"}}},
      {"skill and label with down", "search", "eu", true, 2, {{"n01", "n08"}, {"n09"}}},
      {"no match", "nothing", "", true, 2, {{}}},
  };
  auto s = fixture();
  // Listing must not move the revision, so one value read before all cases is checked on every
  // page.
  const uint64_t rev = s->Revision();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string token;
    for (size_t p = 0; p < c.pages.size(); ++p) {
      ListResult r = s->List(c.skill, c.label, c.includeDown, c.pageSize, token);
      EXPECT_EQ(idsOf(r), c.pages[p]) << "page " << p;
      EXPECT_EQ(r.Revision, rev);
      // Only pages with a successor carry a token; in "page exactly filled" five matches fill size
      // 5 and no token is returned, so there is no trailing empty page.
      if (p + 1 < c.pages.size()) {
        ASSERT_EQ(r.NextPageToken, refToken(c.pages[p].back())) << "page " << p;
      } else {
        EXPECT_EQ(r.NextPageToken, "") << "page " << p;
      }
      // Each page's token feeds the next call with the same filters.
      token = r.NextPageToken;
    }
  }
}

TEST(ListTest, EmptyRegistry) {
  auto s = newStore();
  ListResult r = s->List("", "", true, 0, "");
  EXPECT_TRUE(r.Agents.empty());
  EXPECT_EQ(r.NextPageToken, "");
  // A fresh store starts at revision 0, and each registration or removal adds one.
  EXPECT_EQ(r.Revision, 0u);
  // A registration and its removal leave an empty registry at revision 2.
  add(*s, {"gone", {}, {}, kStatusRegistered});
  ASSERT_TRUE(s->Deregister("gone"));
  // A token naming the removed node matches nothing, so the call starts at the first page, which
  // is empty.
  r = s->List("", "", false, 5, refToken("gone"));
  EXPECT_TRUE(r.Agents.empty());
  EXPECT_EQ(r.Revision, 2u);
}

TEST(ListTest, DefaultPageSizeIsFifty) {
  auto s = newStore();
  for (int i = 0; i < 60; ++i) {
    // Ids m00 to m59 are zero-padded so that byte order matches numeric order and m49 is the
    // fiftieth.
    const std::string id = (i < 10 ? "m0" : "m") + std::to_string(i);
    add(*s, {id, {}, {}, kStatusRegistered});
  }
  // Zero and negative sizes both select the default page of 50.
  for (int size : {0, -1}) {
    ListResult r = s->List("", "", false, size, "");
    ASSERT_EQ(r.Agents.size(), 50u) << size;
    EXPECT_EQ(r.Agents.back().Agent_.Name, "m49");
    EXPECT_EQ(r.NextPageToken, refToken("m49"));
    // The token after m49 leaves the remaining ten, m50 to m59.
    EXPECT_EQ(s->List("", "", false, size, r.NextPageToken).Agents.size(), 10u);
  }
}

TEST(ListTest, TokenRestartsWhenItsNodeLeftTheList) {
  auto s = fixture();
  ListResult first = s->List("", "prod", false, 2, "");
  ASSERT_EQ(first.NextPageToken, refToken("n02"));

  // Still present but outside the filter: first page again.
  EXPECT_EQ(idsOf(s->List("", "eu", false, 2, first.NextPageToken)), (Ids{"n01", "n09"}));

  // Deregistered between two calls.
  ASSERT_TRUE(s->Deregister("n02"));
  ListResult again = s->List("", "prod", false, 2, first.NextPageToken);
  // With n02 gone the prod list is n01, n05, n06, n09, and the unknown token restarts it at n01.
  EXPECT_EQ(idsOf(again), (Ids{"n01", "n05"}));
  EXPECT_EQ(again.NextPageToken, refToken("n05"));

  // Hidden as DOWN: restart without the flag, continue with it.
  ASSERT_TRUE(s->UpdateHealth("n05", kStatusDown, kLivenessProbe));
  // Without the flag n05 is hidden, its token is not found, and listing restarts at n01, then n06.
  EXPECT_EQ(idsOf(s->List("", "prod", false, 2, again.NextPageToken)), (Ids{"n01", "n06"}));
  // With includeDown n05 is still in the list, so paging continues after it.
  EXPECT_EQ(idsOf(s->List("", "prod", true, 2, again.NextPageToken)), (Ids{"n06", "n09"}));
}

TEST(ListTest, InvalidTokensStartAtTheFirstPage) {
  auto s = fixture();
  const Ids kFirst = {"n01", "n02"};
  // refToken("n02") is "bjAy"; "n1" encodes as "bjE" (padded "bjE=").
  for (const std::string& token : std::vector<std::string>{"bjAy=", "bjE=", "bjAy==", "b", "bjA!", "bj Ay", "bjAy\n", "bj+y", "bj/y", "%62jAy",
        std::string("bjAy\0", 5), refToken("n99"), refToken("n0")}) {
    // Padded, truncated, out-of-alphabet, whitespace, percent-encoded, NUL-suffixed tokens and
    // valid encodings of absent ids all give the first page; "n0" is a prefix of "n01" and still
    // does not match.
    EXPECT_EQ(idsOf(s->List("", "", false, 2, token)), kFirst) << token;
  }
  // Sanity: the valid tokens of neighbours continue after them.
  EXPECT_EQ(idsOf(s->List("", "", false, 2, refToken("n02"))), (Ids{"n04", "n05"}));
  // After n01 comes n02, then n04, because DOWN n03 is hidden.
  EXPECT_EQ(idsOf(s->List("", "", false, 2, refToken("n01"))), (Ids{"n02", "n04"}));
}

TEST(ListTest, DownNodeIsHiddenButFound) {
  auto s = fixture();
  Ids visible = idsOf(s->List("", "", false, 0, ""));
  EXPECT_EQ(std::count(visible.begin(), visible.end(), "n03"), 0);
  Ids all = idsOf(s->List("", "", true, 0, ""));
  // With DOWN nodes shown the list is all ten in id order, so n03 is third.
  EXPECT_EQ(all[2], "n03");
  std::optional<Record> r = s->Get("n03");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status_, kStatusDown);
  // An unknown id gives an empty optional.
  EXPECT_FALSE(s->Get("n11"));
}

TEST(PageStartTest, FindsThePositionAfterTheNamedId) {
  const Ids ids = {"a", "b", "c"};
  // pageStart returns the index just after the id the token names, or 0 when the token is empty or
  // names no id.
  EXPECT_EQ(pageStart("", ids), 0u);
  EXPECT_EQ(pageStart(refToken("a"), ids), 1u);
  // After the last id the start equals the list size, which yields an empty page.
  EXPECT_EQ(pageStart(refToken("c"), ids), 3u);
  EXPECT_EQ(pageStart(refToken("bb"), ids), 0u);
  // Appending padding to a valid token makes it unmatched.
  EXPECT_EQ(pageStart(refToken("b") + "=", ids), 0u);
  // The padded form of refToken("a") is not accepted.
  EXPECT_EQ(pageStart("YQ==", ids), 0u);
  EXPECT_EQ(pageStart(refToken("a"), {}), 0u);
}

TEST(ViewsTest, SummaryOfARecord) {
  Record r;
  r.NodeID = "zarn:abc";
  r.PublicKey = "secret-ish";
  r.Endpoints = std::vector<std::string>{"https://a.example.com", "http://b.example.com:8080/x"};
  r.Skills = std::vector<Skill>{skill("s", "S", {"t"})};
  r.Card_ = Card{"agent-card", R"({"a":1})"};
  r.Labels = std::vector<std::string>{"l"};
  r.Status_ = kStatusSuspect;
  r.Liveness_ = kLivenessHeartbeat;
  r.Generation = 7;
  r.LastHeartbeat = kT0;
  ProbeResult p;
  p.StatusCode = 503;
  p.At = kT0;
  r.Probe = p;

  // Summary fills Name and DisplayName from NodeID, leaves Description and Version empty, and
  // builds one A2A protocol with one JSONRPC interface per endpoint, in endpoint order.
  NodeSummary s = Summary(r);
  EXPECT_EQ(s.Agent_.Name, "zarn:abc");
  EXPECT_EQ(s.Agent_.DisplayName, "zarn:abc");
  EXPECT_EQ(s.Agent_.Description, "");
  EXPECT_EQ(s.Agent_.Version, "");
  ASSERT_EQ(s.Agent_.Protocols.size(), 1u);
  const Protocol& proto = s.Agent_.Protocols[0];
  EXPECT_EQ(proto.Type, "A2A");
  EXPECT_EQ(proto.ProtocolVersion, "1.0");
  ASSERT_EQ(proto.Interfaces.size(), 2u);
  EXPECT_EQ(proto.Interfaces[0].URL, "https://a.example.com");
  EXPECT_EQ(proto.Interfaces[1].URL, "http://b.example.com:8080/x");
  EXPECT_EQ(proto.Interfaces[0].ProtocolBinding, "JSONRPC");
  EXPECT_EQ(proto.Interfaces[1].ProtocolBinding, "JSONRPC");
  EXPECT_EQ(s.Agent_.Skills, r.Skills);
  EXPECT_EQ(s.Agent_.Card_, r.Card_);
  EXPECT_EQ(s.Status_, kStatusSuspect);
  EXPECT_EQ(s.Liveness_, kLivenessHeartbeat);
  EXPECT_EQ(s.Generation, 7u);
  EXPECT_EQ(s.LastHeartbeat, kT0);
  EXPECT_EQ(s.LastProbe, p);

  // A bare record: no protocols, skills, card or probe.
  Record bare;
  bare.NodeID = "x";
  bare.Skills = std::vector<Skill>{};
  NodeSummary b = Summary(bare);
  // With no endpoints there is no protocol, and an empty Skills list becomes absent.
  EXPECT_TRUE(b.Agent_.Protocols.empty());
  EXPECT_FALSE(b.Agent_.Skills.has_value());
  EXPECT_FALSE(b.Agent_.Card_.has_value());
  EXPECT_FALSE(b.LastProbe.has_value());
}

TEST(ViewsTest, SummaryFormsWriteTheSameJson) {
  Record full;
  full.NodeID = "zarn:abc";
  full.Endpoints = std::vector<std::string>{"https://a.example.com", "http://b.example.com/x"};
  full.Skills = std::vector<Skill>{skill("s", "S", {"t"}),
                                   Skill{"e", "E", "d", std::vector<std::string>{},
                                         std::vector<std::string>{}}};
  full.Card_ = Card{"agent-card", R"({"a": "<b>"})"};
  full.Status_ = kStatusUp;
  full.Liveness_ = kLivenessProbe;
  full.Generation = 3;
  full.LastHeartbeat = kT0;
  full.Probe = ProbeResult{true, 200, 12, "", kT0};
  Record bare;
  bare.NodeID = "x";
  bare.Skills = std::vector<Skill>{};  // present but empty: absent in the view
  bare.Endpoints = std::vector<std::string>{};
  Record odd;  // no id, an empty endpoint, a card without content
  odd.Endpoints = std::vector<std::string>{""};
  odd.Card_ = Card{"", ""};

  // Three records, one full, one with empty lists, and one with no id, an empty endpoint and an
  // empty card, are each written three ways that must give identical JSON.
  for (const Record& r : {full, bare, odd}) {
    std::string copied, moved;
    common::JsonWriter wc(&copied);
    WriteNodeSummary(wc, Summary(r));
    // A separate copy is moved from, so r stays intact for the direct write and the checks that
    // follow.
    Record own = r;
    common::JsonWriter wm(&moved);
    WriteNodeSummary(wm, Summary(std::move(own)));
    EXPECT_EQ(moved, copied);
    // And the summary written straight from the record.
    std::string direct;
    common::JsonWriter wd(&direct);
    WriteRecordSummary(wd, r);
    EXPECT_EQ(direct, copied);
    // Empty inner lists become absent in both forms.
    NodeSummary a = Summary(r);
    Record again = r;
    NodeSummary b = Summary(std::move(again));
    EXPECT_EQ(a.Agent_.Skills, b.Agent_.Skills);
    EXPECT_EQ(a.LastProbe, b.LastProbe);
  }
}

TEST(ViewsTest, SnapshotCopiesInIdOrder) {
  auto empty = newStore();
  // An empty store gives no records at revision 0.
  auto [none, rev0] = empty->Snapshot();
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(rev0, 0u);

  auto s = fixture();
  auto [recs, rev] = s->Snapshot();
  EXPECT_EQ(rev, s->Revision());
  ASSERT_EQ(recs.size(), 10u);
  EXPECT_EQ(recs.front().NodeID, "n01");
  EXPECT_EQ(recs.back().NodeID, "n10");
  EXPECT_TRUE(std::is_sorted(recs.begin(), recs.end(),
                             [](const Record& a, const Record& b) { return a.NodeID < b.NodeID; }));
  (*recs[0].Skills)[0].ID = "changed";
  recs[0].Labels->clear();
  EXPECT_EQ((*s->Get("n01")->Skills)[0].ID, "search");
  EXPECT_EQ(s->Get("n01")->Labels->size(), 2u);
}

TEST(ViewsTest, HealthSnapshotKeepsTheHealthFieldsOnly) {
  auto s = fixture();
  // The probe on n03 ensures at least one record has a Probe for the health copy to carry.
  ASSERT_TRUE(s->RecordProbe("n03", ProbeResult{false, 503, 4, "unexpected status 503", kT0}));
  auto [full, rev] = s->Snapshot();
  auto [health, hrev] = s->HealthSnapshot();
  EXPECT_EQ(hrev, rev);
  ASSERT_EQ(health.size(), full.size());
  for (size_t i = 0; i < full.size(); ++i) {
    const Record& f = full[i];
    const Record& h = health[i];
    EXPECT_EQ(h.NodeID, f.NodeID);
    EXPECT_EQ(h.Endpoints, f.Endpoints);
    EXPECT_EQ(h.Status_, f.Status_);
    EXPECT_EQ(h.Liveness_, f.Liveness_);
    EXPECT_EQ(h.Generation, f.Generation);
    EXPECT_EQ(h.RegisteredAt, f.RegisteredAt);
    EXPECT_EQ(h.UpdatedAt, f.UpdatedAt);
    EXPECT_EQ(h.LastHeartbeat, f.LastHeartbeat);
    EXPECT_EQ(h.LastProbe, f.LastProbe);
    EXPECT_EQ(h.Probe, f.Probe);
    // The health copy drops the public key, card, skills and labels and keeps every other checked
    // field equal.
    EXPECT_TRUE(h.PublicKey.empty());
    EXPECT_FALSE(h.Card_ || h.Skills || h.Labels);
  }
  // Index 2 is n03 because both snapshots are in id order.
  EXPECT_TRUE(health[2].Probe.has_value());  // n03
}

// The reference listing: filter every record, sort the ids in byte order,
// start after the token's id, cut one page.
struct RefPage {
  // ids is the expected page; next is the expected token, empty on the last page.
  Ids ids;
  std::string next;
};

RefPage referenceList(const std::vector<Record>& all, const std::string& skill,
                      const std::string& label, bool includeDown, int pageSize,
                      const std::string& token) {
  Ids kept;
  for (const auto& r : all) {
    if (!includeDown && r.Status_ == kStatusDown) continue;
    if (!skill.empty()) {
      bool found = false;
      if (r.Skills) {
        // A skill matches on its ID or Name, exactly and case-sensitively; tags are not looked at.
        for (const auto& s : *r.Skills) found = found || s.ID == skill || s.Name == skill;
      }
      if (!found) continue;
    }
    if (!label.empty() &&
        !(r.Labels && std::find(r.Labels->begin(), r.Labels->end(), label) != r.Labels->end())) {
      continue;
    }
    kept.push_back(r.NodeID);
  }
  std::sort(kept.begin(), kept.end(), [](const std::string& a, const std::string& b) {
    // memcmp compares bytes as unsigned, so 0x80 and 0xff sort after ASCII; when one id is a
    // prefix of the other, the shorter sorts first.
    const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    return c != 0 ? c < 0 : a.size() < b.size();
  });
  size_t start = 0;
  // The token is matched by encoding each kept id; with no match start stays 0, the first page.
  for (size_t i = 0; i < kept.size() && !token.empty(); ++i) {
    if (refToken(kept[i]) == token) {
      start = i + 1;
      break;
    }
  }
  // As in List, a size of zero or below means 50.
  const size_t size = pageSize <= 0 ? 50 : size_t(pageSize);
  const size_t end = std::min(kept.size(), start + size);
  RefPage page;
  page.ids.assign(kept.begin() + start, kept.begin() + end);
  // A token is returned only when matches remain after the page, and it names the page's last id.
  if (end < kept.size()) page.next = refToken(kept[end - 1]);
  return page;
}

TEST(ListTest, PagingMatchesWalkSortSlice) {
  // A fixed seed makes every round reproducible.
  std::mt19937 rng(20240611);
  // "Alpha" beside "alpha" exercises case-sensitive skill matching.
  const std::vector<std::string> kSkillPool = {"alpha", "beta", "gamma", "Alpha"};
  const std::vector<std::string> kLabelPool = {"p", "q", "P", "r"};
  const std::vector<Status> kStatuses = {kStatusRegistered, kStatusUp, kStatusSuspect,
                                         kStatusDown, kStatusDraining};
  // Bytes that sort differently as signed and unsigned chars are included.
  const std::string kIdAlphabet = std::string("aAbB09~-\x7f\x80\xff", 11);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  auto coin = [&](int percent) { return int(pick(100)) < percent; };
  auto randomId = [&] {
    std::string id;
    // Ids are one to four bytes drawn from the eleven-byte alphabet.
    const size_t len = 1 + pick(4);
    for (size_t i = 0; i < len; ++i) id.push_back(kIdAlphabet[pick(kIdAlphabet.size())]);
    return id;
  };
  auto addRandom = [&](Store& s) {
    Seed seed{randomId(), {}, {}, kStatuses[pick(kStatuses.size())]};
    for (size_t k = pick(3); k > 0; --k) {
      const std::string& name = kSkillPool[pick(kSkillPool.size())];
      // Half the skills use the pool word as their id; the other half have id "other", the word as
      // Name and the tag "alpha", which never matches.
      seed.skills.push_back(coin(50) ? skill(name) : skill("other", name, {"alpha"}));
    }
    for (size_t k = pick(3); k > 0; --k) seed.labels.push_back(kLabelPool[pick(kLabelPool.size())]);
    add(s, seed);
  };

  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto s = newStore();
    // Each round starts from 0 to 39 random nodes.
    const size_t n = pick(40);
    for (size_t i = 0; i < n; ++i) addRandom(*s);

    std::string skillF, labelF;
    bool includeDown = false;
    auto drawFilters = [&] {
      skillF = coin(50) ? "" : kSkillPool[pick(kSkillPool.size())];
      labelF = coin(50) ? "" : kLabelPool[pick(kLabelPool.size())];
      includeDown = coin(50);
    };
    drawFilters();
    const int pageSize = int(pick(9)) - 2;  // -2 .. 6

    // One walk in ten begins with a token that is not valid.
    std::string token = coin(10) ? "not=valid" : "";
    for (int call = 0; call < 100; ++call) {
      // A fresh snapshot each call lets the reference be computed on exactly the records List
      // sees, at the same revision.
      auto [all, rev] = s->Snapshot();
      const RefPage want = referenceList(all, skillF, labelF, includeDown, pageSize, token);
      const ListResult got = s->List(skillF, labelF, includeDown, pageSize, token);
      ASSERT_EQ(idsOf(got), want.ids) << "call " << call;
      ASSERT_EQ(got.NextPageToken, want.next) << "call " << call;
      ASSERT_EQ(got.Revision, rev);
      // An empty token ends the walk, as a client would stop.
      if (got.NextPageToken.empty()) break;
      token = got.NextPageToken;
      // Change the registry between pages now and then, the token's own
      // node included.
      if (coin(25)) {
        // all is not empty here because a next token means matches remain, and victim refers into
        // this local copy, so it stays valid while the store changes.
        const auto& victim = all[pick(all.size())].NodeID;
        switch (pick(3)) {
          case 0: s->Deregister(victim); break;
          case 1: s->UpdateHealth(victim, kStatuses[pick(kStatuses.size())], kLivenessProbe); break;
          // The third choice adds a new random node instead of touching the victim.
          default: addRandom(*s); break;
        }
      }
      // Make the token's own node leave the list (or stay in it), or ask
      // with other filters than the page before.
      const std::string tokenNode = idsOf(got).back();
      // Three of the eight choices disturb the token's node or the filters; the other five leave
      // the next call unchanged.
      switch (pick(8)) {
        case 0: s->Deregister(tokenNode); break;
        case 1: s->UpdateHealth(tokenNode, kStatuses[pick(kStatuses.size())], kLivenessProbe); break;
        case 2: drawFilters(); break;
        default: break;
      }
    }
  }
}

}  // namespace
}  // namespace zarn::registry
