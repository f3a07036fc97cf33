/*
 * Exercises the proof-of-possession functions with fixed vectors and a fixed clock. It covers node
 * ids from known keys, base64 decoding of padded, unpadded and broken text, the exact payload
 * layout, and VerifyRegistration. The verification tests sign with a TestNode helper. They check
 * that each failing input yields the -32010 code with its precise message, and that the checks run
 * in their stated order.
 */
#include "internal/a2a/protocol/pop.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cctype>
#include <string>
#include <vector>

#include "internal/common/strings.h"
#include "tests/testutil/signing.h"

namespace zarn::protocol {
namespace {

using common::kMillisecond;
using common::kMinute;
using common::kNanosecond;
using common::kSecond;
using common::Time;
using testutil::Base64;
using testutil::TestNode;

// 2025-01-02T02:04:05Z, the registry's clock in these tests.
const Time kNow = Time::FromUnix(1735783445, 0);

// Fixed keys pin the digest, the base32 alphabet and the lower-casing; the empty key still yields
// an id.
TEST(NodeIDFromPublicKey, DerivesLowerCaseBase32OfDigest) {
  struct Case {
    std::string key;
    std::string id;
  } cases[] = {
      {std::string(32, '\0'), "zarn:mzuhvlpymk6xo3epygfy5h4oea"},
      {"", "zarn:4oymiquy7qobjgx36tejs35zeq"},
  };
  std::string seq;
  for (int i = 0; i < 32; ++i) seq.push_back(static_cast<char>(i));
  EXPECT_EQ(NodeIDFromPublicKey(seq), "zarn:mmg42klgyqzwneiskrelxms3j7");
  for (const auto& c : cases) EXPECT_EQ(NodeIDFromPublicKey(c.key), c.id);
  // The id length never depends on the key: five characters of prefix plus 26 of encoding make 31,
  // even for a one-mebibyte key.
  EXPECT_EQ(NodeIDFromPublicKey(std::string(1 << 20, 'k')).size(), 31u);
}

// CR and LF are skipped anywhere, even after padding, while a blank, tab or NUL anywhere fails.
// Extra padding, padding in mid-text, two padded groups joined together, and a lone character that
// cannot make a byte are all refused.
TEST(DecodeBase64, PaddedUnpaddedAndStrayBytes) {
  struct Case {
    std::string text;
    bool ok;
    std::string want;
  } cases[] = {
      {"", true, ""},
      {"aGk=", true, "hi"},
      {"aGk", true, "hi"},
      {"aGVsbG8h", true, "hello!"},
      {"aGVs\r\nbG8h\n", true, "hello!"},
      {"aG\r\nk=", true, "hi"},
      {"aGk=\r\n", true, "hi"},
      {" aGk=", false, ""},
      {"aGk= ", false, ""},
      {"aG k=", false, ""},
      {"aGk=\t", false, ""},
      {std::string("aGk=\0", 5), false, ""},
      {std::string("aG\0k", 4), false, ""},
      {"aGk==", false, ""},
      {"aG=k", false, ""},
      {"aGk=aGk=", false, ""},
      {"a", false, ""},
      {"aGk-", false, ""},  // URL-safe alphabet is not accepted
      {"\xff\xfe", false, ""},
  };
  for (const auto& c : cases) {
    auto got = decodeBase64(c.text);
    EXPECT_EQ(got.ok(), c.ok) << common::Quote(c.text);
    // The value is compared only when both sides expect success; a mismatch in ok has already been
    // reported above.
    if (got.ok() && c.ok) {
      EXPECT_EQ(*got, c.want) << common::Quote(c.text);
    }
  }
}

// Only a decode of exactly 32 bytes passes. 31 and 33 bytes, empty text, text outside the
// alphabet, a leading blank and a mebibyte of 'A' (which decodes, but to far more than 32 bytes)
// all give the same code and message.
TEST(ParsePublicKey, AcceptsOnlyThirtyTwoBytes) {
  const std::string key(32, '\x07');
  auto ok = ParsePublicKey(Base64(key));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, key);

  for (const std::string& text :
       {Base64(std::string(31, 'a')), Base64(std::string(33, 'a')), std::string(""),
        std::string("not base64!"), " " + Base64(key), std::string(1 << 20, 'A')}) {
    auto bad = ParsePublicKey(text);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().Code(), kCodeUnauthenticated);
    EXPECT_EQ(bad.error().Message(), "public key is not a base64 Ed25519 key");
  }
}

TEST(RegistrationPayload, LinesAndTimeForm) {
  // An offset in seconds east of UTC: one hour, the +01:00 that the first case's comment mentions.
  const int32_t plusOne = 3600;
  struct Case {
    std::string nodeID;
    Time issuedAt;
    std::vector<std::string> endpoints;
    std::string want;
  } cases[] = {
      // 03:04:05 at +01:00 is 02:04:05Z; the offset never reaches the payload.
      {"zarn:x",
       Time::FromUnix(1735783445, 0, plusOne),
       {"http://a/", "https://b:8443/p"},
       "zarn.a2a.register.v1\nzarn:x\n2025-01-02T02:04:05Z\nhttp://a/\nhttps://b:8443/p"},
      {"zarn:x",
       Time::FromUnix(1735783445, 120'000'000, plusOne),
       {"http://a/"},
       "zarn.a2a.register.v1\nzarn:x\n2025-01-02T02:04:05.12Z\nhttp://a/"},
      {"zarn:x",
       Time::FromUnix(1735783441, 500'000'000),
       {"http://a/"},
       "zarn.a2a.register.v1\nzarn:x\n2025-01-02T02:04:01.5Z\nhttp://a/"},
      {"zarn:x",
       Time::FromUnix(1735783445, 1),
       {"e"},
       "zarn.a2a.register.v1\nzarn:x\n2025-01-02T02:04:05.000000001Z\ne"},
      // No endpoints: the payload ends with the line feed after the time.
      {"zarn:x", kNow, {}, "zarn.a2a.register.v1\nzarn:x\n2025-01-02T02:04:05Z\n"},
      // The node id and endpoints go in exactly as received.
      {" Zarn:X ",
       kNow,
       {" e ", ""},
       "zarn.a2a.register.v1\n Zarn:X \n2025-01-02T02:04:05Z\n e \n"},
  };
  // Fractions keep only their significant digits: 120,000,000 ns prints as .12, 500,000,000 as .5,
  // and 1 ns needs all nine digits.
  for (const auto& c : cases) {
    EXPECT_EQ(RegistrationPayload(c.nodeID, c.issuedAt, c.endpoints), c.want);
  }
  // A node id with an embedded NUL is copied whole, all seven bytes, and is not cut at the NUL.
  const std::string withNul("zarn:\0x", 7);
  EXPECT_EQ(RegistrationPayload(withNul, kNow, {}),
            "zarn.a2a.register.v1\n" + withNul + "\n2025-01-02T02:04:05Z\n");
}

// The fixture binds the per-test node's key and sets the clock to kNow by default; expectFailure
// asserts a -32010 error with the exact message.
class VerifyRegistrationTest : public ::testing::Test {
 protected:
  MaybeError verify(const std::string& nodeID, const Time& issuedAt,
                    const std::vector<std::string>& endpoints, const std::string& proof,
                    const Time& now = kNow) {
    return VerifyRegistration(node.PublicKey(), nodeID, issuedAt, endpoints, proof, now);
  }
  static void expectFailure(const MaybeError& err, const std::string& message) {
    ASSERT_TRUE(err.has_value()) << "want " << message;
    EXPECT_EQ(err->Code(), kCodeUnauthenticated);
    EXPECT_EQ(err->Message(), message);
  }

  TestNode node;
  // One public-name endpoint and one private-address endpoint; their order is signed, as the
  // reordering case below shows.
  std::vector<std::string> endpoints{"https://agent.example.com/a2a", "http://10.0.0.1:9000"};
};

TEST_F(VerifyRegistrationTest, AcceptsSignatureOverCanonicalText) {
  // Signed over the literal text, independent of RegistrationPayload.
  const Time issued = Time::FromUnix(1735783445, 120'000'000, 3600);
  const std::string text = "zarn.a2a.register.v1\n" + node.NodeID() +
                           "\n2025-01-02T02:04:05.12Z\nhttps://agent.example.com/a2a\n"
                           "http://10.0.0.1:9000";
  // A 64-byte Ed25519 signature: base64 makes it 88 characters ending in "==", since 64 = 21 * 3 +
  // 1 leaves a single byte for the last group of four.
  const std::string sig = node.Sign(text);
  // Confirms with libsodium itself that the signature covers text, before VerifyRegistration sees
  // it.
  ASSERT_EQ(
      crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                  reinterpret_cast<const unsigned char*>(node.PublicKey().data())),
      0);
  const std::string padded = Base64(sig);
  ASSERT_EQ(padded.size(), 88u);
  ASSERT_TRUE(padded.ends_with("=="));
  const std::string unpadded = padded.substr(0, 86);
  // The same signature padded, with both pad characters dropped (86 characters), and split by CRLF
  // with a trailing LF must all verify, since decodeBase64 skips CR and LF.
  for (const std::string& proof :
       {padded, unpadded, padded.substr(0, 40) + "\r\n" + padded.substr(40) + "\n"}) {
    EXPECT_FALSE(verify(node.NodeID(), issued, endpoints, proof).has_value()) << proof;
  }
}

TEST_F(VerifyRegistrationTest, EmptyEndpointList) {
  // Signed over no endpoints; the same proof with one endpoint added fails, because the payload
  // then gains a line.
  const std::string proof = node.Proof(kNow, {});
  EXPECT_FALSE(verify(node.NodeID(), kNow, {}, proof).has_value());
  expectFailure(verify(node.NodeID(), kNow, {"http://a/"}, proof),
                "registration proof does not verify");
}

// Each offset is signed afresh over its own issue time, so only the skew check can reject.
TEST_F(VerifyRegistrationTest, SkewBoundsAreInclusive) {
  struct Case {
    common::Duration offset;  // issue time relative to now
    bool ok;
  } cases[] = {
      {5 * kMinute, true},
      {-5 * kMinute, true},
      {5 * kMinute + kNanosecond, false},
      {-5 * kMinute - kNanosecond, false},
      {0 * kSecond, true},
  };
  for (const auto& c : cases) {
    const Time issued = kNow.Add(c.offset);
    const MaybeError err = verify(node.NodeID(), issued, endpoints, node.Proof(issued, endpoints));
    if (c.ok) {
      EXPECT_FALSE(err.has_value()) << c.offset.count();
    } else {
      expectFailure(err, "registration proof is outside the allowed clock skew");
    }
  }
  // Differences beyond the int64 range saturate rather than wrap around.
  const Time farPast = Time::FromUnix(-62135596800, 1);  // one nanosecond after zero time
  const Time farFuture =
      Time::FromUnix(253402300799, 999'999'999);  // 9999-12-31T23:59:59.999999999Z
  expectFailure(verify(node.NodeID(), farPast, endpoints, "x", farFuture),
                "registration proof is outside the allowed clock skew");
  expectFailure(verify(node.NodeID(), farFuture, endpoints, "x", farPast),
                "registration proof is outside the allowed clock skew");
}

// Cases that break two checks at once show which check wins. An empty key beats a missing proof
// and a zero time, a missing proof beats a zero time, and a stale time beats a wrong id.
TEST_F(VerifyRegistrationTest, EachCheckInOrder) {
  const std::string good = node.Proof(kNow, endpoints);
  // The node id is compared byte for byte, so this upper-case copy of the right id is refused at
  // the binding check.
  const std::string upper = [&] {
    std::string s = node.NodeID();
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  }();
  // Keeps the id's encoded part but replaces its first five bytes, the "zarn:" prefix.
  const std::string otherPrefix = "node:" + node.NodeID().substr(5);
  // Six minutes old: one minute past kMaxProofSkew.
  const Time stale = kNow.Add(-6 * kMinute);
  // Another TestNode signs with this node's id, so the binding check passes and only the signature
  // check fails.
  const std::string sigOfOther = TestNode().Proof(node.NodeID(), kNow, endpoints);

  struct Case {
    std::string name;
    std::string key;
    std::string nodeID;
    Time issuedAt;
    std::vector<std::string> endpoints;
    std::string proof;
    std::string message;
  } cases[] = {
      {"short key", node.PublicKey().substr(0, 31), node.NodeID(), kNow, endpoints, good,
       "public key is not an Ed25519 public key"},
      {"long key", node.PublicKey() + "x", node.NodeID(), kNow, endpoints, good,
       "public key is not an Ed25519 public key"},
      {"key before proof", "", node.NodeID(), Time(), endpoints, "",
       "public key is not an Ed25519 public key"},
      {"blank proof", node.PublicKey(), node.NodeID(), kNow, endpoints, " \t\r\n",
       "registration proof is required"},
      {"proof before time", node.PublicKey(), node.NodeID(), Time(), endpoints, "",
       "registration proof is required"},
      {"zero time", node.PublicKey(), node.NodeID(), Time(), endpoints, good,
       "registration issuedAt is required"},
      {"stale time before node id", node.PublicKey(), "zarn:wrong", stale, endpoints, good,
       "registration proof is outside the allowed clock skew"},
      {"wrong id", node.PublicKey(), "zarn:wrong", kNow, endpoints, good,
       "node id zarn:wrong is not bound to the presented key"},
      {"upper-case id", node.PublicKey(), upper, kNow, endpoints, good,
       "node id " + upper + " is not bound to the presented key"},
      {"other prefix", node.PublicKey(), otherPrefix, kNow, endpoints, good,
       "node id " + otherPrefix + " is not bound to the presented key"},
      {"id with NUL", node.PublicKey(), node.NodeID() + std::string(1, '\0'), kNow, endpoints, good,
       "node id " + node.NodeID() + std::string(1, '\0') + " is not bound to the presented key"},
      {"leading space", node.PublicKey(), node.NodeID(), kNow, endpoints, " " + good,
       "registration proof is not a valid signature"},
      {"not base64", node.PublicKey(), node.NodeID(), kNow, endpoints, "!!!!",
       "registration proof is not a valid signature"},
      {"63 bytes", node.PublicKey(), node.NodeID(), kNow, endpoints, Base64(std::string(63, 'a')),
       "registration proof is not a valid signature"},
      {"huge proof", node.PublicKey(), node.NodeID(), kNow, endpoints, std::string(1 << 20, 'A'),
       "registration proof is not a valid signature"},
      {"other signer", node.PublicKey(), node.NodeID(), kNow, endpoints, sigOfOther,
       "registration proof does not verify"},
      {"endpoint changed",
       node.PublicKey(),
       node.NodeID(),
       kNow,
       {"https://evil.example/"},
       good,
       "registration proof does not verify"},
      {"endpoints reordered",
       node.PublicKey(),
       node.NodeID(),
       kNow,
       {endpoints[1], endpoints[0]},
       good,
       "registration proof does not verify"},
      {"time changed", node.PublicKey(), node.NodeID(), kNow.Add(kMillisecond), endpoints, good,
       "registration proof does not verify"},
  };
  for (const auto& c : cases) {
    // Labels any failing expectation with the case name.
    SCOPED_TRACE(c.name);
    // Called directly rather than through verify, since the key differs between cases.
    expectFailure(VerifyRegistration(c.key, c.nodeID, c.issuedAt, c.endpoints, c.proof, kNow),
                  c.message);
  }
}

TEST_F(VerifyRegistrationTest, SignerMustSignTheUtcForm) {
  // A client that sends 03:04:05+01:00 and signs that text (not the UTC form)
  // fails; the same instant signed in UTC form passes.
  const Time issued = Time::FromUnix(1735783445, 0, 3600);
  const std::string own = "zarn.a2a.register.v1\n" + node.NodeID() +
                          "\n2025-01-02T03:04:05+01:00\n" + endpoints[0] + "\n" + endpoints[1];
  // The signed text carries the local offset, so it differs from the payload that is rebuilt in
  // UTC.
  expectFailure(verify(node.NodeID(), issued, endpoints, node.SignBase64(own)),
                "registration proof does not verify");
  // The proof is built over the UTC form of the same instant, which matches the payload rebuilt
  // from issued.
  EXPECT_FALSE(
      verify(node.NodeID(), issued, endpoints, node.Proof(issued.UTC(), endpoints)).has_value());
}

}  // namespace
}  // namespace zarn::protocol
