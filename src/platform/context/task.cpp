#include <atomic>
#include <cstdio>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/base/io.hpp"
#include "platform/context/loop.hpp"

namespace platform {

Error ExceptionError(std::exception_ptr e) {
  if (!e) return Error{};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return Error(ex.what());
  } catch (...) {
  }
  return Error("unknown exception");
}

namespace detail {
std::atomic<int64_t> tasksAlive{0};

Error ReportTaskFailure(const std::string& name, std::exception_ptr e) {
  Error err = ExceptionError(e);
  (void)Stderr().Write("task " + name + " failed: " + err.message() + "\n");
  return err;
}
}  // namespace detail

int64_t TasksAlive() { return detail::tasksAlive.load(std::memory_order_relaxed); }

namespace {

// Attached to every context of an EventLoop: the loop's contexts, handed
// out in turn.
class LoopContexts final : public boost::asio::execution_context::service {
 public:
  using key_type = LoopContexts;
  static inline boost::asio::execution_context::id id;

  LoopContexts(boost::asio::execution_context& owner, std::shared_ptr<std::vector<boost::asio::io_context*>> all,
               std::shared_ptr<std::atomic<size_t>> next)
      : service(owner), all_(std::move(all)), next_(std::move(next)) {}
  // What use_service needs; never used, as has_service is asked first.
  explicit LoopContexts(boost::asio::execution_context& owner) : service(owner) {}

  boost::asio::io_context* Next() {
    if (!all_ || all_->empty()) return nullptr;
    return (*all_)[next_->fetch_add(1, std::memory_order_relaxed) % all_->size()];
  }

 private:
  void shutdown() override {}
  std::shared_ptr<std::vector<boost::asio::io_context*>> all_;
  std::shared_ptr<std::atomic<size_t>> next_;
};

}  // namespace

// An io_context whose shutdown the loop can call: a coroutine frame on one
// context may own objects of another (a server's connection table, say), so
// every context must be shut down, its pending work destroyed, before any is
// destroyed.
class EventLoop::LoopContext : public boost::asio::io_context {
 public:
  using io_context::io_context;
  using execution_context::shutdown;
};

EventLoop::EventLoop(int threads) {
  if (threads < 1) threads = 1;
  auto all = std::make_shared<std::vector<boost::asio::io_context*>>();
  auto next = std::make_shared<std::atomic<size_t>>(0);
  for (int i = 0; i < threads; ++i) {
    // Concurrency hint 1: one thread runs it (posts from other threads still lock).
    contexts_.push_back(std::make_unique<LoopContext>(1));
    all->push_back(contexts_.back().get());
  }
  for (auto& io : contexts_) {
    boost::asio::make_service<LoopContexts>(*io, all, next);
    work_.push_back(boost::asio::make_work_guard(*io));
  }
  for (auto& io : contexts_) threads_.emplace_back([ctx = io.get()] { ctx->run(); });
}

EventLoop::~EventLoop() {
  Stop();
  for (auto& t : threads_) t.join();
  for (auto& io : contexts_) io->shutdown();
}

boost::asio::io_context& EventLoop::context() { return *contexts_.front(); }

void EventLoop::Stop() {
  for (auto& w : work_) w.reset();
  for (auto& io : contexts_) io->stop();
}

namespace {

// The next of the loop's contexts; null for a context that is not a loop's.
boost::asio::io_context* nextLoopContext(boost::asio::io_context& from) {
  if (!boost::asio::has_service<LoopContexts>(from)) return nullptr;
  return boost::asio::use_service<LoopContexts>(from).Next();
}

}  // namespace

Executor NextSerialExecutor(boost::asio::io_context& from) {
  if (auto* next = nextLoopContext(from)) return next->get_executor();
  return boost::asio::make_strand(from);
}

Executor EventLoop::MakeStrand() { return boost::asio::make_strand(NextContext(context())); }

boost::asio::io_context& NextContext(boost::asio::io_context& from) {
  auto* next = nextLoopContext(from);
  return next ? *next : from;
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

namespace {
Task<void> callBlocking(std::function<void()>* fn) {
  (*fn)();
  co_return;
}
}  // namespace

Task<void> RunBlocking(std::function<void()> fn) {
  // Never destroyed: a call may still be running when statics go.
  static auto* pool = new boost::asio::thread_pool(2);
  co_await boost::asio::co_spawn(pool->get_executor(), callBlocking(&fn), boost::asio::use_awaitable);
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
  auto next = SteadyAfter(s->period);
  while (!s->stopped.load()) {
    s->timer.expires_at(next);
    co_await s->timer.async_wait(kNoError);
    if (s->stopped.load()) break;
    s->fn();
    next = AddSaturating(next, s->period);
    // A tick that was missed is skipped rather than fired in a burst.
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = AddSaturating(now, s->period);
  }
}

}  // namespace platform
