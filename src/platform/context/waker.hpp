#pragma once
// A wake-up for one task on a serial executor, for protocol code that pumps
// a loop (a session's read and write loops). Include only from .cpp files:
// it brings in Asio.
//
// Wake before Wait is kept. The waiter is resumed with defer: after the
// current handler, on this thread, without a timer or a wake-up of another
// thread. Not thread-safe: Wake and Wait run on the executor given.
//
// A task parked in a Waker is held by the Waker, not by the io_context, so a
// context destroyed under it would never free it (nor what its frame owns).
// Each context therefore keeps a registry of its Wakers and drops the parked
// tasks when it shuts down.

#include <functional>
#include <mutex>
#include <unordered_set>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/context/task.hpp"

namespace platform {

class Waker;

namespace detail {

class WakerRegistry final : public boost::asio::execution_context::service {
 public:
  using key_type = WakerRegistry;
  static inline boost::asio::execution_context::id id;
  explicit WakerRegistry(boost::asio::execution_context& ctx) : service(ctx) {}
  void Add(Waker* w) {
    std::lock_guard lock(mu_);
    live_.insert(w);
  }
  void Remove(Waker* w) {
    std::lock_guard lock(mu_);
    live_.erase(w);
  }
  inline void shutdown() override;

 private:
  std::mutex mu_;
  std::unordered_set<Waker*> live_;
};

}  // namespace detail

class Waker {
 public:
  explicit Waker(const boost::asio::any_io_executor& ex)
      : ex_(ex),
        registry_(&boost::asio::use_service<detail::WakerRegistry>(
            boost::asio::query(ex, boost::asio::execution::context))) {
    registry_->Add(this);
  }
  ~Waker() { registry_->Remove(this); }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  void Wake() {
    woken_ = true;
    if (!waiter_) return;
    auto h = std::exchange(waiter_, nullptr);
    boost::asio::defer(ex_, std::move(h));
  }
  Task<void> Wait() {
    while (!woken_) {
      co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
          [this](auto handler) { waiter_ = [h = std::move(handler)]() mutable { std::move(h)(); }; },
          boost::asio::use_awaitable);
    }
    woken_ = false;
  }

 private:
  friend class detail::WakerRegistry;
  boost::asio::any_io_executor ex_;
  detail::WakerRegistry* registry_;
  std::move_only_function<void()> waiter_;
  bool woken_ = false;
};

// Destroying a parked task can destroy other Wakers (its frame owns them),
// so each one is taken out under the lock and dropped outside it.
inline void detail::WakerRegistry::shutdown() {
  for (;;) {
    std::move_only_function<void()> parked;
    {
      std::lock_guard lock(mu_);
      for (Waker* w : live_) {
        if (w->waiter_) {
          parked = std::move(w->waiter_);
          w->waiter_ = nullptr;
          break;
        }
      }
    }
    if (!parked) return;
    parked = nullptr;
  }
}

}  // namespace platform
