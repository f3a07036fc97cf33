// Node identity and proof of possession: the node id derived from an Ed25519
// public key, the canonical registration payload a node signs, and its
// verification. Stateless; every function may be called from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/a2a/protocol/errors.h"
#include "internal/common/time.h"

namespace zarn::protocol {

// First line of every registration payload.
inline constexpr std::string_view kRegistrationTag = "zarn.a2a.register.v1";
// Largest clock difference, either way, between a proof's issue time and the
// registry's clock.
inline constexpr common::Duration kMaxProofSkew = 5 * common::kMinute;

// Raw keys, signatures and payloads are byte strings held in std::string.

// "zarn:" + the first 26 characters of the unpadded RFC 4648 base32 form of
// SHA-256(publicKey), in lower case. Accepts any length; never fails.
std::string NodeIDFromPublicKey(std::string_view publicKey);

// Standard-alphabet base64, padded first and unpadded as the fallback (whose
// result, error included, is returned). CR and LF are skipped; any other
// byte outside the alphabet (blanks and NUL included) is an error.
Result<std::string> decodeBase64(std::string_view text);

// The raw 32-byte Ed25519 key from its base64 text, or a -32010 error.
Result<std::string> ParsePublicKey(std::string_view text);

// The signed text: the tag, the node id as given, the issue time in UTC
// (RFC 3339, fraction only when not zero), then one endpoint per line; lines
// joined by LF. With no endpoints the payload ends in LF after the time.
std::string RegistrationPayload(std::string_view nodeID, const common::Time& issuedAt,
                                std::span<const std::string> endpoints);

// The proof-of-possession check: key length, proof present, issue time set
// and within kMaxProofSkew of now, node id bound to the key, proof decodes to
// 64 bytes, and the pure Ed25519 signature verifies over the payload. The
// first failing check is returned as a -32010 error.
MaybeError VerifyRegistration(std::string_view publicKey, std::string_view nodeID,
                              const common::Time& issuedAt, std::span<const std::string> endpoints,
                              std::string_view proof, const common::Time& now);

}  // namespace zarn::protocol
