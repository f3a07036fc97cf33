// A node identity for tests and benchmarks: a fresh Ed25519 key pair with its
// node id, its base64 public key and real proofs over registration payloads.
// A TestNode is immutable after construction; use it from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/time.h"

namespace zarn::testutil {

// Standard base64 with padding.
std::string Base64(std::string_view raw);

class TestNode {
 public:
  // A new random key pair.
  TestNode();
  // A key pair derived from a 32-byte seed (shorter seeds are zero-padded,
  // longer ones cut), for reproducible identities.
  static TestNode FromSeed(std::string_view seed);

  const std::string& NodeID() const { return node_id_; }
  // The raw 32-byte public key and its base64 text.
  const std::string& PublicKey() const { return public_key_; }
  const std::string& PublicKeyBase64() const { return public_key_b64_; }

  // The raw 64-byte Ed25519 signature of message, and its base64 text.
  std::string Sign(std::string_view message) const;
  std::string SignBase64(std::string_view message) const;

  // The base64 proof over the registration payload of (nodeID, issuedAt,
  // endpoints); the first form signs for this node's own id.
  std::string Proof(std::string_view nodeID, const common::Time& issuedAt,
                    std::span<const std::string> endpoints) const;
  std::string Proof(const common::Time& issuedAt, std::span<const std::string> endpoints) const;

 private:
  TestNode(const unsigned char* pk, const unsigned char* sk);

  std::string public_key_;
  std::string secret_key_;
  std::string node_id_;
  std::string public_key_b64_;
};

}  // namespace zarn::testutil
