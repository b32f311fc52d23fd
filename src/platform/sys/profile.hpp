#pragma once
// CPU and heap profiles of the process, in pprof format.

#include <string>

#include "platform/base/error.hpp"

namespace platform {

// Starts sampling the CPU into path (which must be writable).
Error StartCPUProfile(const std::string& path);
// Stops sampling and completes the file.
void StopCPUProfile();

// Starts recording allocations, so that a heap profile can be written later.
Error StartHeapProfile();
// Writes the profile of the memory in use now into path (created or truncated).
Error WriteHeapProfile(int fd);

}  // namespace platform
