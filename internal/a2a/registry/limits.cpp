#include "internal/a2a/registry/limits.h"

#include <algorithm>
#include <chrono>

namespace zarn::registry {

namespace {

// Buckets kept before a new key triggers a sweep of idle ones.
constexpr size_t kPruneThreshold = 4096;

double Seconds(common::Duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

rateLimiter::rateLimiter(int64_t perMinute, int64_t burst, common::Clock now)
    : rate_(static_cast<double>(perMinute) / 60.0),
      burst_(burst > 0 ? static_cast<double>(burst)
                       : static_cast<double>(std::min<int64_t>(perMinute, 60))),
      idle(10 * common::kMinute),
      now(now ? std::move(now) : common::Clock([] { return common::Now(); })) {}

std::unique_ptr<rateLimiter> newRateLimiter(int64_t perMinute, int64_t burst,
                                            common::Clock now) {
  if (perMinute <= 0) return nullptr;
  return std::make_unique<rateLimiter>(perMinute, burst, std::move(now));
}

bool rateLimiter::allow(const std::string& key) {
  if (key.empty()) return true;
  // The clock is read outside the mutex so a slow clock never extends the hold.
  const common::Time t = now();
  std::lock_guard<std::mutex> lock(mu);
  auto it = buckets.find(key);
  if (it != buckets.end()) {
    tokenBucket& b = it->second;
    // Elapsed time on the monotonic clock when both readings have one; a
    // reading at or before `last` refills nothing and keeps `last`.
    const double elapsed = Seconds(t.Sub(b.last));
    if (elapsed > 0) {
      b.tokens = std::min(burst_, b.tokens + elapsed * rate_);
      b.last = t;
    }
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
  }
  if (buckets.size() >= kPruneThreshold) pruneLocked(t);
  buckets.emplace(key, tokenBucket{burst_ - 1, t});
  return true;
}

void rateLimiter::pruneLocked(const common::Time& t) {
  for (auto it = buckets.begin(); it != buckets.end();) {
    if (t.Sub(it->second.last) > idle) {
      it = buckets.erase(it);
    } else {
      ++it;
    }
  }
}

size_t rateLimiter::size() const {
  std::lock_guard<std::mutex> lock(mu);
  return buckets.size();
}

std::unique_ptr<concurrencyLimiter> newConcurrencyLimiter(int64_t limit) {
  if (limit <= 0) return nullptr;
  return std::make_unique<concurrencyLimiter>(limit);
}

bool concurrencyLimiter::acquire(const std::string& key) {
  if (key.empty()) return true;
  std::lock_guard<std::mutex> lock(mu);
  auto it = inflight.find(key);
  const int64_t count = it == inflight.end() ? 0 : it->second;
  if (count >= limit) return false;
  if (it == inflight.end()) {
    inflight.emplace(key, 1);
  } else {
    ++it->second;
  }
  return true;
}

void concurrencyLimiter::release(const std::string& key) {
  if (key.empty()) return;
  std::lock_guard<std::mutex> lock(mu);
  auto it = inflight.find(key);
  if (it == inflight.end()) return;
  if (it->second > 1) {
    --it->second;
  } else {
    inflight.erase(it);
  }
}

int64_t concurrencyLimiter::inflightFor(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu);
  auto it = inflight.find(key);
  return it == inflight.end() ? 0 : it->second;
}

// Splits "host:port" the way the HTTP peer address is written: the port
// follows the last colon; a bracketed host ("[::1]:80") loses its brackets;
// a host with a colon outside brackets, a missing port or a stray bracket
// does not split, and the whole text is returned.
std::string clientIP(const std::string& remoteAddr) {
  const std::string& hp = remoteAddr;
  const size_t i = hp.rfind(':');
  if (i == std::string::npos) return hp;
  std::string host;
  size_t j = 0;
  size_t k = 0;
  if (hp[0] == '[') {
    const size_t end = hp.find(']');
    if (end == std::string::npos) return hp;  // missing ']'
    if (end + 1 != i) return hp;              // missing port or too many colons
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string::npos) return hp;  // too many colons
  }
  if (hp.find('[', j) != std::string::npos) return hp;
  if (hp.find(']', k) != std::string::npos) return hp;
  return host;
}

}  // namespace zarn::registry
