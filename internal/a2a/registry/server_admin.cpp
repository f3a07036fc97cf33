// The administration endpoints: approving and revoking node ids, guarded by
// the bearer token of the options. The token is never logged or echoed.
#include <sodium.h>

#include <string>
#include <string_view>

#include "internal/a2a/registry/server.h"
#include "internal/common/strings.h"

namespace zarn::registry {

namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";

// Digests the two tokens are compared by: equal-sized inputs to the
// constant-time comparison, whatever the tokens' lengths.
constexpr size_t kTokenDigestBytes = 32;

void digestToken(std::string_view token, unsigned char (&out)[kTokenDigestBytes]) {
  crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(token.data()),
                     token.size(), nullptr, 0);
}

// Whether presented equals want, in a time that depends on neither where
// they differ nor on want's length relative to presented's.
bool tokenMatches(std::string_view presented, std::string_view want) {
  static const int kSodiumReady = sodium_init();  // idempotent, thread-safe
  (void)kSodiumReady;
  unsigned char a[kTokenDigestBytes];
  unsigned char b[kTokenDigestBytes];
  digestToken(presented, a);
  digestToken(want, b);
  const bool digestsEqual = sodium_memcmp(a, b, kTokenDigestBytes) == 0;
  sodium_memzero(a, sizeof a);
  sodium_memzero(b, sizeof b);
  // Combined without short-circuits so every check always runs.
  return static_cast<bool>(static_cast<int>(!presented.empty()) &
                           static_cast<int>(presented.size() == want.size()) &
                           static_cast<int>(digestsEqual));
}

void writeApproval(Response& w, bool approved, const std::string& id) {
  writeJSON(w, 200, [&](common::JsonWriter& j) {
    j.BeginObject();
    j.Key("approved");
    j.Bool(approved);
    j.Key("nodeId");
    j.String(id);
    j.EndObject();
  });
}

}  // namespace

bool Server::requireAdmin(Response& w, const Request& r) const {
  if (opts.AdminToken.empty()) {
    // Written directly: this message carries no "a2a error" prefix.
    writeJSON(w, 404, [](common::JsonWriter& j) {
      j.BeginObject();
      j.Key("code");
      j.Int(protocol::kCodeAdminDisabled);
      j.Key("message");
      j.String("admin endpoints are disabled");
      j.EndObject();
    });
    return false;
  }
  const std::string header = r.Header("Authorization");
  std::string_view presented = header;
  if (presented.size() >= kBearerPrefix.size() &&
      presented.substr(0, kBearerPrefix.size()) == kBearerPrefix) {
    presented.remove_prefix(kBearerPrefix.size());
  }
  presented = common::TrimSpace(presented);
  if (tokenMatches(presented, opts.AdminToken)) return true;
  writeProtocolError(w, Error::Protocol(protocol::kCodeUnauthenticated, "admin token required"));
  return false;
}

void Server::handleApprove(Response& w, const Request& r, const std::string& id) const {
  if (!requireAdmin(w, r)) return;
  if (MaybeError err = store->Approve(id)) {
    writeProtocolError(w, *err);
    return;
  }
  writeApproval(w, true, id);
}

void Server::handleRevoke(Response& w, const Request& r, const std::string& id) const {
  if (!requireAdmin(w, r)) return;
  if (!store->Revoke(id)) {
    // Concatenated: the id from the path may hold any byte.
    writeProtocolError(
        w, Error::Protocol(protocol::kCodeNotFound, "node " + id + " is not registered"));
    return;
  }
  writeApproval(w, false, id);
}

}  // namespace zarn::registry
