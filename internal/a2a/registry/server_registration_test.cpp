/*
 * Exercises the endpoints a node calls about itself through Server::Serve and checks exact
 * statuses, headers and JSON bodies. Each test sets storeOpts and serverOpts, then calls Start,
 * which builds the Store and Server around one shared settable clock. Moving `now` drives token
 * refills and the serverTime fields. Helpers send from a fixed remote address, so every call
 * shares that address's rate and concurrency budget unless another address is passed. The cases
 * cover generations and revisions, validation failures, body size limits, per-node and per-address
 * limits, held concurrency slots and a signed registration.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/a2a/registry/server.h"
#include "internal/a2a/registry/store.h"
#include "internal/common/time.h"
#include "tests/testutil/signing.h"

namespace zarn::registry {
namespace {

using common::kMillisecond;

constexpr char kAddr[] = "192.0.2.7:40000";

// 2023-11-14T22:13:20.5Z, shown at +02:00 so that answers must convert it.
Time StartTime() { return Time::FromUnix(1'700'000'000, 500'000'000, 7200); }
// Answers must print the start instant in this UTC form, with trailing zeros of the fraction
// dropped.
constexpr char kStartUTC[] = "2023-11-14T22:13:20.5Z";

// The id is spliced in unescaped, so it must be JSON-safe; the key and endpoint make a
// registration that passes when proofs are off.
std::string RegBody(const std::string& nodeID) {
  return "{\"nodeId\":\"" + nodeID +
         "\",\"publicKey\":\"cGs=\",\"endpoints\":[\"https://agent.example.com/a2a\"]}";
}

// The code appears twice, and message must already be JSON-escaped, as the endpoint cases show.
std::string ErrBody(int64_t code, const std::string& message) {
  return "{\"code\":" + std::to_string(code) + ",\"message\":\"a2a error " +
         std::to_string(code) + ": " + message + "\"}\n";
}

class RegistrationEndpoints : public ::testing::Test {
 protected:
  // Builds the store and server; tests adjust the options first.
  void Start() {
    // Both lambdas read the fixture's `now`, so one assignment moves the store and server clocks
    // together.
    storeOpts.Now = [this] { return now; };
    serverOpts.Now = [this] { return now; };
    store = Store::NewStore(storeOpts);
    server = Server::NewServer(store, nullptr, serverOpts);
  }

  // An absent body and an empty one are separate values here; register answers both the same way.
  static Request Make(const std::string& method, const std::string& target,
                      std::optional<std::string> body, const std::string& addr = kAddr) {
    Request r;
    r.method = method;
    r.target = target;
    r.remoteAddr = addr;
    r.body = std::move(body);
    return r;
  }
  Response Do(const std::string& method, const std::string& target,
              std::optional<std::string> body = std::nullopt,
              const std::string& addr = kAddr) {
    return server->Serve(Make(method, target, std::move(body), addr));
  }
  Response Register(const std::string& nodeID) {
    return Do("POST", "/v1/registrations", RegBody(nodeID));
  }
  Response Heartbeat(const std::string& id, std::optional<std::string> body = std::nullopt) {
    // The id goes into the path raw, so any percent escapes in it are decoded by the server.
    return Do("POST", "/v1/registrations/" + id + "/heartbeat", std::move(body));
  }
  Response Drain(const std::string& id) {
    return Do("POST", "/v1/registrations/" + id + "/drain");
  }
  Response Deregister(const std::string& id) {
    return Do("DELETE", "/v1/registrations/" + id);
  }

  Time now = StartTime();
  StoreOptions storeOpts;
  ServerOptions serverOpts;
  std::shared_ptr<Store> store;
  std::shared_ptr<Server> server;
};

TEST_F(RegistrationEndpoints, RegisterAnswersAndGenerations) {
  Start();
  Response first = Register("node-a");
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(first.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(first.body, std::string("{\"generation\":1,\"liveness\":\"probe\",\"nodeId\":\"node-a\","
                                    "\"serverTime\":\"") +
                            kStartUTC + "\",\"status\":\"REGISTERED\"}\n");
  // 250 ms after .5 s prints as .75 s; re-registering the same node raises its generation to 2,
  // and each registration counts once in the store revision.
  now = now.Add(250 * kMillisecond);
  Response second = Register("node-a");
  EXPECT_EQ(second.status, 201);
  EXPECT_EQ(second.body, "{\"generation\":2,\"liveness\":\"probe\",\"nodeId\":\"node-a\","
                         "\"serverTime\":\"2023-11-14T22:13:20.75Z\",\"status\":\"REGISTERED\"}\n");
  EXPECT_EQ(store->Revision(), 2u);
}

// A missing or blank nodeId and a non-http scheme give 400 with -32020, and a missing publicKey
// gives 401 with -32010. A loopback endpoint host gives 403 with -32011. Unparsable or non-object
// JSON gives 400 with the parser's description after a fixed prefix.
TEST_F(RegistrationEndpoints, RegisterFailuresFollowTheirCodes) {
  Start();
  struct Case {
    const char* name;
    std::optional<std::string> body;
    int status;
    std::string wantBody;  // exact, or a prefix when prefix is set
    bool prefix = false;
  } cases[] = {
      {"empty body", "", 400, ErrBody(-32020, "nodeId is required")},
      {"no body", std::nullopt, 400, ErrBody(-32020, "nodeId is required")},
      {"blank id", "{\"NODEID\":\"  \"}", 400, ErrBody(-32020, "nodeId is required")},
      {"no key", "{\"nodeId\":\"n\"}", 401, ErrBody(-32010, "publicKey is required")},
      {"ftp endpoint",
       "{\"nodeId\":\"n\",\"publicKey\":\"k\",\"endpoints\":[\"ftp://h.example/\"]}", 400,
       ErrBody(-32020, "endpoint \\\"ftp://h.example/\\\" must be http or https")},
      {"local endpoint",
       "{\"nodeId\":\"n\",\"publicKey\":\"k\",\"endpoints\":[\"http://127.0.0.1:9/\"]}", 403,
       ErrBody(-32011, "endpoint host \\\"127.0.0.1\\\" is not allowed")},
      {"malformed", "{", 400, "{\"code\":-32020,\"message\":\"a2a error -32020: invalid JSON body: ",
       true},
      {"wrong kind", "[1]", 400,
       "{\"code\":-32020,\"message\":\"a2a error -32020: invalid JSON body: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response w = Do("POST", "/v1/registrations", c.body);
    EXPECT_EQ(w.status, c.status);
    if (c.prefix) {
      // rfind starting at 0 can only match at 0, so this checks a prefix.
      EXPECT_EQ(w.body.rfind(c.wantBody, 0), 0u) << w.body;
      // The 3 covers the closing quote, brace and newline, so some description must sit between
      // prefix and end.
      EXPECT_GT(w.body.size(), c.wantBody.size() + 3) << "failure description missing";
    } else {
      EXPECT_EQ(w.body, c.wantBody);
    }
  }
  // No failed registration changed the store.
  EXPECT_EQ(store->Revision(), 0u);
}

TEST_F(RegistrationEndpoints, RegistrationBodyLimit) {
  Start();
  // A complete value within the limit is read; padding after it is not examined.
  std::string body = RegBody("node-a");
  // The valid body is padded with blanks to exactly the 65536-byte limit.
  body.resize(65536, ' ');
  EXPECT_EQ(Do("POST", "/v1/registrations", body).status, 201);
  Response big = Do("POST", "/v1/registrations", std::string(65537, ' '));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body, ErrBody(-32020, "request body exceeds 65536 bytes"));
  // An over-limit body also marks the answer to close the connection.
  EXPECT_TRUE(big.close);
}

TEST_F(RegistrationEndpoints, HeartbeatBodies) {
  Start();
  ASSERT_EQ(Register("node-a").status, 201);
  // nodesRevision 1 is the revision after the single registration.
  const std::string ok =
      std::string("{\"status\":\"REGISTERED\",\"liveness\":\"probe\",\"generation\":1,"
                  "\"nodesRevision\":1,\"serverTime\":\"") +
      kStartUTC + "\"}\n";
  struct Case {
    const char* name;
    std::optional<std::string> body;
    int status;
  } cases[] = {
      {"no body", std::nullopt, 200},
      {"empty", "", 200},
      {"spaces", std::string(1024, ' '), 200},
      {"null", "null", 200},
      {"object", "{\"load\":0.5}", 200},
      {"array", "[]", 400},
      {"string", "\"x\"", 400},
      {"number", "1", 400},
      {"bool", "true", 400},
      {"cut short", "{\"load\":", 400},
  };
  // A heartbeat body may be absent, blank, null or any object; arrays, scalars and cut-off JSON
  // are refused. 1024 bytes is the limit, so 1024 blanks pass and 1025 do not.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response w = Heartbeat("node-a", c.body);
    EXPECT_EQ(w.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(w.body, ok);
    } else {
      EXPECT_EQ(w.body.rfind("{\"code\":-32020,\"message\":\"a2a error -32020: invalid JSON body: ",
                             0),
                0u)
          << w.body;
    }
  }
  Response big = Heartbeat("node-a", std::string(1025, ' '));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body, ErrBody(-32020, "request body exceeds 1024 bytes"));
  EXPECT_TRUE(big.close);
}

TEST_F(RegistrationEndpoints, HeartbeatReportsRecordAndRevision) {
  Start();
  ASSERT_EQ(Register("node-a").status, 201);
  ASSERT_EQ(Register("node-b").status, 201);
  ASSERT_EQ(Drain("node-a").status, 200);
  now = now.Add(3 * common::kSecond);
  Response w = Heartbeat("node-a");
  EXPECT_EQ(w.status, 200);
  // Revision 3 is two registrations plus the drain; draining left generation at 1, and the half
  // second survives the 3 s step.
  EXPECT_EQ(w.body,
            "{\"status\":\"DRAINING\",\"liveness\":\"probe\",\"generation\":1,"
            "\"nodesRevision\":3,\"serverTime\":\"2023-11-14T22:13:23.5Z\"}\n");
  // The heartbeat itself is recorded but raises no revision.
  EXPECT_EQ(store->Revision(), 3u);
  EXPECT_TRUE(store->Get("node-a")->LastHeartbeat.Equal(now));
}

TEST_F(RegistrationEndpoints, UnknownNodes) {
  Start();
  const std::string notFound = ErrBody(-32017, "node ghost is not registered");
  for (Response w : {Heartbeat("ghost"), Drain("ghost"), Deregister("ghost")}) {
    EXPECT_EQ(w.status, 404);
    EXPECT_EQ(w.body, notFound);
  }
  // The id is taken decoded from the path and escaped in the answer.
  Response odd = Deregister("a%26b%20c");
  EXPECT_EQ(odd.status, 404);
  EXPECT_EQ(odd.body, ErrBody(-32017, "node a\\u0026b c is not registered"));
}

TEST_F(RegistrationEndpoints, DrainTwiceAndDeregister) {
  Start();
  ASSERT_EQ(Register("node-a").status, 201);
  for (int i = 0; i < 2; ++i) {
    Response w = Drain("node-a");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "{\"status\":\"DRAINING\"}\n");
  }
  EXPECT_EQ(store->Revision(), 2u);  // the second drain changed nothing

  Response gone = Deregister("node-a");
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.body, "");
  // A 204 answer has no body and no Content-Type.
  EXPECT_EQ(gone.Header("Content-Type"), "");
  EXPECT_FALSE(store->Get("node-a").has_value());
  Response again = Deregister("node-a");
  // Deregistration removed the record, so a repeat is unknown.
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, ErrBody(-32017, "node node-a is not registered"));
}

TEST_F(RegistrationEndpoints, PerNodeBudgetSharedAcrossEndpoints) {
  serverOpts.PeerRPM = 30;
  serverOpts.PeerBurst = 10;
  Start();
  // Ten requests for node-a on a mix of the four endpoints pass the limit.
  std::vector<Response> answers = {Register("node-a"), Heartbeat("node-a"), Drain("node-a"),
                                   Heartbeat("node-a", "{}"), Register("node-a")};
  // Five calls above plus these five make exactly the burst of ten.
  for (int i = 0; i < 5; ++i) answers.push_back(Heartbeat("node-a"));
  for (const Response& w : answers) EXPECT_NE(w.status, 429) << w.body;

  // The eleventh is refused before it reaches the store.
  const uint64_t rev = store->Revision();
  Response refused = Deregister("node-a");
  EXPECT_EQ(refused.status, 429);
  // The refusal answers 429 with Retry-After 1 and -32016; the node and revision are untouched,
  // and a registration for the same id is refused too.
  EXPECT_EQ(refused.Header("Retry-After"), "1");
  EXPECT_EQ(refused.body, ErrBody(-32016, "node rate limit exceeded"));
  EXPECT_TRUE(store->Get("node-a").has_value());
  EXPECT_EQ(store->Revision(), rev);
  EXPECT_EQ(Register("node-a").status, 429);

  // Another node id has its own budget.
  EXPECT_EQ(Register("node-b").status, 201);
  // One token every 2 s for node-a.
  now = now.Add(2 * common::kSecond);
  EXPECT_EQ(Heartbeat("node-a").status, 200);
  EXPECT_EQ(Heartbeat("node-a").status, 429);
}

TEST_F(RegistrationEndpoints, PerNodeLimitKeysTheIdAsReceived) {
  serverOpts.PeerRPM = 30;
  serverOpts.PeerBurst = 1;
  Start();
  // An empty registration spends the budget of "node:" before validation.
  EXPECT_EQ(Do("POST", "/v1/registrations", "").body, ErrBody(-32020, "nodeId is required"));
  EXPECT_EQ(Do("POST", "/v1/registrations", "{}").status, 429);
  // Ids are not trimmed: " node-a" and "node-a" are different budgets.
  EXPECT_EQ(Register(" node-a").status, 201);
  EXPECT_EQ(Register("node-a").status, 201);
  EXPECT_EQ(Register(" node-a").status, 429);
  // Heartbeat shares node-a's budget with its registration.
  EXPECT_EQ(Heartbeat("node-a").status, 429);
}

TEST_F(RegistrationEndpoints, PerAddressRateComesFirst) {
  // 10 per second with a burst of 20: twenty registrations pass and the twenty-first is refused
  // before any handler.
  serverOpts.IPRateLimit = 10;
  serverOpts.IPBurst = 20;
  Start();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Register("n" + std::to_string(i)).status, 201);
  Response refused = Register("n20");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.Header("Retry-After"), "1");
  EXPECT_EQ(refused.body, ErrBody(-32016, "request rate limit exceeded"));
  EXPECT_EQ(store->Revision(), 20u);  // the handler was not reached
  // Another address is unaffected; 0.1 s later this one gets one more.
  EXPECT_EQ(Do("POST", "/v1/registrations", RegBody("x"), "192.0.2.8:1").status, 201);
  now = now.Add(100 * kMillisecond);
  // 100 ms at 10 per second refills exactly one token.
  EXPECT_EQ(Register("n20").status, 201);
  EXPECT_EQ(Register("n21").status, 429);
}

TEST_F(RegistrationEndpoints, ConcurrentRequestsPerAddress) {
  // Four concurrent slots per address and a burst of 6 rate tokens.
  serverOpts.IPConcurrency = 4;
  serverOpts.IPRateLimit = 10;
  serverOpts.IPBurst = 6;
  Start();
  const Request hb = Make("GET", "/healthz", std::nullopt);
  std::vector<Server::Admission> held;
  for (int i = 0; i < 4; ++i) {
    // Admit takes a slot and a rate token; an empty early means it was admitted, and the slot
    // stays held until Finish.
    held.push_back(server->Admit(hb));
    ASSERT_FALSE(held.back().early.has_value());
  }
  Response refused = server->Serve(hb);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.Header("Retry-After"), "1");
  // The fifth request finds all four slots held.
  EXPECT_EQ(refused.body, ErrBody(-32016, "too many concurrent requests"));
  // Another address has its own slots.
  EXPECT_EQ(server->Serve(Make("GET", "/healthz", std::nullopt, "192.0.2.9:1")).status, 200);

  // Finishing one request frees its slot.
  EXPECT_EQ(server->Finish(held.back(), hb).status, 200);
  held.pop_back();
  EXPECT_EQ(server->Serve(hb).status, 200);
  // The concurrency refusal still spent its rate token: 4 + 1 + 1 of 6.
  Response limited = server->Serve(hb);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, ErrBody(-32016, "request rate limit exceeded"));
}

// A registration signed with a real Ed25519 key, with proofs required.
TEST_F(RegistrationEndpoints, SignedRegistration) {
  // With proofs required, each registration must carry a signature that verifies against its key
  // and content.
  storeOpts.RequireProof = true;
  Start();
  const testutil::TestNode node;
  const std::vector<std::string> endpoints = {"https://agent.example.com/a2a"};
  const Time issued = now.Add(-30 * common::kSecond);
  // The proof is made 30 s before the fixture clock and covers the issue time and the endpoint
  // list.
  const std::string proof = node.Proof(issued, endpoints);
  // The same proof is reused for every body; only the endpoint changes.
  auto body = [&](const std::string& endpoint) {
    return "{\"nodeId\":\"" + node.NodeID() + "\",\"publicKey\":\"" + node.PublicKeyBase64() +
           "\",\"endpoints\":[\"" + endpoint + "\"],\"proof\":\"" + proof +
           "\",\"issuedAt\":\"" + common::FormatRFC3339OrClamp(issued) + "\"}";
  };
  // The signature covers the endpoints: a changed endpoint does not verify.
  Response forged = Do("POST", "/v1/registrations", body("https://evil.example.com/a2a"));
  EXPECT_EQ(forged.status, 401);
  EXPECT_EQ(forged.body, ErrBody(-32010, "registration proof does not verify"));
  // The refused registration left no trace in the store.
  EXPECT_EQ(store->Revision(), 0u);

  Response ok = Do("POST", "/v1/registrations", body(endpoints[0]));
  EXPECT_EQ(ok.status, 201) << ok.body;
  EXPECT_NE(ok.body.find("\"nodeId\":\"" + node.NodeID() + "\""), std::string::npos);
}

}  // namespace
}  // namespace zarn::registry
