/*
 * Tests FormatCPULoad, which turns per-CPU percentages into a row of "|"-closed three-character
 * cells, optionally coloured, and GetCPULoad, which builds such a row for this machine.
 */
#include "vornax/cpu.hpp"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vornax {
namespace {

const std::string kRed = "\x1b[31m", kYellow = "\x1b[33m", kGreen = "\x1b[32m", kReset = "\x1b[0m";

TEST(FormatCPULoad, CellsRoundAndColour) {
  struct Case {
    double pct;
    std::string plain;
    std::string color;
  };
  // Values round half up (50.5 to 51, 0.5 to 1). The colours agree with using the rounded value:
  // green up to 50, yellow from 51 to 80, red above 80.
  const Case cases[] = {
      {50.4, " 50", kGreen},  {50.5, " 51", kYellow}, {80, " 80", kYellow}, {80.5, " 81", kRed},
      {100, "100", kRed},     {7, "  7", kGreen},     {0, "  0", kGreen},   {0.5, "  1", kGreen},
      {49.5, " 50", kGreen},  {79.5, " 80", kYellow}, {80.49, " 80", kYellow},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatCPULoad({c.pct}, false), "|" + c.plain + "|") << c.pct;
    EXPECT_EQ(FormatCPULoad({c.pct}, true), "|" + c.color + c.plain + kReset + "|") << c.pct;
  }
}

TEST(FormatCPULoad, Row) {
  EXPECT_EQ(FormatCPULoad({7, 42, 100, 0}, false), "|  7| 42|100|  0|");
  // An empty row is only the leading "|", with no colour codes even when colour is on.
  EXPECT_EQ(FormatCPULoad({}, false), "|");
  EXPECT_EQ(FormatCPULoad({}, true), "|");
  EXPECT_EQ(FormatCPULoad({10, 90}, true), "|" + kGreen + " 10" + kReset + "|" + kRed + " 90" + kReset + "|");
}

TEST(MaxParallelism, WithinTheMachine) {
  int n = MaxParallelism();
  EXPECT_GE(n, 1);
  unsigned hw = std::thread::hardware_concurrency();
  // hardware_concurrency returns 0 when unknown, so the upper bound is checked only otherwise.
  if (hw > 0) {
    EXPECT_LE(n, static_cast<int>(hw));
  }
}

TEST(GetCPULoad, OneCellPerCPU) {
  for (int call = 0; call < 2; ++call) {  // since boot, then since the first call
    std::string row = GetCPULoad(false);
    ASSERT_FALSE(row.empty());
    EXPECT_EQ(row.find('\x1b'), std::string::npos);
    // "|" plus four characters per CPU.
    EXPECT_EQ((row.size() - 1) % 4, 0u) << row;
    // The row may hold more cells than MaxParallelism, so only a lower bound is checked.
    EXPECT_GE(static_cast<int>((row.size() - 1) / 4), MaxParallelism()) << row;
  }
}

}  // namespace
}  // namespace vornax
