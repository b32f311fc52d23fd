#pragma once
// CPU and heap profiles of the process, in pprof format.

#include <cstddef>
#include <string>

#include "platform/base/error.hpp"

namespace platform {

// Starts sampling the CPU into path (which must be writable).
Error StartCPUProfile(const std::string& path);
// Stops sampling and completes the file.
void StopCPUProfile();

// Makes the heap profiler's walk of the stack, which it takes at every
// allocation, cheap: the allocator picks how it walks stacks from its
// environment as it loads, and its default (libunwind) costs up to 100 µs
// and some 50 system calls a walk, where the compiler's unwinder takes a few
// µs and none. So the program runs itself again (argv as main got it) with
// that choice made, unless its environment already makes one; this returns
// only when it did not. Call it before anything that cannot be done twice.
void PrepareHeapProfile(char** argv);
// Starts recording allocations, so that a heap profile can be written later.
Error StartHeapProfile();
// Writes the profile of the memory in use now into path (created or truncated).
Error WriteHeapProfile(int fd);

// Grows the allocator's heap by bytes now, without touching them, so that
// the first allocations of a measurement are served from it: tcmalloc walks
// the stack (a libunwind walk costing a few hundred system calls) each time
// its heap grows, and in a fresh process that falls between the connect and
// the request. A no-op under the sanitizers' allocator.
void ReserveHeap(size_t bytes);

}  // namespace platform
