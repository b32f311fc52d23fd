#include <cstdio>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/base/io.hpp"
#include "platform/context/loop.hpp"

namespace platform {

namespace detail {
std::atomic<int64_t> tasksAlive{0};

void ReportTaskFailure(const std::string& name, std::exception_ptr e) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  (void)Stderr().Write("task " + name + " failed: " + what + "\n");
}
}  // namespace detail

int64_t TasksAlive() { return detail::tasksAlive.load(std::memory_order_relaxed); }

EventLoop::EventLoop(int threads) : work_(io_.get_executor()) {
  if (threads < 1) threads = 1;
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

EventLoop::~EventLoop() {
  Stop();
  for (auto& t : threads_) t.join();
}

void EventLoop::Stop() {
  work_.reset();
  io_.stop();
}

namespace {
constexpr auto kNoError = boost::asio::as_tuple(boost::asio::use_awaitable);
}

Task<void> WaitDone(Context ctx) {
  if (ctx.Done()) co_return;
  auto ex = co_await boost::asio::this_coro::executor;
  auto timer = std::make_shared<boost::asio::steady_timer>(ex, boost::asio::steady_timer::time_point::max());
  std::weak_ptr<boost::asio::steady_timer> weak = timer;
  auto sub = ctx.OnDone([ex, weak] {
    boost::asio::post(ex, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  });
  // The timer is cancelled on our executor, so a cancel can only come while
  // we wait or before; check Done between waits.
  while (!ctx.Done()) co_await timer->async_wait(kNoError);
}

Task<Error> SleepFor(Context ctx, Duration d) {
  if (ctx.Done()) co_return ctx.Err();
  auto ex = co_await boost::asio::this_coro::executor;
  auto timer = std::make_shared<boost::asio::steady_timer>(ex, d);
  std::weak_ptr<boost::asio::steady_timer> weak = timer;
  auto sub = ctx.OnDone([ex, weak] {
    boost::asio::post(ex, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  });
  for (;;) {
    auto [ec] = co_await timer->async_wait(kNoError);
    if (ctx.Done()) co_return ctx.Err();
    if (!ec) co_return Error{};
    // Spurious cancel (posted before a re-arm): keep waiting for the rest.
  }
}

struct Notifier::State {
  explicit State(Executor ex) : ex(ex), timer(ex, boost::asio::steady_timer::time_point::max()) {}
  Executor ex;
  boost::asio::steady_timer timer;
  bool pending = false;  // touched only on ex
};

Notifier::Notifier(Executor ex) : state_(std::make_shared<State>(ex)) {}

void Notifier::Notify() const {
  boost::asio::post(state_->ex, [s = state_] {
    s->pending = true;
    s->timer.cancel();
  });
}

Task<void> Notifier::Wait() const {
  auto s = state_;
  while (!s->pending) co_await s->timer.async_wait(kNoError);
  s->pending = false;
}

struct Ticker::State {
  State(Executor ex, Duration period, std::function<void()> fn) : timer(ex), period(period), fn(std::move(fn)) {}
  boost::asio::steady_timer timer;
  Duration period;
  std::function<void()> fn;
  std::atomic<bool> stopped{false};
  Executor ex() { return timer.get_executor(); }
};

Ticker::Ticker(Executor ex, Duration period, std::function<void()> fn)
    : state_(std::make_shared<State>(boost::asio::make_strand(ex), period, std::move(fn))) {
  Spawn(state_->ex(), run(state_), "ticker");
}

void Ticker::Stop() {
  if (!state_ || state_->stopped.exchange(true)) return;
  boost::asio::post(state_->ex(), [s = state_] { s->timer.cancel(); });
}

Task<void> Ticker::run(std::shared_ptr<State> s) {
  auto next = std::chrono::steady_clock::now() + s->period;
  while (!s->stopped.load()) {
    s->timer.expires_at(next);
    co_await s->timer.async_wait(kNoError);
    if (s->stopped.load()) break;
    s->fn();
    next += s->period;
    // A tick that was missed is skipped rather than fired in a burst.
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now + s->period;
  }
}

}  // namespace platform
