/*
 * Tests for the registry server's edge-report endpoint (POST /v1/observations/edges) and its
 * topology view (GET /v1/topology). Each test builds a store with a fixed clock and a server whose
 * clock reads the fixture's serverNow, registers nodes, posts reports and compares the response
 * bodies, often byte for byte. The tests pin down the JSON layout, the order in which reports are
 * refused and the exact error bodies, the body size limit, count clamping, the per-caller rate
 * limit and when edges expire. A test moves server time by assigning serverNow between calls.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/a2a/registry/server.h"

namespace zarn::registry {
namespace {

// 2025-01-02T03:04:05Z.
constexpr int64_t kStoreSec = 1735787045;

class TopologyTest : public ::testing::Test {
 protected:
  void SetUp() override { Build(ServerOptions{}); }

  // Build replaces store, edges and server together, so a test can call it again with its own
  // options after SetUp has built the defaults.
  void Build(ServerOptions opts) {
    StoreOptions so;
    // The store's clock is fixed, so every registration's lastHeartbeat is the kStoreSec instant
    // that SummaryJSON expects.
    so.Now = [] { return Time::FromUnix(kStoreSec, 0); };
    store = Store::NewStore(so);
    edges = EdgeStore::NewEdgeStore();
    // The server's clock is an hour after the store's, half a second in,
    // shown at +02:00 as a local clock would be.
    serverNow = Time::FromUnix(kStoreSec + 3600, 500000000, 7200);
    // The lambda reads serverNow through this on every call, so a later assignment to serverNow
    // takes effect without rebuilding the server.
    opts.Now = [this] { return serverNow; };
    server = Server::NewServer(store, edges, opts);
  }

  void RegisterNode(const std::string& id) {
    Registration reg;
    reg.NodeID = id;
    reg.PublicKey = "key";
    reg.Endpoints = std::vector<std::string>{"https://" + id.substr(5) + ".example"};
    ASSERT_TRUE(store->Register(reg).ok()) << id;
  }

  // The body is optional, so std::nullopt tests a request with no body at all, which differs from
  // an empty string.
  Response Post(std::optional<std::string> body) {
    Request r;
    r.method = "POST";
    r.target = "/v1/observations/edges";
    r.remoteAddr = "192.0.2.1:4000";
    r.body = std::move(body);
    return server->Serve(std::move(r));
  }

  Response Topology() {
    Request r;
    r.method = "GET";
    r.target = "/v1/topology";
    r.remoteAddr = "192.0.2.1:4000";
    return server->Serve(std::move(r));
  }

  // Builds the whole expected error body: the code, then the message prefixed with "a2a error
  // <code>: ", then a trailing newline, for example {"code":-32016,"message":"a2a error -32016:
  // node rate limit exceeded"}.
  static std::string ErrorBody(int64_t code, const std::string& message) {
    return "{\"code\":" + std::to_string(code) + ",\"message\":\"a2a error " +
           std::to_string(code) + ": " + message + "\"}\n";
  }

  std::shared_ptr<Store> store;
  std::shared_ptr<EdgeStore> edges;
  std::shared_ptr<Server> server;
  Time serverNow;
};

// Builds the expected summary of a node that RegisterNode added at the store's clock: generation
// 1, status REGISTERED, and one JSONRPC interface at the RegisterNode endpoint.
std::string SummaryJSON(const std::string& id) {
  return "{\"name\":\"" + id + "\",\"displayName\":\"" + id +
         "\",\"protocols\":[{\"type\":\"A2A\",\"protocolVersion\":\"1.0\",\"interfaces\":[{"
         "\"url\":\"https://" +
         id.substr(5) +
         ".example\",\"protocolBinding\":\"JSONRPC\"}]}],\"status\":\"REGISTERED\","
         "\"liveness\":\"probe\",\"generation\":1,\"lastHeartbeat\":\"2025-01-02T03:04:05Z\"}";
}

TEST_F(TopologyTest, ReportThenTopologyByteForByte) {
  RegisterNode("zarn:a");
  RegisterNode("zarn:b");

  // The report's own lastSeen (a year back) is read but not used.
  Response w = Post(
      R"({"caller":"zarn:a","target":"zarn:b","count":3,"failures":1,)"
      R"("lastSeen":"2024-01-02T03:04:05Z"})");
  EXPECT_EQ(w.status, 202);
  EXPECT_EQ(w.body, "");
  EXPECT_EQ(w.Header("Content-Type"), "");
  // Only the two ids: one call, no failure, no "failures" key.
  w = Post(R"({"CALLER":"zarn:b","target":"zarn:a"})");
  EXPECT_EQ(w.status, 202);

  w = Topology();
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Header("Content-Type"), "application/json; charset=utf-8");
  // Edge lastSeen is the server clock at report time, kept in its +02:00 offset: kStoreSec + 3600
  // is 04:04:05Z, which is 06:04:05.5+02:00. updatedAt is the same instant in UTC. The second edge
  // carries no "failures" key because its failure count is zero.
  EXPECT_EQ(w.body,
            "{\"nodes\":[" + SummaryJSON("zarn:a") + "," + SummaryJSON("zarn:b") +
                "],\"edges\":["
                "{\"caller\":\"zarn:a\",\"target\":\"zarn:b\",\"count\":3,\"failures\":1,"
                "\"lastSeen\":\"2025-01-02T06:04:05.5+02:00\"},"
                "{\"caller\":\"zarn:b\",\"target\":\"zarn:a\",\"count\":1,"
                "\"lastSeen\":\"2025-01-02T06:04:05.5+02:00\"}],"
                "\"generation\":2,\"updatedAt\":\"2025-01-02T04:04:05.5Z\"}\n");
}

TEST_F(TopologyTest, EmptyTopology) {
  Response w = Topology();
  EXPECT_EQ(w.status, 200);
  // With nothing registered or reported, the "edges" key is absent rather than an empty array, and
  // generation is 0.
  EXPECT_EQ(w.body, "{\"nodes\":[],\"generation\":0,\"updatedAt\":\"2025-01-02T04:04:05.5Z\"}\n");
}

TEST_F(TopologyTest, RefusedReportsInCheckOrder) {
  RegisterNode("zarn:a");
  RegisterNode("zarn:b");
  const std::string required = ErrorBody(-32020, "caller and target are required");
  struct Case {
    const char* name;
    std::optional<std::string> body;
    int status;
    std::string want;  // the whole body
  };
  const Case cases[] = {
      {"no body", std::nullopt, 400, required},
      {"empty body", "", 400, required},
      {"empty object", "{}", 400, required},
      {"blank caller", R"({"caller":"  ","target":"zarn:b"})", 400, required},
      {"blank target", R"({"caller":"zarn:a","target":"\t\n"})", 400, required},
      // Blank ids are refused before the unknown-node checks.
      {"blank caller, unknown target", R"({"caller":"","target":"zarn:x"})", 400, required},
      {"trailing-space caller", R"({"caller":"zarn:a ","target":"zarn:b"})", 404,
       ErrorBody(-32017, "node zarn:a  is not registered")},
      {"both unknown: caller named", R"({"caller":"zarn:x","target":"zarn:y"})", 404,
       ErrorBody(-32017, "node zarn:x is not registered")},
      {"unknown target", R"({"caller":"zarn:a","target":"zarn:y"})", 404,
       ErrorBody(-32017, "node zarn:y is not registered")},
      {"id with a NUL byte", R"({"caller":"zarn:a","target":"zarn:\u0000b"})", 404,
       ErrorBody(-32017, "node zarn:\\u0000b is not registered")},
      {"id with markup", R"({"caller":"<zarn:a>","target":"zarn:b"})", 404,
       ErrorBody(-32017, "node \\u003czarn:a\\u003e is not registered")},
  };
  for (const Case& c : cases) {
    Response w = Post(c.body);
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, c.want) << c.name;
  }
  // No refused report reached the edge store.
  EXPECT_EQ(Topology().body.find("\"edges\""), std::string::npos);
}

TEST_F(TopologyTest, InvalidBodies) {
  RegisterNode("zarn:a");
  RegisterNode("zarn:b");
  // Only this prefix is compared, because the parser's own wording follows it.
  const std::string invalid = "{\"code\":-32020,\"message\":\"a2a error -32020: invalid JSON body: ";
  const char* bodies[] = {
      "{",
      "[]",
      R"({"caller":"zarn:a","target":"zarn:b","count":"3"})",
      R"({"caller":"zarn:a","target":"zarn:b","count":1.5})",
      R"({"caller":"zarn:a","target":"zarn:b","count":9223372036854775808})",
      R"({"caller":"zarn:a","target":"zarn:b","failures":true})",
      R"({"caller":"zarn:a","target":"zarn:b","lastSeen":"yesterday"})",
      R"({"caller":7,"target":"zarn:b"})",
  };
  for (const char* body : bodies) {
    Response w = Post(std::string(body));
    EXPECT_EQ(w.status, 400) << body;
    EXPECT_EQ(w.body.rfind(invalid, 0), 0u) << body << " -> " << w.body;
  }

  // The limit is 4096 bytes: padding after the value counts towards it.
  const std::string report = R"({"caller":"zarn:a","target":"zarn:b"})";
  // Padding the report to exactly 4096 bytes is accepted; one byte more is refused.
  Response w = Post(report + std::string(4096 - report.size(), ' '));
  EXPECT_EQ(w.status, 202);
  w = Post(report + std::string(4097 - report.size(), ' '));
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, ErrorBody(-32020, "request body exceeds 4096 bytes"));

  // Text after the first value is not examined.
  w = Post(report + " trailing");
  EXPECT_EQ(w.status, 202);
  // Count 2 is the padded 4096-byte report plus this one; the 4097-byte report added nothing.
  EXPECT_NE(Topology().body.find("\"count\":2,"), std::string::npos);
}

TEST_F(TopologyTest, CountsAreClampedAndSelfReportsLeaveNoEdge) {
  RegisterNode("zarn:a");
  RegisterNode("zarn:b");
  // A report whose caller is its own target is accepted with 202 yet creates no edge.
  EXPECT_EQ(Post(R"({"caller":"zarn:a","target":"zarn:a","count":5})").status, 202);
  EXPECT_EQ(Topology().body.find("\"edges\""), std::string::npos);

  EXPECT_EQ(Post(R"({"caller":"zarn:a","target":"zarn:b","count":5000000,"failures":-2})").status,
            202);
  EXPECT_EQ(Post(R"({"caller":"zarn:a","target":"zarn:b","count":0,"failures":3})").status, 202);
  // Together the two reports give count 1000001 and failures 1, so the huge count, the zero count,
  // the negative failures and the excess failures are all brought into range before they are
  // added.
  EXPECT_NE(Topology().body.find("\"count\":1000001,\"failures\":1,"), std::string::npos);
}

TEST_F(TopologyTest, PerNodeLimitKeysOnTheCallerAsSent) {
  ServerOptions opts;
  // One request per minute with a burst of one lets each caller send a single report here.
  opts.PeerRPM = 1;
  opts.PeerBurst = 1;
  Build(opts);
  RegisterNode("zarn:a");
  RegisterNode("zarn:b");
  const std::string limited = ErrorBody(-32016, "node rate limit exceeded");

  // A blank report is refused before the budget is touched.
  EXPECT_EQ(Post(R"({"caller":"zarn:a","target":" "})").status, 400);
  EXPECT_EQ(Post(R"({"caller":"zarn:a","target":"zarn:b"})").status, 202);
  Response w = Post(R"({"caller":"zarn:a","target":"zarn:b"})");
  EXPECT_EQ(w.status, 429);
  EXPECT_EQ(w.Header("Retry-After"), "1");
  EXPECT_EQ(w.body, limited);

  // The untrimmed caller has its own budget; a report refused as unknown
  // still spends it.
  EXPECT_EQ(Post(R"({"caller":"zarn:a ","target":"zarn:b"})").status, 404);
  // The second "zarn:a " report is rate-limited even though the first was refused as unknown.
  EXPECT_EQ(Post(R"({"caller":"zarn:a ","target":"zarn:b"})").body, limited);
  // The target's budget plays no part.
  EXPECT_EQ(Post(R"({"caller":"zarn:b","target":"zarn:a"})").status, 202);
  // Both edges have count 1: zarn:a's second report was rate-limited and never counted.
  EXPECT_NE(Topology().body.find("\"count\":1,"), std::string::npos);
}

TEST_F(TopologyTest, EdgesExpireAndOutliveTheirNodes) {
  RegisterNode("zarn:a");
  RegisterNode("zarn:b");
  ASSERT_EQ(Post(R"({"caller":"zarn:a","target":"zarn:b"})").status, 202);
  // Expiry is measured from the server time at which the report arrived.
  const Time reported = serverNow;

  // A removed node leaves the node list; its edge stays until it expires.
  ASSERT_TRUE(store->Deregister("zarn:b"));
  serverNow = reported.Add(15 * common::kMinute);
  Response w = Topology();
  // The node summary is matched by its "displayName" key, and the edge by its "target" key.
  EXPECT_EQ(w.body.find("zarn:b\",\"displayName"), std::string::npos);
  EXPECT_NE(w.body.find("\"target\":\"zarn:b\""), std::string::npos);
  // The deregistration raises the generation from 2 to 3.
  EXPECT_NE(w.body.find("\"generation\":3,"), std::string::npos);

  // By default an edge survives exactly 15 minutes and is gone one nanosecond later.
  serverNow = reported.Add(15 * common::kMinute + common::kNanosecond);
  EXPECT_EQ(Topology().body.find("\"edges\""), std::string::npos);
  // Gone for good, also for a clock read earlier again.
  serverNow = reported;
  // Moving the clock back does not bring the edge back, so an expired edge is removed, not just
  // hidden at read time.
  EXPECT_EQ(Topology().body.find("\"edges\""), std::string::npos);
}

TEST_F(TopologyTest, EdgeTTLOption) {
  ServerOptions opts;
  opts.EdgeTTL = common::kMinute;
  Build(opts);
  RegisterNode("zarn:a");
  RegisterNode("zarn:b");
  ASSERT_EQ(Post(R"({"caller":"zarn:a","target":"zarn:b"})").status, 202);
  // With EdgeTTL set to one minute, the edge is still listed at exactly one minute and gone one
  // nanosecond later.
  serverNow = serverNow.Add(common::kMinute);
  EXPECT_NE(Topology().body.find("\"edges\""), std::string::npos);
  serverNow = serverNow.Add(common::kNanosecond);
  EXPECT_EQ(Topology().body.find("\"edges\""), std::string::npos);
}

TEST(TopologyServerTest, NewServerCreatesAnEdgeStoreWhenNoneIsGiven) {
  StoreOptions so;
  std::shared_ptr<Store> store = Store::NewStore(so);
  Registration reg;
  reg.PublicKey = "key";
  reg.Endpoints = std::vector<std::string>{"https://a.example"};
  for (const char* id : {"zarn:a", "zarn:b"}) {
    reg.NodeID = id;
    ASSERT_TRUE(store->Register(reg).ok());
  }
  // Passing nullptr for the edge store still gives a server that records and lists edges; these
  // requests also set no remoteAddr.
  std::shared_ptr<Server> server = Server::NewServer(store, nullptr, ServerOptions{});
  Request post;
  post.method = "POST";
  post.target = "/v1/observations/edges";
  post.body = R"({"caller":"zarn:a","target":"zarn:b"})";
  EXPECT_EQ(server->Serve(post).status, 202);
  Request get;
  get.method = "GET";
  get.target = "/v1/topology";
  EXPECT_NE(server->Serve(get).body.find("\"edges\":[{\"caller\":\"zarn:a\""), std::string::npos);
}

}  // namespace
}  // namespace zarn::registry
