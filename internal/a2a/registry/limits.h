// Request limits: per-key token buckets and per-key concurrency counters.
// Each limiter guards its map with its own mutex; use from any thread. An
// absent limiter (nullptr) admits everything.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "internal/common/time.h"

namespace zarn::registry {

struct tokenBucket {
  double tokens = 0;
  common::Time last;
};

class rateLimiter {
 public:
  // Tokens per second = perMinute / 60; burst = burst when > 0, else
  // min(perMinute, 60); buckets idle for more than 10 minutes may be pruned
  // when a new key arrives while 4096 or more are kept.
  rateLimiter(int64_t perMinute, int64_t burst, common::Clock now);
  // Takes one token for key if it has one; an empty key always passes.
  bool allow(const std::string& key);

  double rate() const { return rate_; }
  double burst() const { return burst_; }
  size_t size() const;

 private:
  void pruneLocked(const common::Time& t);

  mutable std::mutex mu;
  std::unordered_map<std::string, tokenBucket> buckets;
  double rate_;
  double burst_;
  common::Duration idle;
  common::Clock now;
};

// nullptr when perMinute <= 0.
std::unique_ptr<rateLimiter> newRateLimiter(int64_t perMinute, int64_t burst, common::Clock now);

class concurrencyLimiter {
 public:
  explicit concurrencyLimiter(int64_t limit) : limit(limit) {}
  bool acquire(const std::string& key);
  void release(const std::string& key);
  int64_t inflightFor(const std::string& key) const;

 private:
  mutable std::mutex mu;
  std::unordered_map<std::string, int64_t> inflight;
  int64_t limit;
};

// nullptr when limit <= 0.
std::unique_ptr<concurrencyLimiter> newConcurrencyLimiter(int64_t limit);

// The client address of a peer "host:port" ("[v6]:port"): the host without
// brackets; the whole text when it does not split.
std::string clientIP(const std::string& remoteAddr);

}  // namespace zarn::registry
