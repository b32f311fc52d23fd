#pragma once
// Bytes that never change and live as long as the process, such as a buffer
// that downloads are cut from. A writer may hold on to such bytes instead of
// copying them or waiting until they are written, and a clear connection may
// send them straight from their file.

#include <cstddef>
#include <span>

namespace platform {

struct SharedRegion {
  const char* data = nullptr;
  size_t size = 0;
  int fd = -1;  // a sealed memory file holding the bytes from offset 0; -1 for none
};

// A read-only copy of bytes in a sealed memory file mapped once (in memory
// that is never freed where no such file can be had), registered as a
// region. Thread-safe. Regions are never removed; a process has a handful.
std::span<const char> MakeSharedBytes(std::span<const char> bytes);

// The region that holds all of [p, p + n), or null. Lock-free.
const SharedRegion* FindSharedRegion(const void* p, size_t n);

}  // namespace platform
