// The HTTP/1.1 transport: accepts connections, parses requests with per-phase
// time limits and hands them to the API Server. Owns its io_context and
// worker threads; ListenAndServe runs on the caller's thread, Shutdown may be
// called from any other thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/a2a/protocol/errors.h"
#include "internal/a2a/registry/server.h"
#include "internal/common/time.h"

namespace zarn::registry {

struct HttpServerOptions {
  Duration ReadHeaderTimeout = 5 * common::kSecond;  // from the first byte of a request
  Duration ReadTimeout = 15 * common::kSecond;        // the whole request, body included
  Duration WriteTimeout = 15 * common::kSecond;       // from the end of the request header
  Duration IdleTimeout = 60 * common::kSecond;        // between keep-alive requests
  uint32_t MaxHeaderBytes = 1 << 20;
  int Threads = 0;  // 0: one per core, at least two
};

class HttpServer {
 public:
  HttpServer(std::shared_ptr<const Server> api, HttpServerOptions opts);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on addr ("host:port"; an empty host means every interface, an
  // empty addr means ":80") and serves until Shutdown has finished. Returns
  // the error when the address cannot be listened on, nullopt when serving
  // ended by Shutdown (also when Shutdown came first).
  protocol::MaybeError ListenAndServe(const std::string& addr);

  // Stops listening at once, closes idle connections and waits until every
  // connection has finished its request or `grace` has passed.
  void Shutdown(Duration grace);

  // The bound port once listening (0 before); for tests.
  uint16_t Port() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zarn::registry
