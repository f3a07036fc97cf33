#include "internal/common/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace zarn::common {
namespace {

using Steady = std::chrono::steady_clock;

// Guards against a hang only; never a timing assertion.
constexpr auto kHangGuard = std::chrono::seconds(60);

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_EQ(bg.Err(), ContextErr::kNone);
  EXPECT_EQ(bg.Deadline(), std::nullopt);
  EXPECT_FALSE(bg.WaitFor(kMillisecond));
  bool ran = false;
  auto reg = bg.OnDone([&] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_STREQ(ContextErrText(ContextErr::kNone), "");
  EXPECT_STREQ(ContextErrText(ContextErr::kCanceled), "context canceled");
  EXPECT_STREQ(ContextErrText(ContextErr::kDeadlineExceeded), "context deadline exceeded");
}

TEST(ContextTest, CancelEndsOnceAndRunsCallbacksOnce) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  EXPECT_FALSE(ctx.Done());
  EXPECT_EQ(ctx.Deadline(), std::nullopt);
  int a = 0, b = 0, dropped = 0;
  auto ra = ctx.OnDone([&] { ++a; });
  auto rb = ctx.OnDone([&] { ++b; });
  {
    auto rd = ctx.OnDone([&] { ++dropped; });
  }  // unregistered before the end
  Context::Registration moved = ctx.OnDone([&] { ++dropped; });
  moved = ctx.OnDone([&] { ++b; });  // the replaced one is unregistered

  cancel();
  cancel();
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err(), ContextErr::kCanceled);
  ctx.Wait();
  EXPECT_TRUE(ctx.WaitFor(kHour));
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(dropped, 0);

  // Registering on an ended context runs at once, on this thread.
  std::thread::id where;
  auto late = ctx.OnDone([&] { where = std::this_thread::get_id(); });
  EXPECT_EQ(where, std::this_thread::get_id());
}

TEST(ContextTest, ChildrenEndWithTheirParent) {
  auto [root, cancel_root] = Context::WithCancel(Context::Background());
  // A grandchild whose middle context's handles are all dropped still hears
  // about the root.
  Context grandchild = [&] {
    auto [mid, cancel_mid] = Context::WithCancel(root);
    return Context::WithCancel(mid).first;
  }();
  auto [sibling, cancel_sibling] = Context::WithCancel(root);
  auto [leaf, cancel_leaf] = Context::WithCancel(sibling);

  // Ending a child leaves its parent running.
  cancel_leaf();
  EXPECT_TRUE(leaf.Done());
  EXPECT_FALSE(sibling.Done());
  EXPECT_FALSE(root.Done());

  int seen = 0;
  auto reg = grandchild.OnDone([&] { ++seen; });
  cancel_root();
  EXPECT_EQ(grandchild.Err(), ContextErr::kCanceled);
  EXPECT_EQ(sibling.Err(), ContextErr::kCanceled);
  EXPECT_EQ(seen, 1);

  // A child of an ended parent is born ended, with the parent's reason.
  auto [late, cancel_late] = Context::WithCancel(root);
  EXPECT_EQ(late.Err(), ContextErr::kCanceled);
  cancel_sibling();
  cancel_late();
}

TEST(ContextTest, DeadlineEndsTheContextOnItsOwn) {
  // Each try registers the callback before the deadline passes; a slow
  // machine that misses a short deadline retries with a longer one.
  bool tested = false;
  for (Duration timeout = 5 * kMillisecond; !tested && timeout <= 10 * kSecond; timeout *= 10) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), timeout);
    ASSERT_TRUE(ctx.Deadline().has_value());
    auto [child, cancel_child] = Context::WithCancel(ctx);
    EXPECT_EQ(child.Deadline(), ctx.Deadline());

    // Nobody polls: the callback must fire from the timer.
    std::promise<std::thread::id> fired;
    auto f = fired.get_future();
    auto reg = child.OnDone([&] { fired.set_value(std::this_thread::get_id()); });
    const bool ran_at_once = f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    ASSERT_EQ(f.wait_for(kHangGuard), std::future_status::ready);
    if (!ran_at_once) {
      EXPECT_NE(f.get(), std::this_thread::get_id());
      tested = true;
    }
    EXPECT_GE(Steady::now(), *ctx.Deadline());
    EXPECT_EQ(ctx.Err(), ContextErr::kDeadlineExceeded);
    EXPECT_EQ(child.Err(), ContextErr::kDeadlineExceeded);
    ctx.Wait();
    cancel();  // after the deadline, cancelling changes nothing
    EXPECT_EQ(ctx.Err(), ContextErr::kDeadlineExceeded);
    cancel_child();
  }
  EXPECT_TRUE(tested);
}

TEST(ContextTest, WaitReturnsAtTheDeadline) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 2 * kMillisecond);
  EXPECT_TRUE(ctx.WaitFor(kHour));
  EXPECT_EQ(ctx.Err(), ContextErr::kDeadlineExceeded);
  cancel();

  auto [ctx2, cancel2] = Context::WithTimeout(Context::Background(), 2 * kMillisecond);
  ctx2.Wait();
  EXPECT_TRUE(ctx2.Done());
  cancel2();
}

TEST(ContextTest, DeadlineRules) {
  const auto now = Steady::now();
  auto [past, cancel_past] = Context::WithDeadline(Context::Background(), now - std::chrono::seconds(1));
  EXPECT_EQ(past.Err(), ContextErr::kDeadlineExceeded);

  auto [outer, cancel_outer] = Context::WithTimeout(Context::Background(), kHour);
  auto [inner, cancel_inner] = Context::WithTimeout(outer, 10 * kHour);
  EXPECT_EQ(inner.Deadline(), outer.Deadline());  // the earlier deadline wins
  auto [shorter, cancel_shorter] = Context::WithTimeout(outer, kMinute);
  EXPECT_LT(*shorter.Deadline(), *outer.Deadline());

  // A cancelled context with a far deadline reports the cancellation.
  cancel_inner();
  EXPECT_EQ(inner.Err(), ContextErr::kCanceled);
  EXPECT_FALSE(outer.Done());

  // Huge or negative timeouts do not overflow.
  auto [forever, cancel_forever] = Context::WithTimeout(Context::Background(), Duration::max());
  EXPECT_FALSE(forever.Done());
  auto [neg, cancel_neg] = Context::WithTimeout(Context::Background(), Duration::min());
  EXPECT_TRUE(neg.Done());
  EXPECT_FALSE(Context::Background().WaitFor(Duration::min()));
  cancel_past();
  cancel_outer();
  cancel_shorter();
  cancel_forever();
  cancel_neg();
}

TEST(ContextTest, CallbackMayDropItsOwnRegistrationAndEndOthers) {
  auto [a, cancel_a] = Context::WithCancel(Context::Background());
  auto [b, cancel_b] = Context::WithCancel(Context::Background());
  auto self = std::make_unique<Context::Registration>();
  int runs = 0;
  *self = a.OnDone([&, cancel_b = cancel_b] {
    ++runs;
    self.reset();  // on the ending thread: must not wait for itself
    cancel_b();
  });
  cancel_a();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(self, nullptr);
  EXPECT_TRUE(b.Done());
}

// Unregistering while the context ends on another thread: once the
// registration is gone the callback has either not run or has returned, so
// freeing what it uses is safe (ASan/TSan check this).
TEST(ContextTest, UnregisterRacesWithEnding) {
  for (int i = 0; i < 300; ++i) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto counter = std::make_unique<std::atomic<int>>(0);
    auto reg = std::make_unique<Context::Registration>(ctx.OnDone([c = counter.get()] {
      std::this_thread::yield();
      c->fetch_add(1);
    }));
    std::thread ender([cancel = cancel] { cancel(); });
    reg.reset();
    const int seen = counter->load();
    EXPECT_LE(seen, 1);
    counter.reset();
    ender.join();
  }
}

// Many contexts ending together from every source at once.
TEST(ContextTest, ConcurrentEndingRunsEachCallbackOnce) {
  auto [root, cancel_root] = Context::WithCancel(Context::Background());
  std::vector<std::pair<Context, std::function<void()>>> children;
  for (int i = 0; i < 50; ++i) children.push_back(Context::WithTimeout(root, kMillisecond));
  std::atomic<int> runs{0};
  std::vector<Context::Registration> regs;
  for (auto& c : children) regs.push_back(c.first.OnDone([&] { runs.fetch_add(1); }));
  std::thread t1([&, cancel = cancel_root] { cancel(); });
  std::thread t2([&] {
    for (auto& c : children) c.second();
  });
  t1.join();
  t2.join();
  for (auto& c : children) c.first.Wait();
  EXPECT_EQ(runs.load(), 50);
}

}  // namespace
}  // namespace zarn::common
