/*
 * Implements the test identities on libsodium. Both public constructors produce raw Ed25519 key
 * bytes and pass them to the private constructor. That constructor stores the bytes as strings and
 * derives the node id and the base64 public key once. Signing uses the stored secret key to make
 * detached signatures, and proofs sign the protocol's registration payload. The functions that
 * generate keys or encode base64 call ensureSodium first.
 */
#include "tests/testutil/signing.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "internal/a2a/protocol/pop.h"

namespace zarn::testutil {

namespace {

void ensureSodium() {
  // The function-local static runs sodium_init once, with thread-safe static initialization; later
  // calls only check the cached result.
  static const int kInit = sodium_init();
  if (kInit < 0) std::abort();  // tests cannot make keys without it
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::string Base64(std::string_view raw) {
  ensureSodium();
  // The encoded length counts a terminating NUL, so 32 raw bytes give 45 here and 44 characters
  // after the trim.
  std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes(raw), raw.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

TestNode::TestNode() {
  ensureSodium();
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  // Routing through the private constructor keeps the id and base64 derivation in one place for
  // random and seeded keys.
  crypto_sign_keypair(pk.data(), sk.data());
  *this = TestNode(pk.data(), sk.data());
}

TestNode TestNode::FromSeed(std::string_view seed) {
  ensureSodium();
  std::array<unsigned char, crypto_sign_SEEDBYTES> s{};
  // A 5-byte seed fills bytes 0 to 4, and the rest stay zero from the value-initialized array.
  std::copy_n(bytes(seed), std::min(seed.size(), s.size()), s.begin());
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), s.data());
  return TestNode(pk.data(), sk.data());
}

TestNode::TestNode(const unsigned char* pk, const unsigned char* sk) {
  public_key_.assign(reinterpret_cast<const char*>(pk), crypto_sign_PUBLICKEYBYTES);
  secret_key_.assign(reinterpret_cast<const char*>(sk), crypto_sign_SECRETKEYBYTES);
  // Both derived strings are computed here, so the accessors return cached values.
  node_id_ = protocol::NodeIDFromPublicKey(public_key_);
  public_key_b64_ = Base64(public_key_);
}

std::string TestNode::Sign(std::string_view message) const {
  std::string sig(crypto_sign_BYTES, '\0');
  // The length output is null because a detached Ed25519 signature is always crypto_sign_BYTES
  // long.
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr, bytes(message),
                       message.size(), bytes(secret_key_));
  return sig;
}

std::string TestNode::SignBase64(std::string_view message) const { return Base64(Sign(message)); }

std::string TestNode::Proof(std::string_view nodeID, const common::Time& issuedAt,
                            std::span<const std::string> endpoints) const {
  // The nodeID need not be this node's, which yields this key's proof over another id.
  return SignBase64(protocol::RegistrationPayload(nodeID, issuedAt, endpoints));
}

std::string TestNode::Proof(const common::Time& issuedAt,
                            std::span<const std::string> endpoints) const {
  // This overload signs for this node's own id.
  return Proof(node_id_, issuedAt, endpoints);
}

}  // namespace zarn::testutil
