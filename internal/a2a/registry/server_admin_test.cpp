/*
 * Tests for the administration endpoints, driven through Server::Serve on the path
 * "/v1/admin/approvals/{id}", where POST approves and DELETE revokes. Each test builds a store and
 * a server with a fixed clock and no edge store. It then checks the status and the exact body,
 * trailing line feed included, and afterwards checks the store to confirm that refused requests
 * changed nothing.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/a2a/registry/server.h"

namespace zarn::registry {
namespace {

// The near-miss cases in TokenForms write out altered copies of this value by hand, so they must
// change along with it.
constexpr char kToken[] = "s3cret-T0ken";

// The edge store is null because the approve and revoke handlers shown use only the store.
std::shared_ptr<Server> NewAdminServer(std::shared_ptr<Store> store, const std::string& token) {
  ServerOptions opts;
  opts.AdminToken = token;
  opts.Now = [] { return Time::FromUnix(1735787045, 0); };
  return Server::NewServer(std::move(store), nullptr, opts);
}

// With auth as nullopt, the request carries no header at all. An empty string still sends the
// header. headerName lets a case send the header under a different spelling.
Response Call(const Server& s, const std::string& method, const std::string& id,
              std::optional<std::string> auth, const std::string& headerName = "Authorization") {
  Request r;
  r.method = method;
  r.target = "/v1/admin/approvals/" + id;
  r.remoteAddr = "192.0.2.7:5000";
  if (auth) r.headers.emplace_back(headerName, *auth);
  return s.Serve(std::move(r));
}

// requireAdmin writes this body directly, so it lacks the "a2a error" prefix that
// writeProtocolError puts into kUnauthorized.
const std::string kDisabled = "{\"code\":-32004,\"message\":\"admin endpoints are disabled\"}\n";
const std::string kUnauthorized =
    "{\"code\":-32010,\"message\":\"a2a error -32010: admin token required\"}\n";

TEST(AdminTest, DisabledWithoutAToken) {
  std::shared_ptr<Store> store = Store::NewStore(StoreOptions{});
  std::shared_ptr<Server> s = NewAdminServer(store, "");
  // Every method and header form gets 404, because requireAdmin tests for an empty AdminToken
  // before it reads any header.
  for (const char* method : {"POST", "DELETE"}) {
    for (const std::optional<std::string>& auth :
         {std::optional<std::string>(), std::optional<std::string>("Bearer "),
          std::optional<std::string>("Bearer anything")}) {
      Response w = Call(*s, method, "x", auth);
      EXPECT_EQ(w.status, 404) << method;
      EXPECT_EQ(w.Header("Content-Type"), "application/json; charset=utf-8");
      EXPECT_EQ(w.body, kDisabled) << method;
    }
  }
  EXPECT_FALSE(store->IsApproved("x"));
}

TEST(AdminTest, TokenForms) {
  std::shared_ptr<Store> store = Store::NewStore(StoreOptions{});
  std::shared_ptr<Server> s = NewAdminServer(store, kToken);
  const std::string t = kToken;
  struct Case {
    const char* name;
    std::optional<std::string> auth;
    bool ok;
    const char* headerName = "Authorization";
  };
  // Only the exact, case-sensitive "Bearer " prefix is removed, once, and then blanks are trimmed.
  // For example, "Bearer\t" plus the token keeps the scheme, so the length no longer matches.
  // "Bearer Bearer " plus the token leaves "Bearer " plus the token, which does not match either.
  const Case cases[] = {
      {"bearer and token", "Bearer " + t, true},
      {"extra blanks", "Bearer   " + t + " \t ", true},
      {"bare token", t, true},
      {"bare token with blanks", "\t" + t + "  ", true},
      {"header name in lower case", "Bearer " + t, true, "authorization"},
      {"lower-case scheme", "bearer " + t, false},
      {"upper-case scheme", "BEARER " + t, false},
      {"tab after scheme", "Bearer\t" + t, false},
      {"scheme alone", "Bearer ", false},
      {"scheme without blank", "Bearer", false},
      {"basic scheme", "Basic " + t, false},
      {"scheme twice", "Bearer Bearer " + t, false},
      {"empty header", "", false},
      {"blank header", "   ", false},
      {"missing header", std::nullopt, false},
      {"last byte differs", "Bearer s3cret-T0kem", false},
      {"first byte differs", "Bearer t3cret-T0ken", false},
      {"case differs", "Bearer s3cret-t0ken", false},
      {"prefix of the token", "Bearer " + t.substr(0, t.size() - 1), false},
      {"token plus a byte", "Bearer " + t + "x", false},
      {"token with a NUL", "Bearer " + t + std::string(1, '\0'), false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case approves a fresh id, so the IsApproved check after it reflects only that case.
    const std::string id = "node-" + std::to_string(n++);
    Response w = Call(*s, "POST", id, c.auth, c.headerName);
    if (c.ok) {
      EXPECT_EQ(w.status, 200) << c.name;
      EXPECT_EQ(w.body, "{\"approved\":true,\"nodeId\":\"" + id + "\"}\n") << c.name;
    } else {
      EXPECT_EQ(w.status, 401) << c.name;
      EXPECT_EQ(w.body, kUnauthorized) << c.name;
    }
    // A refused request changes nothing.
    EXPECT_EQ(store->IsApproved(id), c.ok) << c.name;
  }
}

// The presented token is trimmed but the configured one is not. For example, "Bearer  tok" becomes
// "tok", with 3 bytes against the 4 of " tok", so it can never match.
TEST(AdminTest, ATokenWithSurroundingBlanksNeverMatches) {
  std::shared_ptr<Store> store = Store::NewStore(StoreOptions{});
  for (const std::string token : {" tok", "tok ", " tok\t"}) {
    std::shared_ptr<Server> s = NewAdminServer(store, token);
    for (const std::string& auth : {token, "Bearer " + token, std::string("Bearer tok"),
                                    std::string("tok")}) {
      Response w = Call(*s, "POST", "x", auth);
      EXPECT_EQ(w.status, 401) << "[" << token << "] [" << auth << "]";
    }
  }
  // The three servers share one store, so this check covers every request made in the loops.
  EXPECT_FALSE(store->IsApproved("x"));
}

TEST(AdminTest, ApproveRevokeAndRevokeAgain) {
  StoreOptions so;
  so.Now = [] { return Time::FromUnix(1735787045, 0); };
  std::shared_ptr<Store> store = Store::NewStore(so);
  Registration reg;
  reg.NodeID = "zarn:a";
  reg.PublicKey = "key";
  reg.Endpoints = std::vector<std::string>{"https://a.example"};
  // The node is registered first so that the later check can show the record outlives revocation.
  ASSERT_TRUE(store->Register(reg).ok());
  std::shared_ptr<Server> s = NewAdminServer(store, kToken);
  const std::string auth = std::string("Bearer ") + kToken;

  Response w = Call(*s, "POST", "zarn:a", auth);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.body, "{\"approved\":true,\"nodeId\":\"zarn:a\"}\n");
  // Approving twice succeeds the same way.
  EXPECT_EQ(Call(*s, "POST", "zarn:a", auth).body, "{\"approved\":true,\"nodeId\":\"zarn:a\"}\n");
  EXPECT_TRUE(store->IsApproved("zarn:a"));

  w = Call(*s, "DELETE", "zarn:a", auth);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"approved\":false,\"nodeId\":\"zarn:a\"}\n");
  EXPECT_FALSE(store->IsApproved("zarn:a"));
  // The registration survives the revocation.
  EXPECT_TRUE(store->Get("zarn:a").has_value());

  // Revoke returns false for an id that is no longer in the approved set, which gives 404 even
  // though the node is still registered.
  w = Call(*s, "DELETE", "zarn:a", auth);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body,
            "{\"code\":-32017,\"message\":\"a2a error -32017: node zarn:a is not registered\"}\n");
  // Revocation depends on the approved set only: an unregistered, approved
  // id is revoked.
  ASSERT_EQ(Call(*s, "POST", "zarn:ghost", auth).status, 200);
  EXPECT_EQ(Call(*s, "DELETE", "zarn:ghost", auth).status, 200);
}

TEST(AdminTest, NodeIdsFromThePath) {
  std::shared_ptr<Store> store = Store::NewStore(StoreOptions{});
  std::shared_ptr<Server> s = NewAdminServer(store, kToken);
  const std::string auth = std::string("Bearer ") + kToken;

  // "%20" decodes to a single blank. An id made only of blanks is refused with 400 and approves
  // nothing.
  Response w = Call(*s, "POST", "%20", auth);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "{\"code\":-32020,\"message\":\"a2a error -32020: node id is required\"}\n");
  EXPECT_TRUE(store->ApprovedNodes().empty());

  // Decoded ids are kept as received and echoed with the JSON escapes.
  w = Call(*s, "POST", "%20a%3Cb%26", auth);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"approved\":true,\"nodeId\":\" a\\u003cb\\u0026\"}\n");
  EXPECT_TRUE(store->IsApproved(" a<b&"));
  EXPECT_FALSE(store->IsApproved("a<b&"));

  // A NUL byte in the id reaches the message whole.
  w = Call(*s, "DELETE", "x%00y", auth);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body,
            "{\"code\":-32017,\"message\":\"a2a error -32017: node x\\u0000y is not registered\"}\n");
}

}  // namespace
}  // namespace zarn::registry
