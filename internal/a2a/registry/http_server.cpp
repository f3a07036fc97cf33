#include "internal/a2a/registry/http_server.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace zarn::registry {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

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

// Beast keeps a field's name and value with 16-bit offsets and throws
// std::length_error (which would end the process) beyond this many bytes.
constexpr size_t kMaxFieldBytes = std::numeric_limits<uint16_t>::max() - 2;

// The request parser, refusing a field Beast cannot store as a header too
// large (431) instead of throwing.
class RequestParser : public http::request_parser<http::string_body> {
 private:
  void on_field_impl(http::field name, beast::string_view nameString, beast::string_view value,
                     beast::error_code& ec) override {
    if (nameString.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = http::error::header_limit;
      return;
    }
    get().insert(name, nameString, value);
  }
};

}  // namespace

struct HttpServer::Impl {
  std::shared_ptr<const Server> api;
  HttpServerOptions opts;

  std::mutex mu;
  std::condition_variable cv;
  bool shuttingDown = false;           // guarded by mu
  std::map<Session*, std::weak_ptr<Session>> sessions;  // guarded by mu
  std::atomic<bool> stopping{false};
  std::atomic<uint16_t> port{0};

  // Declared last: destroyed first, while the members above still exist for
  // the sessions that its pending handlers own.
  net::io_context ioc;
  std::optional<tcp::acceptor> acceptor;  // used on the io_context only
  std::optional<net::steady_timer> acceptRetry;

  void DoAccept();
  void Register(const std::shared_ptr<Session>& s);
  void Unregister(Session* s);
};

namespace {

// One connection. Every step runs on the connection's strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, HttpServer::Impl* srv)
      : stream_(std::move(socket)), srv_(srv) {
    beast::error_code ec;
    auto ep = beast::get_lowest_layer(stream_).socket().remote_endpoint(ec);
    if (!ec) remote_ = FormatEndpoint(ep);
  }
  ~Session() { srv_->Unregister(this); }

  void Start() {
    srv_->Register(shared_from_this());
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->phase_ = Phase::kNew;
      self->ReadHeader();
    });
  }

  // Shutdown: connections waiting for a request are closed at once.
  void CloseIfIdle() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      // A read is pending here: close at once (it completes as aborted).
      if (self->phase_ == Phase::kIdle || self->phase_ == Phase::kNew) self->CloseNow();
    });
  }

 private:
  enum class Phase { kNew, kIdle, kHeader, kBody, kHandling, kWrite, kLinger, kClosed };

  void WaitIdle() {
    phase_ = Phase::kIdle;
    if (srv_->stopping.load()) return Close();
    if (buffer_.size() > 0) {
      phase_ = Phase::kHeader;
      return ReadHeader();
    }
    stream_.expires_after(ToSteady(srv_->opts.IdleTimeout));
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->buffer_.commit(n);
                              if (ec || n == 0) return self->Close();
                              self->phase_ = Phase::kHeader;
                              self->ReadHeader();
                            });
  }

  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(srv_->opts.MaxHeaderBytes);
    parser_->body_limit(boost::none);
    requestStart_ = std::chrono::steady_clock::now();
    stream_.expires_after(ToSteady(srv_->opts.ReadHeaderTimeout));
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              self->OnHeader(ec);
                            });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) {
      if (ec == http::error::header_limit) {
        return WritePlainAndClose(http::status::request_header_fields_too_large,
                                  "431 Request Header Fields Too Large");
      }
      if (ec.category() == beast::error_code(http::error::end_of_stream).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message &&
          ec != http::error::need_more) {
        return WritePlainAndClose(http::status::bad_request, "400 Bad Request");
      }
      return Close();  // timeout, reset, end of stream
    }
    phase_ = Phase::kHandling;
    headerEnd_ = std::chrono::steady_clock::now();
    const auto& h = parser_->get();
    req_ = Request{};
    req_.method = std::string(h.method_string());
    req_.target = std::string(h.target());
    req_.remoteAddr = remote_;
    req_.headers.reserve(8);
    for (const auto& f : h) {
      req_.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    isHead_ = h.method() == http::verb::head;
    keepAlive_ = h.keep_alive();
    version_ = h.version();

    adm_ = srv_->api->Admit(req_);
    const bool hasBody = !parser_->is_done();
    if (adm_.early) {
      Response r = std::move(*adm_.early);
      adm_ = Server::Admission{};
      // The body of a request answered from its header is not read.
      return Write(std::move(r), hasBody);
    }
    if (!hasBody) {
      req_.body = std::string();
      return Finish();
    }
    const uint64_t limit = adm_.bodyLimit < 0 ? 0 : static_cast<uint64_t>(adm_.bodyLimit);
    if (auto len = parser_->content_length(); len && *len > limit) {
      req_.body = std::string();
      req_.bodyTooLarge = true;
      return Finish();
    }
    parser_->body_limit(limit);
    phase_ = Phase::kBody;
    stream_.expires_at(requestStart_ + ToSteady(srv_->opts.ReadTimeout));
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       self->OnBody(ec);
                     });
  }

  void OnBody(beast::error_code ec) {
    phase_ = Phase::kHandling;
    if (ec == http::error::body_limit) {
      req_.body = std::string();
      req_.bodyTooLarge = true;
    } else if (ec) {
      adm_ = Server::Admission{};
      return Close();
    } else {
      req_.body = std::move(parser_->get().body());
    }
    Finish();
  }

  void Finish() {
    Response r = srv_->api->Finish(adm_, req_);
    adm_ = Server::Admission{};  // gives the concurrency slot back
    req_ = Request{};
    Write(std::move(r), false);
  }

  void Write(Response r, bool forceClose) {
    phase_ = Phase::kWrite;
    // The only answer field that can outgrow kMaxFieldBytes is a Location
    // echoing a huge request target: that target is refused instead.
    for (const auto& [k, v] : r.headers) {
      if (k.size() > kMaxFieldBytes || v.size() > kMaxFieldBytes) {
        return WritePlainAndClose(http::status::uri_too_long, "414 URI Too Long");
      }
    }
    const bool keep = keepAlive_ && !r.close && !forceClose && !srv_->stopping.load();
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(r.status), version_);
    for (auto& [k, v] : r.headers) res->set(k, v);
    res->body() = std::move(r.body);
    res->keep_alive(keep);
    res->prepare_payload();
    if (isHead_) res->body().clear();  // headers (Content-Length included) only
    stream_.expires_at(headerEnd_ + ToSteady(srv_->opts.WriteTimeout));
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res, keep](beast::error_code ec, size_t) {
                        if (ec || !keep) return self->Close();
                        self->parser_.reset();
                        self->WaitIdle();
                      });
  }

  void WritePlainAndClose(http::status status, const char* text) {
    phase_ = Phase::kWrite;
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set(http::field::connection, "close");
    res->body() = text;
    res->prepare_payload();
    stream_.expires_after(ToSteady(srv_->opts.WriteTimeout));
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code, size_t) {
                        self->Close();
                      });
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
    auto& sock = beast::get_lowest_layer(stream_).socket();
    sock.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return CloseNow();
    discard_ = std::make_unique<char[]>(kDiscardChunk);
    stream_.expires_after(kLingerTime);
    Discard(0);
  }

  void Discard(size_t total) {
    stream_.async_read_some(
        net::buffer(discard_.get(), kDiscardChunk),
        [self = shared_from_this(), total](beast::error_code ec, size_t n) {
          if (ec || total + n > kMaxDiscard) return self->CloseNow();
          self->Discard(total + n);
        });
  }

  // Closes at once; the only way out while a read is still pending.
  void CloseNow() {
    phase_ = Phase::kClosed;
    beast::error_code ec;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ec);
    discard_.reset();
    stream_.close();
  }

  static constexpr size_t kDiscardChunk = 16384;
  static constexpr size_t kMaxDiscard = 256 * 1024;
  static constexpr std::chrono::milliseconds kLingerTime{500};
  std::unique_ptr<char[]> discard_;

  beast::tcp_stream stream_;
  HttpServer::Impl* srv_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::string remote_;
  Phase phase_ = Phase::kNew;
  Request req_;
  Server::Admission adm_;
  bool isHead_ = false;
  bool keepAlive_ = false;
  unsigned version_ = 11;
  std::chrono::steady_clock::time_point requestStart_;
  std::chrono::steady_clock::time_point headerEnd_;
};

}  // namespace

void HttpServer::Impl::Register(const std::shared_ptr<Session>& s) {
  std::lock_guard lk(mu);
  sessions.emplace(s.get(), s);
}

void HttpServer::Impl::Unregister(Session* s) {
  std::lock_guard lk(mu);
  sessions.erase(s);
  if (sessions.empty()) cv.notify_all();
}

void HttpServer::Impl::DoAccept() {
  acceptor->async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (stopping.load() || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning.
      acceptRetry.emplace(ioc, std::chrono::milliseconds(10));
      acceptRetry->async_wait([this](beast::error_code) {
        if (!stopping.load() && acceptor->is_open()) DoAccept();
      });
      return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<Session>(std::move(socket), this)->Start();
    DoAccept();
  });
}

HttpServer::HttpServer(std::shared_ptr<const Server> api, HttpServerOptions opts)
    : impl_(std::make_shared<Impl>()) {
  impl_->api = std::move(api);
  impl_->opts = opts;
}

HttpServer::~HttpServer() {
  impl_->ioc.stop();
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

  beast::error_code ec;
  tcp::endpoint endpoint;
  {
    tcp::resolver resolver(s.ioc);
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

  tcp::acceptor acceptor(s.ioc);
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

  int n = s.opts.Threads > 0 ? s.opts.Threads
                             : std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
  auto guard = net::make_work_guard(s.ioc);
  std::vector<std::thread> threads;
  for (int i = 1; i < n; ++i) threads.emplace_back([&s] { s.ioc.run(); });
  // The work guard keeps run() alive until Shutdown stops the io_context.
  s.ioc.run();
  for (auto& t : threads) t.join();
  return std::nullopt;
}

void HttpServer::Shutdown(Duration grace) {
  Impl& s = *impl_;
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lk(s.mu);
    s.shuttingDown = true;
    s.stopping.store(true);
    for (auto& [p, w] : s.sessions) {
      if (auto sp = w.lock()) live.push_back(std::move(sp));
    }
  }
  net::post(s.ioc, [&s] {
    beast::error_code ec;
    if (s.acceptor) s.acceptor->close(ec);
    if (s.acceptRetry) s.acceptRetry->cancel();
  });
  for (auto& sp : live) sp->CloseIfIdle();
  live.clear();
  {
    std::unique_lock lk(s.mu);
    s.cv.wait_for(lk, ToSteady(grace), [&s] { return s.sessions.empty(); });
  }
  s.ioc.stop();
}

}  // namespace zarn::registry
