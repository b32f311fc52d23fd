/*
 * Tests the cancellation contexts and the event-loop helpers built on them. Contexts form a tree:
 * cancelling one, or passing its deadline, ends it and every descendant but never an ancestor, and
 * OnDone callbacks run once unless their Subscription was dropped first. The loop tests spawn
 * coroutine tasks on strands of an EventLoop and poll for their effects with eventually, since the
 * work runs on the loop's threads and not on the test's. Queue is checked on its own, without a
 * loop.
 */
#include "platform/context/context.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/context/loop.hpp"
#include "platform/context/queue.hpp"

using namespace platform;
using namespace std::chrono_literals;

namespace {

// Waits up to a generous bound for cond; the bound only guards against hangs.
template <class F>
bool eventually(F cond, std::chrono::seconds bound = 10s) {
  auto end = std::chrono::steady_clock::now() + bound;
  // cond is checked before the clock, so a condition already true returns at once without
  // sleeping.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
}

TEST(Context, CancelEndsChildrenNotParent) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithCancel(child);
  int calls = 0;
  // The callback fires only while sub is alive; dropping the Subscription unsubscribes, as
  // UnsubscribedCallbackNeverRuns shows.
  auto sub = grandchild.OnDone([&] { ++calls; });

  cancelChild();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err(), Canceled());
  EXPECT_EQ(grandchild.Err().message(), "context canceled");
  EXPECT_EQ(calls, 1);

  cancelChild();  // a second cancel changes nothing
  // cancelParent reaches the grandchild again through the chain, yet calls stays at 1: a context
  // ends once and keeps its first error.
  cancelParent();
  EXPECT_EQ(calls, 1);
}

TEST(Context, ParentKnownOnlyByItsCancelStillEndsItsChildren) {
  // The shape of a server's life: a cancellable context, then one with a
  // deadline derived from it that replaces it in the only variable.
  auto [ctx, cancel] = WithCancel(Context::Background());
  CancelFunc release;
  // From here ctx names the timeout child; its cancellable parent is reachable only through
  // cancel, and the child must still end when that is called.
  std::tie(ctx, release) = WithTimeout(ctx, 1h);
  cancel();
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err(), Canceled());
  // release runs on a context that has already ended.
  release();
}

TEST(Context, ChildOfEndedParentIsBornEnded) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, cancelChild] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  int calls = 0;
  auto sub = child.OnDone([&] { ++calls; });
  EXPECT_EQ(calls, 1);  // runs at once
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto [child, cancelChild] = WithCancel(ctx);
  ASSERT_TRUE(ctx.Deadline());
  // A child without a deadline of its own reports its parent's.
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  ASSERT_TRUE(eventually([&] { return child.Done(); }));
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
  EXPECT_EQ(child.Err(), DeadlineExceeded());
}

TEST(Context, PastDeadlineEndsAtOnceAndLaterDeadlineKeepsParents) {
  // A deadline one second in the past ends the context while it is built, without waiting for a
  // timer.
  auto [past, c1] = WithDeadline(Context::Background(), std::chrono::steady_clock::now() - 1s);
  EXPECT_TRUE(past.Done());
  EXPECT_EQ(past.Err(), DeadlineExceeded());

  auto [outer, c2] = WithTimeout(Context::Background(), 1h);
  // The child asks for a later deadline than its parent; the earlier one is kept, so inner's
  // deadline is outer's one-hour mark.
  auto [inner, c3] = WithTimeout(outer, 2h);
  EXPECT_EQ(inner.Deadline(), outer.Deadline());
}

TEST(Context, TimeoutsBeyondTheClockHoldAtItsEnd) {
  struct Case {
    const char* name;
    Duration timeout;
  };
  // The first case is the largest whole number of seconds that fits in INT64_MAX nanoseconds.
  // Added to the current time, either one would pass the clock's end, so the deadline must hold at
  // SteadyTime::max and the context must not be born ended.
  const Case cases[] = {
      {"the largest whole seconds", std::chrono::seconds(INT64_MAX / 1'000'000'000)},
      {"the largest duration", Duration::max()},
  };
  for (const auto& c : cases) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), c.timeout);
    EXPECT_FALSE(ctx.Done()) << c.name;
    ASSERT_TRUE(ctx.Deadline()) << c.name;
    EXPECT_EQ(*ctx.Deadline(), SteadyTime::max()) << c.name;
  }
}

TEST(Time, AddSaturatingHoldsAtTheEnds) {
  const SteadyTime origin{};
  const SteadyTime late = SteadyTime::max() - 1s;
  struct Case {
    SteadyTime t;
    Duration d;
    SteadyTime sum;
  };
  // Worked cases: 1h plus or minus 1s stays exact; late lies one second before the end, so adding
  // 1s lands exactly on max and adding Duration::max clamps there; min + 1s minus 2s clamps to
  // min.
  const Case cases[] = {
      {origin + 1h, 1s, origin + 1h + 1s},
      {origin + 1h, -1s, origin + 1h - 1s},
      {late, 1s, SteadyTime::max()},
      {late, Duration::max(), SteadyTime::max()},
      {SteadyTime::min() + 1s, -2s, SteadyTime::min()},
  };
  for (const auto& c : cases) EXPECT_EQ(AddSaturating(c.t, c.d), c.sum) << c.d.count();
  // The Duration overload: max - 1s + 1s is max exactly, so no clamping is needed; adding 2s would
  // pass the end and holds at max, and the negative end clamps likewise.
  EXPECT_EQ(AddSaturating(Duration::max() - 1s, 1s), Duration::max() - 1s + 1s);
  EXPECT_EQ(AddSaturating(Duration::max() - 1s, 2s), Duration::max());
  EXPECT_EQ(AddSaturating(Duration::min() + 1s, -2s), Duration::min());
}

TEST(Context, CancelBeforeDeadlineReportsCanceled) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
  // Cancelled before the hour is up: Err is Canceled, not DeadlineExceeded.
  cancel();
  EXPECT_EQ(ctx.Err(), Canceled());
}

TEST(Context, UnsubscribedCallbackNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  {
    // sub is destroyed at the end of this block, before cancel is called.
    auto sub = ctx.OnDone([&] { ++calls; });
  }
  cancel();
  EXPECT_EQ(calls, 0);
}

TEST(Context, ConcurrentCancelRunsCallbacksOnce) {
  // Fifty rounds give the race between four concurrent cancels a chance to show; each round needs
  // exactly 8 calls, one per callback.
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<int> calls{0};
    std::vector<Subscription> subs;
    for (int i = 0; i < 8; ++i) subs.push_back(ctx.OnDone([&] { calls++; }));
    std::vector<std::thread> threads;
    // Each thread holds its own copy of the CancelFunc.
    for (int i = 0; i < 4; ++i) threads.emplace_back([c = cancel] { c(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(calls.load(), 8);
  }
}

TEST(Loop, WaitDoneAndSleepForEndWithTheContext) {
  EventLoop loop(2);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> waited{false};
  std::atomic<int> sleepResult{-1};
  Spawn(loop.MakeStrand(), WaitDone(ctx), "wait", [&] { waited = true; });
  // SleepFor must end with Canceled as soon as ctx is cancelled, not after the hour.
  Spawn<Error>(loop.MakeStrand(), SleepFor(ctx, std::chrono::hours(1)), "sleep",
               [&](Error e) { sleepResult = e == Canceled() ? 1 : 0; });
  // Gives both tasks time to start and to show they do not end before cancel.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(waited);
  cancel();
  ASSERT_TRUE(eventually([&] { return waited.load() && sleepResult.load() >= 0; }));
  EXPECT_EQ(sleepResult.load(), 1);
}

TEST(Loop, SleepForRunsItsCourse) {
  EventLoop loop(1);
  std::atomic<int> result{-1};
  Spawn<Error>(loop.MakeStrand(), SleepFor(Context::Background(), 5ms), "sleep",
               [&](Error e) { result = e ? 0 : 1; });
  ASSERT_TRUE(eventually([&] { return result.load() >= 0; }));
  EXPECT_EQ(result.load(), 1);
}

TEST(Loop, TaskThatThrowsEndsWithItsFailure) {
  // done must run however a task ends: a caller that counts its tasks (the
  // job runner) would otherwise wait for ever.
  EventLoop loop(1);
  // Each task first posts itself back to its executor, so the throw happens after a suspension,
  // inside the running coroutine.
  auto throwing = [](bool std) -> Task<Error> {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    if (std) throw std::length_error("field value too large");
    throw 42;
  };
  auto throwingVoid = [](bool std) -> Task<void> {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    if (std) throw std::runtime_error("broken");
    throw 42;
  };
  struct Case {
    bool std;
    std::string want;
  };
  // A standard exception's message passes through unchanged; any other thrown value becomes
  // "unknown exception". want is read only for the second kind.
  for (const Case& c : {Case{true, ""}, Case{false, "unknown exception"}}) {
    std::mutex mu;
    std::vector<std::string> seen;  // what failed and done were handed, in order
    std::atomic<int> ended{0};
    auto note = [&](std::string s) {
      std::lock_guard lock(mu);
      seen.push_back(std::move(s));
    };
    Spawn<Error>(
        loop.MakeStrand(), throwing(c.std), "value task",
        [&](Error e) {
          note("done " + e.message());
          ended++;
        },
        [&](Error e) { note("failed " + e.message()); });
    ASSERT_TRUE(eventually([&] { return ended.load() == 1; }));
    Spawn(
        loop.MakeStrand(), throwingVoid(c.std), "void task", [&] { ended++; },
        [&](Error e) { note("failed " + e.message()); });
    ASSERT_TRUE(eventually([&] { return ended.load() == 2; }));
    std::string first = c.std ? "field value too large" : c.want;
    std::string second = c.std ? "broken" : c.want;
    std::lock_guard lock(mu);
    // For the value task, failed runs before done and both get the same error; the void task's
    // done takes no argument, so only failed records that task.
    EXPECT_EQ(seen, (std::vector<std::string>{"failed " + first, "done " + first, "failed " + second}));
  }
}

TEST(Loop, NotifierKeepsWakeUpsThatCameEarly) {
  EventLoop loop(2);
  auto strand = loop.MakeStrand();
  Notifier notifier(strand);
  // The wake-up is kept, so the Wait spawned afterwards completes instead of hanging.
  notifier.Notify();  // before anyone waits
  std::atomic<bool> woke{false};
  Spawn(strand, notifier.Wait(), "wait", [&] { woke = true; });
  ASSERT_TRUE(eventually([&] { return woke.load(); }));
}

TEST(Loop, TickerTicksUntilStopped) {
  EventLoop loop(2);
  std::atomic<int> ticks{0};
  auto ticker = std::make_unique<Ticker>(loop.MakeStrand(), 2ms, [&] { ticks++; });
  ASSERT_TRUE(eventually([&] { return ticks.load() >= 3; }));
  // Waits 10ms for any tick already on its way, then requires no further tick over the next 20ms.
  ticker->Stop();
  std::this_thread::sleep_for(10ms);
  int after = ticks.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ticks.load(), after);
}

TEST(Loop, TickerWithAPeriodBeyondTheClockNeverTicks) {
  EventLoop loop(1);
  std::atomic<int> ticks{0};
  // A period of Duration::max must not overflow into an expiry that is immediate or already past.
  Ticker ticker(loop.MakeStrand(), Duration::max(), [&] { ticks++; });
  std::this_thread::sleep_for(50ms);
  ticker.Stop();
  EXPECT_EQ(ticks.load(), 0);
}

TEST(Loop, ContextsAreDealtOutInTurnAndEachKeepsOneThread) {
  EventLoop loop(3);
  std::vector<boost::asio::io_context*> dealt;
  // Six calls over three contexts, dealt in turn, so the fourth to sixth repeat the first three.
  for (int i = 0; i < 6; ++i) dealt.push_back(&NextContext(loop.context()));
  std::set<boost::asio::io_context*> distinct(dealt.begin(), dealt.end());
  EXPECT_EQ(distinct.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(dealt[i], dealt[i + 3]);
  // Whatever is posted to one context runs on the same thread; the three
  // contexts run on three threads.
  std::mutex mu;
  std::map<boost::asio::io_context*, std::set<std::thread::id>> threads;
  std::atomic<int> ran{0};
  // Each context appears twice in dealt, and 6 entries × 20 posts give the 120 awaited below.
  for (auto* io : dealt) {
    for (int k = 0; k < 20; ++k) {
      boost::asio::post(*io, [&, io] {
        std::lock_guard lock(mu);
        threads[io].insert(std::this_thread::get_id());
        ran++;
      });
    }
  }
  ASSERT_TRUE(eventually([&] { return ran.load() == 120; }));
  std::set<std::thread::id> all;
  for (auto& [io, ids] : threads) {
    EXPECT_EQ(ids.size(), 1u);
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), 3u);
  // A context that is not a loop's is kept, and gets a strand.
  boost::asio::io_context own;
  // A plain io_context is returned as is; NextSerialExecutor wraps it in a strand on that same
  // context.
  EXPECT_EQ(&NextContext(own), &own);
  auto ex = NextSerialExecutor(own);
  EXPECT_EQ(&boost::asio::query(ex, boost::asio::execution::context), &own);
  EXPECT_NE(ex.target<boost::asio::strand<boost::asio::io_context::executor_type>>(), nullptr);
}

TEST(Queue, NeverBlocksAndWakesTheConsumer) {
  int pushes = 0;
  // Capacity 2. The callback runs only for an accepted push, so the refused third push leaves
  // pushes at 2.
  Queue<int> q(2, [&] { ++pushes; });
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(pushes, 2);
  // Items come out in the order they went in, and an empty queue gives nullopt rather than
  // blocking.
  EXPECT_EQ(q.TryPop(), 1);
  EXPECT_EQ(q.TryPop(), 2);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

}  // namespace
