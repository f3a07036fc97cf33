/*
 * Tests HTTPProber against a loopback HTTP/1.1 server whose first path segment picks the answer,
 * and against a port that refuses connections. Each test builds a prober with a chosen time limit
 * and allow-local flag, probes a record made from a list of endpoints, and checks the ProbeResult
 * together with the request paths the server logged. The server logs each path under a mutex and
 * wakes waiters, so a test can act once a given request has arrived or count how often a path was
 * asked for. The last test drives the prober through a Monitor pass over a Store to check that
 * probes overlap yet stay within kMaxConcurrentProbes.
 */
#include "internal/a2a/registry/prober.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/a2a/protocol/endpoint.h"
#include "internal/a2a/registry/monitor.h"
#include "internal/a2a/registry/store.h"

namespace zarn::registry {
namespace {

using common::kMillisecond;
using common::kSecond;

// A small threaded HTTP/1.1 server on loopback. The first path segment picks
// the answer; every connection gets one answer and is closed.
class TestServer {
 public:
  // Binding port 0 lets the kernel pick a free loopback port, read back with getsockname; the deep
  // backlog lets the monitor test's many probes connect at once.
  TestServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 1024), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  // Order matters: stop_ is set first so acceptLoop and every serve/holdOpen poll loop (20 ms
  // each) notice it; the acceptor is joined before the listener closes, so no new connection
  // threads appear while conns_ is swapped out under the lock and joined outside it.
  ~TestServer() {
    stop_ = true;
    acceptor_.join();
    close(fd_);
    std::vector<std::thread> ts;
    {
      std::lock_guard lk(mu_);
      ts.swap(conns_);
    }
    for (auto& t : ts) t.join();
  }

  uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<std::string> paths() {
    std::lock_guard lk(mu_);
    return paths_;
  }
  // rfind(prefix, 0) == 0 is a starts-with test, so "/ok" also counts
  // "/ok/.well-known/agent-card.json".
  size_t count(const std::string& prefix) {
    std::lock_guard lk(mu_);
    return std::count_if(paths_.begin(), paths_.end(),
                         [&](const std::string& p) { return p.rfind(prefix, 0) == 0; });
  }
  // Waits until a request whose path starts with prefix has arrived.
  bool waitFor(const std::string& prefix) {
    // Gives false if no matching path arrived within 10 s; serve notifies cv_ after logging each
    // path.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] {
      return std::any_of(paths_.begin(), paths_.end(),
                         [&](const std::string& p) { return p.rfind(prefix, 0) == 0; });
    });
  }
  int maxInFlight() const { return maxInFlight_.load(); }

 private:
  // The 20 ms poll keeps stop_ rechecked; each accepted connection gets its own thread in conns_,
  // which serves one answer and closes the socket.
  void acceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lk(mu_);
      conns_.emplace_back([this, c] {
        serve(c);
        close(c);
      });
    }
  }

  // Loops over partial sends; MSG_NOSIGNAL keeps a peer that already closed from raising SIGPIPE,
  // and any failure just ends the send.
  void sendAll(int c, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += size_t(n);
    }
  }

  // extra must be whole header lines ending in CRLF; Content-Length is always derived from body.
  static std::string answer(int status, const std::string& reason, const std::string& extra,
                            const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
  }

  // Waits until the client closes the connection or the server stops.
  void holdOpen(int c) {
    // Never answers, so only the client's time limit, its cancellation or server stop ends the
    // request.
    char buf[256];
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      if (recv(c, buf, sizeof buf, 0) <= 0) return;
    }
  }

  // Reads until the blank line ending the headers, 64 KiB or stop; a recv of zero or less drops
  // the connection unlogged.
  void serve(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536 && !stop_) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, size_t(n));
    }
    std::istringstream line(req.substr(0, req.find("\r\n")));
    std::string method, path;
    line >> method >> path;
    {
      std::lock_guard lk(mu_);
      // The path is logged before answering, so waitFor sees requests that never get an answer,
      // such as /hang.
      paths_.push_back(path);
    }
    cv_.notify_all();
    // For "/redirect/.well-known/agent-card.json", seg is "/redirect" and rest is
    // "/.well-known/agent-card.json"; a path with no second slash becomes seg whole and rest
    // empty.
    const std::string seg = path.substr(0, path.find('/', 1));
    const std::string rest = path.substr(seg.size());
    if (seg == "/ok") {
      sendAll(c, answer(200, "OK", "Content-Type: application/json\r\n", "{}"));
    } else if (seg == "/notjson") {
      sendAll(c, answer(200, "OK", "", "this is not json <html>"));
    } else if (seg == "/empty") {
      sendAll(c, answer(200, "OK", "", ""));
    } else if (seg == "/unavailable") {
      sendAll(c, answer(503, "Service Unavailable", "", "busy"));
    } else if (seg == "/nocontent") {
      sendAll(c, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    } else if (seg == "/redirect") {
      // Keeping rest makes the target "/ok/.well-known/agent-card.json", so the follow-up lands on
      // the answering branch.
      sendAll(c, answer(302, "Found", "Location: " + base() + "/ok" + rest + "\r\n", ""));
    } else if (seg == "/loop") {
      // Redirects to the same path every time, so the client keeps following until its redirect
      // limit.
      sendAll(c, answer(302, "Found", "Location: " + path + "\r\n", ""));
    } else if (seg == "/userinfo") {
      // The target differs only by carrying userinfo, so it tests the endpoint check on redirect
      // targets.
      sendAll(c, answer(302, "Found",
                        "Location: http://user@127.0.0.1:" + std::to_string(port_) + "/ok" + rest +
                            "\r\n",
                        ""));
    } else if (seg == "/big") {
      // A 10 MiB body sent in 64 KiB chunks; a send failure ends the loop once the client stops
      // reading and closes.
      const size_t total = 10 << 20;
      sendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) +
                     "\r\nConnection: close\r\n\r\n");
      const std::string chunk(64 << 10, 'x');
      for (size_t sent = 0; sent < total && !stop_; sent += chunk.size()) {
        if (send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
      }
    } else if (seg == "/hang") {
      holdOpen(c);
    } else if (seg == "/slow") {
      // Counts overlapping /slow requests: the CAS loop raises maxInFlight_ to now unless another
      // thread already stored a value at least as large (compare_exchange_weak reloads prev on
      // failure); the 200 ms sleep keeps concurrent probes overlapping.
      const int now = ++inFlight_;
      int prev = maxInFlight_.load();
      while (now > prev && !maxInFlight_.compare_exchange_weak(prev, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      --inFlight_;
      sendAll(c, answer(200, "OK", "", "{}"));
    } else {
      sendAll(c, answer(404, "Not Found", "", ""));
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> conns_;  // guarded by mu_
  std::vector<std::string> paths_;  // guarded by mu_
  std::atomic<int> inFlight_{0};
  std::atomic<int> maxInFlight_{0};
};

// A loopback port that refuses connections: bound, never listening.
class RefusedPort {
 public:
  // Bound but never listening, so connecting to url is refused; holding the socket keeps the port
  // from being handed to anything else during the test.
  RefusedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~RefusedPort() { close(fd_); }
  std::string url;

 private:
  int fd_ = -1;
};

// Endpoints is only assigned when the list is non-empty, so an empty list leaves the Record's
// default.
Record recordWith(std::vector<std::string> endpoints, const std::string& id = "node") {
  Record r;
  r.NodeID = id;
  if (!endpoints.empty()) r.Endpoints = std::move(endpoints);
  return r;
}

// Uses a 5 s limit unless given, with the same redirect limit the defaults test expects.
std::shared_ptr<HTTPProber> prober(bool allowLocal, Duration timeout = 5 * kSecond) {
  return NewHTTPProber(HTTPClient{.Timeout = timeout, .MaxRedirects = 10}, allowLocal);
}

const common::Context kBackground = common::Context::Background();

// With no client given, the prober gets a 2 s limit, 10 redirects and the agent card path.
TEST(HTTPProberTest, NewHTTPProberDefaults) {
  auto p = NewHTTPProber(std::nullopt, true);
  EXPECT_EQ(p->Client.Timeout, 2 * kSecond);
  EXPECT_EQ(p->Client.MaxRedirects, 10);
  EXPECT_EQ(p->Path, "/.well-known/agent-card.json");
  EXPECT_TRUE(p->AllowLocal);
  EXPECT_FALSE(NewHTTPProber(std::nullopt, false)->AllowLocal);
}

// The refused connection is passed over and the second endpoint answers; only that request reaches
// the server.
TEST(HTTPProberTest, RefusedEndpointThenOK) {
  TestServer srv;
  RefusedPort refused;
  const Time before = common::Now();
  ProbeResult r = prober(true)->Probe(kBackground, recordWith({refused.url, srv.base() + "/ok"}));
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.StatusCode, 200);
  EXPECT_EQ(r.Error, "");
  EXPECT_GE(r.DurationMS, 0);
  EXPECT_FALSE(r.At.Before(before));
  // The endpoint's path is kept in front of the card path.
  EXPECT_EQ(srv.paths(), (std::vector<std::string>{"/ok/.well-known/agent-card.json"}));
}

// When no endpoint answers 200, StatusCode keeps the 503 of the earlier endpoint while Error comes
// from the last one, which hung until the 300 ms limit.
TEST(HTTPProberTest, StatusFromEarlierEndpointErrorFromLast) {
  TestServer srv;
  ProbeResult r =
      prober(true, 300 * kMillisecond)
          ->Probe(kBackground, recordWith({srv.base() + "/unavailable", srv.base() + "/hang"}));
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.StatusCode, 503);
  EXPECT_NE(r.Error.find("timed out"), std::string::npos) << r.Error;
  // The last request ran into the limit.
  EXPECT_GE(r.DurationMS, 300);
}

TEST(HTTPProberTest, SingleEndpointOutcomes) {
  TestServer srv;
  struct Case {
    std::string path;
    bool ok;
    int status;
    std::string error;  // expected text, or a part of it when partial
    bool partial = false;
  };
  // A non-200 answer reports the full endpoint text and the status; the loop and refused redirect
  // never reach a final answer, so their status stays 0.
  const std::vector<Case> cases = {
      {"/nocontent", false, 204, "endpoint " + srv.base() + "/nocontent answered 204"},
      {"/unavailable", false, 503, "endpoint " + srv.base() + "/unavailable answered 503"},
      {"/missing", false, 404, "endpoint " + srv.base() + "/missing answered 404"},
      {"/empty", true, 200, ""},
      {"/notjson", true, 200, ""},
      {"/redirect", true, 200, ""},
      {"/big", true, 200, ""},
      {"/loop", false, 0, "Maximum (10) redirects followed"},
      // A redirect target must pass the endpoint check too; this one carries
      // userinfo, so it is never requested.
      {"/userinfo", false, 0, "must not carry userinfo", true},
  };
  // One prober serves every case, which also shows it carries no state between probes.
  auto p = prober(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ProbeResult r = p->Probe(kBackground, recordWith({srv.base() + c.path}));
    EXPECT_EQ(r.OK, c.ok);
    EXPECT_EQ(r.StatusCode, c.status);
    if (c.partial) {
      EXPECT_NE(r.Error.find(c.error), std::string::npos) << r.Error;
    } else {
      EXPECT_EQ(r.Error, c.error);
    }
  }
  // The loop was followed ten times after the first request, and the
  // refused redirect target was never contacted.
  EXPECT_EQ(srv.count("/loop"), 11u);
  EXPECT_EQ(srv.count("/ok"), 1u);  // only the allowed redirect's target
}

TEST(HTTPProberTest, EndpointTextIsUsedUnchanged) {
  TestServer srv;
  // A trailing slash in the endpoint is kept, giving a doubled slash before the card path.
  ProbeResult r = prober(true)->Probe(kBackground, recordWith({srv.base() + "/ok/"}));
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(srv.paths(), (std::vector<std::string>{"/ok//.well-known/agent-card.json"}));
}

TEST(HTTPProberTest, NoEndpointsMakesNoRequest) {
  // With no endpoints the result still gets a timestamp but no duration or status.
  ProbeResult r = prober(true)->Probe(kBackground, recordWith({}));
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "record has no endpoints");
  EXPECT_EQ(r.StatusCode, 0);
  EXPECT_EQ(r.DurationMS, 0);
  EXPECT_FALSE(r.At.IsZero());
}

TEST(HTTPProberTest, RefusedLiteralHostIsNeverContacted) {
  TestServer srv;
  // Without allow-local, a literal loopback host is refused by the endpoint check with an a2a
  // error code in the text, before any connection.
  ProbeResult r = prober(false)->Probe(kBackground, recordWith({srv.base() + "/ok"}));
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "a2a error -32011: endpoint host \"127.0.0.1\" is not allowed");
  EXPECT_EQ(r.StatusCode, 0);
  EXPECT_EQ(r.DurationMS, 0);
  EXPECT_TRUE(srv.paths().empty());
}

// A name from the hosts file that maps to a loopback address and that the
// name-based policy does not refuse by itself.
std::string loopbackHostName() {
  // Takes names from lines whose address starts with "127.", skipping names the name-based policy
  // already refuses and names with characters outside lowercase letters, digits, '-' and '.'; an
  // empty result makes the test skip.
  std::ifstream in("/etc/hosts");
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::string addr, name;
    if (!(fields >> addr) || addr.rfind("127.", 0) != 0) continue;
    while (fields >> name) {
      if (!protocol::EndpointAllowed(name, false)) continue;  // localhost and the like
      if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.") != std::string::npos) {
        continue;
      }
      return name;
    }
  }
  return "";
}

// The same endpoint succeeds with allow-local and is refused without it only after resolution,
// shown by the server's path count staying at one.
TEST(HTTPProberTest, NameResolvingToLoopbackIsRefusedBeforeConnecting) {
  const std::string host = loopbackHostName();
  if (host.empty()) GTEST_SKIP() << "no loopback host name besides localhost in /etc/hosts";
  TestServer srv;
  const std::string ep = "http://" + host + ":" + std::to_string(srv.port()) + "/ok";

  // The name resolves and answers when local hosts are allowed ...
  ProbeResult allowed = prober(true)->Probe(kBackground, recordWith({ep}));
  EXPECT_TRUE(allowed.OK) << allowed.Error;
  ASSERT_EQ(srv.paths().size(), 1u);

  // ... and is refused at the address when they are not.
  ProbeResult refused = prober(false)->Probe(kBackground, recordWith({ep}));
  EXPECT_FALSE(refused.OK);
  EXPECT_EQ(refused.Error, "a2a error -32011: endpoint host \"" + host + "\" is not allowed");
  EXPECT_EQ(refused.StatusCode, 0);
  EXPECT_EQ(srv.paths().size(), 1u);
}

TEST(HTTPProberTest, AddressPolicy) {
  struct Case {
    const char* ip;
    bool allowLocal;
    bool allowed;
  };
  // Loopback, private, unspecified and IPv4-mapped private addresses are refused without
  // allow-local; the other addresses here pass, and allow-local lets loopback through.
  const Case cases[] = {
      {"127.0.0.1", false, false},   {"10.1.2.3", false, false},
      {"::1", false, false},         {"::ffff:192.168.1.1", false, false},
      {"0.0.0.0", false, false},     {"93.184.216.34", false, true},
      {"2606:4700::1", false, true}, {"127.0.0.1", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(probeAddressAllowed(c.ip, c.allowLocal), c.allowed) << c.ip << " " << c.allowLocal;
  }
}

// A context cancelled before the probe fails it with "context canceled"; a cancel during a hanging
// request ends the probe long before the 60 s limit, and the next endpoint is never requested.
TEST(HTTPProberTest, CancellationFailsRemainingRequestsAtOnce) {
  TestServer srv;
  auto p = prober(true, 60 * kSecond);
  {
    auto [ctx, cancel] = common::Context::WithCancel(kBackground);
    cancel();
    ProbeResult r = p->Probe(ctx, recordWith({srv.base() + "/ok"}));
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Error, "context canceled");
  }
  {
    auto [ctx, cancel] = common::Context::WithCancel(kBackground);
    std::thread canceller([&srv, cancel = cancel] {
      // Cancels only after the /hang request has reached the server, so cancellation hits a
      // request in flight.
      srv.waitFor("/hang");
      cancel();
    });
    // Cancelled while the first endpoint hangs: the second is never asked,
    // and the limit of 60 s is not what ends the probe.
    ProbeResult r = p->Probe(ctx, recordWith({srv.base() + "/hang", srv.base() + "/ok"}));
    canceller.join();
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Error, "context canceled");
    EXPECT_EQ(srv.count("/ok"), 0u);
  }
}

// Two hundred nodes all point at /slow; one monitor Tick must probe each once, report the changes
// in snapshot order, and show overlap (more than one in flight) without exceeding
// kMaxConcurrentProbes.
TEST(HTTPProberTest, MonitorPassProbesNodesConcurrently) {
  TestServer srv;
  StoreOptions so;
  // The store must accept loopback endpoints, or the registrations below would be refused.
  so.AllowLocalEndpoints = true;
  auto store = Store::NewStore(std::move(so));
  constexpr int kNodes = 200;
  for (int i = 0; i < kNodes; ++i) {
    Registration reg;
    reg.NodeID = "node-" + std::to_string(1000 + i);
    reg.PublicKey = "key";
    reg.Endpoints = std::vector<std::string>{srv.base() + "/slow"};
    ASSERT_TRUE(store->Register(reg).ok());
  }
  MonitorOptions mo;
  mo.ProbeEnabled = true;
  auto monitor = Monitor::NewMonitor(store, prober(true, 30 * kSecond), mo);
  auto changes = monitor->Tick(kBackground);

  ASSERT_EQ(changes.size(), size_t(kNodes));
  for (int i = 0; i < kNodes; ++i) {
    // Reported in snapshot order, each with its own outcome.
    EXPECT_EQ(changes[i], (Change{"node-" + std::to_string(1000 + i), kStatusRegistered, kStatusUp,
                                  "heartbeat and probe ok"}));
  }
  EXPECT_EQ(srv.count("/slow"), size_t(kNodes));
  EXPECT_GT(srv.maxInFlight(), 1);
  EXPECT_LE(srv.maxInFlight(), int(kMaxConcurrentProbes));
}

}  // namespace
}  // namespace zarn::registry
