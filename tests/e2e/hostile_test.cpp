// Hostile clients against the real binary: stalled headers, huge bodies and
// headers, pipelining, clients that never read, and connection floods. The
// process must answer soundly, close what it must at its time limits, keep
// its memory bounded and keep serving everyone else.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e.h"

namespace zarn::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testutil::HttpConn;
using testutil::HttpDo;
using testutil::HttpResponse;

// Lets this process (and the registry it starts, which inherits the limit)
// hold `want` descriptors when the hard limit allows it.
void RaiseFdLimit(rlim_t want) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= want) return;
  lim.rlim_cur = std::min(want, lim.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

// The resident set of a process in MiB, from /proc/<pid>/status; -1 when
// unreadable.
long RssMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  }
  return -1;
}

uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// Whether some process still holds the server side of the loopback
// connection serverPort <-> clientPort open: its row in /proc/net/tcp has a
// socket inode until the owner closes it (an orphaned socket shows 0).
bool ServerSideOpen(uint16_t serverPort, uint16_t clientPort) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // column titles
  char local[16], remote[16];
  std::snprintf(local, sizeof local, ":%04X", serverPort);
  std::snprintf(remote, sizeof remote, ":%04X", clientPort);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, loc, rem, st, queues, timer, retr, uid, timeout, inode;
    f >> sl >> loc >> rem >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (loc.size() >= 5 && rem.size() >= 5 && loc.substr(loc.size() - 5) == local &&
        rem.substr(rem.size() - 5) == remote) {
      return inode != "0";
    }
  }
  return false;
}

// Sends head then body without blocking while watching for an answer: a
// server that answers early and stops reading must not leave the client stuck
// in send. Returns the answer (read once one arrives or all is sent) and how
// many bytes went out.
struct Outcome {
  std::optional<HttpResponse> resp;
  size_t sent = 0;
};
Outcome SendUntilAnswered(HttpConn& c, const std::string& head, const std::string& body = "") {
  Outcome out;
  const int fd = c.fd();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const size_t total = head.size() + body.size();
  const auto deadline = Clock::now() + 20s;
  while (out.sent < total && Clock::now() < deadline) {
    pollfd p{fd, POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) break;  // answered, or closed
    const bool inHead = out.sent < head.size();
    const char* from = inHead ? head.data() + out.sent : body.data() + (out.sent - head.size());
    const size_t left = inHead ? head.size() - out.sent : total - out.sent;
    ssize_t n = ::send(fd, from, std::min<size_t>(left, 1 << 16), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    if (n > 0) out.sent += static_cast<size_t>(n);
  }
  out.resp = c.Read(false, 10s);
  return out;
}

// 500 connections each send half a request header and stall. A normal client
// is answered all along; each stalled connection is closed at the 5 s header
// limit (not before it) without an answer.
TEST(Hostile, StalledHeadersAreClosedAtTheirLimitWhileOthersAreServed) {
  RaiseFdLimit(4096);
  Registry r;
  ASSERT_TRUE(r.Start({"-ip-rps=0", "-ip-concurrency=0", "-probe=false"}));
  constexpr int kStalled = 500;
  struct Stalled {
    std::unique_ptr<HttpConn> conn;
    Clock::time_point opened;
    std::optional<Clock::time_point> closed;
  };
  std::vector<Stalled> stalled(kStalled);
  for (auto& s : stalled) {
    s.opened = Clock::now();
    s.conn = std::make_unique<HttpConn>(r.port);
    ASSERT_TRUE(s.conn->ok());
    ASSERT_TRUE(s.conn->SendRaw("GET /healthz HTTP/1.1\r\nHost: x\r\nX-Half: "));
  }

  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::atomic<int> failed{0};
  std::thread normal([&] {
    HttpConn keep(r.port);
    while (!done.load()) {
      auto fresh = HttpDo(r.port, "GET", "/healthz");
      auto kept = keep.Do("GET", "/readyz");
      if (fresh && fresh->status == 200 && kept && kept->status == 200) {
        answered.fetch_add(1);
      } else {
        failed.fetch_add(1);
      }
      std::this_thread::sleep_for(20ms);
    }
  });

  // Watch every stalled connection until the server has closed it.
  const auto deadline = Clock::now() + 20s;
  int open = kStalled;
  int answeredStalled = 0;
  while (open > 0 && Clock::now() < deadline) {
    std::vector<pollfd> fds;
    std::vector<Stalled*> who;
    for (auto& s : stalled) {
      if (s.closed) continue;
      fds.push_back(pollfd{s.conn->fd(), POLLIN, 0});
      who.push_back(&s);
    }
    if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n > 0) {
        ++answeredStalled;  // a half header must get no answer
        continue;
      }
      who[i]->closed = Clock::now();
      --open;
    }
  }
  done.store(true);
  normal.join();

  EXPECT_EQ(open, 0) << "stalled connections left open";
  EXPECT_EQ(answeredStalled, 0);
  for (const auto& s : stalled) {
    if (s.closed) {
      EXPECT_GE(*s.closed - s.opened, 4500ms);
    }
  }
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(failed.load(), 0);
}

// A 10 MB body to every route: body routes answer 400 at once, the others
// their normal answer; each connection is closed after the answer, and the
// process's memory stays bounded.
TEST(Hostile, TenMegabyteBodiesAreAnsweredWithoutBeingRead) {
  Registry r;
  ASSERT_TRUE(r.Start({"-ip-rps=0", "-probe=false"}));
  constexpr size_t kBody = 10 << 20;
  struct Case {
    const char* method;
    const char* target;
    int64_t limit;  // > 0: a body route refusing bodies beyond this
  } cases[] = {
      {"POST", "/v1/registrations", 65536},
      {"POST", "/v1/registrations/zarn:x/heartbeat", 1024},
      {"POST", "/v1/registrations/zarn:x/drain", 0},
      {"DELETE", "/v1/registrations/zarn:x", 0},
      {"GET", "/v1/agents", 0},
      {"GET", "/v1/agents/zarn:x", 0},
      {"POST", "/v1/observations/edges", 4096},
      {"GET", "/v1/topology", 0},
      {"POST", "/v1/admin/approvals/zarn:x", 0},
      {"DELETE", "/v1/admin/approvals/zarn:x", 0},
      {"GET", "/healthz", 0},
      {"GET", "/readyz", 0},
  };
  const std::string body(kBody, 'a');
  std::string chunkedBody;
  for (size_t off = 0; off < kBody; off += 1 << 16) {
    chunkedBody += "10000\r\n" + body.substr(off, 1 << 16) + "\r\n";
  }
  chunkedBody += "0\r\n\r\n";
  for (const auto& c : cases) {
    for (bool chunked : {false, true}) {
      SCOPED_TRACE(std::string(c.method) + " " + c.target + (chunked ? " chunked" : ""));
      std::optional<HttpResponse> normal;
      if (c.limit == 0) {
        normal = HttpDo(r.port, c.method, c.target);
        ASSERT_TRUE(normal);
      }
      const std::string head = std::string(c.method) + " " + c.target +
                               " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
                               (chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                                        : "Content-Length: " + std::to_string(kBody) + "\r\n\r\n");
      const std::string& payload = chunked ? chunkedBody : body;
      HttpConn conn(r.port);
      ASSERT_TRUE(conn.ok());
      Outcome out = SendUntilAnswered(conn, head, payload);
      ASSERT_TRUE(out.resp);
      // The server stops reading early: most of the body is never taken.
      EXPECT_LT(out.sent, head.size() + payload.size());
      if (c.limit > 0) {
        EXPECT_EQ(out.resp->status, 400);
        EXPECT_NE(out.resp->body.find("request body exceeds " + std::to_string(c.limit) + " bytes"),
                  std::string::npos)
            << out.resp->body;
      } else {
        EXPECT_EQ(out.resp->status, normal->status);
        if (normal->body.find("updatedAt") == std::string::npos) {
          EXPECT_EQ(out.resp->body, normal->body);
        }
      }
      EXPECT_TRUE(out.resp->closed);
      EXPECT_TRUE(conn.WaitClosed(5s));
    }
  }
  const long rss = RssMiB(r.child->pid());
  EXPECT_GT(rss, 0);
  EXPECT_LT(rss, 200);
  auto h = HttpDo(r.port, "GET", "/healthz");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
}

// 100,000 header bytes lie within the 1 MiB header limit: in many fields, in
// one field, in a field name or in a target echoed by a redirect they are
// served and the connection stays usable. Beyond 1 MiB: 431 and closed.
TEST(Hostile, LargeHeadersAreServedOrRefusedButNeverCrash) {
  Registry r;
  ASSERT_TRUE(r.Start({"-ip-rps=0", "-probe=false"}));
  std::string manyFields;
  for (int i = 0; manyFields.size() < 100000; ++i) {
    manyFields += "X-F" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
  }
  std::string tooMany;  // two MiB of small fields
  while (tooMany.size() < (2u << 20)) tooMany += manyFields;
  const std::string big(100000, 'v');
  struct Case {
    std::string name;
    std::string request;
    int status;
    bool closed;
  } cases[] = {
      {"many fields", "GET /healthz HTTP/1.1\r\nHost: x\r\n" + manyFields + "\r\n", 200, false},
      {"long query", "GET /readyz?q=" + big + " HTTP/1.1\r\nHost: x\r\n\r\n", 200, false},
      {"one large field", "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", 200,
       false},
      {"one large name", "GET /healthz HTTP/1.1\r\nHost: x\r\nX-" + big + ": v\r\n\r\n", 200,
       false},
      {"redirect of a large target", "GET //healthz?q=" + big + " HTTP/1.1\r\nHost: x\r\n\r\n", 301,
       false},
      {"beyond the limit", "GET /healthz HTTP/1.1\r\nHost: x\r\n" + tooMany + "\r\n", 431, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConn conn(r.port);
    Outcome out = SendUntilAnswered(conn, c.request);
    ASSERT_TRUE(out.resp);
    EXPECT_EQ(out.resp->status, c.status) << out.resp->body;
    if (c.status == 301) {
      EXPECT_EQ(out.resp->Header("location"), "/healthz?q=" + big);
    }
    if (c.closed) {
      EXPECT_TRUE(out.resp->closed);
      EXPECT_TRUE(conn.WaitClosed(5s));
    } else {
      EXPECT_FALSE(out.resp->closed);
      auto next = conn.Do("GET", "/readyz");
      ASSERT_TRUE(next);
      EXPECT_EQ(next->status, 200);
    }
    auto h = HttpDo(r.port, "GET", "/healthz");
    ASSERT_TRUE(h) << "the process stopped serving";
    EXPECT_EQ(h->status, 200);
  }
}

// Many requests in one write are answered one by one, in order; an answer
// that closes the connection (a body too large) ends the pipeline there.
TEST(Hostile, PipelinedRequestsAreAnsweredInOrderUntilAClose) {
  Registry r;
  ASSERT_TRUE(r.Start({"-ip-rps=0", "-ip-concurrency=0", "-probe=false"}));
  struct Step {
    std::string request;
    int status;
    const char* body;  // a part of the answer's body; nullptr: not checked
  };
  const std::vector<Step> steps = {
      {"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 200, "\"ok\""},
      {"POST /v1/observations/edges HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", 400,
       "caller and target are required"},
      {"GET /readyz HTTP/1.1\r\nHost: x\r\n\r\n", 200, "\"ready\""},
      {"POST /v1/registrations HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n{oops", 400,
       "invalid JSON body"},
      {"GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n", 404, "404 page not found"},
      {"GET /v1/agents/zarn:none HTTP/1.1\r\nHost: x\r\n\r\n", 404, "is not registered"},
      {"GET /v1/agents HTTP/1.1\r\nHost: x\r\n\r\n", 200, "\"agents\":[]"},
      {"POST /v1/registrations/zarn:x/heartbeat HTTP/1.1\r\nHost: x\r\nContent-Length: "
       "2000\r\n\r\n" +
           std::string(2000, ' '),
       400, "request body exceeds 1024 bytes"},
      // Never answered: the connection closes after the previous answer.
      {"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 0, nullptr},
  };
  std::string all;
  for (int round = 0; round < 5; ++round) {
    for (size_t i = 0; i + 2 < steps.size(); ++i) all += steps[i].request;  // keep-alive part
  }
  for (const auto& s : steps) all += s.request;

  HttpConn conn(r.port);
  ASSERT_TRUE(conn.SendRaw(all));
  auto expect = [&](const Step& s) {
    auto resp = conn.Read();
    ASSERT_TRUE(resp) << s.request.substr(0, 40);
    EXPECT_EQ(resp->status, s.status) << s.request.substr(0, 40);
    if (s.body) {
      EXPECT_NE(resp->body.find(s.body), std::string::npos) << resp->body;
    }
  };
  for (int round = 0; round < 5; ++round) {
    for (size_t i = 0; i + 2 < steps.size(); ++i) expect(steps[i]);
  }
  for (size_t i = 0; i + 1 < steps.size(); ++i) expect(steps[i]);
  EXPECT_FALSE(conn.Read(false, 3s)) << "answered after a closing answer";
  EXPECT_TRUE(conn.WaitClosed(5s));
}

// A client pipelines requests for large answers and never reads. The server
// writes one answer at a time, so it holds no more than that one; it closes
// the connection at the 15 s write limit, and other clients are served
// throughout.
TEST(Hostile, AClientThatNeverReadsIsClosedAtTheWriteLimit) {
  Registry r;
  ASSERT_TRUE(r.Start({"-ip-rps=0", "-ip-concurrency=0", "-probe=false", "-require-proof=false"}));
  // 300 nodes with 30 KB cards: each topology answer is about 9 MB.
  {
    HttpConn conn(r.port);
    const std::string blob(30000, 'c');
    for (int i = 0; i < 300; ++i) {
      auto resp =
          conn.Do("POST", "/v1/registrations",
                  "{\"nodeId\":\"zarn:big-" + std::to_string(i) +
                      "\",\"publicKey\":\"cGs=\",\"endpoints\":[\"https://agent.example.com\"],"
                      "\"card\":{\"type\":\"a2a\",\"content\":{\"blob\":\"" +
                      blob + "\"}}}");
      ASSERT_TRUE(resp);
      ASSERT_EQ(resp->status, 201) << resp->body;
    }
  }
  auto topo = HttpDo(r.port, "GET", "/v1/topology");
  ASSERT_TRUE(topo);
  ASSERT_EQ(topo->status, 200);
  ASSERT_GT(topo->body.size(), 8u << 20);
  // Memory already in use once such an answer has been built and sent (with
  // sanitizers, freed memory is also held back for a while).
  const long baseRss = RssMiB(r.child->pid());
  ASSERT_GT(baseRss, 0);

  HttpConn hostile(r.port);
  ASSERT_TRUE(hostile.ok());
  const uint16_t clientPort = LocalPort(hostile.fd());
  std::string pipeline;
  for (int i = 0; i < 100; ++i) pipeline += "GET /v1/topology HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(hostile.SendRaw(pipeline));
  const auto start = Clock::now();
  ASSERT_TRUE(ServerSideOpen(r.port, clientPort));

  long maxRss = 0;
  int served = 0;
  while (ServerSideOpen(r.port, clientPort) && Clock::now() - start < 30s) {
    auto h = HttpDo(r.port, "GET", "/healthz");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
    ++served;
    maxRss = std::max(maxRss, RssMiB(r.child->pid()));
    std::this_thread::sleep_for(200ms);
  }
  const auto waited = Clock::now() - start;
  EXPECT_FALSE(ServerSideOpen(r.port, clientPort)) << "the connection was never closed";
  EXPECT_GE(waited, 14s);  // closed by the write limit, not before it
  EXPECT_GT(served, 0);
  // A hundred answers held at once would add about 900 MB.
  EXPECT_LT(maxRss - baseRss, 150) << "from " << baseRss << " MiB to " << maxRss << " MiB";
  auto after = HttpDo(r.port, "GET", "/v1/topology");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// 300 connections from one address each send a request at once under the
// default limits: every one is answered, 200 or 429 (with Retry-After), and
// the process keeps serving afterwards.
TEST(Hostile, AConnectionFloodFromOneAddressIsAnsweredWithinTheLimits) {
  RaiseFdLimit(4096);
  Registry r;
  ASSERT_TRUE(r.Start({"-probe=false"}));
  constexpr int kConns = 300;
  std::vector<std::unique_ptr<HttpConn>> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(std::make_unique<HttpConn>(r.port));
    ASSERT_TRUE(conns.back()->ok());
  }
  for (auto& c : conns) ASSERT_TRUE(c->SendRaw("GET /v1/agents HTTP/1.1\r\nHost: x\r\n\r\n"));
  int ok = 0;
  int limited = 0;
  for (auto& c : conns) {
    auto resp = c->Read();
    ASSERT_TRUE(resp);
    if (resp->status == 200) {
      ++ok;
    } else {
      EXPECT_EQ(resp->status, 429) << resp->body;
      EXPECT_EQ(resp->Header("retry-after"), "1");
      ++limited;
    }
  }
  EXPECT_EQ(ok + limited, kConns);
  EXPECT_GT(ok, 0);
  EXPECT_GT(limited, 0);
  conns.clear();

  EXPECT_FALSE(r.child->Wait(0ms)) << "the process ended";
  // Tokens come back at 10 a second: within a few seconds a request passes.
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    auto h = HttpDo(r.port, "GET", "/healthz");
    ASSERT_TRUE(h);
    served = h->status == 200;
    if (!served) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(served);
}

}  // namespace
}  // namespace zarn::e2e
