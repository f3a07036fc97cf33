// The API server: per-address limits, the router and the endpoint handlers,
// independent of the transport (http_server.h feeds it parsed requests).
// The Server is read-only after NewServer; the store, the edge store and the
// limiters guard their own state, so Serve may run on any number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/a2a/protocol/errors.h"
#include "internal/a2a/registry/edges.h"
#include "internal/a2a/registry/limits.h"
#include "internal/a2a/registry/store.h"
#include "internal/common/json.h"

namespace zarn::registry {

struct ServerOptions {
  int64_t MaxRegistrationBytes = 0;  // default 65536
  int64_t MaxHeartbeatBytes = 0;     // default 1024
  int64_t MaxEdgeBytes = 0;          // default 4096
  int DefaultPageSize = 0;           // default 50
  int MaxPageSize = 0;               // default 500
  bool AllowLocalEndpoints = false;  // carried; no route consults it
  Duration EdgeTTL{0};               // default 15 minutes
  std::string AdminToken;            // empty: administration disabled
  double IPRateLimit = 0;            // requests per second per address; <= 0 disables
  int64_t IPBurst = 0;
  int64_t IPConcurrency = 0;         // <= 0 disables
  int64_t PeerRPM = 0;               // requests per minute per node; <= 0 disables
  int64_t PeerBurst = 0;
  common::Clock Now;                 // default: the system clock
};

// The body limit of routes that read no body: a larger body is not read and
// the connection is closed after the answer.
inline constexpr int64_t kIgnoredBodyLimit = 65536;

// A request as the transport hands it over.
struct Request {
  std::string method;
  std::string target;       // the request target as received ("/v1/agents?x=1")
  std::string remoteAddr;   // "ip:port" of the peer; may be empty
  std::vector<std::pair<std::string, std::string>> headers;
  // The body, or nullopt when the request has none (no Content-Length and
  // not chunked). When the body was longer than the route's limit, body
  // holds nothing useful and bodyTooLarge is set.
  std::optional<std::string> body;
  bool bodyTooLarge = false;

  // The first value of a header, matched without regard to case; "" when
  // missing.
  std::string Header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Close the connection after this answer (e.g. a body was not read).
  bool close = false;

  void SetHeader(std::string name, std::string value);
  std::string Header(std::string_view name) const;
};

// Maps a protocol code to its HTTP status.
int httpStatusFor(int64_t code);

// Writes a JSON answer: Content-Type "application/json; charset=utf-8", the
// status, and the body followed by a line feed. `write` fills the body.
void writeJSON(Response& w, int status, const std::function<void(common::JsonWriter&)>& write);
// Writes the protocol error body of err with the status of its code.
void writeProtocolError(Response& w, const Error& err);
// Retry-After: 1 and the protocol error (status 429 for code -32016).
void writeRateLimited(Response& w, const Error& err);

class Server {
 public:
  static std::shared_ptr<Server> NewServer(std::shared_ptr<Store> store,
                                           std::shared_ptr<EdgeStore> edges, ServerOptions opts);

  // What the transport does between reading the header and the body.
  struct Admission {
    // Set when the request is answered without reading its body (limits,
    // router answers, a malformed target).
    std::optional<Response> early;
    // The most body bytes the route reads.
    int64_t bodyLimit = kIgnoredBodyLimit;
    // Releases the concurrency slot when destroyed (held until the handler
    // has returned).
    std::shared_ptr<void> slot;
    int route = -1;
    std::vector<std::string> params;
  };
  // Per-address limits and routing, from the header alone.
  Admission Admit(const Request& head) const;
  // Runs the admitted request's handler with its body.
  Response Finish(const Admission& adm, const Request& req) const;
  // Both phases at once (tests, fuzzing): the body is cut at the route's
  // limit the way the transport would.
  Response Serve(Request req) const;

  const ServerOptions& Options() const { return opts; }
  const std::shared_ptr<Store>& GetStore() const { return store; }

  // Handlers. `params` holds the decoded {id} segment when the route has one.
  void handleHealthz(Response& w, const Request& r) const;
  void handleReadyz(Response& w, const Request& r) const;
  void handleRegister(Response& w, const Request& r) const;
  void handleHeartbeat(Response& w, const Request& r, const std::string& id) const;
  void handleDrain(Response& w, const Request& r, const std::string& id) const;
  void handleDeregister(Response& w, const Request& r, const std::string& id) const;
  void handleListAgents(Response& w, const Request& r) const;
  void handleGetAgent(Response& w, const Request& r, const std::string& id) const;
  void handleObserveEdge(Response& w, const Request& r) const;
  void handleTopology(Response& w, const Request& r) const;
  void handleApprove(Response& w, const Request& r, const std::string& id) const;
  void handleRevoke(Response& w, const Request& r, const std::string& id) const;

  // Reads the body as one JSON value (at most `limit` bytes; what follows the
  // value is not examined) and hands it to `decode` (e.g. DecodeRegistration
  // bound to a target). An absent or empty body leaves the target untouched.
  // True: the handler continues. False: the 400 answer is written.
  using BodyDecoder =
      std::function<bool(const common::JsonValue& v, std::string_view src, std::string* err)>;
  bool decodeLimited(Response& w, const Request& r, int64_t limit,
                     const BodyDecoder& decode) const;
  // The per-node limit for a node id as received.
  bool allowPeer(const std::string& nodeID) const;
  // The administration guard.
  bool requireAdmin(Response& w, const Request& r) const;

 private:
  Server() = default;
  Time now() const { return common::ReadClock(opts.Now); }

  std::shared_ptr<Store> store;
  std::shared_ptr<EdgeStore> edges;
  ServerOptions opts;
  std::unique_ptr<rateLimiter> ipLimiter;
  std::unique_ptr<rateLimiter> peerLimiter;
  std::unique_ptr<concurrencyLimiter> ipConcurrency;
};

}  // namespace zarn::registry
