#pragma once
// The event loop side of tasks and contexts. Include only from .cpp files:
// it brings in Asio.
//
//   EventLoop       one io_context per thread; connections and workers are
//                   spread over them and stay where they start
//   NextContext     the context a new connection or worker should go to
//   NextSerialExecutor  the same, as an executor that runs one task at a time
//   Spawn           starts a task; one that throws is logged and ends all the same
//   WaitDone        completes when a context ends
//   SleepFor        a pause that ends early with its context
//   RunBlocking     a blocking call on a thread of its own pool
//   Notifier        wakes one waiting task; wake-ups are never lost
//   Ticker          calls a function at a fixed period until stopped

#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "platform/context/context.hpp"
#include "platform/context/task.hpp"

namespace platform {

using Executor = boost::asio::any_io_executor;

// Each thread runs an io_context of its own: what runs on one context never
// hops to another thread, so a connection's steps cost no cross-thread
// wake-ups and need no locks. context() is the first one, where the program's
// own tasks run; NextContext hands out all of them in turn.
class EventLoop {
 public:
  explicit EventLoop(int threads);
  ~EventLoop();  // stops the loop and joins its threads
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  boost::asio::io_context& context();
  // A new strand on the next context: tasks on one strand never run at the
  // same time.
  Executor MakeStrand();
  void Stop();

 private:
  class LoopContext;
  std::vector<std::unique_ptr<LoopContext>> contexts_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// For a context of an EventLoop, its contexts in turn; any other context
// (one a test runs on its own threads, say) is returned as it is.
boost::asio::io_context& NextContext(boost::asio::io_context& from);

// An executor whose tasks never run at the same time, on NextContext(from):
// a loop's context as it is (one thread runs it, so it needs no strand), a
// strand on any other.
Executor NextSerialExecutor(boost::asio::io_context& from);

// The error an exception stands for: its what(), or "unknown exception".
Error ExceptionError(std::exception_ptr e);

namespace detail {
// Logs that the task named name threw e; the failure as an error.
Error ReportTaskFailure(const std::string& name, std::exception_ptr e);
}

// Starts task on ex. done (optional) runs with its result when it ends. A
// task that throws ends all the same: the failure is written to standard
// error, failed (optional) runs with it, and then done, with the failure as
// its result when T can carry an error (Error, Result), else with T{}.
template <class T>
void Spawn(Executor ex, Task<T> task, std::string name, std::function<void(T)> done = {},
           std::function<void(Error)> failed = {}) {
  detail::tasksAlive.fetch_add(1, std::memory_order_relaxed);
  boost::asio::co_spawn(ex, std::move(task),
                        [name = std::move(name), done = std::move(done), failed = std::move(failed)](
                            std::exception_ptr e, T value) {
                          detail::tasksAlive.fetch_sub(1, std::memory_order_relaxed);
                          if (e) {
                            Error err = detail::ReportTaskFailure(name, e);
                            if (failed) failed(err);
                            if (!done) return;
                            if constexpr (std::is_constructible_v<T, Error>) {
                              value = T(err);
                            } else if constexpr (std::is_constructible_v<T, std::unexpected<Error>>) {
                              value = T(std::unexpected(err));
                            } else {
                              value = T{};
                            }
                          }
                          if (done) done(std::move(value));
                        });
}

// As above; done runs however the task ended.
inline void Spawn(Executor ex, Task<void> task, std::string name, std::function<void()> done = {},
                  std::function<void(Error)> failed = {}) {
  detail::tasksAlive.fetch_add(1, std::memory_order_relaxed);
  boost::asio::co_spawn(ex, std::move(task),
                        [name = std::move(name), done = std::move(done), failed = std::move(failed)](std::exception_ptr e) {
                          detail::tasksAlive.fetch_sub(1, std::memory_order_relaxed);
                          if (e) {
                            Error err = detail::ReportTaskFailure(name, e);
                            if (failed) failed(err);
                          }
                          if (done) done();
                        });
}

// Completes when ctx ends (at once when it has ended).
Task<void> WaitDone(Context ctx);

// Waits d, or less when ctx ends first; returns ctx.Err() in that case.
Task<Error> SleepFor(Context ctx, Duration d);

// Runs fn on a small pool of threads kept for blocking calls (name lookups,
// file reads) and resumes on the caller's executor once it returned: a loop
// thread never waits for the system itself.
Task<void> RunBlocking(std::function<void()> fn);

// Wakes a task waiting in Wait. Notify may be called from any thread; Wait
// must be awaited from tasks on the executor given at construction (a strand).
// A Notify with nobody waiting is kept for the next Wait.
class Notifier {
 public:
  explicit Notifier(Executor ex);
  void Notify() const;
  Task<void> Wait() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Calls fn every period, on a strand of ex, until Stop (or destruction).
// A tick that falls due while fn still runs is skipped, not queued.
class Ticker {
 public:
  Ticker(Executor ex, Duration period, std::function<void()> fn);
  ~Ticker() { Stop(); }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  void Stop();

 private:
  struct State;
  static Task<void> run(std::shared_ptr<State> s);
  std::shared_ptr<State> state_;
};

}  // namespace platform
