#include "platform/context/context.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

const Error& Canceled() {
  static const Error e("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::atomic<bool> done{false};
  Error err;
  std::optional<SteadyTime> deadline;
  uint64_t nextId = 1;
  // OnDone callbacks and child contexts, each in id order (ids only rise).
  // Flat: a context has a handful, and they come and go with every request.
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  std::vector<std::pair<uint64_t, std::weak_ptr<ContextState>>> children;
  Subscription parentLink;  // keeps this registered with the parent
  // Keeps the parent alive while this context runs: a parent that only its
  // cancel function names must still end its children when it is called.
  std::shared_ptr<ContextState> parent;
  uint64_t timerId = 0;     // entry in the deadline thread, 0 for none

  void cancel(const Error& why);
};

// One thread serves every deadline of the process: contexts stay free of
// any event loop.
class DeadlineThread {
 public:
  static DeadlineThread& Get() {
    static auto* t = new DeadlineThread();  // never destroyed: contexts may outlive statics
    return *t;
  }

  uint64_t Add(SteadyTime when, std::weak_ptr<ContextState> state) {
    std::lock_guard lock(mu_);
    uint64_t id = nextId_++;
    auto key = std::make_pair(when, id);
    // The thread waits for the earliest entry: only a new earliest one
    // changes its wait. Waking it for every entry made thousands of workers
    // starting at once contend for the lock with it.
    bool earliest = entries_.empty() || key < entries_.begin()->first;
    entries_.emplace(key, std::move(state));
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    if (earliest) cv_.notify_one();
    return id;
  }

  void Remove(SteadyTime when, uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase(std::make_pair(when, id));
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      // A copy: Remove may erase the entry while we wait.
      const SteadyTime due = first->first.first;
      if (std::chrono::steady_clock::now() < due) {
        cv_.wait_until(lock, due);
        continue;
      }
      auto state = first->second.lock();
      entries_.erase(first);
      lock.unlock();
      if (state) state->cancel(DeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<SteadyTime, uint64_t>, std::weak_ptr<ContextState>> entries_;
  uint64_t nextId_ = 1;
  std::thread thread_;
};

// Removes the entry with id from an id-ordered list; false when absent.
template <class List>
bool eraseId(List& list, uint64_t id, typename List::value_type& out) {
  auto it = std::lower_bound(list.begin(), list.end(), id, [](const auto& e, uint64_t k) { return e.first < k; });
  if (it == list.end() || it->first != id) return false;
  out = std::move(*it);
  list.erase(it);
  return true;
}

void ContextState::cancel(const Error& why) {
  decltype(callbacks) toRun;
  decltype(children) toEnd;
  Subscription link;
  std::shared_ptr<ContextState> parentRef;
  {
    std::lock_guard lock(mu);
    if (done.load(std::memory_order_relaxed)) return;
    err = why;
    done.store(true, std::memory_order_release);
    toRun.swap(callbacks);
    toEnd.swap(children);
    link = std::move(parentLink);
    parentRef = std::move(parent);
    if (timerId != 0 && deadline) DeadlineThread::Get().Remove(*deadline, timerId);
    timerId = 0;
  }
  for (auto& [id, child] : toEnd) {
    if (auto c = child.lock()) c->cancel(why);
  }
  for (auto& [id, fn] : toRun) fn();
  // link and parentRef are released here, outside our lock.
}

}  // namespace detail

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Subscription::Reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    // What is removed is destroyed outside the lock.
    decltype(s->callbacks)::value_type callback;
    decltype(s->children)::value_type child;
    std::lock_guard lock(s->mu);
    if (!detail::eraseId(s->callbacks, id_, callback)) detail::eraseId(s->children, id_, child);
  }
  state_.reset();
  id_ = 0;
}

Context Context::Background() {
  static const auto root = std::make_shared<detail::ContextState>();
  return Context(root);
}

bool Context::Done() const { return state_->done.load(std::memory_order_acquire); }

Error Context::Err() const {
  if (!Done()) return {};
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<SteadyTime> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

Subscription Context::OnDone(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done.load(std::memory_order_relaxed)) {
      uint64_t id = state_->nextId++;
      state_->callbacks.emplace_back(id, std::move(fn));
      return Subscription(state_, id);
    }
  }
  fn();
  return {};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = std::make_shared<detail::ContextState>();
  std::weak_ptr<detail::ContextState> weak = state;
  auto& p = *parent.state_;
  Subscription link;
  bool parentDone = false;
  {
    std::lock_guard lock(p.mu);
    state->deadline = p.deadline;
    parentDone = p.done.load(std::memory_order_relaxed);
    if (!parentDone) {
      uint64_t id = p.nextId++;
      p.children.emplace_back(id, weak);
      link = Subscription(parent.state_, id);
    }
  }
  if (parentDone) {
    state->cancel(parent.Err());
  } else {
    std::lock_guard lock(state->mu);
    if (!state->done) {
      state->parentLink = std::move(link);
      state->parent = parent.state_;
    }
  }
  auto cancel = [weak] {
    if (auto s = weak.lock()) s->cancel(Canceled());
  };
  return {Context(std::move(state)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  if (auto pd = parent.Deadline(); pd && *pd <= deadline) return WithCancel(parent);
  auto [ctx, cancel] = WithCancel(parent);
  auto& s = ctx.state_;
  if (std::chrono::steady_clock::now() >= deadline) {
    s->cancel(DeadlineExceeded());
    return {ctx, cancel};
  }
  std::lock_guard lock(s->mu);
  s->deadline = deadline;
  if (!s->done) s->timerId = detail::DeadlineThread::Get().Add(deadline, s);
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, SteadyAfter(timeout));
}

}  // namespace platform
