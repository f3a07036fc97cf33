// The soak run: SOAK_MINUTES (default 30) of mixed load against the registry
// binary on loopback, with a restart by SIGTERM in the middle.
//
// Usage: soak [path/to/zarn-registry]
// Environment: SOAK_MINUTES (30), SOAK_NODES (2000 simulated nodes),
// SOAK_RPS (250 requests per second in total), SOAK_CLIENTS (4 threads),
// SOAK_AGENTS (300 fake agent endpoints).
//
// A few hundred fake agent endpoints answer the registry's probes (most with
// 200, some with 503, some by closing the connection). Simulated nodes, each
// owned by one client thread, register with real proofs, send heartbeats,
// drain, deregister and report edges, while clients list, look up and read
// the topology. Each thread keeps an exact model of its nodes, so every answer
// has one expected status and code. In the middle the registry is stopped
// with SIGTERM and started again on the same database; every acknowledged
// registration must be back with its generation, and every acknowledged
// deregistration must stay gone. The exit status is 0 only when every bar is
// met: no unexpected answer, the resident memory at the end within 10% of the
// middle, nothing acknowledged lost.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sodium.h>
#include <sqlite3.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "internal/common/json.h"
#include "internal/common/time.h"
#include "tests/testutil/process.h"
#include "tests/testutil/signing.h"

namespace {

using namespace std::chrono_literals;
using zarn::common::JsonValue;
using zarn::testutil::Child;
using zarn::testutil::HttpConn;
using zarn::testutil::HttpResponse;
using zarn::testutil::TestNode;
using SteadyClock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Settings and small helpers

struct Settings {
  // Runs a load generator against a separate registry process and holds a model of the outcomes it
  // predicts. main deals the SimNodes round-robin to ClientThreads. Each thread sends one weighted
  // operation per tick and checks each answer against its model, recording results in the shared
  // Stats under its mutex. Two AgentServer listeners answer the probes, and SavePoller counts
  // commits in the database file. The restart follows a strict order: set restarting, send
  // SIGTERM, wait until every client has parked, read the file, start the registry again, compare
  // the listing with the model, then release the clients. After the final stop the file is
  // compared with the model once more.
  double minutes = 30;
  int nodes = 2000;
  double rps = 250;
  int clients = 4;
  int agents = 300;
  std::string binary;
};

// Returns the fallback when the variable is unset or empty. Trailing text, zero, a negative value
// or NaN (which fails d > 0) ends the process with status 2. For example, SOAK_RPS=12.5 gives
// 12.5, and SOAK_RPS=12x exits.
double envNumber(const char* name, double fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  double d = std::strtod(v, &end);
  if (end == v || *end != '\0' || !(d > 0)) {
    std::fprintf(stderr, "soak: %s=%s is not a positive number\n", name, v);
    std::exit(2);
  }
  return d;
}

double secondsSince(SteadyClock::time_point t) {
  return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

// Resident memory of a process in KiB (VmRSS), or -1 when unreadable.
long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The line has the form "VmRSS:   12345 kB". atol skips the spaces after the six-character tag
    // and stops at " kB".
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// CPU time (user + system) of a process in seconds, or -1 when unreadable.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in the stat file is in parentheses and may itself contain spaces or ')'.
  // Parsing therefore starts after the last ')' and the space after it, where the first token is
  // field 3.
  size_t paren = text.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(text.substr(paren + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  // Fields after the command: state is field 3, utime 14, stime 15.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::strtoull(f.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(f.c_str(), nullptr, 10);
  }
  // utime and stime are counted in clock ticks, and dividing by _SC_CLK_TCK gives seconds. For
  // example, 180 plus 70 ticks at 100 ticks per second is 2.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string mib(long kib) {
  // -1 from rssKiB prints as n/a. Other values print with one decimal, so 1536 KiB gives "1.5
  // MiB".
  if (kib < 0) return "n/a";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MiB", kib / 1024.0);
  return buf;
}

std::string jsonQuote(std::string_view s) {
  std::string out;
  // Used to embed node ids, keys, URLs and times as JSON string values in the request bodies that
  // are built by hand.
  zarn::common::AppendJsonString(&out, s);
  return out;
}

// Percent-encodes a query value.
std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Keeps only letters, digits and "-_.~", and writes every other byte as %XX in upper-case hex.
    // Work is byte by byte, so "Web search" becomes Web%20search and a multi-byte UTF-8 character
    // gives one escape per byte.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

const JsonValue* member(const JsonValue& v, std::string_view key) {
  // Searches the members in order and returns the first match. A value that is not an object, or a
  // key that is absent, gives nullptr.
  if (v.kind != JsonValue::Kind::kObject) return nullptr;
  for (const auto& [k, m] : v.members) {
    if (k == key) return &m;
  }
  return nullptr;
}

std::optional<uint64_t> uintMember(const JsonValue& v, std::string_view key) {
  const JsonValue* m = member(v, key);
  if (m == nullptr || m->kind != JsonValue::Kind::kNumber) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  // Only a number whose whole text parses as an unsigned decimal within range is accepted. "17"
  // gives 17, while "1.5", "1e3" or an overflow (ERANGE) gives nullopt.
  unsigned long long n = std::strtoull(m->text.c_str(), &end, 10);
  if (errno != 0 || end == m->text.c_str() || *end != '\0') return std::nullopt;
  return n;
}

std::string stringMember(const JsonValue& v, std::string_view key) {
  const JsonValue* m = member(v, key);
  // An absent member and a member that is not a string both come back as "", so callers cannot
  // tell them apart from an empty string.
  return m != nullptr && m->kind == JsonValue::Kind::kString ? m->text : "";
}

bool parseBody(const std::string& body, JsonValue* out) {
  return zarn::common::ParseJson(body, out, false).status == zarn::common::JsonStatus::kOk;
}

// ---------------------------------------------------------------------------
// Fake agents: one HTTP listener on loopback (epoll, one thread) serving
// GET /agents/{k}/.well-known/agent-card.json. Agent k answers 503 when
// k % 10 == 0, closes the connection without an answer when k % 10 == 1,
// and answers 200 with a small card otherwise.

enum class AgentKind { kOK, kUnavailable, kClose };

AgentKind agentKind(int k) {
  // For example, agent 20 answers 503, agent 21 closes the connection, and agent 22 answers 200.
  if (k % 10 == 0) return AgentKind::kUnavailable;
  if (k % 10 == 1) return AgentKind::kClose;
  return AgentKind::kOK;
}

// Each instance listens on its own port picked by the kernel, and port() has meaning only after
// Start returns true. The counters are atomics because main reads them while the loop thread
// increments them. conns_ and the descriptors are used only by the loop thread until Stop has
// joined it.
class AgentServer {
 public:
  ~AgentServer() { Stop(); }

  bool Start() {
    // The listener is non-blocking so that Accept can drain the backlog in a loop until accept4
    // fails with EAGAIN.
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (lfd_ < 0) return false;
    int one = 1;
    ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0 from value-initialisation, so the kernel picks a free port, which
    // getsockname reads back below.
    if (::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    if (::listen(lfd_, 512) != 0) return false;
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = lfd_;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, lfd_, &ev);
    // The loop thread starts last, after every descriptor exists. A failure above returns before
    // any thread is running.
    thread_ = std::thread([this] { Loop(); });
    return true;
  }

  // Called twice in a normal run, by main and then by the destructor. The second call finds
  // thread_ not joinable, conns_ empty and both descriptors at -1, so it closes nothing.
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    for (auto& [fd, _] : conns_) ::close(fd);
    conns_.clear();
    if (ep_ >= 0) ::close(ep_);
    if (lfd_ >= 0) ::close(lfd_);
    ep_ = lfd_ = -1;
  }

  uint16_t port() const { return port_; }

  std::atomic<long> answeredOK{0}, answeredUnavailable{0}, closed{0}, otherPaths{0};

 private:
  struct Conn {
    std::string in, out;
  };

  void Loop() {
    epoll_event evs[64];
    while (!stop_.load()) {
      // The 200 ms timeout bounds how long Stop waits before the loop notices stop_.
      int n = ::epoll_wait(ep_, evs, 64, 200);
      for (int i = 0; i < n; ++i) {
        int fd = evs[i].data.fd;
        // A listener event accepts every pending connection. Events for other descriptors are
        // handled only for known connections, so a descriptor dropped earlier in the same batch is
        // skipped.
        if (fd == lfd_) {
          Accept();
          continue;
        }
        auto it = conns_.find(fd);
        if (it == conns_.end()) continue;
        bool keep = true;
        // Hangup and error events also go through recv, which then reports the close or the error
        // so the connection can be dropped.
        if (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) keep = ReadAndServe(fd, it->second);
        // Writes the answers right away. Flush asks for EPOLLOUT only when the socket buffer
        // fills, and a later EPOLLOUT event comes back here.
        if (keep && !it->second.out.empty()) keep = Flush(fd, it->second);
        if (!keep) Drop(fd);
      }
    }
  }

  void Accept() {
    while (true) {
      int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
      // Each accepted socket starts with empty buffers and asks only for read events.
      conns_[fd] = Conn{};
    }
  }

  void Drop(int fd) {
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    conns_.erase(fd);
  }

  // Reads what is there and answers every complete request; false when the
  // connection is to be closed.
  bool ReadAndServe(int fd, Conn& c) {
    char buf[8192];
    while (true) {
      // Reads until EAGAIN, since the socket is non-blocking. EINTR retries. A zero-byte read (the
      // peer closed) or any other error drops the connection.
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r > 0) {
        c.in.append(buf, static_cast<size_t>(r));
        continue;
      }
      if (r == 0) return false;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == EINTR) continue;
      return false;
    }
    size_t end;
    // Answers each complete head in order, so several pipelined requests that arrive in one read
    // all get answers. Each head and its blank line are removed from the buffer before it is
    // answered.
    while ((end = c.in.find("\r\n\r\n")) != std::string::npos) {
      std::string head = c.in.substr(0, end);
      c.in.erase(0, end + 4);
      if (!Answer(head, c)) {
        // An agent that closes on purpose is counted in closed, and any requests still buffered
        // behind it get no answer.
        closed.fetch_add(1);
        return false;
      }
    }
    // More than 16 KiB buffered without a complete head closes the connection, which bounds the
    // memory used by one connection.
    return c.in.size() <= 16384;
  }

  // Appends the answer to one request head; false to close without answer.
  bool Answer(const std::string& head, Conn& c) {
    static constexpr std::string_view kSuffix = "/.well-known/agent-card.json";
    // The request line has the form "METHOD SP PATH SP VERSION". sp1 and sp2 mark the ends of the
    // path, and a line missing either space gives an empty path.
    size_t sp1 = head.find(' ');
    size_t sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
    std::string method = head.substr(0, sp1);
    std::string path = sp2 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
    int k = -1;
    if (method == "GET" && path.rfind("/agents/", 0) == 0 && path.size() > kSuffix.size() &&
        path.compare(path.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
      // The agent number lies between the 8-character "/agents/" prefix and the suffix, so
      // "/agents/42/.well-known/agent-card.json" gives "42". Allowing at most 8 digits keeps atoi
      // inside int range.
      std::string num = path.substr(8, path.size() - kSuffix.size() - 8);
      if (!num.empty() && num.find_first_not_of("0123456789") == std::string::npos &&
          num.size() < 9) {
        k = std::atoi(num.c_str());
      }
    }
    // Any other method, path or malformed number gets a 404, and the connection stays open.
    if (k < 0) {
      otherPaths.fetch_add(1);
      c.out += "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      return true;
    }
    switch (agentKind(k)) {
      case AgentKind::kClose:
        return false;
      case AgentKind::kUnavailable:
        answeredUnavailable.fetch_add(1);
        c.out += "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
        return true;
      case AgentKind::kOK: {
        answeredOK.fetch_add(1);
        std::string card =
            "{\"name\":\"soak-agent-" + std::to_string(k) + "\",\"version\":\"1.0\"}";
        c.out += "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(card.size()) + "\r\n\r\n" + card;
        return true;
      }
    }
    return false;
  }

  // Sends as much as the socket accepts. On EAGAIN the rest stays in out and EPOLLOUT is added so
  // the loop calls back when the socket is writable. Once out is empty, interest returns to
  // EPOLLIN alone, so idle writable sockets do not wake the loop. MSG_NOSIGNAL stops a reset peer
  // from raising SIGPIPE.
  bool Flush(int fd, Conn& c) {
    while (!c.out.empty()) {
      ssize_t w = ::send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (w > 0) {
        c.out.erase(0, static_cast<size_t>(w));
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return false;
    }
    epoll_event ev{};
    ev.events = c.out.empty() ? EPOLLIN : (EPOLLIN | EPOLLOUT);
    ev.data.fd = fd;
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev);
    return true;
  }

  int lfd_ = -1, ep_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::unordered_map<int, Conn> conns_;  // the loop thread only
};

// ---------------------------------------------------------------------------
// The registry process.

struct Registry {
  std::unique_ptr<Child> child;
  uint16_t port = 0;

  // Passes zero for -ip-rps, -ip-concurrency and -peer-rpm, then polls /readyz every 50 ms for up
  // to 30 s. Returns false when the child did not spawn, exited during start-up, or never answered
  // 200. On failure, child is left in place so its stderr can be printed.
  bool Start(const std::string& binary, const std::string& db, uint16_t onPort) {
    // port is set before the launch, so after a failure it still names the port that was tried,
    // and main prints it when it retries on another port.
    port = onPort;
    child = std::make_unique<Child>(
        binary,
        std::vector<std::string>{"-listen", "127.0.0.1:" + std::to_string(port), "-db=" + db,
                                 "-probe=true", "-probe-interval=10s", "-heartbeat-ttl=20s",
                                 "-down-retention=24h", "-allow-local-endpoints=true", "-ip-rps=0",
                                 "-ip-concurrency=0", "-peer-rpm=0"});
    if (child->pid() <= 0) return false;
    auto deadline = SteadyClock::now() + 30s;
    while (SteadyClock::now() < deadline) {
      if (child->Wait(0ms)) return false;  // it ended during start-up
      auto r = zarn::testutil::HttpDo(port, "GET", "/readyz");
      if (r && r->status == 200) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

// ---------------------------------------------------------------------------
// Counters shared by the client threads.

// The answer that the model predicts, and what came.
struct Outcome {
  int status;
  int64_t code;  // protocol code of an error body, 0 otherwise
  // Orders by status and then by code, so an Outcome can be part of a std::map key.
  bool operator<(const Outcome& o) const {
    return std::tie(status, code) < std::tie(o.status, o.code);
  }
};

std::string outcomeText(const Outcome& o) {
  // For example, {404, -32017} prints "404 -32017" and {200, 0} prints "200".
  return std::to_string(o.status) + (o.code != 0 ? " " + std::to_string(o.code) : "");
}

// Every field is guarded by mu. Clients update it after each request. While they run, main reads
// it only through Total and Failures, and it reads the fields directly only after the threads have
// joined.
struct Stats {
  std::mutex mu;
  std::map<std::string, long> requests;  // answers received, by route
  // Counts every checked answer by route and outcome, whether it was expected or not.
  std::map<std::pair<std::string, Outcome>, long> answers;
  struct Unexpected {
    long count = 0;
    std::string expected, sample;
  };
  // Keyed by route and the outcome received. The list of expected outcomes and a 200-byte body
  // sample are kept from the first occurrence only.
  std::map<std::pair<std::string, Outcome>, Unexpected> unexpected;
  std::map<std::string, long> transportRestart;  // by route; expected
  std::map<std::string, long> transportOther;    // by route; a failure
  // Counts answers whose status matched but whose content contradicts the model, such as a wrong
  // generation.
  long badAnswers = 0;
  std::vector<std::string> badSamples;
  long ackedDuringShutdown = 0;  // registrations answered 201 after the SIGTERM

  long Total() {
    std::lock_guard l(mu);
    long n = 0;
    for (auto& [_, c] : requests) n += c;
    return n;
  }
  // Leaves out transport failures during the restart, which are expected.
  long Failures() {
    std::lock_guard l(mu);
    long n = badAnswers;
    for (auto& [_, u] : unexpected) n += u.count;
    for (auto& [_, c] : transportOther) n += c;
    return n;
  }
};

// State shared by the main thread and the clients.
struct Shared {
  Stats stats;
  // Changes when the registry comes back on another port. Clients read it each time they open a
  // new connection.
  std::atomic<uint16_t> port{0};
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> maxRevision{0};  // highest generation any answer showed
  // The restart gate: while restarting, a client that meets a transport
  // failure parks until the registry is back and checked.
  std::mutex mu;
  std::condition_variable cv;
  // Written only while mu is held, so a client cannot miss a change between testing its wait
  // predicate and going to sleep.
  std::atomic<bool> restarting{false};
  // Guarded by mu. main waits on cv until it equals the number of clients.
  int parked = 0;

  void SeeRevision(uint64_t r) {
    uint64_t cur = maxRevision.load();
    // A failed exchange reloads cur, so the loop ends once maxRevision is at least r. A lower r
    // never lowers it.
    while (r > cur && !maxRevision.compare_exchange_weak(cur, r)) {
    }
  }
};

// ---------------------------------------------------------------------------
// Simulated nodes and the client threads that drive them.

struct Skill {
  const char* id;
  const char* name;
};
// Both skill ids and skill names are used as list filters. Names with a space exercise the query
// escaping.
constexpr Skill kSkills[] = {{"translate", "Translate"},   {"summarize", "Summarize"},
                             {"search", "Web search"},     {"code-review", "Code review"},
                             {"transcribe", "Transcribe"}, {"classify", "Classify"},
                             {"plan", "Trip planner"},     {"invoice", "Invoice reader"}};
// Indexes 0 to 2 are regions and 3 to 5 are tiers or the team. main gives each node one label from
// the first three and about half of the nodes one more from the last three.
constexpr const char* kLabels[] = {"region:eu", "region:us", "region:ap",
                                   "tier:gold", "tier:free", "team:search"};

// One simulated node. Owned by one client thread; the main thread reads it
// only while every client is parked or stopped.
struct SimNode {
  TestNode key;
  int index = 0;
  bool diligent = true;  // sends heartbeats; silent nodes go DOWN
  std::vector<std::string> endpoints;
  // Sorted and free of duplicates, as main builds them.
  std::vector<int> skills;  // indexes into kSkills
  std::vector<int> labels;  // indexes into kLabels
  // The model: present (registered and not deregistered), its generation,
  // drained, and whether the last write's outcome is unknown (no answer).
  bool present = false;
  uint64_t generation = 0;
  bool drained = false;
  // Pick skips a node while this is set, and Step looks such nodes up before anything else until a
  // lookup settles the model.
  bool uncertain = false;
};

std::string agentURL(uint16_t port, int k) {
  // AgentServer answers only this prefix followed by the agent-card suffix, so k fixes how probes
  // of this endpoint are answered.
  return "http://127.0.0.1:" + std::to_string(port) + "/agents/" + std::to_string(k);
}

// Drives its own share of the nodes at a fixed pace. Each Step issues one operation from a
// weighted mix and updates the model from the answer. While the thread runs, no other thread
// touches its nodes, connection or random generator.
class ClientThread {
 public:
  // Each thread gets its own fixed seed and a share of the total rate. interval_ is clients
  // divided by rps, so 4 clients at 250 req/s give each thread one step every 16 ms.
  ClientThread(int index, std::vector<SimNode*> nodes, Shared* sh, const Settings& s,
               const std::vector<uint16_t>& agentPorts)
      : index_(index),
        nodes_(std::move(nodes)),
        sh_(sh),
        agents_(s.agents),
        agentPorts_(agentPorts),
        rng_(0x5eed0000u + static_cast<unsigned>(index)),
        interval_(std::chrono::duration_cast<SteadyClock::duration>(
            std::chrono::duration<double>(s.clients / s.rps))) {}

  void Run() {
    // Steps are scheduled on a fixed grid from the start time, so a slow step is made up by a
    // shorter sleep before the next one.
    auto next = SteadyClock::now();
    while (!sh_->stop.load()) {
      // Parking happens here, between steps, after Do has flagged a transport failure during a
      // restart.
      if (park_) Park();
      if (sh_->stop.load()) break;
      std::this_thread::sleep_until(next);
      next += interval_;
      // After a stall, carry on at the normal pace rather than in a burst.
      if (SteadyClock::now() > next + 1s) next = SteadyClock::now();
      Step();
    }
    conn_.reset();
  }

 private:
  // --- transport

  // One request; on a transport failure counts it, drops the connection and
  // returns nullopt (the caller then treats the outcome as unknown).
  std::optional<HttpResponse> Do(const std::string& route, const std::string& method,
                                 const std::string& target, const std::string& body = "") {
    // The connection opens lazily on the current port, so after a restart on a new port the next
    // request reaches the new process.
    if (!conn_) conn_ = std::make_unique<HttpConn>(sh_->port.load());
    std::optional<HttpResponse> r;
    if (conn_->ok()) r = conn_->Do(method, target, body);
    if (!r) {
      conn_.reset();
      // The failure counts as expected only if main had already set restarting. This is why main
      // sets it before it sends SIGTERM.
      bool restart = sh_->restarting.load();
      {
        std::lock_guard l(sh_->stats.mu);
        (restart ? sh_->stats.transportRestart : sh_->stats.transportOther)[route]++;
      }
      if (restart) {
        park_ = true;
      } else {
        // Outside a restart, a short pause stops a dead registry from being retried in a tight
        // loop.
        std::this_thread::sleep_for(100ms);
      }
      return std::nullopt;
    }
    // If the response closed the connection, the next request opens a new one.
    if (r->closed) conn_.reset();
    std::lock_guard l(sh_->stats.mu);
    // Counts only requests that got an answer. Transport failures are counted separately above.
    sh_->stats.requests[route]++;
    return r;
  }

  // Registers itself under mu and notifies main, then sleeps until restarting clears or the run
  // stops. The flag is cleared so that a later failure can park again.
  void Park() {
    std::unique_lock l(sh_->mu);
    ++sh_->parked;
    sh_->cv.notify_all();
    sh_->cv.wait(l, [&] { return !sh_->restarting.load() || sh_->stop.load(); });
    --sh_->parked;
    park_ = false;
  }

  // Records the answer and compares it with the expected ones.
  void Check(const std::string& route, const HttpResponse& r,
             std::initializer_list<Outcome> expected) {
    Outcome got{r.status, 0};
    // The numeric code is read from the body only for answers of 400 and above. A success keeps
    // code 0, which is why expected successes are listed with code 0.
    if (r.status >= 400) {
      JsonValue v;
      if (parseBody(r.body, &v)) {
        const JsonValue* c = member(v, "code");
        if (c != nullptr && c->kind == JsonValue::Kind::kNumber) {
          got.code = std::strtoll(c->text.c_str(), nullptr, 10);
        }
      }
    }
    // The answer matches when some expected outcome has both the same status and the same code.
    bool ok = std::any_of(expected.begin(), expected.end(), [&](const Outcome& e) {
      return e.status == got.status && e.code == got.code;
    });
    std::lock_guard l(sh_->stats.mu);
    sh_->stats.answers[{route, got}]++;
    if (!ok) {
      auto& u = sh_->stats.unexpected[{route, got}];
      // The expected text and the sample are filled in only on the first unexpected answer for
      // each route and outcome.
      if (u.count++ == 0) {
        for (const auto& e : expected)
          u.expected += (u.expected.empty() ? "" : " or ") + outcomeText(e);
        u.sample = r.body.substr(0, 200);
      }
    }
  }

  void Bad(const std::string& what) {
    std::lock_guard l(sh_->stats.mu);
    // Every call is counted, but only the first ten descriptions are kept for the report.
    if (sh_->stats.badAnswers++ < 10) sh_->stats.badSamples.push_back(what);
  }

  // --- choosing nodes

  size_t Rand(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  // Gives a value from 0 to 99, so "Percent() < 20" holds about one time in five.
  int Percent() { return static_cast<int>(Rand(100)); }

  // A random node matching pred (certain state), or nullptr after some tries.
  template <typename Pred>
  SimNode* Pick(Pred pred) {
    // Draws up to 32 nodes at random, and nodes with an unknown outcome never qualify. A predicate
    // that calls Percent() is evaluated on each draw, so "x.present || Percent() < 20" takes a
    // present node, or an absent one about a fifth of the times it is drawn.
    for (int i = 0; i < 32; ++i) {
      SimNode* n = nodes_[Rand(nodes_.size())];
      if (!n->uncertain && pred(*n)) return n;
    }
    return nullptr;
  }

  double PresentShare() const {
    // The share of this thread's nodes that the model holds as present, so 300 of 500 gives 0.6.
    size_t p = 0;
    for (const SimNode* n : nodes_) p += n->present ? 1 : 0;
    return static_cast<double>(p) / static_cast<double>(nodes_.size());
  }

  // --- the mix

  void Step() {
    // A node whose last write went unanswered is looked up first.
    for (SimNode* n : nodes_) {
      // Only one uncertain node is looked up per step, so several uncertain nodes take several
      // steps.
      if (n->uncertain) return Lookup(n);
    }
    // Warm-up registers absent nodes until 60% of this thread's nodes are present, and it never
    // runs again after that. If Pick finds no absent node, the step falls through to the normal
    // mix.
    if (warming_) {
      if (PresentShare() >= 0.6) {
        warming_ = false;
      } else if (SimNode* n = Pick([](const SimNode& x) { return !x.present; })) {
        return Register(n);
      }
    }
    // The mix by value of p: 0-37 round-robin heartbeat, 38-51 lookup, 52-61 list, 62-71 edge,
    // 72-81 register, 82-85 drain, 86-90 deregister, 91 topology, 92-93 health, 94-99 heartbeat
    // from any node.
    int p = Percent();
    if (p < 38) return HeartbeatNext();
    if (p < 52) {
      SimNode* n = Pick([&](const SimNode& x) { return x.present || Percent() < 20; });
      if (n != nullptr) Lookup(n);
      return;
    }
    if (p < 62) return List();
    if (p < 72) return Edge();
    if (p < 82) {
      // Below 70% present, an absent node is registered. Otherwise a present node registers again,
      // and the model expects that to raise its generation by one.
      bool grow = PresentShare() < 0.7;
      SimNode* n = Pick([&](const SimNode& x) { return x.present != grow; });
      if (n != nullptr) Register(n);
      return;
    }
    if (p < 86) {
      SimNode* n = Pick([](const SimNode& x) { return x.present && !x.drained; });
      if (n != nullptr) Drain(n);
      return;
    }
    if (p < 91) {
      // Mostly registered nodes leaving; now and then one that already left.
      bool gone = Percent() < 10;
      SimNode* n = Pick([&](const SimNode& x) { return x.present != gone; });
      if (n != nullptr) Deregister(n);
      return;
    }
    if (p < 92) return Topology();
    // Half of these go to /readyz and half to /healthz.
    if (p < 94) return Health(Percent() < 50);
    // A heartbeat from any node, including ones that have left (404).
    SimNode* n = Pick([](const SimNode&) { return true; });
    if (n != nullptr) Heartbeat(n);
  }

  // issuedAt is the current UTC time with its monotonic reading removed. The proof is made from
  // the node key, that same time and the current endpoints, so the body must be rebuilt whenever
  // the endpoints change.
  std::string RegistrationBody(const SimNode& n) {
    zarn::common::Time issued = zarn::common::Now().UTC().StripMonotonic();
    std::string b = "{\"nodeId\":";
    b += jsonQuote(n.key.NodeID());
    b += ",\"publicKey\":";
    b += jsonQuote(n.key.PublicKeyBase64());
    b += ",\"endpoints\":[";
    for (size_t i = 0; i < n.endpoints.size(); ++i) {
      if (i > 0) b += ',';
      b += jsonQuote(n.endpoints[i]);
    }
    // The card content is a nested JSON object, not a string.
    b += "],\"card\":{\"type\":\"a2a\",\"content\":{\"name\":\"soak node ";
    b += std::to_string(n.index);
    b += "\",\"description\":\"simulated node of the soak run\",\"version\":\"1.0\"}}";
    b += ",\"skills\":[";
    for (size_t i = 0; i < n.skills.size(); ++i) {
      const Skill& s = kSkills[n.skills[i]];
      if (i > 0) b += ',';
      b += "{\"id\":";
      b += jsonQuote(s.id);
      b += ",\"name\":";
      b += jsonQuote(s.name);
      b += ",\"tags\":[\"soak\"]}";
    }
    b += "],\"labels\":[";
    for (size_t i = 0; i < n.labels.size(); ++i) {
      if (i > 0) b += ',';
      b += jsonQuote(kLabels[n.labels[i]]);
    }
    b += "],\"issuedAt\":";
    b += jsonQuote(zarn::common::FormatRFC3339OrClamp(issued));
    b += ",\"proof\":";
    b += jsonQuote(n.key.Proof(issued, n.endpoints));
    b += '}';
    return b;
  }

  // Picks one random agent, and a quarter of the time a second one. The listener is chosen by k
  // modulo the number of listeners, and the second endpoint uses k2 + 1, so it can land on the
  // other listener. Either listener serves any agent number.
  void NewEndpoints(SimNode* n) {
    n->endpoints.clear();
    int k = static_cast<int>(Rand(static_cast<size_t>(agents_)));
    n->endpoints.push_back(agentURL(agentPorts_[k % agentPorts_.size()], k));
    if (Percent() < 25) {
      int k2 = static_cast<int>(Rand(static_cast<size_t>(agents_)));
      n->endpoints.push_back(agentURL(agentPorts_[(k2 + 1) % agentPorts_.size()], k2));
    }
  }

  void Register(SimNode* n) {
    static const std::string route = "POST /v1/registrations";
    // A node without endpoints, and 30% of the others, moves to new endpoints before registering.
    // The expected generation is 1 for an absent node and one more than the model's for a present
    // one.
    if (n->endpoints.empty() || Percent() < 30) NewEndpoints(n);
    uint64_t want = n->present ? n->generation + 1 : 1;
    auto r = Do(route, "POST", "/v1/registrations", RegistrationBody(*n));
    if (!r) {
      // With no answer, the registration may or may not have been stored, so the node becomes
      // uncertain until a later lookup settles it.
      n->uncertain = true;
      return;
    }
    Check(route, *r, {{201, 0}});
    // A refused registration leaves the model as it was.
    if (r->status != 201) return;
    JsonValue v;
    uint64_t gen = 0;
    if (parseBody(r->body, &v)) gen = uintMember(v, "generation").value_or(0);
    if (gen != want || stringMember(v, "nodeId") != n->key.NodeID() ||
        stringMember(v, "status") != "REGISTERED") {
      Bad("registration of " + n->key.NodeID() + " expected generation " + std::to_string(want) +
          ", got " + r->body.substr(0, 200));
    }
    // After a contradiction is recorded as bad, the model still takes the generation the registry
    // acknowledged, so later checks compare against that value. A missing generation falls back to
    // the expected one.
    n->present = true;
    n->generation = gen != 0 ? gen : want;
    n->drained = false;
    // A 201 while restarting is a registration acknowledged during the shutdown. It is reported,
    // and the node must survive the restart like any other.
    if (sh_->restarting.load()) {
      std::lock_guard l(sh_->stats.mu);
      sh_->stats.ackedDuringShutdown++;
    }
  }

  void HeartbeatNext() {
    // Walks round-robin from cursor_, skipping nodes that are absent, silent, drained or
    // uncertain, for at most one full pass. Nothing is sent if no node qualifies, so silent nodes
    // get heartbeats only from the random pick at the end of the mix.
    for (size_t i = 0; i < nodes_.size(); ++i) {
      SimNode* n = nodes_[cursor_++ % nodes_.size()];
      if (n->present && n->diligent && !n->drained && !n->uncertain) return Heartbeat(n);
    }
  }

  void Heartbeat(SimNode* n) {
    static const std::string route = "POST /v1/registrations/{id}/heartbeat";
    // Half of the heartbeats carry no body and half carry a load report.
    auto r = Do(route, "POST", "/v1/registrations/" + n->key.NodeID() + "/heartbeat",
                Percent() < 50 ? "" : "{\"load\":0.25}");
    // A lost heartbeat changes nothing in the model, so no uncertainty is recorded.
    if (!r) return;
    // A heartbeat from a node the model holds as absent must get 404 with code -32017.
    if (!n->present) return Check(route, *r, {{404, -32017}});
    Check(route, *r, {{200, 0}});
    JsonValue v;
    if (r->status == 200 && parseBody(r->body, &v)) {
      if (auto rev = uintMember(v, "nodesRevision")) sh_->SeeRevision(*rev);
      // An answer with no generation gives nullopt, which also compares unequal here and is
      // reported as bad.
      if (uintMember(v, "generation") != n->generation) {
        Bad("heartbeat of " + n->key.NodeID() + " expected generation " +
            std::to_string(n->generation) + ", got " + r->body.substr(0, 200));
      }
    }
  }

  // A lookup; for a node whose state is unknown it also settles the model.
  void Lookup(SimNode* n) {
    static const std::string route = "GET /v1/agents/{id}";
    auto r = Do(route, "GET", "/v1/agents/" + n->key.NodeID());
    if (!r) return;
    JsonValue v;
    bool parsed = r->status == 200 && parseBody(r->body, &v);
    // For an uncertain node either answer is acceptable, and the answer decides the model. A 404
    // means absent. A 200 with a generation means present with that generation, and drained when
    // the status is DRAINING.
    if (n->uncertain) {
      Check(route, *r, {{200, 0}, {404, -32017}});
      if (r->status == 404) {
        n->present = false;
        n->uncertain = false;
      } else if (parsed && uintMember(v, "generation")) {
        n->present = true;
        n->generation = *uintMember(v, "generation");
        n->drained = stringMember(v, "status") == "DRAINING";
        n->uncertain = false;
      } else if (r->status == 200) {
        Bad("lookup of " + n->key.NodeID() + " without a generation: " + r->body.substr(0, 200));
        n->present = true;
        n->uncertain = false;
      }
      return;
    }
    if (!n->present) return Check(route, *r, {{404, -32017}});
    Check(route, *r, {{200, 0}});
    // The "name" field must equal the node id. A missing generation compares unequal and is also
    // reported as bad.
    if (r->status == 200 && (!parsed || stringMember(v, "name") != n->key.NodeID() ||
                             uintMember(v, "generation") != n->generation)) {
      Bad("lookup of " + n->key.NodeID() + " expected generation " + std::to_string(n->generation) +
          ", got " + r->body.substr(0, 200));
    }
  }

  void Drain(SimNode* n) {
    static const std::string route = "POST /v1/registrations/{id}/drain";
    auto r = Do(route, "POST", "/v1/registrations/" + n->key.NodeID() + "/drain");
    if (!r) return;  // draining leaves the node present either way
    Check(route, *r, {{200, 0}});
    // Only a 200 marks the node drained. Drained nodes drop out of the round-robin heartbeats and
    // are not drained again.
    if (r->status == 200) n->drained = true;
  }

  void Deregister(SimNode* n) {
    static const std::string route = "DELETE /v1/registrations/{id}";
    auto r = Do(route, "DELETE", "/v1/registrations/" + n->key.NodeID());
    if (!r) {
      // An unanswered deregistration makes a present node uncertain. For a node already absent,
      // the model stays absent.
      if (n->present) n->uncertain = true;
      return;
    }
    // Deregistering a node the model holds as absent must get 404 -32017.
    if (!n->present) return Check(route, *r, {{404, -32017}});
    Check(route, *r, {{204, 0}});
    if (r->status == 204) {
      n->present = false;
      n->drained = false;
    }
  }

  void Edge() {
    static const std::string route = "POST /v1/observations/edges";
    // The caller is drawn only from present nodes, and the target is sometimes an absent one. The
    // 404 case below therefore comes from an absent target.
    SimNode* caller = Pick([](const SimNode& x) { return x.present; });
    SimNode* target = Pick([&](const SimNode& x) { return x.present || Percent() < 10; });
    if (caller == nullptr || target == nullptr) return;
    // count runs from 1 to 20, and failures from 0 to count/5. For example, count 14 gives
    // Rand(3), that is 0 to 2 failures. A failures value of zero is left out of the body.
    int count = 1 + static_cast<int>(Rand(20));
    int failures = static_cast<int>(Rand(static_cast<size_t>(count / 5 + 1)));
    std::string body = "{\"caller\":" + jsonQuote(caller->key.NodeID()) +
                       ",\"target\":" + jsonQuote(target->key.NodeID()) +
                       ",\"count\":" + std::to_string(count) +
                       (failures ? ",\"failures\":" + std::to_string(failures) : "") + "}";
    auto r = Do(route, "POST", "/v1/observations/edges", body);
    if (!r) return;
    if (caller->present && target->present) return Check(route, *r, {{202, 0}});
    Check(route, *r, {{404, -32017}});
  }

  // A listing of one to three pages, sometimes filtered.
  void List() {
    static const std::string route = "GET /v1/agents";
    static const int kSizes[] = {10, 25, 50, 100, 200};
    // The page size is one of 10, 25, 50, 100 or 200.
    std::string query = "pageSize=" + std::to_string(kSizes[Rand(5)]);
    int f = Percent();
    // Filters are by skill id 15% of the time, by skill name 10%, by label 15%, and none 60%.
    // Independently, a fifth of the listings also include down nodes.
    if (f < 15) {
      query += "&skill=" + queryEscape(kSkills[Rand(std::size(kSkills))].id);
    } else if (f < 25) {
      query += "&skill=" + queryEscape(kSkills[Rand(std::size(kSkills))].name);
    } else if (f < 40) {
      query += "&label=" + queryEscape(kLabels[Rand(std::size(kLabels))]);
    }
    if (Percent() < 20) query += "&includeDown=1";
    std::string token;
    int pages = 1 + static_cast<int>(Rand(3));
    for (int i = 0; i < pages; ++i) {
      auto r =
          Do(route, "GET", "/v1/agents?" + query + (token.empty() ? "" : "&pageToken=" + token));
      if (!r) return;
      Check(route, *r, {{200, 0}});
      JsonValue v;
      if (r->status != 200) return;
      const JsonValue* agents = parseBody(r->body, &v) ? member(v, "agents") : nullptr;
      auto rev = uintMember(v, "generation");
      // Every page must carry an agents array and a numeric generation. The generation also feeds
      // maxRevision.
      if (agents == nullptr || agents->kind != JsonValue::Kind::kArray || !rev) {
        return Bad("listing answer without agents or generation: " + r->body.substr(0, 200));
      }
      sh_->SeeRevision(*rev);
      // The token is escaped once, here, for the next query. An empty token ends the listing
      // before the planned number of pages.
      token = queryEscape(stringMember(v, "nextPageToken"));
      if (token.empty()) return;
    }
  }

  void Topology() {
    static const std::string route = "GET /v1/topology";
    auto r = Do(route, "GET", "/v1/topology");
    if (!r) return;
    // Only the shape of the answer is checked: a nodes array and a generation.
    Check(route, *r, {{200, 0}});
    JsonValue v;
    if (r->status != 200) return;
    const JsonValue* nodes = parseBody(r->body, &v) ? member(v, "nodes") : nullptr;
    auto rev = uintMember(v, "generation");
    if (nodes == nullptr || nodes->kind != JsonValue::Kind::kArray || !rev) {
      return Bad("topology answer without nodes or generation: " + r->body.substr(0, 200));
    }
    sh_->SeeRevision(*rev);
  }

  void Health(bool ready) {
    const std::string route = ready ? "GET /readyz" : "GET /healthz";
    auto r = Do(route, "GET", ready ? "/readyz" : "/healthz");
    if (!r) return;
    Check(route, *r, {{200, 0}});
    JsonValue v;
    // Only /readyz has its generation read. /healthz just has to answer 200.
    if (ready && r->status == 200 && parseBody(r->body, &v)) {
      if (auto rev = uintMember(v, "generation")) sh_->SeeRevision(*rev);
    }
  }

  int index_;
  std::vector<SimNode*> nodes_;
  Shared* sh_;
  int agents_;
  std::vector<uint16_t> agentPorts_;
  std::mt19937_64 rng_;
  SteadyClock::duration interval_;
  std::unique_ptr<HttpConn> conn_;
  // The round-robin position for HeartbeatNext. It keeps growing and is reduced modulo the node
  // count each time it is used.
  size_t cursor_ = 0;
  // Stays true until a step finds that 60% of the nodes are present.
  bool warming_ = true;
  // Set by Do when a transport failure happens during a restart, and consumed by Run before the
  // next step.
  bool park_ = false;
};

// ---------------------------------------------------------------------------
// Saves observed: polls the database read-only every 250 ms and counts the
// polls that see a commit by another connection (PRAGMA data_version moved).
// Two saves within one poll count once, so this is a lower bound.

class SavePoller {
 public:
  // Polls from its own thread over its own read-only connection. main reads the atomic counters.
  explicit SavePoller(std::string path) : path_(std::move(path)) {}
  ~SavePoller() { Stop(); }

  void Start() {
    thread_ = std::thread([this] { Loop(); });
  }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

  std::atomic<long> saves{0};
  std::atomic<long> revisionsSeen{0};  // distinct values of the stored revision
  std::atomic<long> pollErrors{0};

 private:
  void Loop() {
    sqlite3* db = nullptr;
    int64_t lastVersion = -1;
    std::string lastRevision;
    while (!stop_.load()) {
      // The file may not exist yet when polling starts, so the open is retried on every poll until
      // it succeeds. A failed open can still hand back a handle, which is closed before the retry.
      if (db == nullptr && std::filesystem::exists(path_)) {
        if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
          sqlite3_close(db);
          db = nullptr;
        } else {
          // A short busy timeout stops one poll from stalling long while the registry is writing.
          sqlite3_busy_timeout(db, 100);
        }
      }
      if (db != nullptr) Poll(db, &lastVersion, &lastRevision);
      std::this_thread::sleep_for(250ms);
    }
    // sqlite3_close does nothing for a null handle, which covers a file that never appeared.
    sqlite3_close(db);
  }

  void Poll(sqlite3* db, int64_t* lastVersion, std::string* lastRevision) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA data_version", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      int64_t v = sqlite3_column_int64(st, 0);
      // data_version changes on this connection only when another connection commits, so each
      // change is at least one save. The first reading only sets the baseline.
      if (*lastVersion >= 0 && v != *lastVersion) saves.fetch_add(1);
      *lastVersion = v;
    } else {
      pollErrors.fetch_add(1);
    }
    sqlite3_finalize(st);
    st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT value FROM registry_meta WHERE key='revision'", -1, &st,
                           nullptr) == SQLITE_OK) {
      int rc = sqlite3_step(st);
      if (rc == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(st, 0);
        std::string rev = t != nullptr ? reinterpret_cast<const char*>(t) : "";
        // Counts each poll whose stored revision text differs from the text seen at the previous
        // poll.
        if (rev != *lastRevision) revisionsSeen.fetch_add(1);
        *lastRevision = rev;
      } else if (rc != SQLITE_DONE) {
        pollErrors.fetch_add(1);
      }
    } else {
      pollErrors.fetch_add(1);  // the table is not there yet
    }
    sqlite3_finalize(st);
  }

  std::string path_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// Checking acknowledged state.

struct Verdict {
  long checked = 0;      // nodes whose presence was known
  long registered = 0;   // of those, acknowledged as registered
  long missing = 0;      // acknowledged registration not found
  long genMismatch = 0;  // found with another generation
  long resurrected = 0;  // acknowledged deregistration found again
  long unknown = 0;      // outcome unknown (no answer); settled from what was found
  std::vector<std::string> samples;
  // Nodes with an unknown outcome never fail the verdict. They only update the model.
  bool ok() const { return missing == 0 && genMismatch == 0 && resurrected == 0; }
};

// Checks each node whose state is known against what was found. A present node must be found with
// the same generation, and an absent one must not be found. Uncertain nodes are settled from what
// was found, so the final comparison starts from the model as settled by the restart check.
void compare(std::vector<SimNode>& nodes, const std::map<std::string, uint64_t>& found,
             Verdict* v) {
  for (SimNode& n : nodes) {
    auto it = found.find(n.key.NodeID());
    if (n.uncertain) {
      ++v->unknown;
      n.present = it != found.end();
      if (n.present) n.generation = it->second;
      n.uncertain = false;
      continue;
    }
    ++v->checked;
    if (n.present) ++v->registered;
    if (n.present && it == found.end()) {
      ++v->missing;
      if (v->samples.size() < 10) v->samples.push_back("missing " + n.key.NodeID());
    } else if (n.present && it->second != n.generation) {
      ++v->genMismatch;
      if (v->samples.size() < 10) {
        v->samples.push_back(n.key.NodeID() + " generation " + std::to_string(it->second) +
                             ", acknowledged " + std::to_string(n.generation));
      }
    } else if (!n.present && it != found.end()) {
      ++v->resurrected;
      if (v->samples.size() < 10)
        v->samples.push_back("deregistered but present " + n.key.NodeID());
    }
  }
}

// Every node the registry lists with includeDown=1, with its generation.
std::optional<std::map<std::string, uint64_t>> listAll(uint16_t port) {
  // Pages through the full listing, down nodes included, 500 at a time and keyed by "name". Any
  // failed or malformed page fails the whole call, as does passing 10000 pages. An entry without a
  // generation records 0, which compare reports as a mismatch.
  std::map<std::string, uint64_t> found;
  HttpConn c(port);
  std::string token;
  for (int pages = 0; pages < 10000; ++pages) {
    auto r = c.Do("GET", "/v1/agents?includeDown=1&pageSize=500" +
                             (token.empty() ? "" : "&pageToken=" + queryEscape(token)));
    JsonValue v;
    if (!r || r->status != 200 || !parseBody(r->body, &v)) return std::nullopt;
    const JsonValue* agents = member(v, "agents");
    if (agents == nullptr || agents->kind != JsonValue::Kind::kArray) return std::nullopt;
    for (const JsonValue& a : agents->items)
      found[stringMember(a, "name")] = uintMember(a, "generation").value_or(0);
    token = stringMember(v, "nextPageToken");
    if (token.empty()) return found;
  }
  return std::nullopt;
}

// Every node stored in the database file, with its generation.
std::optional<std::map<std::string, uint64_t>> readDatabase(const std::string& path,
                                                            std::string* revision) {
  // Reads the node table directly and takes each row's Generation from its JSON payload, using 0
  // when it is absent or unparsable. A failed prepare or an interrupted scan gives nullopt. A
  // missing revision row leaves *revision unchanged.
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return std::nullopt;
  }
  // A longer busy timeout than the poller's, because this read has to succeed.
  sqlite3_busy_timeout(db, 2000);
  std::optional<std::map<std::string, uint64_t>> out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT id, payload FROM registry_nodes", -1, &st, nullptr) ==
      SQLITE_OK) {
    out.emplace();
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      const char* id = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      const char* payload = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      JsonValue v;
      uint64_t gen = 0;
      if (payload != nullptr && parseBody(payload, &v))
        gen = uintMember(v, "Generation").value_or(0);
      (*out)[id != nullptr ? id : ""] = gen;
    }
    // A step error discards the partial map instead of returning only some of the rows.
    if (rc != SQLITE_DONE) out.reset();
  }
  sqlite3_finalize(st);
  st = nullptr;
  if (revision != nullptr &&
      sqlite3_prepare_v2(db, "SELECT value FROM registry_meta WHERE key='revision'", -1, &st,
                         nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st, 0);
    *revision = t != nullptr ? reinterpret_cast<const char*>(t) : "";
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

uint64_t readyRevision(uint16_t port) {
  // Returns 0 on any failure, which the restart check treats as a generation below anything seen
  // before.
  auto r = zarn::testutil::HttpDo(port, "GET", "/readyz");
  JsonValue v;
  if (!r || r->status != 200 || !parseBody(r->body, &v)) return 0;
  return uintMember(v, "generation").value_or(0);
}

long countLines(const std::string& text, std::string_view needle) {
  // Counts occurrences, not lines. A needle found twice in one line counts twice, and overlapping
  // matches each count.
  long n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
    ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
#ifdef ZARN_BINARY
  // A default binary set at build time, which a command-line argument overrides.
  s.binary = ZARN_BINARY;
#endif
  if (argc > 1) s.binary = argv[1];
  // Exit status 2 marks a usage or setup problem, and status 1 a failed bar.
  if (s.binary.empty() || argc > 2) {
    std::fprintf(stderr, "usage: soak path/to/zarn-registry\n");
    return 2;
  }
  s.minutes = envNumber("SOAK_MINUTES", 30);
  s.nodes = static_cast<int>(envNumber("SOAK_NODES", 2000));
  s.rps = envNumber("SOAK_RPS", 250);
  // Uses at least 1 client and 10 agents, whatever the environment says.
  s.clients = std::max(1, static_cast<int>(envNumber("SOAK_CLIENTS", 4)));
  s.agents = std::max(10, static_cast<int>(envNumber("SOAK_AGENTS", 300)));
  // libsodium is initialised before any node key is made.
  if (sodium_init() < 0) return 2;
  ::signal(SIGPIPE, SIG_IGN);

  const auto total = std::chrono::duration_cast<SteadyClock::duration>(
      std::chrono::duration<double>(s.minutes * 60));
  // The restart comes at the halfway mark. startOffset is one minute, or a quarter of the run if
  // that is shorter, so a 2-minute run takes its start memory at 30 s.
  const auto middle = total / 2;
  const auto startOffset = std::min<SteadyClock::duration>(60s, total / 4);

  char dirTemplate[] = "/tmp/zarn-soak-XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) {
    std::perror("soak: mkdtemp");
    return 2;
  }
  const std::string dir = dirTemplate;
  const std::string db = dir + "/registry.db";

  // Two agent listeners; agent k is reached on either.
  AgentServer agentA, agentB;
  if (!agentA.Start() || !agentB.Start()) {
    std::fprintf(stderr, "soak: cannot start the fake agents\n");
    return 2;
  }
  std::vector<uint16_t> agentPorts = {agentA.port(), agentB.port()};

  // A fixed seed gives every run the same population. About 80% of nodes are diligent, each has
  // one to three distinct skills and one region label, and about half get a second label.
  std::vector<SimNode> nodes(static_cast<size_t>(s.nodes));
  {
    std::mt19937_64 rng(42);
    for (int i = 0; i < s.nodes; ++i) {
      SimNode& n = nodes[static_cast<size_t>(i)];
      n.index = i;
      n.diligent = rng() % 10 < 8;
      size_t nsk = 1 + rng() % 3;
      for (size_t j = 0; j < nsk; ++j)
        n.skills.push_back(static_cast<int>(rng() % std::size(kSkills)));
      std::sort(n.skills.begin(), n.skills.end());
      n.skills.erase(std::unique(n.skills.begin(), n.skills.end()), n.skills.end());
      n.labels.push_back(static_cast<int>(rng() % 3));
      if (rng() % 2) n.labels.push_back(3 + static_cast<int>(rng() % 3));
    }
  }

  Shared sh;
  Registry reg;
  // FreePort picks the port for the first start, and the restart tries to reuse it.
  if (!reg.Start(s.binary, db, zarn::testutil::FreePort())) {
    std::fprintf(stderr, "soak: the registry did not start; its log:\n%s\n",
                 reg.child ? reg.child->Stderr().c_str() : "");
    return 2;
  }
  sh.port.store(reg.port);
  // Receives the first process at the restart, so its stderr is still there for the log scan.
  std::unique_ptr<Child> firstChild;  // kept for its log

  // Starts right away. It opens the file once the registry has created it.
  SavePoller poller(db);
  poller.Start();

  std::printf(
      "zarn-registry soak: %.1f min, %d nodes, %d agent endpoints, %d clients, "
      "target %.0f req/s\nregistry %s on 127.0.0.1:%u, database %s\n",
      s.minutes, s.nodes, s.agents, s.clients, s.rps, s.binary.c_str(), reg.port, db.c_str());
  std::fflush(stdout);

  std::vector<std::unique_ptr<ClientThread>> clients;
  std::vector<std::thread> threads;
  for (int c = 0; c < s.clients; ++c) {
    std::vector<SimNode*> mine;
    // Nodes are dealt round-robin, so client c owns nodes c, c+clients, c+2*clients and so on.
    // With 4 clients, client 1 owns 1, 5, 9 and onward. No node is shared, so the model needs no
    // lock while clients run.
    for (size_t i = static_cast<size_t>(c); i < nodes.size(); i += static_cast<size_t>(s.clients)) {
      mine.push_back(&nodes[i]);
    }
    clients.push_back(std::make_unique<ClientThread>(c, std::move(mine), &sh, s, agentPorts));
  }
  const auto t0 = SteadyClock::now();
  // Each thread captures its own unique_ptr by reference. clients is not modified after this
  // point, so those references stay valid.
  for (auto& c : clients) threads.emplace_back([&c] { c->Run(); });

  std::vector<std::string> problems;
  long rssStart = -1, rssMiddle = -1, rssEnd = -1, rssAfterRestart = -1;
  std::vector<std::pair<double, long>> rssSamples;
  auto lastSample = t0;
  // Sleeps in steps of at most one second and prints a progress line with a memory sample once a
  // minute. It reads reg.child, so it is only called while a registry process exists.
  auto waitUntil = [&](SteadyClock::time_point until) {
    while (SteadyClock::now() < until) {
      std::this_thread::sleep_for(std::min<SteadyClock::duration>(1s, until - SteadyClock::now()));
      if (SteadyClock::now() - lastSample >= 60s) {
        lastSample = SteadyClock::now();
        long rss = rssKiB(reg.child->pid());
        rssSamples.push_back({secondsSince(t0), rss});
        std::printf("[%6.0f s] requests %ld, failures %ld, rss %s, saves %ld\n", secondsSince(t0),
                    sh.stats.Total(), sh.stats.Failures(), mib(rss).c_str(), poller.saves.load());
        std::fflush(stdout);
      }
    }
  };

  // The start memory is read after the warm-up time, not at launch.
  waitUntil(t0 + startOffset);
  rssStart = rssKiB(reg.child->pid());
  const double rssStartAt = secondsSince(t0);

  // --- the restart in the middle
  waitUntil(t0 + middle);
  // The middle memory and the first CPU reading are taken just before the SIGTERM. The 10% growth
  // bar compares the end memory with this reading.
  rssMiddle = rssKiB(reg.child->pid());
  const double cpuFirst = cpuSeconds(reg.child->pid());
  const double restartAt = secondsSince(t0);
  {
    // restarting becomes true before the signal, so every transport failure caused by the shutdown
    // counts as expected and parks its client.
    std::lock_guard l(sh.mu);
    sh.restarting.store(true);
  }
  const auto sigtermAt = SteadyClock::now();
  reg.child->Signal(SIGTERM);
  auto exit1 = reg.child->Wait(30s);
  const double stopSeconds = secondsSince(sigtermAt);
  // A registry still running 30 s after the SIGTERM is killed, and the problem is recorded.
  if (!exit1) {
    problems.push_back("the registry did not exit within 30 s of SIGTERM");
    reg.child->Signal(SIGKILL);
    reg.child->Wait(5s);
  } else if (*exit1 != 0) {
    problems.push_back("the registry exited with status " + std::to_string(*exit1) +
                       " after SIGTERM");
  }
  bool allParked = true;
  {
    // Every client ends up parked: with the registry gone, its next request fails.
    std::unique_lock l(sh.mu);
    // Waits for every client to park. If one fails no request within 30 s, the model is still
    // changing, so it is not compared after the restart.
    if (!sh.cv.wait_for(l, 30s, [&] { return sh.parked == s.clients; })) {
      problems.push_back("clients did not stop during the restart");
      allParked = false;
    }
  }
  std::string dbRevision;
  // Read while no registry runs, to report what the stop left in the file.
  auto stored = readDatabase(db, &dbRevision);
  // Moving the old Child aside lets reg.Start make a new one while the first process's log stays
  // readable.
  firstChild = std::move(reg.child);
  // With all clients parked, no answer can raise maxRevision after this read.
  const uint64_t revisionBefore = sh.maxRevision.load();
  const auto restartBegin = SteadyClock::now();
  // The restart first reuses the port. If that fails, another free port is tried, and it reaches
  // the clients through sh.port.
  bool restarted = reg.Start(s.binary, db, reg.port);
  if (!restarted) {
    std::fprintf(stderr, "soak: restart on port %u failed; trying another port\n", reg.port);
    if (reg.child) reg.child->Wait(5s);
    restarted = reg.Start(s.binary, db, zarn::testutil::FreePort());
  }
  const double restartSeconds = secondsSince(restartBegin);
  Verdict restartVerdict;
  uint64_t revisionAfter = 0;
  if (!restarted) {
    std::fprintf(stderr, "soak: the registry did not start again; its log:\n%s\n",
                 reg.child ? reg.child->Stderr().c_str() : "");
    problems.push_back("the registry did not start again on its database");
  } else {
    revisionAfter = readyRevision(reg.port);
    sh.port.store(reg.port);
    // Listed while the clients are still parked, so the model cannot change underneath the
    // comparison.
    auto found = listAll(reg.port);
    if (!allParked) {
      // The model is still moving; it cannot be compared.
    } else if (!found) {
      problems.push_back("listing every node after the restart failed");
    } else {
      compare(nodes, *found, &restartVerdict);
    }
    // The generation served after the restart must not be below the highest one any client saw
    // before it.
    if (revisionAfter < revisionBefore) {
      problems.push_back(
          "generation went back across the restart: " + std::to_string(revisionBefore) +
          " before, " + std::to_string(revisionAfter) + " after");
    }
  }
  {
    // Clearing the flag under mu and then notifying wakes every parked client. They reconnect
    // through sh.port.
    std::lock_guard l(sh.mu);
    sh.restarting.store(false);
  }
  sh.cv.notify_all();
  const auto resumedAt = SteadyClock::now();

  // --- the second half
  double cpuSecond = -1;
  if (restarted) {
    // The new process's memory is sampled after the same settle time, but only if the run has that
    // much time left.
    if (resumedAt + startOffset < t0 + total) {
      waitUntil(resumedAt + startOffset);
      rssAfterRestart = rssKiB(reg.child->pid());
    }
    // The second half runs for at least 5 s, even if the restart ran past the planned end.
    waitUntil(std::max(t0 + total, resumedAt + 5s));
    rssEnd = rssKiB(reg.child->pid());
    cpuSecond = cpuSeconds(reg.child->pid());
  }
  const double duration = secondsSince(t0);
  {
    // stop is set under mu so that a client parked at this moment also wakes and exits.
    std::lock_guard l(sh.mu);
    sh.stop.store(true);
  }
  sh.cv.notify_all();
  for (auto& t : threads) t.join();

  // --- the final stop, and the database checked against the model
  Verdict finalVerdict;
  std::optional<int> exit2;
  std::string finalRevision;
  // The final SIGTERM goes out only after every client has joined, so the model is complete when
  // it is compared with the file.
  if (restarted) {
    reg.child->Signal(SIGTERM);
    exit2 = reg.child->Wait(30s);
    if (!exit2 || *exit2 != 0) {
      problems.push_back("the restarted registry did not exit with status 0 after SIGTERM");
      if (!exit2) {
        reg.child->Signal(SIGKILL);
        reg.child->Wait(5s);
      }
    }
    // The file is read after the process has exited. Nodes left uncertain in the second half count
    // as unknown again.
    auto finalStored = readDatabase(db, &finalRevision);
    if (!finalStored) {
      problems.push_back("the database could not be read after the final stop");
    } else {
      compare(nodes, *finalStored, &finalVerdict);
    }
  }
  poller.Stop();
  agentA.Stop();
  agentB.Stop();

  // The stderr of both processes is scanned for fixed log phrases.
  std::string log = firstChild ? firstChild->Stderr() : "";
  if (reg.child) log += reg.child->Stderr();
  const long persistFailures = countLines(log, "registry persistence failed");
  const long healthChanges = countLines(log, "registry health change");
  const long evictions = countLines(log, "reason=evicted");

  // --- the report
  Stats& st = sh.stats;
  long served = st.Total();
  std::printf("\n== zarn-registry soak report ==\n");
  std::printf("duration            %.1f s (restart at %.1f s)\n", duration, restartAt);
  std::printf("requests served     %ld (%.1f/s)\n", served, served / duration);
  std::printf("\nrequests by route\n");
  for (auto& [route, n] : st.requests) std::printf("  %-40s %8ld\n", route.c_str(), n);
  std::printf("\nanswers by status and code\n");
  for (auto& [key, n] : st.answers) {
    std::printf("  %-40s %-12s %8ld\n", key.first.c_str(), outcomeText(key.second).c_str(), n);
  }
  long unexpected = 0;
  for (auto& [_, u] : st.unexpected) unexpected += u.count;
  std::printf("\nunexpected answers  %ld\n", unexpected);
  for (auto& [key, u] : st.unexpected) {
    std::printf("  %s answered %s (expected %s) x%ld, e.g. %s\n", key.first.c_str(),
                outcomeText(key.second).c_str(), u.expected.c_str(), u.count, u.sample.c_str());
  }
  long transportOther = 0, transportRestart = 0;
  for (auto& [_, n] : st.transportOther) transportOther += n;
  for (auto& [_, n] : st.transportRestart) transportRestart += n;
  std::printf("transport failures  %ld outside the restart, %ld during the restart (expected)\n",
              transportOther, transportRestart);
  for (auto& [route, n] : st.transportOther) std::printf("  %s x%ld\n", route.c_str(), n);
  std::printf("inconsistent answers %ld\n", st.badAnswers);
  for (auto& b : st.badSamples) std::printf("  %s\n", b.c_str());

  // The end-to-middle memory ratio, or 0 when either reading failed. For example, 105 MiB over 100
  // MiB gives 1.050, which is within the bar.
  double ratio = rssMiddle > 0 && rssEnd > 0 ? static_cast<double>(rssEnd) / rssMiddle : 0;
  std::printf("\nresident memory     start %s (at %.0f s), middle %s, end %s, end/middle %.3f\n",
              mib(rssStart).c_str(), rssStartAt, mib(rssMiddle).c_str(), mib(rssEnd).c_str(),
              ratio);
  if (rssAfterRestart >= 0) {
    std::printf("                    restarted process after %.0f s: %s\n",
                std::chrono::duration<double>(startOffset).count(), mib(rssAfterRestart).c_str());
  }
  for (auto& [t, k] : rssSamples) std::printf("  at %6.0f s  %s\n", t, mib(k).c_str());
  std::printf(
      "saves observed      %ld (a lower bound: one per 250 ms poll at most; %ld distinct "
      "stored revisions)\n",
      poller.saves.load(), poller.revisionsSeen.load());
  // The load generator's CPU time is this process's own user plus system time, covering all of its
  // threads.
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  std::printf(
      "cpu                 registry %.1f s + %.1f s (before and after the restart), "
      "load generator %.1f s\n",
      cpuFirst, cpuSecond,
      static_cast<double>(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
          (self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6);
  std::printf("probes answered     200: %ld, 503: %ld, closed unanswered: %ld, other paths: %ld\n",
              agentA.answeredOK.load() + agentB.answeredOK.load(),
              agentA.answeredUnavailable.load() + agentB.answeredUnavailable.load(),
              agentA.closed.load() + agentB.closed.load(),
              agentA.otherPaths.load() + agentB.otherPaths.load());
  std::printf("registry log        %ld health changes, %ld evictions, %ld persistence failures\n",
              healthChanges, evictions, persistFailures);

  std::printf("\nrestart             SIGTERM -> exit %s in %.2f s; up again in %.2f s\n",
              exit1 ? std::to_string(*exit1).c_str() : "none", stopSeconds, restartSeconds);
  std::printf(
      "                    generation: highest answered before %llu, stored %s, "
      "after restart %llu\n",
      static_cast<unsigned long long>(revisionBefore),
      dbRevision.empty() ? "n/a" : dbRevision.c_str(),
      static_cast<unsigned long long>(revisionAfter));
  std::printf("                    registrations acknowledged during the shutdown: %ld\n",
              st.ackedDuringShutdown);
  std::printf("                    stored after the stop: %s nodes\n",
              stored ? std::to_string(stored->size()).c_str() : "n/a");
  std::printf(
      "acknowledged nodes  after restart: checked %ld (%ld registered), missing %ld, "
      "generation mismatches %ld, deregistered but present %ld, unknown outcome %ld\n",
      restartVerdict.checked, restartVerdict.registered, restartVerdict.missing,
      restartVerdict.genMismatch, restartVerdict.resurrected, restartVerdict.unknown);
  for (auto& m : restartVerdict.samples) std::printf("  %s\n", m.c_str());
  std::printf(
      "                    final database (exit %s, revision %s): checked %ld (%ld "
      "registered), missing %ld, generation mismatches %ld, deregistered but present %ld, "
      "unknown outcome %ld\n",
      exit2 ? std::to_string(*exit2).c_str() : "none",
      finalRevision.empty() ? "n/a" : finalRevision.c_str(), finalVerdict.checked,
      finalVerdict.registered, finalVerdict.missing, finalVerdict.genMismatch,
      finalVerdict.resurrected, finalVerdict.unknown);
  for (auto& m : finalVerdict.samples) std::printf("  %s\n", m.c_str());

  // --- the bars
  if (unexpected > 0) problems.push_back(std::to_string(unexpected) + " unexpected answers");
  // Transport failures during the restart are not counted against the run, only those outside it.
  if (transportOther > 0) {
    problems.push_back(std::to_string(transportOther) + " transport failures outside the restart");
  }
  if (st.badAnswers > 0)
    problems.push_back(std::to_string(st.badAnswers) + " inconsistent answers");
  // Missing memory readings fail the run instead of passing the growth bar by default.
  if (rssMiddle <= 0 || rssEnd <= 0) {
    problems.push_back("resident memory could not be read");
  } else if (ratio > 1.10) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "resident memory grew %.1f%% from the middle to the end",
                  (ratio - 1) * 100);
    problems.push_back(buf);
  }
  if (!restartVerdict.ok()) problems.push_back("acknowledged state lost across the restart");
  if (!finalVerdict.ok()) problems.push_back("acknowledged state missing from the final database");
  if (persistFailures > 0) problems.push_back("the registry logged persistence failures");
  if (served == 0) problems.push_back("no request was served");

  std::printf("\nresult              %s\n", problems.empty() ? "PASS" : "FAIL");
  for (auto& p : problems) std::printf("  - %s\n", p.c_str());
  std::fflush(stdout);
  // The temporary directory is deleted only on a pass. A failure keeps the database for
  // inspection.
  if (problems.empty())
    std::filesystem::remove_all(dir);
  else
    std::printf("database kept in %s\n", dir.c_str());
  return problems.empty() ? 0 : 1;
}
