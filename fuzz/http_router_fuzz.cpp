// Whole HTTP requests through the API: the input's first byte picks the
// store's settings; the rest is a stream of HTTP/1.1 requests read with the
// same Beast parser the transport uses, each served in turn by one Server over
// a fresh in-memory Store and EdgeStore, with a fixed clock and no request
// limits. Only the sanitizers judge the outcome.
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "fuzz/fuzz_common.h"
#include "internal/a2a/registry/edges.h"
#include "internal/a2a/registry/request_parser.h"
#include "internal/a2a/registry/server.h"
#include "internal/a2a/registry/store.h"

namespace {

namespace http = boost::beast::http;

// The admin token the seeds use in their Authorization headers.
constexpr char kAdminToken[] = "fuzz-admin-token";
// Requests served from one input at most; enough for register, act, read.
constexpr int kMaxRequests = 16;
// ZARN_FUZZ_VERBOSE=1 prints each request's answer (for checking seeds).
const bool kVerbose = std::getenv("ZARN_FUZZ_VERBOSE") != nullptr;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarn;
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  ++data;
  --size;

  const common::Clock clock = [] { return fuzz::FixedNow(); };
  registry::StoreOptions so;
  so.RequireProof = (flags & 1) != 0;
  so.AllowLocalEndpoints = (flags & 2) != 0;
  so.RequireApproval = (flags & 4) != 0;
  if (flags & 8) so.AllowedNodes = {"zarn:allowed"};
  so.Now = clock;
  auto store = registry::Store::NewStore(std::move(so));
  auto edges = registry::EdgeStore::NewEdgeStore();
  registry::ServerOptions opts;
  opts.Now = clock;
  if (flags & 16) opts.AdminToken = kAdminToken;
  const auto server = registry::Server::NewServer(store, edges, std::move(opts));

  size_t off = 0;
  for (int n = 0; n < kMaxRequests && off < size; ++n) {
    registry::Request req;
    registry::RequestParser parser(&req);
    parser.eager(true);
    parser.header_limit(16 * 1024);
    parser.limitBody(1 << 20);
    boost::beast::error_code ec;
    // All the rest of the input is offered at once, as if it had arrived in
    // one read. need_more then means the peer closed the stream: the parser
    // must not be offered the same bytes again without new ones (it keeps
    // state about what it has already seen).
    const size_t used = parser.put(boost::asio::buffer(data + off, size - off), ec);
    off += used;
    if (ec == http::error::need_more) {
      ec = {};
      parser.put_eof(ec);
    }
    if (ec || !parser.is_done()) return 0;

    req.remoteAddr = "192.0.2.1:40000";
    // The transport hands every handler a body, empty when none was sent.
    if (!req.body) req.body.emplace();
    const bool keepAlive = parser.keep_alive();
    const std::string method = req.method, target = req.target;
    const registry::Response w = server->Serve(std::move(req));
    if (kVerbose) {
      std::fprintf(stderr, "%s %s -> %d %s", method.c_str(), target.c_str(), w.status,
                   w.body.empty() || w.body.back() != '\n' ? (w.body + "\n").c_str()
                                                           : w.body.c_str());
    }
    if (!keepAlive) break;
  }
  return 0;
}
