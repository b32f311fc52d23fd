#pragma once
// A bounded multi-producer queue that never blocks its producers: TryPush
// fails when the queue is full. An optional hook runs after every push, so a
// consumer on an event loop can be woken.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace platform {

template <class T>
class Queue {
 public:
  explicit Queue(size_t capacity, std::function<void()> onPush = {})
      : capacity_(capacity), onPush_(std::move(onPush)) {}

  bool TryPush(T value) {
    {
      std::lock_guard lock(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    if (onPush_) onPush_();
    return true;
  }

  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  mutable std::mutex mu_;
  std::deque<T> items_;
  size_t capacity_;
  std::function<void()> onPush_;
};

}  // namespace platform
