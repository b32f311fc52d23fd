/*
 * Tests /proc/stat parsing into per-CPU busy and total counters, and the percentages computed
 * between two samples. It also tests a CPUSampler that reads a given file and keeps its last good
 * sample for the next delta. The parser is fed strings, while the sampler tests rewrite a
 * temporary file between calls to Sample.
 */
#include "platform/sys/cpu_sampler.hpp"

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

namespace platform {
namespace {

// The aggregate cpu line and the intr and ctxt lines yield no entry; only cpuN lines count.
constexpr const char* kStat =
    "cpu  5259 0 1817 103935 256 0 51 8 0 0\n"
    "cpu0 2869 0 717 52042 9 0 8 3 0 0\n"
    "cpu1 2389 1 1099 51892 247 2 43 4 7 0\n"
    "intr 1234 0 0\n"
    "ctxt 99\n";

TEST(ParseProcStat, PerCPULines) {
  auto times = ParseProcStat(kStat);
  ASSERT_TRUE(times.has_value()) << times.error().message();
  ASSERT_EQ(times->size(), 2u);
  EXPECT_EQ((*times)[0].cpu, 0);
  // Busy is user, nice, system, irq, softirq and steal, 3597 here; total adds idle and iowait,
  // giving 55648.
  EXPECT_EQ((*times)[0].busy, 2869u + 717 + 8 + 3);
  EXPECT_EQ((*times)[0].total, 2869u + 717 + 8 + 3 + 52042 + 9);
  // guest (7) is already part of user and is not counted twice.
  EXPECT_EQ((*times)[1].cpu, 1);
  EXPECT_EQ((*times)[1].busy, 2389u + 1 + 1099 + 2 + 43 + 4);
  EXPECT_EQ((*times)[1].total, (*times)[1].busy + 51892 + 247);
}

TEST(ParseProcStat, OldKernelsHaveFewerCounters) {
  auto times = ParseProcStat("cpu3 10 0 5 85\n");
  ASSERT_TRUE(times.has_value()) << times.error().message();
  ASSERT_EQ(times->size(), 1u);
  EXPECT_EQ((*times)[0].cpu, 3);
  EXPECT_EQ((*times)[0].busy, 15u);
  EXPECT_EQ((*times)[0].total, 100u);
}

TEST(ParseProcStat, MalformedLines) {
  // Rejected: fewer than four counters, a non-numeric counter, text after the CPU number, and a
  // negative counter.
  for (const char* text : {"cpu0 1 2 3\n", "cpu0 1 2 x 4\n", "cpu0x 1 2 3 4\n", "cpu0 1 2 3 -4\n"}) {
    auto times = ParseProcStat(text);
    ASSERT_FALSE(times.has_value()) << text;
    EXPECT_TRUE(times.error().message().starts_with("malformed /proc/stat line: cpu0")) << times.error().message();
  }
}

TEST(BusyPercentages, BetweenSamples) {
  std::vector<CPUTimes> before = {{0, 100, 1000}, {1, 500, 1000}, {2, 50, 60}};
  // Results follow after. Each CPU gets 100 times the busy delta over the total delta, and a zero
  // total delta gives 0. A CPU that is new or whose counters fell is measured from zero, as cpu3
  // shows with 30 busy of 120.
  std::vector<CPUTimes> after = {{0, 150, 1100}, {1, 500, 1000}, {2, 10, 20}, {3, 30, 120}};
  auto pct = BusyPercentages(before, after);
  ASSERT_EQ(pct.size(), 4u);
  EXPECT_DOUBLE_EQ(pct[0], 50.0);  // 50 busy of 100
  EXPECT_DOUBLE_EQ(pct[1], 0.0);   // no time passed
  EXPECT_DOUBLE_EQ(pct[2], 50.0);  // counters went back: from boot
  EXPECT_DOUBLE_EQ(pct[3], 25.0);  // new CPU: from boot
}

class CPUSamplerFile : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/cpu_sampler_testXXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = name;
  }
  void TearDown() override { std::remove(path_.c_str()); }
  void Write(const std::string& text) { std::ofstream(path_, std::ios::trunc) << text; }
  std::string path_;
};

TEST_F(CPUSamplerFile, FirstSampleSinceBootThenDeltas) {
  CPUSampler sampler(path_);
  Write("cpu  0 0 0 0\ncpu0 30 0 10 60 0 0 0 0\ncpu1 0 0 0 100 0 0 0 0\n");
  auto first = sampler.Sample();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // With no earlier sample each CPU is measured since boot: cpu0 is 40 busy of 100.
  EXPECT_EQ(*first, (std::vector<double>{40.0, 0.0}));

  Write("cpu  0 0 0 0\ncpu0 30 0 10 160 0 0 0 0\ncpu1 80 0 20 100 0 0 0 0\n");
  auto second = sampler.Sample();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  // Deltas from the first sample: cpu0 added 100 idle only, while cpu1 added 100 busy of 100.
  EXPECT_EQ(*second, (std::vector<double>{0.0, 100.0}));
}

TEST_F(CPUSamplerFile, FailureKeepsThePreviousSample) {
  CPUSampler sampler(path_);
  Write("cpu0 10 0 0 90\n");
  ASSERT_TRUE(sampler.Sample().has_value());
  Write("cpu0 garbage\n");
  EXPECT_FALSE(sampler.Sample().has_value());
  Write("cpu0 60 0 0 140\n");
  auto pct = sampler.Sample();
  ASSERT_TRUE(pct.has_value()) << pct.error().message();
  // The failed read left the first sample in place: 50 more busy over 100 more total.
  EXPECT_EQ(*pct, (std::vector<double>{50.0}));
}

TEST(CPUSampler, MissingFile) {
  CPUSampler sampler("/nonexistent/stat");
  auto pct = sampler.Sample();
  ASSERT_FALSE(pct.has_value());
  EXPECT_EQ(pct.error().message(), "open /nonexistent/stat: No such file or directory");
}

TEST(CPUSampler, ProcStat) {
  CPUSampler sampler;
  for (int i = 0; i < 2; ++i) {
    auto pct = sampler.Sample();
    ASSERT_TRUE(pct.has_value()) << pct.error().message();
    // The real file has one line per online CPU; the second pass is a delta.
    EXPECT_EQ(static_cast<int>(pct->size()), OnlineCPUs());
    for (double p : *pct) {
      EXPECT_GE(p, 0.0);
      EXPECT_LE(p, 100.0);
    }
  }
}

TEST(CPUCounts, Positive) {
  EXPECT_GE(UsableCPUs(), 1);
  EXPECT_LE(UsableCPUs(), OnlineCPUs());
}

}  // namespace
}  // namespace platform
