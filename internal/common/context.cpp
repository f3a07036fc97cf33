#include "internal/common/context.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace zarn::common {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = Context::SteadyTime;

struct Context::State {
  ~State();

  // Written once, before the state is shared.
  std::shared_ptr<State> parent;  // keeps the chain of propagation alive
  std::optional<SteadyTime> deadline;

  std::atomic<ContextErr> err{ContextErr::kNone};  // set once, under mu
  std::mutex mu;
  std::condition_variable cv;  // signalled on ending and after each callback
  // Guarded by mu.
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  uint64_t running = 0;  // id of the callback being run, 0 for none
  std::thread::id ending_thread;
  Registration parent_reg;  // our callback on the parent, dropped on ending
  // Fixed before the state is shared: whether a deadline entry exists.
  bool has_timer = false;
  std::pair<SteadyTime, uint64_t> timer_key;
};

namespace {

using State = Context::State;

void End(const std::shared_ptr<State>& s, ContextErr why);

// One thread, started with the first deadline, ends contexts at their
// deadlines. It holds states weakly; a state removes its entry when it ends
// or is destroyed. The service is never destroyed (the thread outlives main).
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer;
    return *timer;
  }

  uint64_t NextId() { return next_id_.fetch_add(1); }

  // Schedules s to end at its deadline, under s->timer_key.
  void Add(const std::shared_ptr<State>& s) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!started_) {
      std::thread([this] { Run(); }).detach();
      started_ = true;
    }
    auto it = entries_.emplace(s->timer_key, s).first;
    if (it == entries_.begin()) cv_.notify_one();
  }

  void Remove(const std::pair<SteadyTime, uint64_t>& key) {
    std::lock_guard<std::mutex> lk(mu_);
    entries_.erase(key);
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = entries_.begin();
      if (SteadyClock::now() < it->first.first) {
        // A copy: Remove may erase the entry while the wait has the lock
        // released, and wait_until reads its deadline again on waking.
        const SteadyTime next = it->first.first;
        cv_.wait_until(lk, next);
        continue;
      }
      std::weak_ptr<State> w = std::move(it->second);
      entries_.erase(it);
      lk.unlock();
      // The state (and whatever it releases) is dropped without our lock.
      if (auto s = w.lock()) End(s, ContextErr::kDeadlineExceeded);
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  std::atomic<uint64_t> next_id_{1};
  std::map<std::pair<SteadyTime, uint64_t>, std::weak_ptr<State>> entries_;
};

// Ends s once: wakes the waiters, then runs the callbacks one by one with no
// lock held, so a callback may register, unregister or end other contexts.
void End(const std::shared_ptr<State>& s, ContextErr why) {
  std::unique_lock<std::mutex> lk(s->mu);
  if (s->err.load() != ContextErr::kNone) return;
  // Past its deadline a context already reports kDeadlineExceeded, even when
  // the timer has not fired yet; a later cancel must not change that answer.
  if (why == ContextErr::kCanceled && s->deadline && SteadyClock::now() >= *s->deadline) {
    why = ContextErr::kDeadlineExceeded;
  }
  s->err.store(why);
  s->ending_thread = std::this_thread::get_id();
  s->cv.notify_all();
  while (!s->callbacks.empty()) {
    auto it = s->callbacks.begin();
    std::function<void()> fn = std::move(it->second);
    s->running = it->first;
    s->callbacks.erase(it);
    lk.unlock();
    fn();
    fn = nullptr;  // what it captured is released before the lock is retaken
    lk.lock();
    s->running = 0;
    s->cv.notify_all();
  }
  Context::Registration parent_reg = std::move(s->parent_reg);
  lk.unlock();
  if (s->has_timer) DeadlineTimer::Get().Remove(s->timer_key);
  // parent_reg unregisters from the parent as it goes out of scope.
}

// The registration of one callback; unregisters it when destroyed.
struct RegImpl {
  std::weak_ptr<State> state;
  uint64_t id = 0;

  ~RegImpl() {
    std::shared_ptr<State> s = state.lock();
    if (!s) return;
    std::unique_lock<std::mutex> lk(s->mu);
    if (s->callbacks.erase(id) > 0) return;
    // The callback is running on another thread: wait for it, so that what
    // it captured stays valid until it returns. On the ending thread itself
    // (a callback dropping a registration) there is nothing to wait for.
    if (s->ending_thread != std::this_thread::get_id()) {
      s->cv.wait(lk, [&] { return s->running != id; });
    }
  }
};

SteadyTime SteadyAfter(Duration d) {
  const SteadyTime now = SteadyClock::now();
  if (d <= Duration::zero()) return now;
  const auto room = SteadyTime::max() - now;
  if (d >= room) return SteadyTime::max();
  return now + std::chrono::duration_cast<SteadyClock::duration>(d);
}

// Blocks until s ends or `until` passes (SteadyTime::max(): no limit).
void WaitUntil(const std::shared_ptr<State>& s, SteadyTime until) {
  if (s == nullptr) {
    // The background context never ends.
    if (until == SteadyTime::max()) {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
    std::this_thread::sleep_until(until);
    return;
  }
  std::unique_lock<std::mutex> lk(s->mu);
  const auto ended = [&] { return s->err.load() != ContextErr::kNone; };
  // A deadline ends the wait on its own, even if the timer thread lags.
  if (s->deadline && *s->deadline < until) until = *s->deadline;
  if (until == SteadyTime::max()) {
    s->cv.wait(lk, ended);
  } else {
    s->cv.wait_until(lk, until, ended);
  }
}

}  // namespace

Context::State::~State() {
  if (has_timer) DeadlineTimer::Get().Remove(timer_key);
}

const char* ContextErrText(ContextErr e) {
  switch (e) {
    case ContextErr::kCanceled:
      return "context canceled";
    case ContextErr::kDeadlineExceeded:
      return "context deadline exceeded";
    case ContextErr::kNone:
      break;
  }
  return "";
}

Context Context::Background() { return Context(nullptr); }

std::pair<Context, std::function<void()>> Context::WithCancel(const Context& parent) {
  return WithDeadline(parent, SteadyTime::max());
}

std::pair<Context, std::function<void()>> Context::WithDeadline(const Context& parent,
                                                                SteadyTime deadline) {
  auto s = std::make_shared<State>();
  s->parent = parent.state_;
  std::optional<SteadyTime> parent_deadline = parent.Deadline();
  if (deadline != SteadyTime::max()) s->deadline = deadline;
  if (parent_deadline && (!s->deadline || *parent_deadline < *s->deadline)) {
    s->deadline = parent_deadline;
  }
  const bool expired = s->deadline && SteadyClock::now() >= *s->deadline;
  if (s->deadline && !expired) {
    // Fixed before the state is shared, so End and ~State read it freely.
    s->has_timer = true;
    s->timer_key = {*s->deadline, DeadlineTimer::Get().NextId()};
  }

  if (parent.state_ != nullptr) {
    std::weak_ptr<State> w = s;
    State* p = parent.state_.get();  // alive while its callbacks run
    Registration reg = parent.OnDone([w, p] {
      if (auto c = w.lock()) End(c, p->err.load());
    });
    std::unique_lock<std::mutex> lk(s->mu);
    if (s->err.load() == ContextErr::kNone) s->parent_reg = std::move(reg);
    lk.unlock();
    // When already ended, reg unregisters here.
  }

  if (expired) {
    End(s, ContextErr::kDeadlineExceeded);
  } else if (s->has_timer) {
    DeadlineTimer::Get().Add(s);
    // An ending that raced in before the entry existed could not remove it.
    if (s->err.load() != ContextErr::kNone) DeadlineTimer::Get().Remove(s->timer_key);
  }
  std::function<void()> cancel = [s] { End(s, ContextErr::kCanceled); };
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, std::function<void()>> Context::WithTimeout(const Context& parent,
                                                               Duration timeout) {
  return WithDeadline(parent, SteadyAfter(timeout));
}

bool Context::Done() const { return Err() != ContextErr::kNone; }

ContextErr Context::Err() const {
  if (state_ == nullptr) return ContextErr::kNone;
  ContextErr e = state_->err.load();
  if (e == ContextErr::kNone && state_->deadline && SteadyClock::now() >= *state_->deadline) {
    return ContextErr::kDeadlineExceeded;
  }
  return e;
}

std::optional<Context::SteadyTime> Context::Deadline() const {
  if (state_ == nullptr) return std::nullopt;
  return state_->deadline;
}

bool Context::WaitFor(Duration timeout) const {
  WaitUntil(state_, SteadyAfter(timeout));
  return Done();
}

void Context::Wait() const { WaitUntil(state_, SteadyTime::max()); }

Context::Registration::Registration(Registration&&) noexcept = default;
Context::Registration& Context::Registration::operator=(Registration&&) noexcept = default;
Context::Registration::~Registration() = default;

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  if (state_ == nullptr) return reg;  // never ends
  std::unique_lock<std::mutex> lk(state_->mu);
  if (state_->err.load() != ContextErr::kNone) {
    lk.unlock();
    fn();
    return reg;
  }
  auto impl = std::make_shared<RegImpl>();
  impl->state = state_;
  impl->id = state_->next_id++;
  state_->callbacks.emplace(impl->id, std::move(fn));
  reg.impl_ = std::move(impl);
  return reg;
}

}  // namespace zarn::common
