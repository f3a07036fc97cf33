#include "internal/a2a/registry/http_server.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "internal/a2a/registry/request_parser.h"

namespace zarn::registry {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using SteadyTime = std::chrono::steady_clock::time_point;

// Threads and timing. Every worker thread runs its own io_context; a
// connection lives on one worker from accept to close, so its steps never
// need a strand or a lock. Time limits are deadlines on the connection that
// the worker's sweep (every kSweepPeriod) enforces by closing the socket: a
// request costs no timer operation at all.

namespace {

constexpr std::chrono::milliseconds kSweepPeriod{100};
constexpr SteadyTime kNoDeadline = SteadyTime::max();
constexpr size_t kReadChunk = 4096;

std::chrono::steady_clock::duration ToSteady(Duration d) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

class Session;

// One event loop thread with the connections it owns.
struct Worker {
  // Declared before ioc: sessions destroyed with ioc's pending handlers still
  // unlink themselves from this list.
  Session* head = nullptr;  // intrusive list of live sessions; this thread only
  net::io_context ioc{1};
  std::optional<net::steady_timer> sweep;

  void Link(Session* s);
  void Unlink(Session* s);
  void StartSweep();
  void Sweep();
  void CloseIdle();
};

void AppendUint(std::string* out, uint64_t v) {
  char digits[24];
  char* p = digits + sizeof digits;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  out->append(p, static_cast<size_t>(digits + sizeof digits - p));
}

// The status line and header of an answer, then its body unless `head`.
void SerializeResponse(std::string* out, unsigned version, int status,
                       const std::vector<std::pair<std::string, std::string>>& fields,
                       const char* connection, const std::string& body, bool head) {
  out->clear();
  out->append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  AppendUint(out, static_cast<uint64_t>(status));
  out->push_back(' ');
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  out->append(reason.data(), reason.size());
  out->append("\r\n");
  for (const auto& [k, v] : fields) {
    out->append(k);
    out->append(": ");
    out->append(v);
    out->append("\r\n");
  }
  if (connection != nullptr) {
    out->append("Connection: ");
    out->append(connection);
    out->append("\r\n");
  }
  out->append("Content-Length: ");
  AppendUint(out, body.size());
  out->append("\r\n\r\n");
  if (!head) out->append(body);
}

}  // namespace

struct HttpServer::Impl {
  std::shared_ptr<const Server> api;
  HttpServerOptions opts;

  std::mutex mu;
  std::condition_variable cv;
  bool shuttingDown = false;  // guarded by mu
  std::atomic<bool> stopping{false};
  std::atomic<int64_t> liveSessions{0};
  std::atomic<uint16_t> port{0};

  // Declared last: destroyed first, while the members above still exist for
  // the sessions that their pending handlers own.
  std::vector<std::unique_ptr<Worker>> workers;
  std::optional<tcp::acceptor> acceptor;  // on workers[0], used on its thread only
  std::optional<net::steady_timer> acceptRetry;
  size_t nextWorker = 0;  // workers[0]'s thread only

  void DoAccept();
  void SessionEnded();
};

namespace {

// One connection, driven entirely on its worker's thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, HttpServer::Impl* srv, Worker* worker)
      : socket_(std::move(socket)), srv_(srv), worker_(worker) {
    beast::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) remote_ = FormatEndpoint(ep);
    srv_->liveSessions.fetch_add(1);
    worker_->Link(this);
  }
  ~Session() {
    worker_->Unlink(this);
    srv_->SessionEnded();
  }

  void Start() { WaitIdle(); }

  // The sweep: past its deadline, the connection is closed at once; its
  // pending operation then completes as aborted.
  void ExpireIfDue(SteadyTime now) {
    if (now < deadline_) return;
    deadline_ = kNoDeadline;
    CloseNow();
  }

  // Shutdown: connections waiting for a request are closed at once.
  void CloseIfIdle() {
    if (phase_ == Phase::kIdle) CloseNow();
  }

  Session* prev = nullptr;
  Session* next = nullptr;

 private:
  enum class Phase { kIdle, kHeader, kBody, kHandling, kWrite, kLinger, kClosed };

  // Between requests: wait for the first byte of the next one.
  void WaitIdle() {
    phase_ = Phase::kIdle;
    if (srv_->stopping.load(std::memory_order_relaxed)) return Close();
    if (buffer_.size() > 0) return BeginRequest();
    deadline_ = std::chrono::steady_clock::now() + ToSteady(srv_->opts.IdleTimeout);
    ReadMore();
  }

  void ReadMore() {
    socket_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->OnRead(ec, n);
                            });
  }

  void OnRead(beast::error_code ec, size_t n) {
    if (phase_ == Phase::kClosed) return;
    buffer_.commit(n);
    if (ec || n == 0) return Close();
    if (phase_ == Phase::kIdle) return BeginRequest();
    if (phase_ == Phase::kHeader) return ParseHeader();
    ParseBody();
  }

  // The first bytes of a request are here: the header's time limit runs
  // from now.
  void BeginRequest() {
    phase_ = Phase::kHeader;
    requestStart_ = std::chrono::steady_clock::now();
    deadline_ = requestStart_ + ToSteady(srv_->opts.ReadHeaderTimeout);
    req_.method.clear();
    req_.target.clear();
    req_.headers.clear();
    req_.body.reset();
    req_.bodyTooLarge = false;
    parser_.emplace(&req_);
    parser_->header_limit(srv_->opts.MaxHeaderBytes);
    parser_->body_limit(boost::none);  // a route's own limit applies after the header
    ParseHeader();
  }

  void ParseHeader() {
    beast::error_code ec;
    const size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == http::error::need_more) return ReadMore();
    if (ec == http::error::header_limit) {
      return WritePlainAndClose(431, "431 Request Header Fields Too Large");
    }
    if (ec) return WritePlainAndClose(400, "400 Bad Request");
    OnHeader();
  }

  void OnHeader() {
    phase_ = Phase::kHandling;
    deadline_ = kNoDeadline;
    headerEnd_ = std::chrono::steady_clock::now();
    req_.remoteAddr = remote_;
    keepAlive_ = parser_->keep_alive();

    adm_ = srv_->api->Admit(req_);
    const bool hasBody = !parser_->is_done();
    if (adm_.early) {
      Response r = std::move(*adm_.early);
      adm_ = Server::Admission{};
      // The body of a request answered from its header is not read.
      return Write(r, hasBody);
    }
    if (!hasBody) {
      req_.body.emplace();
      return Finish();
    }
    const uint64_t limit = adm_.bodyLimit < 0 ? 0 : static_cast<uint64_t>(adm_.bodyLimit);
    if (auto len = parser_->content_length(); len && *len > limit) {
      req_.body.emplace();
      req_.bodyTooLarge = true;
      return Finish();
    }
    parser_->limitBody(limit);
    phase_ = Phase::kBody;
    deadline_ = requestStart_ + ToSteady(srv_->opts.ReadTimeout);
    ParseBody();
  }

  void ParseBody() {
    while (!parser_->is_done()) {
      if (buffer_.size() == 0) return ReadMore();
      beast::error_code ec;
      const size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) {
        if (used == 0) return ReadMore();
        continue;
      }
      if (ec == http::error::body_limit) {
        req_.body.emplace();
        req_.bodyTooLarge = true;
        break;
      }
      if (ec) {
        adm_ = Server::Admission{};
        return Close();
      }
    }
    phase_ = Phase::kHandling;
    deadline_ = kNoDeadline;
    if (!req_.body) req_.body.emplace();
    Finish();
  }

  void Finish() {
    Response r = srv_->api->Finish(adm_, req_);
    adm_ = Server::Admission{};  // gives the concurrency slot back
    Write(r, false);
  }

  void Write(const Response& r, bool forceClose) {
    phase_ = Phase::kWrite;
    const bool keep = keepAlive_ && !r.close && !forceClose &&
                      !srv_->stopping.load(std::memory_order_relaxed);
    const unsigned version = parser_->version();
    const char* connection = nullptr;
    if (!keep && version >= 11) connection = "close";
    if (keep && version < 11) connection = "keep-alive";
    SerializeResponse(&out_, version, r.status, r.headers, connection, r.body, parser_->isHead());
    deadline_ = headerEnd_ + ToSteady(srv_->opts.WriteTimeout);
    net::async_write(socket_, net::buffer(out_),
                     [self = shared_from_this(), keep](beast::error_code ec, size_t) {
                       if (self->phase_ == Phase::kClosed) return;
                       if (ec || !keep) return self->Close();
                       self->parser_.reset();
                       self->WaitIdle();
                     });
  }

  void WritePlainAndClose(int status, const char* text) {
    phase_ = Phase::kWrite;
    static const std::vector<std::pair<std::string, std::string>> kFields = {
        {"Content-Type", "text/plain; charset=utf-8"}};
    SerializeResponse(&out_, 11, status, kFields, "close", text, false);
    deadline_ = std::chrono::steady_clock::now() + ToSteady(srv_->opts.WriteTimeout);
    net::async_write(socket_, net::buffer(out_),
                     [self = shared_from_this()](beast::error_code, size_t) { self->Close(); });
  }

  // Ends the connection gracefully: the answers already written are followed
  // by a FIN, and what the client still sends is read and dropped for a short
  // while before the socket closes. Closing at once with unread bytes would
  // send a reset, which can destroy answers the client has not read yet
  // (e.g. pipelined requests after a too-large body).
  void Close() {
    if (phase_ == Phase::kClosed || phase_ == Phase::kLinger) return;
    phase_ = Phase::kLinger;
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return CloseNow();
    discard_ = std::make_unique<char[]>(kDiscardChunk);
    deadline_ = std::chrono::steady_clock::now() + kLingerTime;
    Discard(0);
  }

  void Discard(size_t total) {
    socket_.async_read_some(
        net::buffer(discard_.get(), kDiscardChunk),
        [self = shared_from_this(), total](beast::error_code ec, size_t n) {
          if (self->phase_ == Phase::kClosed) return;
          if (ec || total + n > kMaxDiscard) return self->CloseNow();
          self->Discard(total + n);
        });
  }

  // Closes at once; a pending operation completes as aborted.
  void CloseNow() {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosed;
    deadline_ = kNoDeadline;
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    socket_.close(ec);
    discard_.reset();
  }

  static constexpr size_t kDiscardChunk = 16384;
  static constexpr size_t kMaxDiscard = 256 * 1024;
  static constexpr std::chrono::milliseconds kLingerTime{500};

  tcp::socket socket_;
  HttpServer::Impl* srv_;
  Worker* worker_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::string remote_;
  std::string out_;  // the answer being written; its capacity is reused
  std::unique_ptr<char[]> discard_;
  Phase phase_ = Phase::kIdle;
  SteadyTime deadline_ = kNoDeadline;
  Request req_;
  Server::Admission adm_;
  bool keepAlive_ = false;
  SteadyTime requestStart_;
  SteadyTime headerEnd_;
};

void Worker::Link(Session* s) {
  s->next = head;
  if (head != nullptr) head->prev = s;
  head = s;
}

void Worker::Unlink(Session* s) {
  if (s->prev != nullptr) s->prev->next = s->next;
  else head = s->next;
  if (s->next != nullptr) s->next->prev = s->prev;
  s->prev = s->next = nullptr;
}

void Worker::StartSweep() {
  sweep.emplace(ioc);
  sweep->expires_after(kSweepPeriod);
  sweep->async_wait([this](beast::error_code ec) {
    if (!ec) Sweep();
  });
}

void Worker::Sweep() {
  const SteadyTime now = std::chrono::steady_clock::now();
  // Closing never unlinks here: every live session has an operation
  // pending, which holds it until its handler has run.
  for (Session* s = head; s != nullptr; s = s->next) s->ExpireIfDue(now);
  sweep->expires_after(kSweepPeriod);
  sweep->async_wait([this](beast::error_code ec) {
    if (!ec) Sweep();
  });
}

void Worker::CloseIdle() {
  for (Session* s = head; s != nullptr; s = s->next) s->CloseIfIdle();
}

}  // namespace

void HttpServer::Impl::SessionEnded() {
  if (liveSessions.fetch_sub(1) == 1) {
    std::lock_guard lk(mu);
    cv.notify_all();
  }
}

void HttpServer::Impl::DoAccept() {
  Worker* target = workers[nextWorker].get();
  nextWorker = (nextWorker + 1) % workers.size();
  acceptor->async_accept(target->ioc, [this, target](beast::error_code ec, tcp::socket socket) {
    if (stopping.load() || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning.
      acceptRetry.emplace(workers[0]->ioc, std::chrono::milliseconds(10));
      acceptRetry->async_wait([this](beast::error_code) {
        if (!stopping.load() && acceptor->is_open()) DoAccept();
      });
      return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // The connection starts on the thread that owns it.
    net::post(target->ioc, [this, target, socket = std::move(socket)]() mutable {
      std::make_shared<Session>(std::move(socket), this, target)->Start();
    });
    DoAccept();
  });
}

HttpServer::HttpServer(std::shared_ptr<const Server> api, HttpServerOptions opts)
    : impl_(std::make_shared<Impl>()) {
  impl_->api = std::move(api);
  impl_->opts = opts;
  const int n = opts.Threads > 0
                    ? opts.Threads
                    : std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
  for (int i = 0; i < n; ++i) impl_->workers.push_back(std::make_unique<Worker>());
}

HttpServer::~HttpServer() {
  for (auto& w : impl_->workers) w->ioc.stop();
}

uint16_t HttpServer::Port() const { return impl_->port.load(); }

protocol::MaybeError HttpServer::ListenAndServe(const std::string& addr) {
  Impl& s = *impl_;
  std::string host, service;
  if (addr.empty()) {
    service = "80";
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos) {
      return protocol::Error::Plain("listen tcp " + addr + ": address " + addr +
                                    ": missing port in address");
    }
    host = addr.substr(0, colon);
    service = addr.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
  }

  net::io_context& main = s.workers[0]->ioc;
  beast::error_code ec;
  tcp::endpoint endpoint;
  {
    tcp::resolver resolver(main);
    auto flags = tcp::resolver::passive;
    auto results = host.empty() ? resolver.resolve(tcp::v6(), "", service, flags, ec)
                                : resolver.resolve(host, service, flags, ec);
    if (ec && host.empty()) results = resolver.resolve(tcp::v4(), "", service, flags, ec);
    if (ec || results.empty()) {
      return protocol::Error::Plain("listen tcp " + addr + ": " +
                                    (ec ? ec.message() : std::string("no address")));
    }
    endpoint = results.begin()->endpoint();
  }

  tcp::acceptor acceptor(main);
  auto fail = [&](const char* op) {
    return protocol::Error::Plain("listen tcp " + addr + ": " + op + ": " + ec.message());
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("socket");
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (endpoint.address().is_v6()) acceptor.set_option(net::ip::v6_only(false), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind");
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  s.port.store(acceptor.local_endpoint(ec).port());

  {
    std::lock_guard lk(s.mu);
    if (s.shuttingDown) return std::nullopt;
    s.acceptor.emplace(std::move(acceptor));
  }
  s.DoAccept();

  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  for (auto& w : s.workers) {
    guards.push_back(net::make_work_guard(w->ioc));
    Worker* worker = w.get();
    net::post(w->ioc, [worker] { worker->StartSweep(); });
  }
  std::vector<std::thread> threads;
  for (size_t i = 1; i < s.workers.size(); ++i) {
    threads.emplace_back([w = s.workers[i].get()] { w->ioc.run(); });
  }
  // The work guards keep run() alive until Shutdown stops the io_contexts.
  main.run();
  for (auto& t : threads) t.join();
  return std::nullopt;
}

void HttpServer::Shutdown(Duration grace) {
  Impl& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    s.shuttingDown = true;
    s.stopping.store(true);
  }
  net::post(s.workers[0]->ioc, [&s] {
    beast::error_code ec;
    if (s.acceptor) s.acceptor->close(ec);
    if (s.acceptRetry) s.acceptRetry->cancel();
  });
  for (auto& w : s.workers) {
    Worker* worker = w.get();
    net::post(w->ioc, [worker] { worker->CloseIdle(); });
  }
  {
    std::unique_lock lk(s.mu);
    s.cv.wait_for(lk, ToSteady(grace), [&s] { return s.liveSessions.load() == 0; });
  }
  for (auto& w : s.workers) w->ioc.stop();
}

}  // namespace zarn::registry
