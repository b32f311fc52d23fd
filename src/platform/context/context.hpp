#pragma once
// Cancellation contexts: a tree of scopes that end by cancel or by deadline.
// A child ends when its parent ends; cancel never waits. Err() tells why a
// context ended. Contexts are passed explicitly and are cheap to copy.
//
// Thread safety: every operation may be called from any thread. Callbacks
// registered with OnDone run on the thread that ends the context (or at once
// when it has already ended) and must not block.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/base/error.hpp"
#include "platform/base/time.hpp"

namespace platform {

namespace detail {
struct ContextState;
}

// "context canceled" and "context deadline exceeded".
const Error& Canceled();
const Error& DeadlineExceeded();

class Context;

// Keeps an OnDone callback registered; destroying it (or Reset) removes the
// callback if it has not run yet.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& other) noexcept { *this = std::move(other); }
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Reset(); }
  void Reset();

 private:
  friend class Context;
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  Subscription(std::weak_ptr<detail::ContextState> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  std::weak_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The root: never ends.
  static Context Background();
  Context() : Context(Background()) {}

  bool Done() const;
  // None while running; Canceled() or DeadlineExceeded() once ended.
  Error Err() const;
  std::optional<SteadyTime> Deadline() const;
  // Runs fn once when the context ends.
  [[nodiscard]] Subscription OnDone(std::function<void()> fn) const;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, SteadyTime);
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Ends at deadline, or earlier with its parent or its cancel.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

}  // namespace platform
