#include "internal/a2a/registry/limits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/a2a/registry/server.h"
#include "internal/a2a/registry/store.h"

namespace zarn::registry {
namespace {

using common::kMillisecond;
using common::kMinute;
using common::kSecond;

// A clock that moves only when told to.
struct ManualClock {
  Time t = Time::FromUnix(1'700'000'000, 0);
  common::Clock fn() {
    return [this] { return t; };
  }
  void Advance(Duration d) { t = t.Add(d); }
};

// Takes tokens for key until the limiter refuses (at most `cap` tries).
int Drain(rateLimiter& l, const std::string& key, int cap = 1000) {
  int n = 0;
  while (n < cap && l.allow(key)) ++n;
  return n;
}

TEST(RateLimiter, BurstDefaultsAndRate) {
  struct Case {
    int64_t perMinute, burst;
    double wantRate, wantBurst;
  } cases[] = {
      {600, 20, 10.0, 20},  // 10 per second, explicit burst
      {600, 0, 10.0, 60},   // burst defaults to min(perMinute, 60)
      {30, 0, 0.5, 30},
      {30, 10, 0.5, 10},
      {60, -5, 1.0, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.perMinute) + "/" + std::to_string(c.burst));
    auto l = newRateLimiter(c.perMinute, c.burst, nullptr);
    ASSERT_NE(l, nullptr);
    EXPECT_DOUBLE_EQ(l->rate(), c.wantRate);
    EXPECT_DOUBLE_EQ(l->burst(), c.wantBurst);
  }
  EXPECT_EQ(newRateLimiter(0, 10, nullptr), nullptr);
  EXPECT_EQ(newRateLimiter(-1, 10, nullptr), nullptr);
}

TEST(RateLimiter, BurstThenRefill) {
  ManualClock clock;
  auto l = newRateLimiter(600, 20, clock.fn());  // 10 per second, burst 20
  EXPECT_EQ(Drain(*l, "1.2.3.4"), 20);
  // Refusals take nothing, and in the same instant nothing comes back.
  EXPECT_FALSE(l->allow("1.2.3.4"));
  clock.Advance(100 * kMillisecond);
  EXPECT_TRUE(l->allow("1.2.3.4"));
  EXPECT_FALSE(l->allow("1.2.3.4"));
  // Another key has its own full budget.
  EXPECT_EQ(Drain(*l, "5.6.7.8"), 20);
  // Refill stops at the burst.
  clock.Advance(common::kHour);
  EXPECT_EQ(Drain(*l, "1.2.3.4"), 20);
}

TEST(RateLimiter, PerNodeSteadyRate) {
  ManualClock clock;
  auto l = newRateLimiter(30, 10, clock.fn());  // one every 2 s after 10
  EXPECT_EQ(Drain(*l, "node:a"), 10);
  clock.Advance(1900 * kMillisecond);
  EXPECT_FALSE(l->allow("node:a"));
  clock.Advance(100 * kMillisecond);
  EXPECT_TRUE(l->allow("node:a"));
  EXPECT_FALSE(l->allow("node:a"));
  clock.Advance(2 * kSecond);
  EXPECT_TRUE(l->allow("node:a"));
  EXPECT_FALSE(l->allow("node:a"));
}

TEST(RateLimiter, ClockGoingBackwardsRefillsNothingAndKeepsLast) {
  ManualClock clock;
  auto l = newRateLimiter(60, 2, clock.fn());  // 1 per second, burst 2
  const Time start = clock.t;
  ASSERT_TRUE(l->allow("k"));  // one token left
  // An earlier reading neither refills nor takes away: the token left passes.
  clock.t = start.Add(-5 * kSecond);
  EXPECT_TRUE(l->allow("k"));
  EXPECT_FALSE(l->allow("k"));
  // Had `last` moved back to start-5s, 5.5 s would now count and refill the
  // bucket; only the 0.5 s since start does.
  clock.t = start.Add(500 * kMillisecond);
  EXPECT_FALSE(l->allow("k"));
  clock.t = start.Add(1000 * kMillisecond);
  EXPECT_TRUE(l->allow("k"));
  EXPECT_FALSE(l->allow("k"));
}

TEST(RateLimiter, ElapsedUsesMonotonicReadings) {
  ManualClock clock;
  clock.t = Time::FromUnix(1'700'000'000, 0).WithMonotonic(1'000'000'000);
  auto l = newRateLimiter(60, 1, clock.fn());
  EXPECT_TRUE(l->allow("k"));
  EXPECT_FALSE(l->allow("k"));
  // The wall clock jumps back an hour while one real second passes.
  clock.t = Time::FromUnix(1'700'000'000 - 3600, 0).WithMonotonic(2'000'000'000);
  EXPECT_TRUE(l->allow("k"));
  EXPECT_FALSE(l->allow("k"));
}

TEST(RateLimiter, EmptyKeyAlwaysAdmits) {
  ManualClock clock;
  auto l = newRateLimiter(60, 1, clock.fn());
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(l->allow(""));
  EXPECT_EQ(l->size(), 0u);
}

TEST(RateLimiter, PrunesIdleBucketsWhenANewKeyArrivesAtThreshold) {
  ManualClock clock;
  const Time t0 = clock.t;
  auto l = newRateLimiter(600, 20, clock.fn());
  // 2048 keys last touched at t0, 2047 at t0+1m: 4095 buckets.
  for (int i = 0; i < 2048; ++i) ASSERT_TRUE(l->allow("old-" + std::to_string(i)));
  clock.t = t0.Add(kMinute);
  for (int i = 0; i < 2047; ++i) ASSERT_TRUE(l->allow("new-" + std::to_string(i)));
  // A granted request refreshes `last`: old-0 is touched again at t0+2m.
  clock.t = t0.Add(2 * kMinute);
  ASSERT_TRUE(l->allow("old-0"));
  ASSERT_EQ(l->size(), 4095u);

  // The 4096th key arrives with 4095 kept: no pruning even though many idle.
  clock.t = t0.Add(11 * kMinute);
  ASSERT_TRUE(l->allow("new-2047"));
  EXPECT_EQ(l->size(), 4096u);

  // The 4097th: buckets idle for more than 10 minutes go (old-1..old-2047);
  // exactly 10 minutes idle (new-0..new-2046) stays, as does old-0 (9 min).
  ASSERT_TRUE(l->allow("fresh"));
  EXPECT_EQ(l->size(), 1u + 2047u + 1u + 1u);
  // A pruned key starts over with a full burst.
  EXPECT_EQ(Drain(*l, "old-1"), 20);
}

// Many threads on one key: the budget is spent exactly once, and every slot
// taken is given back.
TEST(Limiters, ConcurrentCallersShareOneBudget) {
  ManualClock clock;  // never moves while the threads run
  auto rate = newRateLimiter(600, 50, clock.fn());
  auto slots = newConcurrencyLimiter(3);
  std::atomic<int> granted{0};
  std::atomic<int> overLimit{0};
  std::atomic<int> inside{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (rate->allow("k")) granted.fetch_add(1);
        if (slots->acquire("k")) {
          if (inside.fetch_add(1) + 1 > 3) overLimit.fetch_add(1);
          inside.fetch_sub(1);
          slots->release("k");
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(granted.load(), 50);
  EXPECT_EQ(overLimit.load(), 0);
  EXPECT_EQ(slots->inflightFor("k"), 0);
}

TEST(ConcurrencyLimiter, AcquireRelease) {
  EXPECT_EQ(newConcurrencyLimiter(0), nullptr);
  EXPECT_EQ(newConcurrencyLimiter(-3), nullptr);
  auto c = newConcurrencyLimiter(2);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->acquire("a"));
  EXPECT_TRUE(c->acquire("a"));
  EXPECT_FALSE(c->acquire("a"));
  EXPECT_EQ(c->inflightFor("a"), 2);
  EXPECT_TRUE(c->acquire("b"));  // keys are independent
  c->release("a");
  EXPECT_EQ(c->inflightFor("a"), 1);
  EXPECT_TRUE(c->acquire("a"));
  c->release("a");
  c->release("a");
  EXPECT_EQ(c->inflightFor("a"), 0);
  c->release("a");  // releasing an idle key does not go negative
  EXPECT_TRUE(c->acquire("a"));
  EXPECT_TRUE(c->acquire("a"));
  EXPECT_FALSE(c->acquire("a"));
  // An empty key is never limited and never counted.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(c->acquire(""));
  EXPECT_EQ(c->inflightFor(""), 0);
  c->release("");
}

TEST(ClientIP, SplitsHostAndPort) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"1.2.3.4:5678", "1.2.3.4"},
      {"[::1]:80", "::1"},
      {"[fe80::1%eth0]:443", "fe80::1%eth0"},
      {"example.com:80", "example.com"},
      {"1.2.3.4:", "1.2.3.4"},  // empty port still splits
      {":80", ""},
      {"1.2.3.4", "1.2.3.4"},  // no port: the whole text
      {"::1", "::1"},          // too many colons
      {"[::1]", "[::1]"},      // missing port
      {"[::1]x:80", "[::1]x:80"},
      {"[::1]:80:90", "[::1]:80:90"},
      {"[::1:80", "[::1:80"},  // missing ']'
      {"a]b:80", "a]b:80"},
      {"a[b:80", "a[b:80"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clientIP(c.in), c.want) << "input " << c.in;
  }
}

// Per-address limits as NewServer builds them from the options.
class ServerLimits : public ::testing::Test {
 protected:
  std::shared_ptr<Server> Make(ServerOptions opts) {
    opts.Now = clock.fn();
    return Server::NewServer(Store::NewStore(StoreOptions{}), nullptr, std::move(opts));
  }
  static Response Get(const Server& s, const std::string& addr) {
    Request r;
    r.method = "GET";
    r.target = "/healthz";
    r.remoteAddr = addr;
    return s.Serve(r);
  }
  static int Passing(const Server& s, const std::string& addr, int cap = 1000) {
    int n = 0;
    while (n < cap && Get(s, addr).status == 200) ++n;
    return n;
  }
  ManualClock clock;
};

TEST_F(ServerLimits, RateOptionsBecomeLimiters) {
  struct Case {
    double ipRate;
    int64_t ipBurst;
    int wantAtOnce;  // 0: not limited (checked up to 300)
  } cases[] = {
      {10, 20, 20},
      {10, 0, 60},     // 600 per minute: burst min(600, 60)
      {1.009, 0, 60},  // truncated to 60 per minute
      {0.01, 5, 0},    // 0 per minute: disabled
      {1.0 / 60 - 1e-9, 5, 0},
      {0, 5, 0},
      {-1, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ipRate) + " burst " + std::to_string(c.ipBurst));
    ServerOptions o;
    o.IPRateLimit = c.ipRate;
    o.IPBurst = c.ipBurst;
    auto s = Make(o);
    const int n = Passing(*s, "10.0.0.1:1000", 300);
    EXPECT_EQ(n, c.wantAtOnce == 0 ? 300 : c.wantAtOnce);
  }
}

TEST_F(ServerLimits, OnePerSecondAtSixtyPerMinute) {
  ServerOptions o;
  o.IPRateLimit = 1.009;
  o.IPBurst = 1;
  auto s = Make(o);
  EXPECT_EQ(Passing(*s, "10.0.0.1:1"), 1);
  clock.Advance(999 * kMillisecond);
  EXPECT_EQ(Passing(*s, "10.0.0.1:1"), 0);
  clock.Advance(kMillisecond);
  EXPECT_EQ(Passing(*s, "10.0.0.1:1"), 1);
}

TEST_F(ServerLimits, AddressesShareBudgetAcrossPortsAndEmptyIsUnlimited) {
  ServerOptions o;
  o.IPRateLimit = 10;
  o.IPBurst = 3;
  auto s = Make(o);
  EXPECT_EQ(Get(*s, "10.0.0.1:1000").status, 200);
  EXPECT_EQ(Get(*s, "10.0.0.1:2000").status, 200);
  EXPECT_EQ(Get(*s, "10.0.0.1:3000").status, 200);
  Response refused = Get(*s, "10.0.0.1:4000");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.Header("Retry-After"), "1");
  EXPECT_EQ(refused.body,
            "{\"code\":-32016,\"message\":\"a2a error -32016: request rate limit exceeded\"}\n");
  // A different address, and one without a port, keep their own budgets.
  EXPECT_EQ(Passing(*s, "10.0.0.2"), 3);
  // An empty remote address is never limited.
  EXPECT_EQ(Passing(*s, "", 50), 50);
}

}  // namespace
}  // namespace zarn::registry
