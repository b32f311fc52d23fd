// The job runner, driven with small jobs of the test's own.
#include "vornax/vornax.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/context/loop.hpp"
#include "platform/text/log.hpp"
#include "vornax/metrics.hpp"

using namespace std::chrono_literals;
using platform::Context;
using platform::Task;
using vornax::Error;
using vornax::JobList;
using vornax::Metrics;

namespace {

// What a test job does when it runs.
struct Script {
  int copies = 1;                       // workers per job
  int failInitAt = -1;                  // Init of this worker index fails
  platform::Duration work{0};           // how long Run works (ends early with its context)
  bool failRun = false;                 // Run returns an error after `work`
  int64_t bytes = 0;                    // counted into the record while working
  bool report = true;                   // put the record on the results queue
  bool throwRun = false;                // Run throws after `work`
  bool throwInit = false;               // Init throws
  std::atomic<int>* inits = nullptr;    // counts Init calls
  std::function<void()> onInit = {};    // runs in every Init
  std::atomic<int>* runs = nullptr;     // counts Run calls
  std::atomic<int>* cancelled = nullptr;  // counts runs that saw their context end
  std::atomic<int>* reported = nullptr;   // counts records the results queue took
};

class TestJob : public vornax::Job {
 public:
  explicit TestJob(Script s, std::string name = "test") : s_(s), name_(std::move(name)) {}

  JobList Expand(JobList jobs, int64_t group) override {
    for (int i = 0; i < s_.copies; ++i) {
      auto copy = std::make_shared<TestJob>(s_, name_);
      copy->group_ = group;
      jobs.push_back(copy);
    }
    return jobs;
  }
  std::string GetTarget() const override { return name_; }
  std::string GoString() const override { return "&TestJob{name:" + name_ + " group:" + std::to_string(group_) + "}"; }
  Error Init(Metrics* m) override {
    wm_ = m;
    if (s_.inits) (*s_.inits)++;
    if (s_.onInit) s_.onInit();
    if (s_.throwInit) throw std::runtime_error("init threw");
    if (m->Index == s_.failInitAt) return Error("init failed");
    m->InitNew();
    return {};
  }
  bool IsInfinite() const override { return false; }
  std::string PrintString(bool) const override { return name_; }
  Task<Error> Run(Context ctx) override {
    if (s_.runs) (*s_.runs)++;
    auto end = std::chrono::steady_clock::now() + s_.work;
    while (std::chrono::steady_clock::now() < end && !ctx.Done()) {
      if (s_.bytes > 0) wm_->WriteCounted(static_cast<size_t>(s_.bytes));
      co_await platform::SleepFor(ctx, 1ms);
    }
    if (ctx.Done() && s_.cancelled) (*s_.cancelled)++;
    if (s_.throwRun) throw std::runtime_error("run threw");
    {
      std::lock_guard lock(wm_->mutex);
      wm_->Done = true;
      wm_->Valid = true;
    }
    if (s_.report && wm_->ResultChan->TryPush(wm_->shared_from_this()) && s_.reported) (*s_.reported)++;
    if (s_.failRun) co_return Error("run failed");
    co_return Error{};
  }

 private:
  Script s_;
  std::string name_;
  int64_t group_ = 0;
  Metrics* wm_ = nullptr;
};

class Runner : public ::testing::Test {
 protected:
  vornax::RunResult run(JobList jobs, vornax::Options opt = {}, Context ctx = Context::Background(),
                        vornax::ProgressFunc progress = {}) {
    std::promise<vornax::RunResult> done;
    auto result = done.get_future();
    platform::Spawn<vornax::RunResult>(loop_.MakeStrand(), vornax::RunJobs(std::move(jobs), opt, ctx, progress),
                                       "runner", [&done](vornax::RunResult r) { done.set_value(std::move(r)); });
    EXPECT_EQ(result.wait_for(60s), std::future_status::ready);
    return result.get();
  }

  platform::EventLoop loop_{2};
};

}  // namespace

namespace {

TEST_F(Runner, JobListShowsEveryWorkerWithItsGroup) {
  // A job of three copies and a job of one: four workers, groups 0 and 1.
  auto list = vornax::ExpandJobs({std::make_shared<TestJob>(Script{.copies = 3}, "client"),
                                  std::make_shared<TestJob>(Script{}, "server")});
  EXPECT_EQ(vornax::FormatJobList(list),
            "Jobs:\n"
            "  0 &TestJob{name:client group:0}\n"
            "  1 &TestJob{name:client group:0}\n"
            "  2 &TestJob{name:client group:0}\n"
            "  3 &TestJob{name:server group:1}\n");
}

TEST_F(Runner, EmptyJobListEndsAtOnce) {
  auto r = run({});
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.workers.empty());
}

TEST_F(Runner, RecordsComeBackInWorkerOrderWithRunnerFields) {
  std::atomic<int> runs{0};
  auto r = run({std::make_shared<TestJob>(Script{.copies = 2, .work = 5ms, .bytes = 10, .runs = &runs}, "a"),
                std::make_shared<TestJob>(Script{.runs = &runs}, "b")});
  ASSERT_FALSE(r.err);
  ASSERT_EQ(r.workers.size(), 3u);
  EXPECT_EQ(runs.load(), 3);
  const char* targets[] = {"a", "a", "b"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r.workers[i]->Index, i);
    EXPECT_EQ(r.workers[i]->Target, targets[i]);
    EXPECT_NE(r.workers[i]->ResultChan, nullptr);
    EXPECT_TRUE(r.workers[i]->Snapshot().Done);
  }
  EXPECT_EQ(r.workers[0]->ResultChan, r.workers[2]->ResultChan);
  EXPECT_GT(r.workers[0]->Snapshot().TotalRead, 0);
}

TEST_F(Runner, InitFailureStopsTheRunBeforeAnythingRuns) {
  std::atomic<int> runs{0};
  auto r = run({std::make_shared<TestJob>(Script{.copies = 3, .failInitAt = 1, .runs = &runs})});
  EXPECT_EQ(r.err.message(), "init failed");
  EXPECT_TRUE(r.workers.empty());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.load(), 0);
}

TEST_F(Runner, RunErrorCancelsTheOtherWorkersPromptly) {
  std::atomic<int> cancelled{0};
  auto start = std::chrono::steady_clock::now();
  auto r = run({std::make_shared<TestJob>(Script{.copies = 3, .work = 1h, .cancelled = &cancelled}, "long"),
                std::make_shared<TestJob>(Script{.work = 10ms, .failRun = true}, "failing")});
  EXPECT_FALSE(r.err);  // a Run error ends the run, it is not the runner's error
  EXPECT_EQ(r.workers.size(), 4u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  for (int i = 0; i < 100 && cancelled.load() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(cancelled.load(), 3);
}

TEST_F(Runner, GlobalTimeoutEndsTheRun) {
  std::atomic<int> cancelled{0};
  auto r = run({std::make_shared<TestJob>(Script{.copies = 2, .work = 1h, .cancelled = &cancelled})},
               vornax::Options{.ProgressInterval = 1, .Timeout = 50ms});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.workers.size(), 2u);
  for (int i = 0; i < 100 && cancelled.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(cancelled.load(), 2);
}

TEST_F(Runner, ParentCancelEndsTheRun) {
  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  // Once the worker runs: a cancel during Init ends the run before any.
  std::atomic<int> runs{0};
  std::thread canceller([c = cancel, &runs] {
    for (int i = 0; i < 6000 && runs.load() == 0; ++i) std::this_thread::sleep_for(5ms);
    c();
  });
  auto r = run({std::make_shared<TestJob>(Script{.work = 1h, .runs = &runs})}, {}, ctx);
  canceller.join();
  EXPECT_EQ(r.workers.size(), 1u);
}

TEST_F(Runner, ProgressTicksSeeRecordsWhileWorkersWrite) {
  platform::SetGlobalLevel(platform::Level::kDebug);
  std::atomic<int> ticks{0};
  std::atomic<int64_t> seen{0};
  auto progress = [&](const vornax::MetricsList& list) {
    ticks++;
    for (auto& m : list) {
      seen = std::max<int64_t>(seen.load(), m->Snapshot().TotalRead);
      m->LogProgress(nullptr);
    }
  };
  auto r = run({std::make_shared<TestJob>(Script{.copies = 4, .work = 2500ms, .bytes = 1000})},
               vornax::Options{.ProgressInterval = 1}, Context::Background(), progress);
  EXPECT_EQ(r.workers.size(), 4u);
  EXPECT_GE(ticks.load(), 1);
  EXPECT_GT(seen.load(), 0);
}

TEST_F(Runner, WorkersMayReportAfterTheRunnerLeft) {
  // The worker pushes its record after the deadline ended the run: the queue
  // has room for every worker, so nothing blocks or breaks.
  std::atomic<int> reported{0};
  auto r = run({std::make_shared<TestJob>(Script{.copies = 2, .work = 1h, .reported = &reported})},
               vornax::Options{.ProgressInterval = 1, .Timeout = 20ms});
  ASSERT_EQ(r.workers.size(), 2u);
  for (int i = 0; i < 1000 && reported.load() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(reported.load(), 2);
}

TEST_F(Runner, WorkerThatThrowsEndsAsARecordedFailureAndTheRunGoesOn) {
  std::atomic<int> cancelled{0};
  auto start = std::chrono::steady_clock::now();
  auto r = run({std::make_shared<TestJob>(Script{.copies = 2, .work = 300ms, .cancelled = &cancelled}, "working"),
                std::make_shared<TestJob>(Script{.work = 10ms, .throwRun = true}, "throwing")});
  ASSERT_FALSE(r.err);
  ASSERT_EQ(r.workers.size(), 3u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // The others ran their course: a throw is no reason to stop them.
  EXPECT_EQ(cancelled.load(), 0);
  EXPECT_TRUE(r.workers[0]->Snapshot().Done);
  EXPECT_TRUE(r.workers[1]->Snapshot().Done);
  auto failed = r.workers[2]->Snapshot();
  EXPECT_EQ(failed.Err.message(), "run threw");
  EXPECT_FALSE(failed.Valid);
}

TEST_F(Runner, InitThatThrowsStopsTheRunAsAnInitError) {
  std::atomic<int> runs{0};
  auto r = run({std::make_shared<TestJob>(Script{.throwInit = true, .runs = &runs})});
  EXPECT_EQ(r.err.message(), "init threw");
  EXPECT_TRUE(r.workers.empty());
  EXPECT_EQ(runs.load(), 0);
}

TEST_F(Runner, CancelDuringInitStopsInitialisingAndReturnsPromptly) {
  // The caller goes away while the third of many workers is initialised:
  // no Init comes after it, nothing runs, and the runner returns.
  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  std::atomic<int> inits{0}, runs{0};
  Script s{.copies = 50000, .inits = &inits, .runs = &runs};
  s.onInit = [&inits, c = cancel] {
    if (inits.load() == 3) c();
  };
  auto start = std::chrono::steady_clock::now();
  auto r = run({std::make_shared<TestJob>(s)}, {}, ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(r.err.message(), platform::Canceled().message());
  EXPECT_TRUE(r.workers.empty());
  EXPECT_EQ(inits.load(), 3);
  EXPECT_EQ(runs.load(), 0);
}

}  // namespace
