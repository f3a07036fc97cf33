/*
 * Checks the registry's query parsing and its discovery endpoints. parseQuery and parseListQuery
 * are fed tables of raw query strings with expected results. The DiscoveryEndpoints fixture builds
 * a Store with proofs off and a Server, both reading one fixed clock. It seeds nodes straight into
 * the store, sends GET requests through Server::Serve and reads listings back from their JSON. The
 * endpoint tests cover empty and paged listings, the hiding of DOWN nodes, the exact summary body
 * and lookup by node id.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/a2a/registry/query.h"
#include "internal/a2a/registry/server.h"
#include "internal/a2a/registry/store.h"
#include "internal/common/json.h"

namespace zarn::registry {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Each case fixes one decoding rule. Pairs split on '&' only and empty pieces vanish; the first
// '=' splits key from value, and a pair without '=' gets an empty value. '+' becomes a blank,
// escapes take either hex case, NUL and raw high bytes pass through, and order and duplicates are
// kept. A pair with a bad or cut escape anywhere, or holding a ';', is dropped whole, so only the
// pairs after it survive.
TEST(ParseQueryTest, FormDecoding) {
  const struct {
    std::string raw;
    Pairs want;
  } cases[] = {
      {"", {}},
      {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"flag", {{"flag", ""}}},
      {"=v", {{"", "v"}}},
      {"&&a=1&", {{"a", "1"}}},
      {"k=web+search&%41%62=%2B%26%3d", {{"k", "web search"}, {"Ab", "+&="}}},
      {"x=%00y", {{"x", std::string("\0y", 2)}}},
      {"bad=%zz&ok=1", {{"ok", "1"}}},
      {"bad%=1&ok=1", {{"ok", "1"}}},
      {"bad=%4&ok=%4", {}},
      {"a=1;b=2&c=3", {{"c", "3"}}},
      {"raw=\xff\xfe", {{"raw", "\xff\xfe"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseQuery(c.raw), c.want) << c.raw;
  }
}

// parseListQuery is called with 50 as default and 500 as maximum, and only the first pair of each
// name counts. pageSize wins unless it is absent, zero, negative or not plain digits after
// decoding; then page_size is tried, then the default. A decoded leading '+' is accepted, but a
// raw '+' is a blank and fails. Values above 500, even past 64 bits, clamp to 500. includeDown is
// true when either name holds 1, t, T, true, True or TRUE. An empty pageToken falls back to
// page_token, while an empty first skill still wins.
TEST(ParseListQueryTest, ParametersAndFallbacks) {
  const struct {
    std::string raw;
    int pageSize;
    bool includeDown;
    // Defaults let cases leave out the string members they expect empty.
    std::string skill = "";
    std::string label = "";
    std::string token = "";
  } cases[] = {
      {"", 50, false},
      {"pageSize=0&page_size=7", 7, false},
      {"pageSize=abc", 50, false},
      {"pageSize=abc&page_size=0", 50, false},
      {"pageSize=1000", 500, false},
      {"pageSize=500", 500, false},
      {"pageSize=2&page_size=7", 2, false},
      {"pageSize=-3&page_size=7", 7, false},
      {"pageSize=5&pageSize=9", 5, false},
      {"pageSize=%2B4", 4, false},
      {"pageSize=+4", 50, false},  // '+' is a blank in a query
      {"pageSize=007", 7, false},
      {"pageSize=%33", 3, false},
      {"pageSize=+", 50, false},
      {"pageSize=4x", 50, false},
      {"pageSize=%204", 50, false},
      {"pageSize=1e2", 50, false},
      {"pageSize=0x10", 50, false},
      {"pageSize=1_0", 50, false},
      {"pageSize=99999999999999999999", 500, false},
      {"pageSize=9223372036854775807", 500, false},
      {"pageSize=2147483648", 500, false},
      {"pageSize=-99999999999999999999&page_size=3", 3, false},
      {"pageSize=-9223372036854775808&page_size=3", 3, false},
      {"page_size=12", 12, false},
      {"includeDown=1", 50, true},
      {"includeDown=yes", 50, false},
      {"includeDown=yes&include_down=1", 50, true},
      {"includeDown=false&include_down=true", 50, true},
      {"includeDown=true&include_down=0", 50, true},
      {"includeDown=TRUE", 50, true},
      {"includeDown=True", 50, true},
      {"includeDown=T", 50, true},
      {"includeDown=tRUE", 50, false},
      {"includeDown", 50, false},
      {"includeDown=&includeDown=1", 50, false},
      {"skill=a&skill=b", 50, false, "a"},
      {"skill=web+search&label=Prod", 50, false, "web search", "Prod"},
      {"skill=%zz&skill=x", 50, false, "x"},
      {"skill=&skill=x", 50, false, ""},
      {"label=a;b&label=c", 50, false, "", "c"},
      {"pageToken=&page_token=abc", 50, false, "", "", "abc"},
      {"pageToken=a&page_token=b", 50, false, "", "", "a"},
      {"page_token=bjAy", 50, false, "", "", "bjAy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const ListQuery q = parseListQuery(c.raw, 50, 500);
    EXPECT_EQ(q.pageSize, c.pageSize);
    EXPECT_EQ(q.includeDown, c.includeDown);
    EXPECT_EQ(q.skill, c.skill);
    EXPECT_EQ(q.label, c.label);
    EXPECT_EQ(q.pageToken, c.token);
  }
}

class DiscoveryEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    StoreOptions so;
    so.RequireProof = false;
    // Store and server read the same fixture field, so both see one clock.
    so.Now = [this] { return now; };
    store = Store::NewStore(std::move(so));
    ServerOptions o;
    o.Now = [this] { return now; };
    server = Server::NewServer(store, nullptr, std::move(o));
  }

  void add(const std::string& id, Status status = kStatusRegistered) {
    Registration r;
    r.NodeID = id;
    r.PublicKey = "k";
    r.Endpoints = std::vector<std::string>{"https://a.example.com"};
    ASSERT_TRUE(store->Register(r).ok());
    if (status != kStatusRegistered) {
      ASSERT_TRUE(store->UpdateHealth(id, status, kLivenessProbe));
    }
  }

  Response get(const std::string& target) {
    Request r;
    r.method = "GET";
    r.target = target;
    r.remoteAddr = "192.0.2.1:5000";
    return server->Serve(std::move(r));
  }

  // The node names of a listing answer, and its other members.
  struct Listing {
    std::vector<std::string> names;
    std::optional<std::string> next;
    std::string generation;
  };
  // Reads only the top-level agents, nextPageToken and generation members; next stays empty when
  // the answer has no token, which marks the last page. generation is kept as its JSON text so
  // tests compare it with the revision's decimal string.
  static Listing parseListing(const Response& w) {
    common::JsonValue v;
    const common::JsonParse p = common::ParseJson(w.body, &v, true);
    EXPECT_EQ(p.status, common::JsonStatus::kOk) << w.body;
    Listing out;
    for (const auto& [k, m] : v.members) {
      if (k == "agents") {
        for (const auto& a : m.items) {
          for (const auto& [ak, av] : a.members) {
            if (ak == "name") out.names.push_back(av.text);
          }
        }
      } else if (k == "nextPageToken") {
        out.next = m.text;
      } else if (k == "generation") {
        out.generation = m.text;
      }
    }
    return out;
  }

  Time now = Time::FromUnix(1700000000, 0);
  std::shared_ptr<Store> store;
  std::shared_ptr<Server> server;
};

// With no nodes the answer is an empty array, generation 0 and no nextPageToken.
TEST_F(DiscoveryEndpoints, EmptyListing) {
  Response w = get("/v1/agents?skill=none");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.body, "{\"agents\":[],\"generation\":0}\n");
}

TEST_F(DiscoveryEndpoints, ListingPagesWithTokens) {
  add("n1");
  add("n2", kStatusDown);
  add("n3", kStatusUp);
  add("n4");
  const std::string rev = std::to_string(store->Revision());

  Listing first = parseListing(get("/v1/agents?pageSize=2"));
  // n2 is DOWN and hidden by default, so the first page of two skips it and the second holds only
  // n4 with no further token.
  EXPECT_EQ(first.names, (std::vector<std::string>{"n1", "n3"}));
  ASSERT_TRUE(first.next);
  EXPECT_EQ(first.generation, rev);

  Listing second = parseListing(get("/v1/agents?pageSize=2&pageToken=" + *first.next));
  EXPECT_EQ(second.names, (std::vector<std::string>{"n4"}));
  EXPECT_FALSE(second.next);

  // The alternate names work the same way; DOWN nodes appear on request.
  Listing down = parseListing(get("/v1/agents?page_size=2&include_down=1&includeDown=no"));
  // include_down=1 turns it on even though includeDown=no does not parse as true; the token from
  // this listing then continues it.
  EXPECT_EQ(down.names, (std::vector<std::string>{"n1", "n2"}));
  Listing rest = parseListing(get("/v1/agents?page_size=2&include_down=t&page_token=" + *down.next));
  EXPECT_EQ(rest.names, (std::vector<std::string>{"n3", "n4"}));
  EXPECT_FALSE(rest.next);
}

TEST_F(DiscoveryEndpoints, SummaryBodyLeavesOutAbsentMembers) {
  add("n1");
  // Besides the name, the summary shows displayName copied from it, the endpoint as a JSONRPC
  // interface of one A2A protocol, REGISTERED with probe liveness, per-record generation 1 and
  // lastHeartbeat at the fixture clock.
  EXPECT_EQ(get("/v1/agents").body,
            "{\"agents\":[{\"name\":\"n1\",\"displayName\":\"n1\",\"protocols\":[{\"type\":\"A2A\","
            "\"protocolVersion\":\"1.0\",\"interfaces\":[{\"url\":\"https://a.example.com\","
            "\"protocolBinding\":\"JSONRPC\"}]}],\"status\":\"REGISTERED\",\"liveness\":\"probe\","
            "\"generation\":1,\"lastHeartbeat\":\"2023-11-14T22:13:20Z\"}],\"generation\":1}\n");
}

TEST_F(DiscoveryEndpoints, LookupByNodeId) {
  add("zarn:abc", kStatusDown);
  // The ':' is percent-encoded in the path and decoded before lookup; a DOWN node is still
  // returned by id.
  Response found = get("/v1/agents/zarn%3Aabc");
  EXPECT_EQ(found.status, 200);
  common::JsonValue v;
  ASSERT_EQ(common::ParseJson(found.body, &v, true).status, common::JsonStatus::kOk);
  std::string name, status;
  for (const auto& [k, m] : v.members) {
    if (k == "name") name = m.text;
    if (k == "status") status = m.text;
  }
  EXPECT_EQ(name, "zarn:abc");
  EXPECT_EQ(status, kStatusDown);

  Response missing = get("/v1/agents/ghost");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body,
            "{\"code\":-32017,\"message\":\"a2a error -32017: node ghost is not registered\"}\n");
}

}  // namespace
}  // namespace zarn::registry
