#pragma once
// The processor count shown at start-up and the per-CPU load line of -cpu.

#include <string>
#include <vector>

namespace vornax {

// The smaller of the CPUs the process may run on (its affinity mask) and the
// logical CPUs online; at least 1.
int MaxParallelism();

// The load row: "|" then one cell per CPU, each the percentage rounded to a
// whole number (halves away from zero), right-aligned in three places and
// followed by "|". With colorize a cell is wrapped in red above 80, yellow
// above 50, green otherwise, and "\x1b[0m"; without it the row has no escapes.
// {7, 42, 100, 0} reads "|  7| 42|100|  0|".
std::string FormatCPULoad(const std::vector<double>& percentages, bool colorize);

// The load row of every CPU since the previous call (the first call: since
// boot), from one process-wide sampler; safe from any thread. A failing
// sampler gives the row "|".
std::string GetCPULoad(bool colorize);

}  // namespace vornax
