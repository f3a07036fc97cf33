/*
 * Routes and answers the registry's HTTP requests. Admit applies per-address rate and concurrency
 * limits, reduces an absolute-form target to its path, answers a non-canonical path with a 301,
 * then splits and percent-decodes the segments and matches them against the route table, giving
 * either an early response or a route with its parameters and body limit. Serve runs Admit, flags
 * a body over the route's limit, and hands both to Finish, which returns the early response or
 * dispatches to the route's handler. The remaining helpers write plain text and JSON responses and
 * map protocol error codes to HTTP statuses; NewServer fills unset options with defaults and
 * builds the limiters.
 */
#include "internal/a2a/registry/server.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "internal/common/strings.h"

namespace zarn::registry {

namespace {

// The routes, in table order. `segments` holds literal path segments, with
// "{}" for a one-segment wildcard.
enum RouteID {
  kRegister,
  kHeartbeat,
  kDrain,
  kDeregister,
  kListAgents,
  kGetAgent,
  kObserveEdge,
  kTopology,
  kApprove,
  kRevoke,
  kHealthz,
  kReadyz,
};

// The five slots hold at most four segments plus the nullptr terminator.
struct Route {
  RouteID id;
  const char* method;
  std::array<const char*, 5> segments;  // nullptr-terminated
};

// The first route whose segments and method both match wins; routes that match the path but not
// the method only feed the Allow header of a 405.
constexpr Route kRoutes[] = {
    {kRegister, "POST", {"v1", "registrations", nullptr}},
    {kHeartbeat, "POST", {"v1", "registrations", "{}", "heartbeat", nullptr}},
    {kDrain, "POST", {"v1", "registrations", "{}", "drain", nullptr}},
    {kDeregister, "DELETE", {"v1", "registrations", "{}", nullptr}},
    {kListAgents, "GET", {"v1", "agents", nullptr}},
    {kGetAgent, "GET", {"v1", "agents", "{}", nullptr}},
    {kObserveEdge, "POST", {"v1", "observations", "edges", nullptr}},
    {kTopology, "GET", {"v1", "topology", nullptr}},
    {kApprove, "POST", {"v1", "admin", "approvals", "{}", nullptr}},
    {kRevoke, "DELETE", {"v1", "admin", "approvals", "{}", nullptr}},
    {kHealthz, "GET", {"healthz", nullptr}},
    {kReadyz, "GET", {"readyz", nullptr}},
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes one path segment; false on a malformed escape.
bool UnescapeSegment(std::string_view in, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    // Two characters must follow '%': "%4" fails, while "%41" passes the check and decodes to one
    // byte.
    if (i + 2 >= in.size()) return false;
    int hi = HexValue(in[i + 1]);
    int lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // Decoding happens after the split on raw slashes, so an escaped "%2F" stays inside one
    // segment and never creates a new one.
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// The canonical form of a request path: rooted, lexically cleaned, with a
// trailing slash kept.
std::string CleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = common::CleanPath(rooted);
  // A trailing slash on the input is re-added to the cleaned form, except when the result is the
  // root itself.
  if (rooted.size() > 1 && rooted.back() == '/' && np != "/") np.push_back('/');
  return np;
}

void WritePlain(Response& w, int status, std::string body) {
  w.status = status;
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  // Plain-text answers carry nosniff so clients keep the declared content type.
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.body = std::move(body);
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// The first name matched without regard to case wins; an absent header and an empty one both give
// "".
std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (common::EqualFold(k, name)) return v;
  }
  return "";
}

// Replaces the value of the first case-insensitive match, keeping that entry's name spelling;
// otherwise appends, so names stay unique when set only through here.
void Response::SetHeader(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (common::EqualFold(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (common::EqualFold(k, name)) return v;
  }
  return "";
}

// Any code not listed, including internal errors, maps to 500.
int httpStatusFor(int64_t code) {
  switch (code) {
    case protocol::kCodeUnauthenticated: return 401;
    case protocol::kCodeForbidden: return 403;
    case protocol::kCodeRateLimited: return 429;
    case protocol::kCodeNotFound: return 404;
    case protocol::kCodeConflict: return 409;
    case protocol::kCodeInvalidRequest: return 400;
    case protocol::kCodeUnavailable: return 503;
    default: return 500;
  }
}

// The body is replaced, not appended to, and ends with a newline after the JSON.
void writeJSON(Response& w, int status, const std::function<void(common::JsonWriter&)>& write) {
  w.SetHeader("Content-Type", "application/json; charset=utf-8");
  w.status = status;
  w.body.clear();
  common::JsonWriter jw(&w.body);
  write(jw);
  w.body.push_back('\n');
}

void writeProtocolError(Response& w, const Error& err) {
  int64_t code = protocol::CodeOf(err);
  // An error with no protocol code is reported as internal, hence status 500.
  if (code == 0) code = protocol::kCodeInternal;
  int status = httpStatusFor(code);
  // Every 429 gets a one-second Retry-After, whichever path produced it.
  if (status == 429) w.SetHeader("Retry-After", "1");
  writeJSON(w, status, [&](common::JsonWriter& j) {
    j.BeginObject();
    j.Key("code");
    j.Int(code);
    j.Key("message");
    j.String(err.Text());
    j.EndObject();
  });
}

void writeRateLimited(Response& w, const Error& err) {
  w.SetHeader("Retry-After", "1");
  writeProtocolError(w, err);
}

std::shared_ptr<Server> Server::NewServer(std::shared_ptr<Store> store,
                                          std::shared_ptr<EdgeStore> edges, ServerOptions opts) {
  // Zero or negative sizes and durations mean unset, replaced with these defaults; Now defaults to
  // the real clock so the limiters can be driven by a test clock.
  if (opts.MaxRegistrationBytes <= 0) opts.MaxRegistrationBytes = 65536;
  if (opts.MaxHeartbeatBytes <= 0) opts.MaxHeartbeatBytes = 1024;
  if (opts.MaxEdgeBytes <= 0) opts.MaxEdgeBytes = 4096;
  if (opts.DefaultPageSize <= 0) opts.DefaultPageSize = 50;
  if (opts.MaxPageSize <= 0) opts.MaxPageSize = 500;
  if (opts.EdgeTTL <= Duration::zero()) opts.EdgeTTL = 15 * common::kMinute;
  if (!opts.Now) opts.Now = [] { return common::Now(); };

  std::shared_ptr<Server> s(new Server());
  s->store = std::move(store);
  s->edges = edges ? std::move(edges) : EdgeStore::NewEdgeStore();
  // Per-address rate: requests per second x 60, truncated toward zero; a
  // rate below 1/60 per second (or NaN) disables the limiter.
  int64_t ipPerMinute = 0;
  double perMinute = opts.IPRateLimit * 60;
  // A double at or beyond the int64 range cannot be cast safely, so large rates are clamped; for
  // example 0.5 per second gives 30 per minute, and 0.01 gives 0.6, which leaves 0. NaN fails both
  // comparisons and also leaves 0.
  if (perMinute >= 9.2e18) {
    ipPerMinute = INT64_MAX;
  } else if (perMinute >= 1) {
    ipPerMinute = static_cast<int64_t>(perMinute);
  }
  s->ipLimiter = newRateLimiter(ipPerMinute, opts.IPBurst, opts.Now);
  // The peer limiter's keys come from allowPeer, prefixed by "node:" so they stay apart from any
  // other keys.
  s->peerLimiter = newRateLimiter(opts.PeerRPM, opts.PeerBurst, opts.Now);
  s->ipConcurrency = newConcurrencyLimiter(opts.IPConcurrency);
  s->opts = std::move(opts);
  return s;
}

Server::Admission Server::Admit(const Request& head) const {
  Admission adm;
  // Per-address limits come first, for every request.
  const std::string key = clientIP(head.remoteAddr);
  // The rate check runs before a concurrency slot is taken, so a rejected request never holds a
  // slot.
  if (ipLimiter && !ipLimiter->allow(key)) {
    Response w;
    writeRateLimited(w, protocol::Errorf(protocol::kCodeRateLimited, "request rate limit exceeded"));
    adm.early = std::move(w);
    return adm;
  }
  if (ipConcurrency) {
    if (!ipConcurrency->acquire(key)) {
      Response w;
      writeRateLimited(w,
                       protocol::Errorf(protocol::kCodeRateLimited, "too many concurrent requests"));
      adm.early = std::move(w);
      return adm;
    }
    concurrencyLimiter* lim = ipConcurrency.get();
    // The null pointer with a deleter releases the slot when the last copy of adm.slot is
    // destroyed, including early answers from routing below, so the slot lasts as long as the
    // Admission does.
    adm.slot = std::shared_ptr<void>(nullptr, [lim, key](void*) { lim->release(key); });
  }

  // Routing on the escaped path; segments are decoded one by one.
  std::string_view target = head.target;
  if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
    size_t authority = target.find("//") + 2;
    size_t slash = target.find('/', authority);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  std::string_view path = target;
  std::string_view query;
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
  if (path.empty() || path[0] != '/') {
    Response w;
    WritePlain(w, 400, "400 Bad Request");
    w.close = true;
    adm.early = std::move(w);
    return adm;
  }
  std::string clean = CleanRequestPath(path);
  // Any difference from the canonical form answers 301 with the query carried over; only GET and
  // HEAD get the small HTML body.
  if (clean != path) {
    std::string location = clean;
    if (!query.empty()) location += "?" + std::string(query);
    Response w;
    w.status = 301;
    w.SetHeader("Location", location);
    if (head.method == "GET" || head.method == "HEAD") {
      w.SetHeader("Content-Type", "text/html; charset=utf-8");
      w.body = "<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n";
    }
    adm.early = std::move(w);
    return adm;
  }

  // Splitting follows each '/', so "/v1/agents/" yields "v1", "agents" and an empty last segment;
  // that matches no wildcard and ends in 404, while "/v1/agents/x" reaches kGetAgent.
  std::vector<std::string> segs;
  {
    std::string_view rest = path.substr(1);
    std::string seg;
    while (true) {
      size_t slash = rest.find('/');
      std::string_view raw = rest.substr(0, slash);
      if (!UnescapeSegment(raw, &seg)) {
        Response w;
        WritePlain(w, 400, "400 Bad Request");
        w.close = true;
        adm.early = std::move(w);
        return adm;
      }
      segs.push_back(seg);
      if (slash == std::string_view::npos) break;
      rest = rest.substr(slash + 1);
    }
  }

  std::vector<std::string> allowed;
  for (const Route& route : kRoutes) {
    size_t n = 0;
    while (n < route.segments.size() && route.segments[n] != nullptr) ++n;
    if (n != segs.size()) continue;
    std::vector<std::string> params;
    bool match = true;
    for (size_t i = 0; i < n && match; ++i) {
      if (std::string_view(route.segments[i]) == "{}") {
        if (segs[i].empty()) match = false;
        else params.push_back(segs[i]);
      } else if (segs[i] != route.segments[i]) {
        match = false;
      }
    }
    if (!match) continue;
    std::string_view m = route.method;
    // HEAD is accepted wherever GET is, so GET routes also answer HEAD requests.
    if (head.method == m || (m == "GET" && head.method == "HEAD")) {
      adm.route = route.id;
      adm.params = std::move(params);
      switch (route.id) {
        case kRegister: adm.bodyLimit = opts.MaxRegistrationBytes; break;
        case kHeartbeat: adm.bodyLimit = opts.MaxHeartbeatBytes; break;
        case kObserveEdge: adm.bodyLimit = opts.MaxEdgeBytes; break;
        // Routes without a body of their own get kIgnoredBodyLimit, which Serve compares against
        // as any other limit.
        default: adm.bodyLimit = kIgnoredBodyLimit;
      }
      return adm;
    }
    allowed.emplace_back(m);
    if (m == "GET") allowed.emplace_back("HEAD");
  }

  Response w;
  // No path match gives 404; a path match with the wrong method gives 405, e.g. POST /v1/agents
  // gets "Allow: GET, HEAD" after sorting and removing duplicates.
  if (allowed.empty()) {
    WritePlain(w, 404, "404 page not found\n");
  } else {
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    std::string allow;
    for (const auto& a : allowed) allow += (allow.empty() ? "" : ", ") + a;
    w.SetHeader("Allow", allow);
    WritePlain(w, 405, "Method Not Allowed\n");
  }
  adm.early = std::move(w);
  return adm;
}

Response Server::Finish(const Admission& adm, const Request& req) const {
  Response w;
  // An early response is returned as it stands, so the close flag below is not applied to it.
  if (adm.early) return *adm.early;
  static const std::string kNone;
  // Routes without a wildcard get an empty id; the static keeps the reference valid after this
  // line.
  const std::string& id = adm.params.empty() ? kNone : adm.params[0];
  switch (static_cast<RouteID>(adm.route)) {
    case kRegister: handleRegister(w, req); break;
    case kHeartbeat: handleHeartbeat(w, req, id); break;
    case kDrain: handleDrain(w, req, id); break;
    case kDeregister: handleDeregister(w, req, id); break;
    case kListAgents: handleListAgents(w, req); break;
    case kGetAgent: handleGetAgent(w, req, id); break;
    case kObserveEdge: handleObserveEdge(w, req); break;
    case kTopology: handleTopology(w, req); break;
    case kApprove: handleApprove(w, req, id); break;
    case kRevoke: handleRevoke(w, req, id); break;
    case kHealthz: handleHealthz(w, req); break;
    case kReadyz: handleReadyz(w, req); break;
  }
  // A body that was not read to its end cannot be skipped on this connection.
  if (req.bodyTooLarge) w.close = true;
  return w;
}

Response Server::Serve(Request req) const {
  Admission adm = Admit(req);
  if (adm.early) return *adm.early;
  // A negative limit counts as 0, so any non-empty body on such a route is flagged; an oversized
  // body is cleared and flagged rather than rejected here, leaving the handler's decodeLimited to
  // report it.
  if (req.body && static_cast<int64_t>(req.body->size()) > std::max<int64_t>(adm.bodyLimit, 0)) {
    req.body->clear();
    req.bodyTooLarge = true;
  }
  return Finish(adm, req);
}

bool Server::decodeLimited(Response& w, const Request& r, int64_t limit,
                           const BodyDecoder& decode) const {
  // Oversized bodies answer an invalid-request error and close the connection, since the rest of
  // the body was not read.
  if (limit < 0) limit = 0;
  if (r.bodyTooLarge || (r.body && static_cast<int64_t>(r.body->size()) > limit)) {
    writeProtocolError(w, protocol::Errorf(protocol::kCodeInvalidRequest,
                                           "request body exceeds %lld bytes",
                                           static_cast<long long>(limit)));
    w.close = true;
    return false;
  }
  // A missing body, or one the JSON parser reports as empty, counts as success with decode never
  // called, so handlers must accept that nothing was decoded.
  if (!r.body) return true;
  common::JsonValue v;
  common::JsonParse p = common::ParseJson(*r.body, &v, /*only_value=*/false);
  if (p.status == common::JsonStatus::kEmpty) return true;
  std::string err;
  if (p.status != common::JsonStatus::kOk) {
    err = p.error;
  } else if (decode(v, *r.body, &err)) {
    return true;
  }
  writeProtocolError(w, protocol::Error::Protocol(protocol::kCodeInvalidRequest,
                                                  "invalid JSON body: " + err));
  return false;
}

bool Server::allowPeer(const std::string& nodeID) const {
  // With no peer limiter every node is allowed.
  return !peerLimiter || peerLimiter->allow("node:" + nodeID);
}

void Server::handleHealthz(Response& w, const Request&) const {
  writeJSON(w, 200, [](common::JsonWriter& j) {
    j.BeginObject();
    j.Key("status");
    j.String("ok");
    j.EndObject();
  });
}

void Server::handleReadyz(Response& w, const Request&) const {
  // The readiness answer reports the store's current revision as its generation.
  uint64_t rev = store->Revision();
  writeJSON(w, 200, [rev](common::JsonWriter& j) {
    j.BeginObject();
    j.Key("generation");
    j.Uint(rev);
    j.Key("status");
    j.String("ready");
    j.EndObject();
  });
}

}  // namespace zarn::registry
