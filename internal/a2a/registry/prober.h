// The HTTP prober: fetches a node's agent card path from its endpoints in
// order until one answers 200, with libcurl. It keeps no state between
// probes (each call has its own transfers), so it may be used from any
// thread at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/a2a/registry/monitor.h"
#include "internal/common/context.h"
#include "internal/common/time.h"

namespace zarn::registry {

// The settings of the prober's HTTP client. Every request has an overall
// time limit that covers connecting, sending, the redirects it follows and
// reading the (capped) body. Redirects are followed by the client itself,
// each target checked with the endpoint policy first.
struct HTTPClient {
  Duration Timeout{0};    // overall limit per request; <= 0 means 2 s
  int MaxRedirects = 10;  // redirects followed in a row before failing
};

inline constexpr char kAgentCardPath[] = "/.well-known/agent-card.json";

class HTTPProber : public Prober {
 public:
  HTTPClient Client;
  std::string Path;         // appended to each endpoint unchanged
  bool AllowLocal = false;  // passed to the endpoint policy

  ProbeResult Probe(const common::Context& ctx, const Record& rec) override;
  // Probes the records concurrently, up to kMaxConcurrentProbes at a time,
  // on the calling thread; each record's endpoints are still tried in order.
  std::vector<ProbeResult> ProbeMany(const common::Context& ctx,
                                     const std::vector<const Record*>& recs) override;
};

// A prober with the given client (or one with a 2 s limit when absent), the
// agent card path and the allow-local flag.
std::shared_ptr<HTTPProber> NewHTTPProber(std::optional<HTTPClient> client, bool allowLocal);

// Whether the prober may connect to the IP address text (from the resolver)
// under the allow-local flag: with local hosts refused, names that resolve
// to loopback, private, link-local, multicast or unspecified addresses are
// caught here, before any connection is made.
bool probeAddressAllowed(const std::string& ip, bool allowLocal);

}  // namespace zarn::registry
