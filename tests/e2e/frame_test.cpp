// The process and the HTTP frame, through the real binary.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e.h"

namespace zarn::e2e {
namespace {

using namespace std::chrono_literals;
using testutil::HttpConn;
using testutil::HttpDo;

// A registry started with no extra flags runs in memory with nothing registered, so /readyz is
// expected to report generation 0; both bodies are compared byte for byte, trailing newline
// included.
TEST(Frame, HealthEndpointsByteForByte) {
  Registry r;
  ASSERT_TRUE(r.Start({}));
  auto h = HttpDo(r.port, "GET", "/healthz");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(h->body, "{\"status\":\"ok\"}\n");
  auto rd = HttpDo(r.port, "GET", "/readyz");
  ASSERT_TRUE(rd);
  EXPECT_EQ(rd->status, 200);
  EXPECT_EQ(rd->body, "{\"generation\":0,\"status\":\"ready\"}\n");
}

TEST(Frame, RouterAnswers) {
  Registry r;
  ASSERT_TRUE(r.Start({"-ip-rps=0"}));
  struct Case {
    const char* method;
    const char* target;
    int status;
    // The expected value of that header, compared only when a header name is given.
    const char* body;       // nullptr: not checked
    const char* header;     // lower-case name, or nullptr
    const char* value;
  } cases[] = {
      {"GET", "/nowhere", 404, "404 page not found\n", "content-type", "text/plain; charset=utf-8"},
      {"GET", "/v1/registrations", 405, "Method Not Allowed\n", "allow", "POST"},
      {"PUT", "/v1/admin/approvals/x", 405, "Method Not Allowed\n", "allow", "DELETE, POST"},
      {"POST", "/healthz", 405, nullptr, "allow", "GET, HEAD"},
      {"GET", "//healthz", 301, nullptr, "location", "/healthz"},
      {"GET", "/v1/./agents?x=1", 301, nullptr, "location", "/v1/agents?x=1"},
      {"GET", "/v1/agents/../../healthz", 301, nullptr, "location", "/healthz"},
      {"GET", "/v1/agents/", 404, "404 page not found\n", nullptr, nullptr},
      {"GET", "/v1/agents/%zz", 400, nullptr, nullptr, nullptr},
  };
  // Each case goes through HttpDo on its own connection, so a case that closes or redirects cannot
  // affect the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto resp = HttpDo(r.port, c.method, c.target);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, c.status);
    if (c.body) EXPECT_EQ(resp->body, c.body);
    if (c.header) EXPECT_EQ(resp->Header(c.header), c.value);
  }

  // A HEAD answer must announce the GET body's length without sending it: "{\"status\":\"ok\"}\n"
  // is 15 characters plus the newline, hence "16".
  HttpConn conn(r.port);
  auto head = conn.Do("HEAD", "/healthz");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("content-length"), "16");
  // The connection stays usable: no body bytes were sent after the header.
  auto next = conn.Do("GET", "/healthz");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "{\"status\":\"ok\"}\n");
}

// The method holds a control byte and the version is unknown; after the 400 the server must close
// this connection, and a new connection must still be served.
TEST(Frame, MalformedRequestGets400AndClose) {
  Registry r;
  ASSERT_TRUE(r.Start({}));
  HttpConn conn(r.port);
  ASSERT_TRUE(conn.SendRaw("GARBAGE\x01 / HTTP/9.9\r\n\r\n"));
  auto resp = conn.Read();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 400);
  EXPECT_TRUE(conn.WaitClosed(5s));
  // Still serving.
  auto h = HttpDo(r.port, "GET", "/healthz");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
}

// All three requests go out in one write; the three Read calls take the answers in order, so each
// is matched to its request by body or status.
TEST(Frame, PipelinedRequestsAreAnsweredInOrder) {
  Registry r;
  ASSERT_TRUE(r.Start({"-ip-rps=0"}));
  HttpConn conn(r.port);
  ASSERT_TRUE(conn.SendRaw(
      "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\nGET /readyz HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto a = conn.Read();
  auto b = conn.Read();
  auto c = conn.Read();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(b->body, "{\"generation\":0,\"status\":\"ready\"}\n");
  EXPECT_EQ(c->status, 404);
}

// Waiting for the listening line first makes SIGTERM land after start-up. Stderr must show probing
// on and no persistence line, since Start passes an empty "-db=".
TEST(Frame, SigtermEndsWithStatusZero) {
  Registry r;
  ASSERT_TRUE(r.Start({}));
  ASSERT_TRUE(r.child->WaitForStderr("zarn registry listening", 5s));
  r.child->Signal(SIGTERM);
  auto st = r.child->Wait(20s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 0);
  std::string err = r.child->Stderr();
  EXPECT_NE(err.find("msg=\"zarn registry listening\""), std::string::npos) << err;
  EXPECT_NE(err.find("probe=true"), std::string::npos) << err;
  EXPECT_EQ(err.find("registry persistence enabled"), std::string::npos) << err;
}

// The usage text goes to stderr; each flag is looked for as two spaces, its name and a space, the
// indented form a usage listing uses.
TEST(Frame, CommandLineOutcomes) {
  {
    testutil::Child c(ZARN_BINARY, {"-h"});
    auto st = c.Wait(10s);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, 0);
    std::string usage = c.Stderr();
    for (const char* flag : {"-listen", "-probe", "-heartbeat-ttl", "-probe-interval",
                             "-down-retention", "-allow-local-endpoints", "-require-proof", "-db",
                             "-require-approval", "-admin-token", "-ip-rps", "-ip-burst",
                             "-ip-concurrency", "-peer-rpm", "-peer-burst", "-allow-node"}) {
      EXPECT_NE(usage.find(std::string("  ") + flag + " "), std::string::npos) << flag;
    }
  }
  // Each of these must exit with status 2: an unknown flag, a non-numeric count, a non-boolean
  // value and a bare number for a duration flag.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-no-such-flag"}, {"-ip-burst", "abc"}, {"-probe=maybe"},
        {"-heartbeat-ttl", "45"}}) {
    testutil::Child c(ZARN_BINARY, args);
    auto st = c.Wait(10s);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, 2) << args[0];
  }
}

// The second process is started by hand on the first one's port; it must log the listening line
// before the stopped line, name the address and exit with status 1.
TEST(Frame, BusyPortLogsAndExitsOne) {
  Registry first;
  ASSERT_TRUE(first.Start({}));
  std::string addr = "127.0.0.1:" + std::to_string(first.port);
  testutil::Child second(ZARN_BINARY, {"-listen", addr, "-db="});
  auto st = second.Wait(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 1);
  std::string err = second.Stderr();
  size_t listening = err.find("msg=\"zarn registry listening\"");
  size_t stopped = err.find("msg=\"registry stopped\"");
  ASSERT_NE(listening, std::string::npos) << err;
  ASSERT_NE(stopped, std::string::npos) << err;
  EXPECT_LT(listening, stopped);
  EXPECT_NE(err.find("addr=" + addr), std::string::npos) << err;
}

// The slow connection leaves a header field unfinished, so only the header time limit can end it.
TEST(Frame, HalfHeaderIsClosedAtItsTimeLimitWhileOthersAreServed) {
  Registry r;
  ASSERT_TRUE(r.Start({"-ip-rps=0", "-ip-concurrency=0"}));
  HttpConn slow(r.port);
  ASSERT_TRUE(slow.SendRaw("GET /healthz HTTP/1.1\r\nHost: x\r\nX-Half: "));
  auto start = std::chrono::steady_clock::now();
  // Other clients are answered meanwhile.
  for (int i = 0; i < 5; ++i) {
    auto h = HttpDo(r.port, "GET", "/healthz");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
  }
  // Timing starts after the half header is sent, so the 4 s bound leaves slack under the 5 s
  // limit.
  EXPECT_TRUE(slow.WaitClosed(15s));
  auto waited = std::chrono::steady_clock::now() - start;
  // Closed by the 5 s header limit, not before it.
  EXPECT_GE(waited, 4s);
}

// The process runs with huge pages for its heap, keeping the user's own
// allocator tunables, and leaves an explicit choice alone. (glibc cuts the
// variable's text at its first ':' in place once it has read it, so the
// parts are looked for separately.)
TEST(Frame, HeapHugePagesTunable) {
  // Each case starts its own registry with the given GLIBC_TUNABLES value, or none.
  struct Case {
    const char* given;  // nullptr: not set
    std::vector<std::string> present;
    bool huge;  // "glibc.malloc.hugetlb=1" is there
  } cases[] = {
      {nullptr, {"GLIBC_TUNABLES=glibc.malloc.hugetlb=1"}, true},
      {"glibc.malloc.perturb=0", {"GLIBC_TUNABLES=glibc.malloc.perturb=0"}, true},
      {"glibc.malloc.hugetlb=0", {"GLIBC_TUNABLES=glibc.malloc.hugetlb=0"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given ? c.given : "unset");
    std::vector<std::string> env;
    if (c.given != nullptr) env.push_back(std::string("GLIBC_TUNABLES=") + c.given);
    Registry r;
    ASSERT_TRUE(r.Start({"-probe=false"}, env));
    // The raw bytes of the process's initial environment.
    const std::string environ = ReadFile("/proc/" + std::to_string(r.child->pid()) + "/environ");
    for (const auto& part : c.present) EXPECT_NE(environ.find(part), std::string::npos) << part;
    // With the variable unset or naming another tunable, hugetlb=1 must appear alongside any user
    // setting; an explicit hugetlb=0 must leave it out.
    EXPECT_EQ(environ.find("glibc.malloc.hugetlb=1") != std::string::npos, c.huge);
    // A health check confirms the process serves normally under each setting.
    auto h = HttpDo(r.port, "GET", "/healthz");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
  }
}

}  // namespace
}  // namespace zarn::e2e
