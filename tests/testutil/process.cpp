/*
 * Starts the binary under test as a child process and speaks HTTP/1.1 to it over loopback TCP.
 * Child launches with posix_spawn and sends standard error to a temporary file, which Stderr and
 * WaitForStderr reread on every call; standard output goes to /dev/null. Wait reaps by polling and
 * caches the status, and Signal and the destructor check that cache so a reaped pid is never
 * signalled. HttpConn keeps one socket plus a buffer of bytes received past the last response, so
 * successive Read calls can parse back-to-back responses. Do builds a request and calls Read;
 * HttpDo runs one request on a fresh connection.
 */
#include "tests/testutil/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace zarn::testutil {

namespace {

using Clock = std::chrono::steady_clock;

// Returns -1 on any failure. TCP_NODELAY sends small requests at once instead of holding them back
// under Nagle's algorithm.
int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

std::string Lower(std::string s) {
  // Each char is cast to unsigned char because std::tolower on a negative char is undefined.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Binding to port 0 makes the kernel choose a free port, which getsockname reads back; the socket
// is closed before returning, so another process could take the port first.
uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

Child::Child(const std::string& binary, const std::vector<std::string>& args,
             const std::vector<std::string>& env) {
  // mkstemp creates and opens a unique file; its path is kept so Stderr can reopen it and the
  // destructor can unlink it.
  char tmpl[] = "/tmp/zarn-child-XXXXXX";
  int errFd = ::mkstemp(tmpl);
  errPath_ = tmpl;
  std::vector<std::string> argStore{binary};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The argv pointers point into argStore's strings, which stay alive until the constructor
  // returns, past posix_spawn.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
  // Entries from env are appended after the inherited ones rather than replacing them.
  for (const auto& e : env) envStore.push_back(e);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's fd 2 becomes the temporary file; fd 1 is opened on /dev/null.
  posix_spawn_file_actions_adddup2(&fa, errFd, 2);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // An empty mask, applied only because POSIX_SPAWN_SETSIGMASK is set, keeps signals blocked in
  // the test process from staying blocked in the child.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  if (posix_spawn(&pid_, binary.c_str(), &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(errFd);
}

Child::~Child() {
  // A child that Wait has not reaped is killed and reaped, so none outlives its test; the stderr
  // file is removed either way.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  ::unlink(errPath_.c_str());
}

void Child::Signal(int sig) {
  // Once status_ is set the child is reaped and its pid may belong to another process, so no
  // signal is sent.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = Clock::now() + timeout;
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Example: exit(1) gives 1; death by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string Child::Stderr() const {
  std::ifstream in(errPath_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Child::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (Stderr().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the deadline means a zero timeout still looks once.
  return Stderr().find(text) != std::string::npos;
}

bool WaitForPort(uint16_t port, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    int fd = Connect(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

HttpConn::HttpConn(uint16_t port) : fd_(Connect(port)), port_(port) {}

HttpConn::~HttpConn() {
  if (fd_ >= 0) ::close(fd_);
}

bool HttpConn::SendRaw(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // send may write only part of the buffer, hence the loop; MSG_NOSIGNAL makes a closed peer
    // return an error instead of raising SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::optional<HttpResponse> HttpConn::Read(bool head, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  bool eof = false;
  // Waits at most the time left, then appends one recv to buf_; returns false on timeout, poll
  // failure or peer close.
  auto fill = [&]() -> bool {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  HttpResponse r;
  std::string head_text = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  std::istringstream lines(head_text);
  std::string line;
  std::getline(lines, line);
  // "HTTP/1.1 200 OK" puts the status at offset 9; a line shorter than 12 characters cannot hold
  // "HTTP/1.x NNN".
  if (line.size() < 12) return std::nullopt;
  r.status = std::atoi(line.c_str() + 9);
  while (std::getline(lines, line)) {
    // getline splits on '\n', so each header line still ends in '\r'.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    // A repeated header name keeps its last value.
    r.headers[Lower(line.substr(0, colon))] = v;
  }
  // HEAD responses, 204, 304 and 1xx carry no body, so none is read.
  bool noBody = head || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
  if (!noBody) {
    if (r.headers.count("content-length")) {
      // Exactly len bytes are taken; any surplus stays in buf_ for the next Read.
      size_t len = std::strtoull(r.headers["content-length"].c_str(), nullptr, 10);
      while (buf_.size() < len) {
        if (!fill()) return std::nullopt;
      }
      r.body = buf_.substr(0, len);
      buf_.erase(0, len);
    } else {
      // Without Content-Length the body runs until the peer closes or the timeout expires, keeping
      // whatever arrived.
      while (fill()) {
      }
      r.body = buf_;
      buf_.clear();
    }
  }
  if (Lower(r.Header("connection")) == "close") r.closed = true;
  return r;
}

std::optional<HttpResponse> HttpConn::Do(const std::string& method, const std::string& target,
                                         const std::string& body,
                                         const std::vector<std::string>& headers) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(port_) + "\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  // Content-Length goes out for any non-empty body, and as 0 for an empty POST or PUT.
  if (!body.empty() || method == "POST" || method == "PUT") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  if (!SendRaw(req)) return std::nullopt;
  // HEAD is passed on so Read does not wait for a body.
  return Read(method == "HEAD");
}

bool HttpConn::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    // The poll wait is at least 1 ms, so a remaining time that rounds to 0 does not spin.
    int pr = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(1, left.count())));
    if (pr < 0) return false;
    if (pr == 0) continue;
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    // Incoming data is discarded; recv returning 0 or an error counts as closed.
    if (n <= 0) return true;
  }
  return false;
}

std::optional<HttpResponse> HttpDo(uint16_t port, const std::string& method,
                                   const std::string& target, const std::string& body,
                                   const std::vector<std::string>& headers) {
  HttpConn c(port);
  if (!c.ok()) return std::nullopt;
  return c.Do(method, target, body, headers);
}

}  // namespace zarn::testutil
