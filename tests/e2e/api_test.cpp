// The registration, discovery, topology and administration endpoints through
// the real binary, with really signed registrations.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/common/json.h"
#include "internal/common/time.h"
#include "tests/e2e/e2e.h"
#include "tests/testutil/signing.h"

namespace zarn::e2e {
namespace {

using namespace std::chrono_literals;
using testutil::HttpConn;
using testutil::HttpDo;
using testutil::TestNode;


// The members of a JSON object answer, in order.
std::vector<std::string> Keys(const std::string& body) {
  common::JsonValue v;
  common::ParseJson(body, &v, true);
  std::vector<std::string> keys;
  // The key lists compared in the tests follow the answer's own member order, so they pin down how
  // the server lays out each JSON object.
  for (const auto& [k, _] : v.members) keys.push_back(k);
  return keys;
}

// Registering the same node again with another endpoint is accepted with 201 and raises generation
// from 1 to 2. It is not refused as a duplicate.
TEST(Api, NodeLifecycleAnswers) {
  Registry r;
  ASSERT_TRUE(r.Start({"-probe=false"}));
  TestNode node;
  auto reg = HttpDo(r.port, "POST", "/v1/registrations",
                    RegistrationBody(node, {"https://agent.example.net"}));
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->status, 201) << reg->body;
  // The registration answer lists its members alphabetically, while the heartbeat answer below has
  // a different fixed order; both lists are exact.
  EXPECT_EQ(Keys(reg->body),
            (std::vector<std::string>{"generation", "liveness", "nodeId", "serverTime", "status"}));
  EXPECT_EQ(Member(reg->body, "generation"), "1");
  EXPECT_EQ(Member(reg->body, "status"), "\"REGISTERED\"");
  EXPECT_EQ(Member(reg->body, "liveness"), "\"probe\"");
  // serverTime is a JSON string ending in Z, so the server writes it in UTC.
  EXPECT_EQ(Member(reg->body, "serverTime").back(), '"');
  EXPECT_EQ(Member(reg->body, "serverTime").substr(Member(reg->body, "serverTime").size() - 2),
            "Z\"");

  auto again = HttpDo(r.port, "POST", "/v1/registrations",
                      RegistrationBody(node, {"https://other.example.net"}));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 201);
  EXPECT_EQ(Member(again->body, "generation"), "2");

  const std::string base = "/v1/registrations/" + node.NodeID();
  auto hb = HttpDo(r.port, "POST", base + "/heartbeat", "{\"load\":0.5}");
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->status, 200) << hb->body;
  EXPECT_EQ(Keys(hb->body), (std::vector<std::string>{"status", "liveness", "generation",
                                                      "nodesRevision", "serverTime"}));
  // nodesRevision is 2, matching the two registrations made so far.
  EXPECT_EQ(Member(hb->body, "nodesRevision"), "2");

  // A JSON array where an object is expected is refused with 400.
  auto bad = HttpDo(r.port, "POST", base + "/heartbeat", "[]");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);

  // Draining is idempotent: the second drain answers exactly as the first.
  for (int i = 0; i < 2; ++i) {
    auto drain = HttpDo(r.port, "POST", base + "/drain");
    ASSERT_TRUE(drain);
    EXPECT_EQ(drain->status, 200);
    EXPECT_EQ(drain->body, "{\"status\":\"DRAINING\"}\n");
  }
  auto del = HttpDo(r.port, "DELETE", base);
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 204);
  EXPECT_EQ(del->body, "");
  // The 204 answer carries neither a body nor a content-type header.
  EXPECT_EQ(del->Header("content-type"), "");
  // Once deleted, the node is unknown, and the error body spells out both the code and the node
  // id.
  auto gone = HttpDo(r.port, "DELETE", base);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
  EXPECT_EQ(gone->body, "{\"code\":-32017,\"message\":\"a2a error -32017: node " + node.NodeID() +
                            " is not registered\"}\n");
}

// The server refuses local endpoints, so the loopback endpoint is a policy refusal (403), while a
// non-HTTP scheme is a malformed request (400).
TEST(Api, RegistrationRefusals) {
  Registry r;
  ASSERT_TRUE(r.Start({"-ip-rps=0", "-peer-rpm=0", "-allow-local-endpoints=false"}));
  TestNode node;
  TestNode other;
  struct Case {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"", 400, "a2a error -32020: nodeId is required"},
      {"{", 400, ""},
      {RegistrationBody(node, {"http://127.0.0.1:9"}), 403,
       "a2a error -32011: endpoint host \\\"127.0.0.1\\\" is not allowed"},
      {RegistrationBody(node, {"ftp://agent.example.net"}), 400,
       "a2a error -32020: endpoint \\\"ftp://agent.example.net\\\" must be http or https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto resp = HttpDo(r.port, "POST", "/v1/registrations", c.body);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, c.status);
    // An empty expected message skips the body check, so for the truncated JSON only the status is
    // pinned. Messages are matched as they appear inside the JSON string, hence the escaped
    // quotes.
    if (!c.message.empty()) {
      EXPECT_NE(resp->body.find("\"message\":\"" + c.message + "\""), std::string::npos)
          << resp->body;
    }
  }
  // A proof made by another key: the node id is not bound to the presented key.
  std::string body = RegistrationBody(node, {"https://a.example.net"});
  // Swapping only the public key keeps the node id and proof made by node. The server must refuse
  // the mismatch with 401 rather than accept the other key.
  std::string forged = body;
  forged.replace(forged.find(node.PublicKeyBase64()), node.PublicKeyBase64().size(),
                 other.PublicKeyBase64());
  auto resp = HttpDo(r.port, "POST", "/v1/registrations", forged);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 401);
  EXPECT_NE(resp->body.find("is not bound to the presented key"), std::string::npos);
  // The 1025-byte heartbeat body is too large, and the connection is closed.
  HttpConn conn(r.port);
  auto big = conn.Do("POST", "/v1/registrations/x/heartbeat", std::string(1025, ' '));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 400);
  EXPECT_EQ(big->body,
            "{\"code\":-32020,\"message\":\"a2a error -32020: request body exceeds 1024 bytes\"}\n");
  EXPECT_TRUE(conn.WaitClosed(5s));
  // Nothing refused reached the store.
  auto ready = HttpDo(r.port, "GET", "/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->body, "{\"generation\":0,\"status\":\"ready\"}\n");
}

// With default flags, 21 requests pipelined on one connection are answered in order. The first 20
// succeed and the 21st gets 429 with a Retry-After of one second, so the default per-address burst
// is 20.
TEST(Api, PerAddressRateLimitWithDefaults) {
  Registry r;
  ASSERT_TRUE(r.Start({}));
  HttpConn conn(r.port);
  std::string batch;
  for (int i = 0; i < 21; ++i) batch += "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(conn.SendRaw(batch));
  for (int i = 0; i < 20; ++i) {
    auto resp = conn.Read();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 200) << i;
  }
  auto refused = conn.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->Header("retry-after"), "1");
  EXPECT_EQ(refused->body,
            "{\"code\":-32016,\"message\":\"a2a error -32016: request rate limit exceeded\"}\n");
}

// The per-node budget counts every request naming the node, even ones answered 404 and on other
// routes. Ten heartbeats to zarn:a use it up, the following drain is refused, and zarn:b still has
// its own budget.
TEST(Api, PerNodeRateLimitWithDefaults) {
  Registry r;
  ASSERT_TRUE(r.Start({}));
  HttpConn conn(r.port);
  for (int i = 0; i < 10; ++i) {
    auto resp = conn.Do("POST", "/v1/registrations/zarn:a/heartbeat");
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 404) << i;  // unknown, but the budget is spent
  }
  auto refused = conn.Do("POST", "/v1/registrations/zarn:a/drain");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->Header("retry-after"), "1");
  EXPECT_NE(refused->body.find("node rate limit exceeded"), std::string::npos);
  auto other = conn.Do("POST", "/v1/registrations/zarn:b/heartbeat");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
}

TEST(Api, FifthConcurrentRequestIsRefused) {
  Registry r;
  ASSERT_TRUE(r.Start({"-ip-rps=0"}));
  // Four requests held open by bodies that are still being sent.
  std::vector<std::unique_ptr<HttpConn>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<HttpConn>(r.port));
    ASSERT_TRUE(held.back()->SendRaw(
        "POST /v1/registrations HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n{\"a\""));
  }
  // The server has seen all four headers once a fifth is refused.
  std::optional<testutil::HttpResponse> fifth;
  // The server may not have read all four headers yet. The probe is retried up to 100 times at 20
  // ms intervals, about two seconds, until the fifth request is refused.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fifth = HttpDo(r.port, "GET", "/healthz");
    ASSERT_TRUE(fifth);
    if (fifth->status == 429) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(fifth->status, 429);
  EXPECT_NE(fifth->body.find("too many concurrent requests"), std::string::npos);
  // Finishing one held request frees its slot.
  ASSERT_TRUE(held[0]->SendRaw(":1}      "));
  auto done = held[0]->Read();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 400);  // nodeId is required
  auto next = HttpDo(r.port, "GET", "/healthz");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

// Three nodes register with two endpoints, a skill, a label and a card whose content contains
// extra whitespace.
TEST(Api, DiscoveryAnswers) {
  Registry r;
  ASSERT_TRUE(r.Start({"-ip-rps=0", "-probe=false"}));
  std::vector<TestNode> nodes(3);
  for (auto& n : nodes) {
    auto resp = HttpDo(r.port, "POST", "/v1/registrations",
                       RegistrationBody(n, {"https://a.example.net", "https://b.example.net/x"},
                                        ",\"skills\":[{\"id\":\"s1\",\"name\":\"Search\"}],"
                                        "\"labels\":[\"eu\"],\"card\":{\"type\":\"a2a\","
                                        "\"content\": {\"k\" : [1, 2]}}"));
    ASSERT_TRUE(resp);
    ASSERT_EQ(resp->status, 201) << resp->body;
  }
  // Sorting by node id matches the listing order the paging checks rely on: with page size 2, the
  // second page holds only nodes[2].
  std::sort(nodes.begin(), nodes.end(),
            [](const TestNode& a, const TestNode& b) { return a.NodeID() < b.NodeID(); });

  auto one = HttpDo(r.port, "GET", "/v1/agents/" + nodes[0].NodeID());
  ASSERT_TRUE(one);
  ASSERT_EQ(one->status, 200);
  const std::string id = Q(nodes[0].NodeID());
  // The expected prefix shows each endpoint turned into a JSONRPC interface and the card content
  // re-serialised without whitespace. It stops at lastHeartbeat, whose value varies.
  std::string prefix =
      "{\"name\":" + id + ",\"displayName\":" + id +
      ",\"protocols\":[{\"type\":\"A2A\",\"protocolVersion\":\"1.0\",\"interfaces\":["
      "{\"url\":\"https://a.example.net\",\"protocolBinding\":\"JSONRPC\"},"
      "{\"url\":\"https://b.example.net/x\",\"protocolBinding\":\"JSONRPC\"}]}],"
      "\"skills\":[{\"id\":\"s1\",\"name\":\"Search\"}],"
      "\"card\":{\"type\":\"a2a\",\"content\":{\"k\":[1,2]}},"
      "\"status\":\"REGISTERED\",\"liveness\":\"probe\",\"generation\":1,\"lastHeartbeat\":\"";
  EXPECT_EQ(one->body.substr(0, prefix.size()), prefix);
  // With probing off, no lastProbe member appears.
  EXPECT_EQ(one->body.find("lastProbe"), std::string::npos);

  // pageSize=abc falls back to page_size.
  auto page = HttpDo(r.port, "GET", "/v1/agents?pageSize=abc&page_size=2&skill=Search&label=eu");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  EXPECT_EQ(Keys(page->body),
            (std::vector<std::string>{"agents", "nextPageToken", "generation"}));
  std::string token = Member(page->body, "nextPageToken");
  // Strips the quotes around the JSON string; the token is then placed in the query without
  // escaping.
  token = token.substr(1, token.size() - 2);
  auto rest = HttpDo(r.port, "GET", "/v1/agents?page_size=2&pageToken=" + token);
  ASSERT_TRUE(rest);
  EXPECT_NE(rest->body.find(nodes[2].NodeID()), std::string::npos);
  EXPECT_EQ(rest->body.find(nodes[0].NodeID()), std::string::npos);
  // The last page has no nextPageToken member at all.
  EXPECT_EQ(rest->body.find("nextPageToken"), std::string::npos);

  // Label filtering is case-sensitive: EU matches none of the eu labels. Generation 3 reflects the
  // three registrations.
  auto none = HttpDo(r.port, "GET", "/v1/agents?label=EU");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->body, "{\"agents\":[],\"generation\":3}\n");

  auto unknown = HttpDo(r.port, "GET", "/v1/agents/zarn:nobody");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body,
            "{\"code\":-32017,\"message\":\"a2a error -32017: node zarn:nobody is not "
            "registered\"}\n");
}

TEST(Api, DownNodeIsHiddenButFoundById) {
  Registry r;
  // A 1 ms heartbeat window: the first monitor pass (5 s after start) takes
  // the silent node DOWN.
  ASSERT_TRUE(r.Start({"-ip-rps=0", "-probe=false", "-heartbeat-ttl=1ms", "-probe-interval=1s"}));
  TestNode node;
  auto reg = HttpDo(r.port, "POST", "/v1/registrations",
                    RegistrationBody(node, {"https://a.example.net"}));
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->status, 201);
  // Waits up to 20 s for the monitor to log a change, then checks that the logged transition names
  // this node and the stale-heartbeat reason.
  ASSERT_TRUE(r.child->WaitForStderr("registry health change", 20s)) << r.child->Stderr();
  std::string log = r.child->Stderr();
  EXPECT_NE(log.find("node=" + node.NodeID() + " from=REGISTERED to=DOWN reason=\"heartbeat stale\""),
            std::string::npos)
      << log;
  // A DOWN node is left out of the default listing but included when includeDown or include_down
  // asks for it. Lookup by id still finds it, reporting heartbeat liveness.
  auto list = HttpDo(r.port, "GET", "/v1/agents");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->body.find(node.NodeID()), std::string::npos);
  auto withDown = HttpDo(r.port, "GET", "/v1/agents?includeDown=yes&include_down=1");
  ASSERT_TRUE(withDown);
  EXPECT_NE(withDown->body.find(node.NodeID()), std::string::npos);
  auto byId = HttpDo(r.port, "GET", "/v1/agents/" + node.NodeID());
  ASSERT_TRUE(byId);
  EXPECT_EQ(byId->status, 200);
  EXPECT_NE(byId->body.find("\"status\":\"DOWN\",\"liveness\":\"heartbeat\""), std::string::npos);
}

TEST(Api, TopologyAnswers) {
  Registry r;
  ASSERT_TRUE(r.Start({"-ip-rps=0", "-probe=false"}));
  auto empty = HttpDo(r.port, "GET", "/v1/topology");
  ASSERT_TRUE(empty);
  // An empty topology has no edges member; that member appears between nodes and generation once
  // an edge is reported.
  EXPECT_EQ(Keys(empty->body), (std::vector<std::string>{"nodes", "generation", "updatedAt"}));
  EXPECT_EQ(empty->body.substr(0, 30), "{\"nodes\":[],\"generation\":0,\"up");

  TestNode a, b;
  for (const TestNode* n : {&a, &b}) {
    auto resp = HttpDo(r.port, "POST", "/v1/registrations",
                       RegistrationBody(*n, {"https://a.example.net"}));
    ASSERT_TRUE(resp);
    ASSERT_EQ(resp->status, 201);
  }
  // An edge report between two registered nodes is accepted with 202 and an empty body.
  auto report = HttpDo(r.port, "POST", "/v1/observations/edges",
                       "{\"caller\":" + Q(a.NodeID()) + ",\"target\":" + Q(b.NodeID()) +
                           ",\"count\":3,\"failures\":1,\"lastSeen\":\"2020-01-01T00:00:00Z\"}");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->status, 202);
  EXPECT_EQ(report->body, "");

  struct Refusal {
    std::string body;
    std::string message;
  } refusals[] = {
      {"", "caller and target are required"},
      {"{\"caller\":\"  \",\"target\":" + Q(b.NodeID()) + "}", "caller and target are required"},
      {"{\"caller\":\"zarn:x\",\"target\":\"zarn:y\"}", "node zarn:x is not registered"},
      {"{\"caller\":" + Q(a.NodeID()) + ",\"target\":\"zarn:y\"}", "node zarn:y is not registered"},
      {"{\"caller\":" + Q(a.NodeID()) + ",\"target\":" + Q(b.NodeID()) + ",\"lastSeen\":\"x\"}",
       "invalid JSON body: "},
  };
  // Refusals are matched by message only. A blank caller counts as missing, an unknown caller is
  // reported before an unknown target, and an unparseable lastSeen fails as a JSON body error.
  for (const auto& ref : refusals) {
    auto resp = HttpDo(r.port, "POST", "/v1/observations/edges", ref.body);
    ASSERT_TRUE(resp);
    EXPECT_GE(resp->status, 400);
    EXPECT_NE(resp->body.find(ref.message), std::string::npos) << resp->body;
  }

  auto topo = HttpDo(r.port, "GET", "/v1/topology");
  ASSERT_TRUE(topo);
  EXPECT_EQ(Keys(topo->body),
            (std::vector<std::string>{"nodes", "edges", "generation", "updatedAt"}));
  std::string edges = Member(topo->body, "edges");
  std::string expect = "[{\"caller\":" + Q(a.NodeID()) + ",\"target\":" + Q(b.NodeID()) +
                       ",\"count\":3,\"failures\":1,\"lastSeen\":\"";
  EXPECT_EQ(edges.substr(0, expect.size()), expect);
  // The reported lastSeen from 2020 is not kept; the stored edge carries another time.
  EXPECT_EQ(edges.find("2020-01-01"), std::string::npos);
  // Generation is still 2, so reporting an edge does not change it.
  EXPECT_EQ(Member(topo->body, "generation"), "2");
}

TEST(Api, AdministrationAndApprovalGate) {
  {
    // Without -admin-token, the admin routes answer 404 whatever Authorization header is sent.
    Registry off;
    ASSERT_TRUE(off.Start({}));
    for (std::vector<std::string> hdr : {std::vector<std::string>{},
                                         {"Authorization: Bearer anything"}}) {
      auto resp = HttpDo(off.port, "POST", "/v1/admin/approvals/x", "", hdr);
      ASSERT_TRUE(resp);
      EXPECT_EQ(resp->status, 404);
      EXPECT_EQ(resp->body, "{\"code\":-32004,\"message\":\"admin endpoints are disabled\"}\n");
    }
  }
  TestNode pre1, pre2, late;
  const std::string token = "s3cret-admin-token";
  Registry r;
  // Two nodes are pre-approved by flag, so only late is refused until an administrator approves
  // it.
  ASSERT_TRUE(r.Start({"-ip-rps=0", "-peer-rpm=0", "-admin-token", token, "-require-approval",
                       "-allow-node", pre1.NodeID(), "-allow-node", pre2.NodeID()}));
  {
    // The token is not readable from the process list.
    std::ifstream cmdline("/proc/" + std::to_string(r.child->pid()) + "/cmdline");
    // The flag name is still in the process's /proc cmdline file, but the token value is not.
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    EXPECT_NE(args.find("-admin-token"), std::string::npos);
    EXPECT_EQ(args.find(token), std::string::npos);
  }
  for (const TestNode* n : {&pre1, &pre2}) {
    auto resp = HttpDo(r.port, "POST", "/v1/registrations",
                       RegistrationBody(*n, {"https://a.example.net"}));
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 201) << resp->body;
  }
  auto refused = HttpDo(r.port, "POST", "/v1/registrations",
                        RegistrationBody(late, {"https://a.example.net"}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_NE(refused->body.find("is not approved by the registry administrator"), std::string::npos);

  // Each of these headers must get the same 401: no header, a lowercase scheme, the Basic scheme,
  // an empty token, and a token whose last letter differs in case.
  for (const char* auth : {"", "Authorization: bearer s3cret-admin-token",
                           "Authorization: Basic s3cret-admin-token", "Authorization: Bearer ",
                           "Authorization: Bearer s3cret-admin-tokeN"}) {
    std::vector<std::string> hdr;
    if (*auth) hdr.emplace_back(auth);
    auto resp = HttpDo(r.port, "POST", "/v1/admin/approvals/" + late.NodeID(), "", hdr);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 401) << auth;
    EXPECT_EQ(resp->body,
              "{\"code\":-32010,\"message\":\"a2a error -32010: admin token required\"}\n");
  }
  // Spaces around the token after Bearer are tolerated.
  const std::vector<std::string> auth = {"Authorization: Bearer   " + token + "  "};
  auto approve = HttpDo(r.port, "POST", "/v1/admin/approvals/" + late.NodeID(), "", auth);
  ASSERT_TRUE(approve);
  EXPECT_EQ(approve->status, 200);
  EXPECT_EQ(approve->body, "{\"approved\":true,\"nodeId\":" + Q(late.NodeID()) + "}\n");
  auto now = HttpDo(r.port, "POST", "/v1/registrations",
                    RegistrationBody(late, {"https://a.example.net"}));
  ASSERT_TRUE(now);
  EXPECT_EQ(now->status, 201);
  // The revoke sends the token with no scheme and is still accepted.
  auto revoke = HttpDo(r.port, "DELETE", "/v1/admin/approvals/" + late.NodeID(), "", {"Authorization: " + token});
  ASSERT_TRUE(revoke);
  EXPECT_EQ(revoke->body, "{\"approved\":false,\"nodeId\":" + Q(late.NodeID()) + "}\n");
  // A second revoke finds no approval left and answers 404.
  auto again = HttpDo(r.port, "DELETE", "/v1/admin/approvals/" + late.NodeID(), "", auth);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 404);
  // The percent-encoded space decodes to a blank id, which is refused with 400.
  auto blank = HttpDo(r.port, "POST", "/v1/admin/approvals/%20", "", auth);
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->status, 400);
  EXPECT_NE(blank->body.find("node id is required"), std::string::npos);
  // The token appears nowhere in the log.
  r.child->Signal(SIGTERM);
  ASSERT_TRUE(r.child->Wait(20s));
  EXPECT_EQ(r.child->Stderr().find(token), std::string::npos);
}

}  // namespace
}  // namespace zarn::e2e
