#pragma once
// Waits for a condition that another thread makes true.

#include <chrono>
#include <thread>

namespace testsupport {

// Polls cond until it holds or bound passes; the bound only guards against hangs.
template <class F>
bool eventually(F cond, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace testsupport
