// Child processes and raw HTTP for end-to-end tests. A Child is owned by one
// test thread; HTTP helpers are stateless.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zarn::testutil {

// A loopback port that was free a moment ago.
uint16_t FreePort();

// A running child process whose standard error goes to a file.
class Child {
 public:
  // Starts `binary` with `args`; `env` entries ("K=V") are added to the
  // environment (an entry "K=" with `unset` semantics is not supported).
  Child(const std::string& binary, const std::vector<std::string>& args,
        const std::vector<std::string>& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // Waits for the exit; returns the exit status (128+signal when killed), or
  // nullopt on timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Everything written to standard error so far.
  std::string Stderr() const;
  // Waits until standard error contains `text`.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  std::string errPath_;
  std::optional<int> status_;
};

// Waits until a TCP connection to 127.0.0.1:port succeeds.
bool WaitForPort(uint16_t port, std::chrono::milliseconds timeout);

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool closed = false;  // the server closed the connection after it
  std::string Header(const std::string& lower) const {
    auto it = headers.find(lower);
    return it == headers.end() ? "" : it->second;
  }
};

// A blocking HTTP/1.1 client connection to 127.0.0.1:port.
class HttpConn {
 public:
  explicit HttpConn(uint16_t port);
  ~HttpConn();
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool SendRaw(const std::string& bytes);
  // Reads one response (Content-Length or close-delimited; `head` for HEAD).
  std::optional<HttpResponse> Read(bool head = false,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends a request and reads its response.
  std::optional<HttpResponse> Do(const std::string& method, const std::string& target,
                                 const std::string& body = "",
                                 const std::vector<std::string>& headers = {});
  // Whether the peer has closed the connection (waits up to timeout).
  bool WaitClosed(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  uint16_t port_;
  std::string buf_;
};

// One request on a fresh connection.
std::optional<HttpResponse> HttpDo(uint16_t port, const std::string& method,
                                   const std::string& target, const std::string& body = "",
                                   const std::vector<std::string>& headers = {});

}  // namespace zarn::testutil
