#include "vornax/vornax.hpp"

#include <atomic>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "platform/base/io.hpp"
#include "platform/context/loop.hpp"
#include "platform/text/log.hpp"
#include "vornax/metrics.hpp"

namespace vornax {

namespace {

// What the runner's loop waits for; set from any thread, read on the
// runner's strand after a wake-up.
struct RunnerEvents {
  explicit RunnerEvents(platform::Executor ex) : wake(ex) {}
  platform::Notifier wake;
  std::atomic<bool> workersEnded{false};
  std::atomic<int64_t> ticks{0};
};

}  // namespace

std::string Version;
std::string ServerVersion;
std::string ServerName = "Vornax";
bool OptTLSSelf = false;
Options GlobalOptions;
std::shared_ptr<const platform::tls::Config> TLSSelfConfig;

std::string FormatJobList(const JobList& workers) {
  std::string listing = "Jobs:\n";
  for (size_t idx = 0; idx < workers.size(); ++idx) listing += fmt::format("  {} {}\n", idx, workers[idx]->GoString());
  return listing;
}

platform::Task<RunResult> RunJobs(JobList jobs, Options opt, platform::Context ctx, ProgressFunc progress) {
  auto& log = platform::Log();
  auto ex = co_await boost::asio::this_coro::executor;
  auto events = std::make_shared<RunnerEvents>(ex);

  jobs = ExpandJobs(jobs);
  const auto njobs = jobs.size();
  auto results = std::make_shared<ResultQueue>(njobs, [events] { events->wake.Notify(); });
  MetricsList wcWorkers(njobs);

  for (size_t idx = 0; idx < njobs; ++idx) {
    auto m = std::make_shared<Metrics>();
    m->Index = static_cast<int64_t>(idx);
    m->Job = jobs[idx];
    m->Target = jobs[idx]->GetTarget();
    m->ResultChan = results;
    m->Logger = log.With("job", static_cast<int64_t>(idx));
    wcWorkers[idx] = m;
  }
  (void)platform::Stdout().Write(FormatJobList(jobs));

  platform::Context runCtx;
  platform::CancelFunc cancel, cancelDeadline = [] {};
  std::tie(runCtx, cancel) = platform::WithCancel(ctx);
  if (opt.Timeout > platform::Duration{0}) std::tie(runCtx, cancelDeadline) = platform::WithTimeout(runCtx, opt.Timeout);
  // Both contexts end when we return, on every path.
  struct CancelOnExit {
    platform::CancelFunc a, b;
    ~CancelOnExit() {
      b();
      a();
    }
  } cancelOnExit{cancel, cancelDeadline};

  // Init may look names up or read files: not on a loop thread. One blocking
  // call takes them all (a hop per worker would cost more than most Inits),
  // and it looks at the run's context before each: a run whose caller has
  // gone, or whose deadline passed, initialises nothing more.
  Error initErr;
  const Metrics* failedAt = nullptr;
  std::function<void()> init = [&] {
    for (auto& m : wcWorkers) {
      if (runCtx.Done()) return;
      log.Debug().Msgf("creating worker {} {} {}", m->Index, m->Target, m->Done);
      try {
        initErr = m->Job->Init(m.get());
      } catch (...) {
        initErr = platform::ExceptionError(std::current_exception());
      }
      if (initErr) {
        failedAt = m.get();
        return;
      }
    }
  };
  co_await platform::RunBlocking(std::move(init));
  if (initErr) {
    log.Error().Msgf("error {} for {}", initErr.message(), failedAt->Target);
    co_return RunResult{{}, initErr};
  }
  if (runCtx.Done()) {
    log.Debug().Msg("parent cancelled us");
    co_return RunResult{{}, runCtx.Err()};
  }

  // The completion counter: the last worker to end raises workersEnded.
  auto running = std::make_shared<std::atomic<int64_t>>(static_cast<int64_t>(njobs) + 1);
  auto workerEnded = [running, events, &log] {
    if (running->fetch_sub(1) == 1) {
      log.Debug().Msg("wait group ended");
      events->workersEnded = true;
      events->wake.Notify();
    }
  };
  for (auto& m : wcWorkers) {
    log.Debug().Msgf("spawning workload {} {} {}", m->Index, m->Target, m->Done);
    auto worker = [](std::shared_ptr<Metrics> m, platform::Context ctx,
                     platform::CancelFunc cancel) -> platform::Task<void> {
      Error err;
      bool threw = false;
      try {
        err = co_await m->Job->Run(ctx);
      } catch (...) {
        err = platform::ExceptionError(std::current_exception());
        threw = true;
      }
      if (threw) {
        // A worker that threw failed alone: its record says why and comes
        // back as its job would have brought it; the others go on.
        {
          std::lock_guard lock(m->mutex);
          m->Error = err;
        }
        platform::Log().Error().Msgf("error '{}' for '{}'", err.message(), m->Target);
        m->LogFinal(&m->Logger);
        if (m->ResultChan) m->ResultChan->TryPush(m->weak_from_this());
      } else if (err) {
        // Kept for the final record of a job that did not note it itself.
        {
          std::lock_guard lock(m->mutex);
          if (!m->Error) m->Error = err;
        }
        platform::Log().Error().Msgf("error '{}' for '{}'", err.message(), m->Target);
        cancel();
      }
    };
    // Workers are dealt to the loop's threads in turn and keep their
    // connections there; the record keeps its job alive.
    auto& io = static_cast<boost::asio::io_context&>(boost::asio::query(ex, boost::asio::execution::context));
    platform::Spawn(platform::NextSerialExecutor(io), worker(m, runCtx, cancel), "worker " + std::to_string(m->Index),
                    workerEnded);
  }
  workerEnded();  // the counter started one above njobs so that no early end raises it twice

  std::unique_ptr<platform::Ticker> ticker;
  if (platform::GlobalLevel() <= platform::Level::kInfo && opt.ProgressInterval > 0) {
    ticker = std::make_unique<platform::Ticker>(ex, opt.ProgressInterval * platform::kSecond, [events] {
      events->ticks++;
      events->wake.Notify();
    });
  }
  auto ctxSub = runCtx.OnDone([events] { events->wake.Notify(); });

  int64_t rc = static_cast<int64_t>(njobs);
  for (;;) {
    while (auto ref = results->TryPop()) {
      rc--;
      auto m = ref->lock();
      if (!m) continue;
      auto s = m->Snapshot();
      if (s.Done) {
        log.Debug().Msgf("job {} ended - (on timeout: {}) - ({} remaining active goroutines, rc = {})", m->Index,
                         s.Expired, platform::TasksAlive(), rc);
      }
    }
    if (events->workersEnded) {
      log.Debug().Msgf("all workers ended ({} remaining active goroutines, rc = {})", platform::TasksAlive(), rc);
      break;
    }
    if (runCtx.Done()) {
      log.Debug().Msg("parent cancelled us");
      break;
    }
    if (events->ticks.exchange(0) > 0 && progress) progress(wcWorkers);
    co_await events->wake.Wait();
  }
  if (ticker) ticker->Stop();
  co_return RunResult{wcWorkers, Error{}};
}

}  // namespace vornax
