/*
 * Tests of validateRegistration and validateEndpoint that pin the exact code and message of each
 * refusal, so any change of wording or error code shows up here. Registrations start from a basic
 * one that passes, then change one field per case. Several cases check the order of the checks:
 * the node id, then the key, the endpoint count, each endpoint in list order, skills, card, and
 * last the proof. The limits the tests expect (8 endpoints, 64 skills, 32768 card bytes) are the
 * ones normalizeStoreOptions fills in when only the two flags are set.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/a2a/protocol/errors.h"
#include "internal/a2a/registry/store.h"
#include "internal/common/strings.h"
#include "tests/testutil/signing.h"

namespace zarn::registry {
namespace {

using common::kMinute;
using protocol::kCodeForbidden;
using protocol::kCodeInvalidRequest;
using protocol::kCodeUnauthenticated;
using testutil::TestNode;

// 2025-01-02T02:04:05Z, the store's clock in these tests.
const Time kNow = Time::FromUnix(1735783445, 0);

// Only the two flags are set by hand; the endpoint, skill and card limits that the expected
// messages quote come from normalizeStoreOptions.
StoreOptions options(bool allowLocal, bool requireProof) {
  StoreOptions o;
  o.AllowLocalEndpoints = allowLocal;
  o.RequireProof = requireProof;
  return normalizeStoreOptions(std::move(o));
}

// A registration that passes every check without proof.
Registration basic() {
  Registration r;
  r.NodeID = "zarn:anything";
  r.PublicKey = "key";
  // With allowLocal off, this host still passes the endpoint policy, so one endpoint meets the
  // count rule without a local-host exemption.
  r.Endpoints = std::vector<std::string>{"https://agent.example.com/a2a"};
  return r;
}

// ASSERT_TRUE returns from this helper only, so the calling test goes on; when no error came back,
// err is not dereferenced below.
void expectError(const MaybeError& err, int64_t code, const std::string& message) {
  ASSERT_TRUE(err.has_value()) << "want " << message;
  EXPECT_EQ(err->Code(), code);
  EXPECT_EQ(err->Message(), message);
}

// Blank ids are judged after TrimSpace, which these cases show also trims tab, U+00A0 and U+3000.
// The 128-byte limit counts the untrimmed bytes: a leading space plus 127 bytes passes, and 128
// bytes plus a trailing space (129) fails.
TEST(ValidateRegistration, IdentityFields) {
  struct Case {
    std::string nodeID;
    std::string publicKey;
    int64_t code;  // 0: passes
    std::string message;
  } cases[] = {
      {"", "key", kCodeInvalidRequest, "nodeId is required"},
      {"   ", "key", kCodeInvalidRequest, "nodeId is required"},
      {"\t\u00a0\u3000", "key", kCodeInvalidRequest, "nodeId is required"},
      {std::string(128, 'n'), "key", 0, ""},
      {" " + std::string(127, 'n'), "key", 0, ""},
      {std::string(129, 'n'), "key", kCodeInvalidRequest, "nodeId is not a valid identity"},
      {std::string(127, 'n') + " ", "key", 0, ""},
      {std::string(128, 'n') + " ", "key", kCodeInvalidRequest, "nodeId is not a valid identity"},
      {std::string("zarn:\0x", 7), "key", kCodeInvalidRequest, "nodeId is not a valid identity"},
      {"zarn:\nx", "key", kCodeInvalidRequest, "nodeId is not a valid identity"},
      {"zarn:\rx", "key", kCodeInvalidRequest, "nodeId is not a valid identity"},
      {"zarn:\tx", "key", 0, ""},
      {"zarn:\xff\xfe", "key", 0, ""},
      {std::string(1 << 20, 'n'), "key", kCodeInvalidRequest, "nodeId is not a valid identity"},
      {"zarn:x", "", kCodeUnauthenticated, "publicKey is required"},
      {"zarn:x", " \r\n", kCodeUnauthenticated, "publicKey is required"},
      // Checks run in order: the node id is judged before the key.
      {"", "", kCodeInvalidRequest, "nodeId is required"},
  };
  // Each case starts from basic() with proof off, so only the id and key checks can fail.
  for (const auto& c : cases) {
    // The id is cut to 200 bytes for the trace because one case is a 1 MiB id.
    SCOPED_TRACE(common::Quote(c.nodeID.substr(0, 200)));
    Registration r = basic();
    r.NodeID = c.nodeID;
    r.PublicKey = c.publicKey;
    MaybeError err = validateRegistration(r, options(false, false), kNow);
    if (c.code == 0) {
      // Google Test evaluates the streamed text only when the expectation fails, which is when err
      // holds an error.
      EXPECT_FALSE(err.has_value()) << err->Text();
    } else {
      expectError(err, c.code, c.message);
    }
  }
}

// An absent list and a present empty list are refused with the same message.
TEST(ValidateRegistration, EndpointCount) {
  Registration r = basic();
  r.Endpoints.reset();
  expectError(validateRegistration(r, options(false, false), kNow), kCodeInvalidRequest,
              "at least one endpoint is required");
  r.Endpoints = std::vector<std::string>{};
  expectError(validateRegistration(r, options(false, false), kNow), kCodeInvalidRequest,
              "at least one endpoint is required");

  r.Endpoints = std::vector<std::string>(8, "http://a.example/");
  EXPECT_FALSE(validateRegistration(r, options(false, false), kNow).has_value());
  // The count is checked before any endpoint is looked at.
  r.Endpoints = std::vector<std::string>(9, "not a url");
  expectError(validateRegistration(r, options(false, false), kNow), kCodeInvalidRequest,
              "too many endpoints (9 > 8)");
  r.Endpoints = std::vector<std::string>(100000, "");
  expectError(validateRegistration(r, options(false, false), kNow), kCodeInvalidRequest,
              "too many endpoints (100000 > 8)");

  // The limit comes from the options, not a constant: with a limit of 2, three good endpoints are
  // refused.
  StoreOptions two = options(false, false);
  two.MaxEndpoints = 2;
  r.Endpoints = std::vector<std::string>(3, "http://a.example/");
  expectError(validateRegistration(r, two, kNow), kCodeInvalidRequest,
              "too many endpoints (3 > 2)");
}

TEST(ValidateEndpoint, UrlShape) {
  struct Case {
    std::string endpoint;
    std::string problem;  // empty: passes
  } cases[] = {
      {"https://agent.example.com", ""},
      {"https://agent.example.com/a2a/v1", ""},
      {"HTTPS://Agent.Example.COM/x", ""},
      {"Http://h.example:8080/", ""},
      {"http://h.example:/", ""},
      {"http://h.example:0", ""},
      {"http://h.example:65535/p", ""},
      {"http://h.example/?", ""},
      {"http://h.example/#", ""},
      {"http://h.example?#", ""},
      {"http://h.example/a%20b", ""},
      {"http://[2001:db8::1]:443/", ""},
      {"h.example:8080", "is not an absolute URL"},
      {"localhost:8080", "is not an absolute URL"},
      {"127.0.0.1:8080", "is not an absolute URL"},
      {"/just/a/path", "is not an absolute URL"},
      {"", "is not an absolute URL"},
      {"http://", "is not an absolute URL"},
      {"http:///path", "is not an absolute URL"},
      {"http:h.example", "is not an absolute URL"},
      {"http://h.example:abc/", "is not an absolute URL"},
      {"http://h.example:8080x", "is not an absolute URL"},
      {"http://h.example:80:90/", "is not an absolute URL"},
      {"http://h.example:65536/", "is not an absolute URL"},
      {"http://h.example:99999999999999999999/", "is not an absolute URL"},
      {"http://h.example:-1/", "is not an absolute URL"},
      {"http://a b.example/", "is not an absolute URL"},
      {"http://h.example/a b", "is not an absolute URL"},
      {"http://h.example/%zz", "is not an absolute URL"},
      {std::string("http://h.example/\0", 18), "is not an absolute URL"},
      {"http://h.example/\n", "is not an absolute URL"},
      {"http://h.\xff\xfe/", "is not an absolute URL"},
      {"http://h.example/" + std::string(1 << 20, 'a') + " ", "is not an absolute URL"},
      {"ftp://h.example/", "must be http or https"},
      {"//h.example/x", "must be http or https"},
      {"httpx://h.example/", "must be http or https"},
      {"https://user@h.example/", "must not carry userinfo"},
      {"https://user:pw@h.example/", "must not carry userinfo"},
      {"http://@h.example/", "must not carry userinfo"},
      {"https://h.example/?a=1", "must not carry a query or fragment"},
      {"https://h.example/#top", "must not carry a query or fragment"},
      {"https://h.example?x", "must not carry a query or fragment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(common::Quote(c.endpoint.substr(0, 200)));
    MaybeError err = validateEndpoint(c.endpoint, false);
    if (c.problem.empty()) {
      EXPECT_FALSE(err.has_value()) << err->Text();
    } else {
      // The whole endpoint is quoted into the expected message, in the same form validateEndpoint
      // builds.
      expectError(err, kCodeInvalidRequest,
                  "endpoint " + common::Quote(c.endpoint) + " " + c.problem);
    }
  }
  // A path is fine on a long URL; the whole text is quoted in the message.
  EXPECT_FALSE(
      validateEndpoint("http://h.example/" + std::string(1 << 20, 'a'), false).has_value());
}

// The quoted host is the decoded host address, without port or IPv6 brackets. Every refused host
// passes once allowLocal is true.
TEST(ValidateEndpoint, LocalHosts) {
  struct Case {
    std::string endpoint;
    std::string host;  // as quoted in the refusal
  } cases[] = {
      {"http://localhost:8080", "localhost"},
      {"http://LOCALHOST/", "LOCALHOST"},
      {"http://agent.localhost/", "agent.localhost"},
      {"http://127.0.0.1/", "127.0.0.1"},
      {"http://127.0.0.1:9000/a2a", "127.0.0.1"},
      {"http://[::1]:8080/", "::1"},
      {"http://10.1.2.3/", "10.1.2.3"},
      {"http://172.16.5.4/", "172.16.5.4"},
      {"http://192.168.0.10/", "192.168.0.10"},
      {"http://169.254.169.254/latest", "169.254.169.254"},
      {"http://[::ffff:192.168.1.1]/", "::ffff:192.168.1.1"},
      {"http://0.0.0.0/", "0.0.0.0"},
      {"http://[fe80::1]/", "fe80::1"},
      {"http://[fd00::5]:80/", "fd00::5"},
      {"http://224.0.0.1/", "224.0.0.1"},
      // Percent-encoding in the host is decoded before the policy looks at it.
      {"http://127%2E0.0.1/", "127.0.0.1"},
      {"http://%6Cocalhost/", "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    expectError(validateEndpoint(c.endpoint, false), kCodeForbidden,
                "endpoint host " + common::Quote(c.host) + " is not allowed");
    EXPECT_FALSE(validateEndpoint(c.endpoint, true).has_value());
  }
  // Hosts that only contain "localhost" as part of a longer label or name are not refused under
  // either flag.
  for (const std::string ep :
       {"http://8.8.8.8/", "https://agent.example.com:8443/a2a", "http://[2001:4860::8888]/",
        "http://mylocalhost/", "http://localhost.example.com/"}) {
    EXPECT_FALSE(validateEndpoint(ep, false).has_value()) << ep;
    EXPECT_FALSE(validateEndpoint(ep, true).has_value()) << ep;
  }
}

TEST(ValidateEndpoint, EmptyHostNameWithPort) {
  for (bool allowLocal : {false, true}) {
    for (const std::string ep : {"http://:8080", "http://:8080/x", "http://:"}) {
      expectError(validateEndpoint(ep, allowLocal), kCodeForbidden,
                  "endpoint host \"\" is not allowed");
    }
    // A decoded host may still be only white space or a NUL byte.
    expectError(validateEndpoint("http://%20/", allowLocal), kCodeForbidden,
                "endpoint host \" \" is not allowed");
  }
  // Unlike the space case above, a host that decodes to a NUL byte is accepted when allowLocal is
  // true.
  EXPECT_FALSE(validateEndpoint("http://%00/", true).has_value());
}

// 64 skills is the largest count allowed. The card content is a quote, 32766 bytes and a quote, so
// exactly 32768 bytes passes, and the added space makes 32769, which is refused. An empty card
// passes.
TEST(ValidateRegistration, SkillsAndCard) {
  Registration r = basic();
  r.Skills = std::vector<Skill>(64);
  EXPECT_FALSE(validateRegistration(r, options(false, false), kNow).has_value());
  r.Skills = std::vector<Skill>(65);
  expectError(validateRegistration(r, options(false, false), kNow), kCodeInvalidRequest,
              "too many skills (65 > 64)");
  r.Skills = std::vector<Skill>(200000);
  expectError(validateRegistration(r, options(false, false), kNow), kCodeInvalidRequest,
              "too many skills (200000 > 64)");

  r.Skills.reset();
  r.Card_ = Card{"", ""};
  EXPECT_FALSE(validateRegistration(r, options(false, false), kNow).has_value());
  r.Card_ = Card{"x", "\"" + std::string(32766, 'c') + "\""};
  EXPECT_FALSE(validateRegistration(r, options(false, false), kNow).has_value());
  r.Card_->Content.push_back(' ');
  expectError(validateRegistration(r, options(false, false), kNow), kCodeInvalidRequest,
              "agent card is 32769 bytes (max 32768)");
}

// The endpoints in a list are checked one by one, in order. The first refusal found is reported
// and stops the rest.
TEST(ValidateRegistration, CheckOrder) {
  // An error in the second endpoint is reported only after the first passed.
  Registration r = basic();
  r.Endpoints = std::vector<std::string>{"https://ok.example/", "ftp://bad.example/"};
  expectError(validateRegistration(r, options(false, false), kNow), kCodeInvalidRequest,
              "endpoint \"ftp://bad.example/\" must be http or https");
  r.Endpoints = std::vector<std::string>{"http://127.0.0.1/", "ftp://bad.example/"};
  expectError(validateRegistration(r, options(false, false), kNow), kCodeForbidden,
              "endpoint host \"127.0.0.1\" is not allowed");

  // A bad endpoint before too many skills and a too-large card; the card
  // before any proof check.
  r.Skills = std::vector<Skill>(65);
  r.Card_ = Card{"", std::string(40000, 'x')};
  // This key would fail to parse, but the tests below show that the parse runs only after every
  // other check has passed.
  r.PublicKey = "not base64";
  expectError(validateRegistration(r, options(false, true), kNow), kCodeForbidden,
              "endpoint host \"127.0.0.1\" is not allowed");
  r.Endpoints = std::vector<std::string>{"https://ok.example/"};
  expectError(validateRegistration(r, options(false, true), kNow), kCodeInvalidRequest,
              "too many skills (65 > 64)");
  r.Skills.reset();
  expectError(validateRegistration(r, options(false, true), kNow), kCodeInvalidRequest,
              "agent card is 40000 bytes (max 32768)");
  r.Card_.reset();
  expectError(validateRegistration(r, options(false, true), kNow), kCodeUnauthenticated,
              "public key is not a base64 Ed25519 key");
}

// The proof is signed four minutes before kNow and passes. The "stale" case moves it to six
// minutes, which is refused, so the allowed skew lies between those two.
TEST(ValidateRegistration, ProofOfPossession) {
  const TestNode node;
  const std::vector<std::string> endpoints = {"https://agent.example.com/a2a",
                                              "http://localhost:9000/"};
  auto signedReg = [&](const Time& issuedAt) {
    Registration r;
    r.NodeID = node.NodeID();
    r.PublicKey = node.PublicKeyBase64();
    r.Endpoints = endpoints;
    r.IssuedAt = issuedAt;
    r.Proof = node.Proof(issuedAt, endpoints);
    return r;
  };

  // The signature covers the node id, the issue time and the endpoints, as built by signedReg.
  Registration r = signedReg(kNow.Add(-4 * kMinute));
  EXPECT_FALSE(validateRegistration(r, options(true, true), kNow).has_value());

  struct Case {
    std::string name;
    void (*change)(Registration&);
    int64_t code;
    std::string message;
  } cases[] = {
      {"no proof", [](Registration& x) { x.Proof.clear(); }, kCodeUnauthenticated,
       "registration proof is required"},
      {"no issue time", [](Registration& x) { x.IssuedAt = Time(); }, kCodeUnauthenticated,
       "registration issuedAt is required"},
      {"stale", [](Registration& x) { x.IssuedAt = x.IssuedAt.Add(-2 * kMinute); },
       kCodeUnauthenticated, "registration proof is outside the allowed clock skew"},
      {"short key", [](Registration& x) { x.PublicKey = x.PublicKey.substr(0, 40); },
       kCodeUnauthenticated, "public key is not a base64 Ed25519 key"},
      {"other key", [](Registration& x) { x.PublicKey = TestNode().PublicKeyBase64(); },
       kCodeUnauthenticated, "node id " + node.NodeID() + " is not bound to the presented key"},
      {"endpoint swapped", [](Registration& x) { std::swap((*x.Endpoints)[0], (*x.Endpoints)[1]); },
       kCodeUnauthenticated, "registration proof does not verify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh signed registration, so the changes never stack.
    Registration bad = signedReg(kNow.Add(-4 * kMinute));
    c.change(bad);
    expectError(validateRegistration(bad, options(true, true), kNow), c.code, c.message);
  }
}

// Without RequireProof, the key is never parsed and the id is never matched to it. With
// RequireProof, the key parse fails first, before the proof text is looked at.
TEST(ValidateRegistration, WithoutProofKeyAndIdAreNotChecked) {
  Registration r = basic();
  r.NodeID = "zarn:unrelated";
  r.PublicKey = "!!! not base64 !!!";
  r.Proof = "garbage";
  EXPECT_FALSE(validateRegistration(r, options(false, false), kNow).has_value());
  expectError(validateRegistration(r, options(false, true), kNow), kCodeUnauthenticated,
              "public key is not a base64 Ed25519 key");
}

}  // namespace
}  // namespace zarn::registry
