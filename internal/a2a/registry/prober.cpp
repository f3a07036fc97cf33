// The HTTP prober on libcurl's multi interface. One call drives all its
// transfers on the calling thread; no curl handle outlives the call or is
// shared between threads. The host policy is applied three times: to each
// endpoint before any contact, to each redirect target before following it,
// and (with local hosts refused) to every address a connection is opened to.
#include "internal/a2a/registry/prober.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/a2a/protocol/endpoint.h"
#include "internal/a2a/protocol/errors.h"
#include "internal/a2a/registry/store.h"
#include "internal/common/strings.h"

namespace zarn::registry {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr Duration kDefaultProbeTimeout = 2 * common::kSecond;
// Only the status counts; a large or endless body costs at most this much.
constexpr size_t kMaxBodyBytes = 4096;
// How long one wait for network events may last before the loop looks at
// the context's deadline again.
constexpr Duration kMaxPollWait = common::kSecond;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

int64_t millisBetween(SteadyClock::time_point from, SteadyClock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

std::string timeoutText(int64_t ms) {
  return "Operation timed out after " + std::to_string(ms) + " milliseconds";
}

bool isFollowedRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// One node's probe: its endpoints in order, each one request (which may be
// several HTTP exchanges when redirects are followed).
struct Job {
  const Record* rec = nullptr;
  bool allowLocal = false;
  ProbeResult result;
  size_t nextEndpoint = 0;
  std::string lastErr;

  // The current request.
  std::string endpoint;
  int redirects = 0;
  SteadyClock::time_point reqStart;
  SteadyClock::time_point reqDeadline;

  // The current exchange.
  CURL* easy = nullptr;
  CURLU* url = nullptr;
  std::string host;  // the URL's host name, for the address refusal
  char errbuf[CURL_ERROR_SIZE] = {};
  size_t bodyBytes = 0;
  bool headersDone = false;
  SteadyClock::time_point headersAt;
  bool addressRefused = false;

  void releaseExchange(CURLM* multi) {
    if (easy) {
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
      easy = nullptr;
    }
    if (url) {
      curl_url_cleanup(url);
      url = nullptr;
    }
  }
};

size_t onBody(char*, size_t size, size_t n, void* ud) {
  auto* job = static_cast<Job*>(ud);
  const size_t len = size * n;
  job->bodyBytes += len;
  // Returning short aborts the transfer (CURLE_WRITE_ERROR); the status
  // stays readable and the answer still counts.
  return job->bodyBytes > kMaxBodyBytes ? 0 : len;
}

size_t onHeader(char* buf, size_t size, size_t n, void* ud) {
  auto* job = static_cast<Job*>(ud);
  const size_t len = size * n;
  if (len >= 5 && std::memcmp(buf, "HTTP/", 5) == 0) {
    job->headersDone = false;  // a new response (after an interim 1xx)
  } else if (len <= 2 && len > 0 && (buf[0] == '\r' || buf[0] == '\n')) {
    job->headersDone = true;
    job->headersAt = SteadyClock::now();
  }
  return len;
}

// Opens the connection's socket unless the address is local and local hosts
// are refused: this catches names that resolve to local addresses, which
// the name-based policy cannot see.
curl_socket_t onOpenSocket(void* ud, curlsocktype purpose, struct curl_sockaddr* addr) {
  auto* job = static_cast<Job*>(ud);
  if (purpose == CURLSOCKTYPE_IPCXN && !job->allowLocal) {
    char text[INET6_ADDRSTRLEN] = {};
    const char* ok = nullptr;
    if (addr->family == AF_INET) {
      ok = inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr->addr)->sin_addr, text,
                     sizeof text);
    } else if (addr->family == AF_INET6) {
      ok = inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr->addr)->sin6_addr, text,
                     sizeof text);
    }
    if (!ok || !probeAddressAllowed(text, false)) {
      job->addressRefused = true;
      return CURL_SOCKET_BAD;
    }
  }
  return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// Wakes the transfer loop when the context ends. The loop detaches it
// before the multi handle goes away, whatever thread the context ends on.
struct Waker {
  std::mutex m;
  CURLM* multi = nullptr;
  void wake() {
    std::lock_guard lk(m);
    if (multi) curl_multi_wakeup(multi);
  }
  void detach() {
    std::lock_guard lk(m);
    multi = nullptr;
  }
};

class Batch {
 public:
  Batch(const HTTPProber& p, const common::Context& ctx, const std::vector<const Record*>& recs)
      : prober_(p), ctx_(ctx) {
    timeout_ = p.Client.Timeout > Duration::zero() ? p.Client.Timeout : kDefaultProbeTimeout;
    jobs_.reserve(recs.size());
    for (const Record* r : recs) {
      auto j = std::make_unique<Job>();
      j->rec = r;
      j->allowLocal = p.AllowLocal;
      jobs_.push_back(std::move(j));
    }
  }

  std::vector<ProbeResult> Run() {
    multi_ = curl_multi_init();
    auto waker = std::make_shared<Waker>();
    waker->multi = multi_;
    common::Context::Registration onDone;
    if (multi_) onDone = ctx_.OnDone([waker] { waker->wake(); });

    size_t queued = 0;
    size_t active = 0;
    auto fill = [&] {
      while (active < kMaxConcurrentProbes && queued < jobs_.size()) {
        if (begin(*jobs_[queued++])) ++active;
      }
    };
    fill();
    while (active > 0) {
      if (ctx_.Done()) {
        // Every request in flight fails now with the context's error; the
        // endpoints after them fail at once when they are reached.
        const std::string text = common::ContextErrText(ctx_.Err());
        for (auto& j : jobs_) {
          if (!j->easy) continue;
          j->releaseExchange(multi_);
          failRequest(*j, text);
          if (!advance(*j)) --active;
        }
        fill();
        continue;
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        CURL* easy = m->easy_handle;
        const CURLcode rc = m->data.result;
        Job* j = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&j));
        if (!finishExchange(*j, rc)) --active;
      }
      fill();
      if (active == 0) break;
      curl_multi_poll(multi_, nullptr, 0, pollWaitMs(), nullptr);
    }

    onDone = common::Context::Registration();
    waker->detach();
    if (multi_) curl_multi_cleanup(multi_);

    std::vector<ProbeResult> out;
    out.reserve(jobs_.size());
    for (auto& j : jobs_) out.push_back(std::move(j->result));
    return out;
  }

 private:
  // Starts a job; returns whether it has a request in flight.
  bool begin(Job& j) {
    j.result.At = common::Now();
    if (!j.rec->Endpoints || j.rec->Endpoints->empty()) {
      j.result.Error = "record has no endpoints";
      return false;
    }
    if (!multi_) {
      j.result.Error = "registry: cannot create HTTP transfers";
      j.result.At = common::Now();
      return false;
    }
    return advance(j);
  }

  // Moves to the next endpoint that gets a request in flight; when none is
  // left, completes the job and returns false.
  bool advance(Job& j) {
    const auto& eps = *j.rec->Endpoints;
    while (j.nextEndpoint < eps.size()) {
      j.endpoint = eps[j.nextEndpoint++];
      // Stored endpoints are checked again: the record may predate a
      // stricter setting.
      if (MaybeError err = validateEndpoint(j.endpoint, prober_.AllowLocal)) {
        j.lastErr = err->Text();
        continue;
      }
      j.redirects = 0;
      if (startExchange(j, j.endpoint + prober_.Path, /*firstHop=*/true)) return true;
    }
    j.result.Error = j.lastErr;
    j.result.At = common::Now();
    return false;
  }

  void failRequest(Job& j, std::string text) {
    j.result.DurationMS = millisBetween(j.reqStart, SteadyClock::now());
    j.lastErr = std::move(text);
  }

  // Starts one HTTP exchange of the job's request. Returns false when it
  // could not start; the failure is then recorded (a URL that cannot form a
  // request is recorded without a duration, as no request was sent).
  bool startExchange(Job& j, const std::string& target, bool firstHop) {
    if (target.find('\0') != std::string::npos) {
      if (!firstHop)
        failRequest(j, "URL contains a NUL byte");
      else
        j.lastErr = "URL contains a NUL byte";
      return false;
    }
    j.url = curl_url();
    if (!j.url) {
      j.lastErr = "out of memory";
      return false;
    }
    if (CURLUcode uc = curl_url_set(j.url, CURLUPART_URL, target.c_str(), CURLU_PATH_AS_IS);
        uc != CURLUE_OK) {
      j.releaseExchange(multi_);
      if (firstHop)
        j.lastErr = curl_url_strerror(uc);
      else
        failRequest(j, curl_url_strerror(uc));
      return false;
    }
    j.host.clear();
    char* host = nullptr;
    if (curl_url_get(j.url, CURLUPART_HOST, &host, CURLU_URLDECODE) == CURLUE_OK && host) {
      std::string h = host;
      if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
      j.host = std::move(h);
    }
    curl_free(host);

    const auto now = SteadyClock::now();
    if (firstHop) {
      j.reqStart = now;
      j.reqDeadline = now + timeout_;
    }
    if (ctx_.Done()) {
      j.releaseExchange(multi_);
      failRequest(j, common::ContextErrText(ctx_.Err()));
      return false;
    }
    // The one time limit covers the whole redirect chain.
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(j.reqDeadline - now);
    if (remaining.count() <= 0) {
      j.releaseExchange(multi_);
      failRequest(j, timeoutText(millisBetween(j.reqStart, now)));
      return false;
    }

    j.easy = curl_easy_init();
    if (!j.easy) {
      j.releaseExchange(multi_);
      failRequest(j, "out of memory");
      return false;
    }
    j.errbuf[0] = '\0';
    j.bodyBytes = 0;
    j.headersDone = false;
    j.addressRefused = false;
    CURL* e = j.easy;
    curl_easy_setopt(e, CURLOPT_CURLU, j.url);
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Probes go straight to the node: a proxy would hide the address that
    // the local-host check must see.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    // Cancelling must not wait for a name lookup in progress.
    curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, j.errbuf);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &j);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &j);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &j);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &j);
    if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
      j.releaseExchange(multi_);
      failRequest(j, "cannot start the request");
      return false;
    }
    return true;
  }

  // Handles the end of one exchange; returns whether the job still has a
  // request in flight afterwards.
  bool finishExchange(Job& j, CURLcode rc) {
    const auto now = SteadyClock::now();
    long code = 0;
    curl_easy_getinfo(j.easy, CURLINFO_RESPONSE_CODE, &code);
    std::string redirect;
    char* loc = nullptr;
    if (curl_easy_getinfo(j.easy, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc) redirect = loc;
    // A body cut short (our own cap, a closed connection, the time limit)
    // still leaves a response whose status counts.
    const bool responded = code > 0 && (j.headersDone || rc == CURLE_OK);
    const auto headersAt = j.headersDone ? j.headersAt : now;
    std::string errText;
    if (!responded) {
      if (j.addressRefused) {
        errText = Error::Protocol(protocol::kCodeForbidden,
                                  "endpoint host " + common::Quote(j.host) + " is not allowed")
                      .Text();
      } else {
        errText = j.errbuf[0] ? std::string(j.errbuf) : std::string(curl_easy_strerror(rc));
      }
    }
    j.releaseExchange(multi_);

    if (!responded) {
      failRequest(j, std::move(errText));
      return advance(j);
    }
    if (isFollowedRedirect(code) && !redirect.empty()) {
      if (j.redirects >= prober_.Client.MaxRedirects) {
        failRequest(
            j, "Maximum (" + std::to_string(prober_.Client.MaxRedirects) + ") redirects followed");
        return advance(j);
      }
      if (MaybeError err = validateEndpoint(redirect, prober_.AllowLocal)) {
        failRequest(j, "redirect to " + common::Quote(redirect) + " refused: " + err->Text());
        return advance(j);
      }
      ++j.redirects;
      if (startExchange(j, redirect, /*firstHop=*/false)) return true;
      return advance(j);
    }

    j.result.DurationMS = millisBetween(j.reqStart, headersAt);
    j.result.StatusCode = static_cast<int>(code);
    if (code == 200) {
      j.result.OK = true;
      j.result.Error.clear();
      j.result.At = common::Now();
      return false;
    }
    j.lastErr = "endpoint " + j.endpoint + " answered " + std::to_string(code);
    return advance(j);
  }

  int pollWaitMs() const {
    Duration wait = kMaxPollWait;
    if (auto dl = ctx_.Deadline()) {
      wait = std::min(wait, std::chrono::duration_cast<Duration>(*dl - SteadyClock::now()));
    }
    return static_cast<int>(
        std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
  }

  const HTTPProber& prober_;
  const common::Context& ctx_;
  Duration timeout_;
  CURLM* multi_ = nullptr;
  std::vector<std::unique_ptr<Job>> jobs_;
};

}  // namespace

bool probeAddressAllowed(const std::string& ip, bool allowLocal) {
  return allowLocal || !protocol::AddressIsLocal(ip);
}

ProbeResult HTTPProber::Probe(const common::Context& ctx, const Record& rec) {
  return ProbeMany(ctx, {&rec}).front();
}

std::vector<ProbeResult> HTTPProber::ProbeMany(const common::Context& ctx,
                                               const std::vector<const Record*>& recs) {
  if (recs.empty()) return {};
  globalInit();
  return Batch(*this, ctx, recs).Run();
}

std::shared_ptr<HTTPProber> NewHTTPProber(std::optional<HTTPClient> client, bool allowLocal) {
  globalInit();
  auto p = std::make_shared<HTTPProber>();
  if (client) {
    p->Client = *client;
  } else {
    p->Client.Timeout = kDefaultProbeTimeout;
  }
  if (p->Client.MaxRedirects < 0) p->Client.MaxRedirects = 0;
  p->Path = kAgentCardPath;
  p->AllowLocal = allowLocal;
  return p;
}

}  // namespace zarn::registry
