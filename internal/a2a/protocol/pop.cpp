#include "internal/a2a/protocol/pop.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <optional>

#include "internal/common/strings.h"

namespace zarn::protocol {

namespace {

// libsodium picks its implementations and seeds its generator once; the
// function-local static makes the first call thread-safe. Hashing and
// verification do not depend on the outcome.
void ensureSodium() {
  static const int kInit = sodium_init();
  (void)kInit;
}

// RFC 4648 base32 (upper-case alphabet), no padding.
std::string base32NoPad(const unsigned char* data, size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  out.reserve((n * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    acc = (acc << 8) | data[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(acc >> bits) & 0x1f]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (5 - bits)) & 0x1f]);
  return out;
}

// One libsodium decoding pass; nullopt unless the whole text was consumed.
std::optional<std::string> decodeVariant(std::string_view text, int variant) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t n = 0;
  const char* end = nullptr;
  int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                             text.size(), "\r\n", &n, &end, variant);
  if (rc != 0 || end != text.data() + text.size()) return std::nullopt;
  out.resize(n);
  return out;
}

Error unauthenticated(std::string message) {
  return Error::Protocol(kCodeUnauthenticated, std::move(message));
}

}  // namespace

std::string NodeIDFromPublicKey(std::string_view publicKey) {
  ensureSodium();
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(publicKey.data()),
                     publicKey.size());
  std::string encoded = base32NoPad(digest.data(), digest.size());
  return "zarn:" + common::AsciiLower(std::string_view(encoded).substr(0, 26));
}

Result<std::string> decodeBase64(std::string_view text) {
  ensureSodium();
  // libsodium's ignore set is searched with strchr, which also matches the
  // terminating NUL: a NUL byte would be skipped silently, so refuse it here.
  if (text.find('\0') != std::string_view::npos) {
    return Error::Plain("illegal base64 data: NUL byte");
  }
  if (auto padded = decodeVariant(text, sodium_base64_VARIANT_ORIGINAL)) return *padded;
  if (auto bare = decodeVariant(text, sodium_base64_VARIANT_ORIGINAL_NO_PADDING)) return *bare;
  return Error::Plain("illegal base64 data");
}

Result<std::string> ParsePublicKey(std::string_view text) {
  auto raw = decodeBase64(text);
  if (!raw.ok() || raw->size() != crypto_sign_PUBLICKEYBYTES) {
    return unauthenticated("public key is not a base64 Ed25519 key");
  }
  return std::move(*raw);
}

std::string RegistrationPayload(std::string_view nodeID, const common::Time& issuedAt,
                                std::span<const std::string> endpoints) {
  // A UTC year outside 0..9999 has no RFC 3339 form; such a time never passes
  // the skew check, so the clamped text only keeps this function total.
  const common::Time utc = issuedAt.UTC();
  std::optional<std::string> when = common::FormatRFC3339(utc);
  std::string out;
  out.append(kRegistrationTag);
  out.push_back('\n');
  out.append(nodeID);
  out.push_back('\n');
  out.append(when ? *when : common::FormatRFC3339OrClamp(utc));
  out.push_back('\n');
  for (size_t i = 0; i < endpoints.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(endpoints[i]);
  }
  return out;
}

MaybeError VerifyRegistration(std::string_view publicKey, std::string_view nodeID,
                              const common::Time& issuedAt, std::span<const std::string> endpoints,
                              std::string_view proof, const common::Time& now) {
  ensureSodium();
  if (publicKey.size() != crypto_sign_PUBLICKEYBYTES) {
    return unauthenticated("public key is not an Ed25519 public key");
  }
  if (common::TrimSpace(proof).empty()) return unauthenticated("registration proof is required");
  if (issuedAt.IsZero()) return unauthenticated("registration issuedAt is required");
  const common::Duration skew = now.Sub(issuedAt);  // saturates at the int64 limits
  if (skew < -kMaxProofSkew || skew > kMaxProofSkew) {
    return unauthenticated("registration proof is outside the allowed clock skew");
  }
  if (NodeIDFromPublicKey(publicKey) != nodeID) {
    // Concatenated, not formatted: the id may hold any bytes, NUL included.
    return unauthenticated("node id " + std::string(nodeID) + " is not bound to the presented key");
  }
  auto sig = decodeBase64(proof);
  if (!sig.ok() || sig->size() != crypto_sign_BYTES) {
    return unauthenticated("registration proof is not a valid signature");
  }
  const std::string payload = RegistrationPayload(nodeID, issuedAt, endpoints);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                  reinterpret_cast<const unsigned char*>(payload.data()),
                                  payload.size(),
                                  reinterpret_cast<const unsigned char*>(publicKey.data())) != 0) {
    return unauthenticated("registration proof does not verify");
  }
  return std::nullopt;
}

}  // namespace zarn::protocol
