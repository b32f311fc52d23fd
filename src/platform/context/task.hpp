#pragma once
// Tasks are Asio coroutines. This header is light: it names the coroutine
// type without pulling in the event loop.

#include <atomic>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

namespace platform {

template <class T = void>
using Task = boost::asio::awaitable<T>;

// The number of tasks started with Spawn that have not ended yet.
int64_t TasksAlive();

namespace detail {
extern std::atomic<int64_t> tasksAlive;
}

}  // namespace platform
