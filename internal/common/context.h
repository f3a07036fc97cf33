// A cancellation context with an optional deadline, derived from a parent.
// Owns a small shared state guarded by its own mutex; contexts are cheap
// handles and may be copied and used from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/common/time.h"

namespace zarn::common {

// Why a context ended.
enum class ContextErr { kNone, kCanceled, kDeadlineExceeded };

// "context canceled" / "context deadline exceeded" / "".
const char* ContextErrText(ContextErr e);

class Context {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // A context that never ends.
  static Context Background();

  // A child that ends when cancel() is called or the parent ends.
  static std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  // A child that also ends at the deadline (the earlier of its own and the
  // parent's).
  static std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                                SteadyTime deadline);
  static std::pair<Context, std::function<void()>> WithTimeout(const Context& parent,
                                                               Duration timeout);

  // Whether the context has ended (cancelled or past its deadline).
  bool Done() const;
  // Why it ended; kNone while it runs. A passed deadline counts as ended even
  // before any timer has fired.
  ContextErr Err() const;
  std::optional<SteadyTime> Deadline() const;

  // Blocks until the context ends or the timeout passes; returns Done().
  bool WaitFor(Duration timeout) const;
  // Blocks until the context ends.
  void Wait() const;

  // Runs fn once when the context ends (at once, on this thread, when it has
  // ended already; otherwise on the thread that ends it). The returned handle
  // unregisters fn when destroyed; fn must not outlive what it captures.
  // Destroying the handle while fn runs on another thread waits for fn to
  // return. Keep fn short: deadlines end contexts on one shared timer thread.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

   private:
    friend class Context;
    std::shared_ptr<void> impl_;
  };
  Registration OnDone(std::function<void()> fn) const;

  struct State;  // defined in context.cpp

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace zarn::common
