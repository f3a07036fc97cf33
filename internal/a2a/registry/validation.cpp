// Registration validation: fixed-order checks of a registration against the
// store's options, and of one endpoint URL. Pure functions of their
// arguments; they run on request threads with no lock held.
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/a2a/protocol/endpoint.h"
#include "internal/a2a/protocol/pop.h"
#include "internal/a2a/registry/store.h"
#include "internal/common/strings.h"

namespace zarn::registry {

namespace {

using protocol::kCodeForbidden;
using protocol::kCodeInvalidRequest;
using protocol::kCodeUnauthenticated;

constexpr size_t kMaxNodeIDBytes = 128;

Error invalid(std::string message) {
  return Error::Protocol(kCodeInvalidRequest, std::move(message));
}

// Digits only (possibly none) and at most 65535. The URL parser lets other
// text through here and computes large ports wrongly, so check the text.
bool validPort(std::string_view port) {
  uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

// The parts of an endpoint URL that the checks look at.
struct EndpointURL {
  std::string scheme;
  std::string hostName;  // percent-decoded, without port and brackets
  bool userinfo = false;
  bool queryOrFragment = false;
};

// Parses an RFC 3986 reference that has a non-empty host part (host and
// optional port); nullopt otherwise. An authority must be followed by an
// empty path or one starting with "/", so "h:abc/" is not a host and port.
std::optional<EndpointURL> parseEndpointURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  if (!u.has_authority()) return std::nullopt;
  if (u.has_port() && !validPort(u.port())) return std::nullopt;
  const auto path = u.encoded_path();
  if (!path.empty() && path.front() != '/') return std::nullopt;
  if (u.encoded_host().empty() && !u.has_port()) return std::nullopt;
  EndpointURL out;
  out.scheme = std::string(u.scheme());
  out.hostName = u.host_address();
  out.userinfo = u.has_userinfo();
  out.queryOrFragment = !u.encoded_query().empty() || !u.encoded_fragment().empty();
  return out;
}

}  // namespace

MaybeError validateEndpoint(const std::string& endpoint, bool allowLocal) {
  // Messages are concatenated: the endpoint may hold any bytes, NUL included.
  const std::string quoted = common::Quote(endpoint);
  std::optional<EndpointURL> u = parseEndpointURL(endpoint);
  if (!u) return invalid("endpoint " + quoted + " is not an absolute URL");
  const std::string scheme = common::AsciiLower(u->scheme);
  if (scheme != "http" && scheme != "https") {
    return invalid("endpoint " + quoted + " must be http or https");
  }
  if (u->userinfo) return invalid("endpoint " + quoted + " must not carry userinfo");
  if (u->queryOrFragment) {
    return invalid("endpoint " + quoted + " must not carry a query or fragment");
  }
  if (!protocol::EndpointAllowed(u->hostName, allowLocal)) {
    return Error::Protocol(kCodeForbidden,
                           "endpoint host " + common::Quote(u->hostName) + " is not allowed");
  }
  return std::nullopt;
}

MaybeError validateRegistration(const Registration& reg, const StoreOptions& opts,
                                const Time& now) {
  if (common::TrimSpace(reg.NodeID).empty()) return invalid("nodeId is required");
  if (reg.NodeID.size() > kMaxNodeIDBytes ||
      reg.NodeID.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
    return invalid("nodeId is not a valid identity");
  }
  if (common::TrimSpace(reg.PublicKey).empty()) {
    return Error::Protocol(kCodeUnauthenticated, "publicKey is required");
  }

  static const std::vector<std::string> kNone;
  const std::vector<std::string>& endpoints = reg.Endpoints ? *reg.Endpoints : kNone;
  if (endpoints.empty()) return invalid("at least one endpoint is required");
  if (static_cast<int64_t>(endpoints.size()) > opts.MaxEndpoints) {
    return protocol::Errorf(kCodeInvalidRequest, "too many endpoints (%zu > %d)", endpoints.size(),
                            opts.MaxEndpoints);
  }
  for (const std::string& ep : endpoints) {
    if (MaybeError err = validateEndpoint(ep, opts.AllowLocalEndpoints)) return err;
  }

  const size_t skills = reg.Skills ? reg.Skills->size() : 0;
  if (static_cast<int64_t>(skills) > opts.MaxSkills) {
    return protocol::Errorf(kCodeInvalidRequest, "too many skills (%zu > %d)", skills,
                            opts.MaxSkills);
  }
  if (reg.Card_ && static_cast<int64_t>(reg.Card_->Content.size()) > opts.MaxCardBytes) {
    return protocol::Errorf(kCodeInvalidRequest, "agent card is %zu bytes (max %d)",
                            reg.Card_->Content.size(), opts.MaxCardBytes);
  }

  if (!opts.RequireProof) return std::nullopt;
  auto key = protocol::ParsePublicKey(reg.PublicKey);
  if (!key.ok()) return key.error();
  return protocol::VerifyRegistration(*key, reg.NodeID, reg.IssuedAt, endpoints, reg.Proof, now);
}

}  // namespace zarn::registry
