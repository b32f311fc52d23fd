// The vornax executable: global options, start-up, the main loop and the end
// phase that prints the speed table.

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include <unistd.h>
#include <vector>

#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "main/identity.hpp"
#include "main/version.hpp"
#include "platform/base/io.hpp"
#include "platform/context/loop.hpp"
#include "platform/sys/profile.hpp"
#include "platform/text/flags.hpp"
#include "platform/text/log.hpp"
#include "platform/tls/config.hpp"
#include "vornax/commands.hpp"
#include "vornax/cpu.hpp"
#include "vornax/log.hpp"
#include "vornax/metrics.hpp"
#include "vornax/status_line.hpp"
#include "vornax/vornax.hpp"

namespace {

using platform::Level;
using platform::Log;

// The name given to the flag set and shown twice in the usage text.
constexpr const char* kProgramName = "vornax";

// Targets of the global options: defineGlobalFlags hands the flag set pointers into these fields,
// and the initializers match the registered defaults, so the struct is usable before parsing.
struct GlobalFlags {
  std::string optCPUProfile;
  std::string optMemProfile;
  std::string optLog;
  bool optVerbose = false;
  bool optDebug = false;
  // Seconds between ticks; main rejects values below 1 and caps the value so that multiplying it
  // by a second in nanoseconds cannot overflow.
  int64_t optTick = 1;
  bool optCPU = false;
  bool optColor = false;
  bool optVersion = false;
  // Seconds, unsigned; main caps it the same way before turning it into a Duration.
  uint64_t optTimeout = 0;
  bool optTest = false;
  bool optTLSSelf = false;
};

// Builds the whole usage text in one string and sends it with a single Write to the flag set's
// output. Command names are left-aligned in six columns, so a name "get" prints as "  - get   : "
// followed by its description.
void printUsage(const platform::FlagSet& flags) {
  std::string text = fmt::format("Usage of {}:\n\n  {} [global options] <command> ... <command>\n\n", kProgramName,
                                 kProgramName);
  text += "Available commands:\n";
  for (const auto& [name, description] : vornax::CommandDescriptions()) {
    text += fmt::format("  - {:<6}: {}\n", name, description);
  }
  text += fmt::format("\nuse: \"{} <command> -h\" to see each command specific arguments and options\n\n",
                      kProgramName);
  text += "Available global options:\n\n";
  text += flags.DefaultsText();
  (void)flags.Output().Write(text);
}

// The flag set receives pointers into g, so g has to stay alive as long as flags may parse into
// it.
void defineGlobalFlags(platform::FlagSet& flags, GlobalFlags& g) {
  flags.String(&g.optCPUProfile, "cpuprofile", "", "write cpu profile to file");
  flags.String(&g.optMemProfile, "memprofile", "", "write memory profile to file");
  flags.String(&g.optLog, "log", "", "structured logging output filename (use - for stdout), implied -verbose");
  flags.Bool(&g.optVerbose, "verbose", false, "show progress & details");
  flags.Bool(&g.optDebug, "debug", false, "show more progress & details");
  flags.Int(&g.optTick, "tick", 1, "progress interval in seconds (only used in verbose mode)");
  flags.Bool(&g.optCPU, "cpu", false, "display cpu usage");
  flags.Bool(&g.optColor, "color", false, "use colors");
  flags.Bool(&g.optVersion, "version", false, "display version");
  flags.Uint(&g.optTimeout, "timeout", 0, "default timeout in seconds, 0 for no timeout");
  flags.Bool(&g.optTest, "test", false, "just test arguments, do nothing");
  flags.Bool(&g.optTLSSelf, "self", false, "use embed self-signed certificate");
}

// std::_Exit runs no static destructors or atexit handlers and does not flush stdio, so every C
// stream is flushed first; threads still running are simply ended with the process.
[[noreturn]] void exitNow(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// The newline is appended before writing, so line and newline go out in one Write call and cannot
// be split by another thread's output.
void printLine(const std::string& line) { (void)platform::Stdout().Write(line + "\n"); }

// Builds the configuration of the built-in identity.
platform::Error loadTLSSelfConfig() {
  // A PEM error for the certificate or key is returned unchanged.
  auto pair = platform::tls::KeyPair::FromPEM(vornax_main::TLSSelfSignedCert, vornax_main::TLSSelfSignedKey);
  if (!pair) return pair.error();
  auto pool = std::make_shared<platform::tls::CertPool>();
  // False means no certificate could be added; that becomes a message error.
  if (!pool->AppendCertsFromPEM(vornax_main::TLSSelfSignedCA)) {
    return platform::Error("error: couldn't append our embedded self-signed CA");
  }
  auto config = std::make_shared<platform::tls::Config>();
  config->Certificates.push_back(*pair);
  config->RootCAs = pool;
  // Published globally; main runs this before parsing commands and exits with status 1 on failure.
  vornax::TLSSelfConfig = config;
  return {};
}

// Chooses the log outputs: the console on standard error, and the structured
// log when asked. The structured output sees each record first. The console
// writes to consoleOut.
platform::Error setupLogging(const GlobalFlags& g, Level consoleLevel, platform::Writer& consoleOut) {
  // The global level stays at debug so every record reaches the outputs; each FilteredWriter then
  // drops what is below its own level.
  platform::SetGlobalLevel(Level::kDebug);
  std::vector<std::shared_ptr<platform::LevelWriter>> outputs;
  if (!g.optLog.empty()) {
    std::shared_ptr<platform::Writer> target;
    if (g.optLog == "-") {
      // Standard output is a static writer: the no-op deleter lets the shared_ptr point at it
      // without ever deleting it.
      target = std::shared_ptr<platform::Writer>(&platform::Stdout(), [](platform::Writer*) {});
    } else {
      auto file = platform::CreateFile(g.optLog);
      if (!file) return platform::Error("could not create log file: " + file.error().message());
      target = std::move(*file);
    }
    // The structured output is filtered at info, whatever the console level is.
    outputs.push_back(
        std::make_shared<vornax::FilteredWriter>(vornax::CreateFilteredWriter(target, Level::kInfo, true)));
  }
  auto console = std::make_shared<platform::ConsoleWriter>(consoleOut, g.optColor);
  outputs.push_back(
      std::make_shared<vornax::FilteredWriter>(vornax::CreateFilteredWriter(console, consoleLevel, false)));
  platform::SetLog(platform::Logger(std::move(outputs), Level::kDebug));
  return {};
}

// The slot holding the workers' records: written by the job task and the
// progress callback, read by the end phase.
class WorkerSlot {
 public:
  // Replaces the whole list under the lock; the progress callback stores on each tick and the job
  // task stores the final workers once.
  void Store(vornax::MetricsList list) {
    std::lock_guard lock(mu_);
    list_ = std::move(list);
  }
  // Returns a copy, so callers iterate it without holding the lock while other threads store a new
  // list.
  vornax::MetricsList Load() const {
    std::lock_guard lock(mu_);
    return list_;
  }

 private:
  mutable std::mutex mu_;
  vornax::MetricsList list_;
};

// The workers that have not finished their transfer.
int64_t activeJobs(const vornax::MetricsList& workers) {
  // Null entries are skipped: three entries, one done, one null and one still running, count as 1.
  int64_t n = 0;
  for (const auto& m : workers) {
    if (m && !m->Snapshot().Done) ++n;
  }
  return n;
}

// What wakes the main loop.
struct JobsEnded {};
struct CPUTick {};
struct ShutdownRequest {
  std::string name;
};
using MainEvent = std::variant<JobsEnded, CPUTick, ShutdownRequest>;

// A blocking queue from event-loop threads (signal handler, CPU ticker, job task) to the main
// thread; Push may run on any thread, and main's loop is the one caller of Pop.
class MainEvents {
 public:
  void Push(MainEvent e) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    }
    // Notified after the lock is released, so the woken thread does not block on the mutex again
    // at once.
    cv_.notify_one();
  }
  MainEvent Pop() {
    std::unique_lock lock(mu_);
    // The predicate covers spurious wakeups and events pushed before the wait began; events come
    // out in push order.
    cv_.wait(lock, [&] { return !events_.empty(); });
    MainEvent e = std::move(events_.front());
    events_.pop_front();
    return e;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<MainEvent> events_;
};

// Only SIGINT and SIGTERM are registered in main, so "signal" is a fallback.
std::string signalName(int signo) { return signo == SIGINT ? "interrupt" : signo == SIGTERM ? "terminated" : "signal"; }

// One row per worker with a valid snapshot; invalid ones are logged as warnings with their error
// instead. The Total row uses the longest elapsed time, not the sum: jobs of 10 s and 12 s moving
// 100 MB and 200 MB give a Total of 300 MB over 12 s.
void printSpeedTable(const vornax::MetricsList& workers, bool verbose) {
  auto table = vornax::NewSpeedReportWriter(platform::Stderr());
  vornax::InitSpeedReport(table);
  int64_t totalRead = 0, totalWrite = 0;
  platform::Duration longest{0};
  for (const auto& m : workers) {
    if (!m) continue;
    auto s = m->Snapshot();
    if (s.Valid) {
      vornax::SpeedReport(table, fmt::format("Job {}", m->Index), s.ElapsedTime, s.TotalRead, s.TotalWrite,
                          m->Job ? m->Job->PrintString(verbose) : std::string());
      totalRead += s.TotalRead;
      totalWrite += s.TotalWrite;
      longest = std::max(longest, s.ElapsedTime);
    } else {
      Log().Warn().Err(s.Err).Msgf("job {} ended", m->Index);
    }
  }
  // With nothing moved in either direction no Total row is written, and a plain line goes to
  // standard output instead of the table on standard error.
  if (totalRead != 0 || totalWrite != 0) {
    vornax::SpeedReport(table, "Total", longest, totalRead, totalWrite, "");
    (void)table.Flush();
  } else {
    printLine("no metrics to report");
  }
}

}  // namespace

// Parses global options, leaves early for -version, a bad -tick, a failed parse, no commands or
// -test, then sets up profiling and logging, starts the jobs on the event loop and blocks on the
// event queue until the jobs end or a signal arrives.
int main(int argc, char** argv) {
  // Start-up.
  platform::ReserveHeap(64 << 20);
  // The configure-time stamp comes first; when it is empty, the build-information version is used
  // below.
  vornax::Version = std::string(vornax_main::Version);
  GlobalFlags g;
  platform::FlagSet flags(kProgramName, platform::FlagErrorPolicy::kExit);
  defineGlobalFlags(flags, g);
  flags.SetUsage([&flags] { printUsage(flags); });
  (void)flags.Parse(std::vector<std::string>(argv + 1, argv + argc));
  // The tick is the ticker period and the progress interval, so it must be at least one second.
  if (g.optTick < 1) {
    (void)flags.Output().Write(fmt::format("invalid value \"{}\" for flag -tick: must be at least 1 second\n", g.optTick));
    flags.Usage();
    exitNow(2);
  }
  // Ticks are counted in nanoseconds: a period past the clock's range is never.
  g.optTick = std::min<int64_t>(g.optTick, INT64_MAX / 1'000'000'000);

  vornax::OptTLSSelf = g.optTLSSelf;
  vornax::ServerVersion = std::string(vornax_main::Version);
  vornax::ServerName = "Vornax";
  if (vornax::Version.empty()) {
    vornax::Version = vornax_main::BuildVersion.empty() ? "(unknown)" : std::string(vornax_main::BuildVersion);
  }
  if (g.optVersion) {
    printLine(vornax::Version);
    exitNow(0);
  }
  if (!g.optMemProfile.empty()) platform::PrepareHeapProfile(argv);

  // The embedded identity is loaded on every run, with or without -self.
  if (auto err = loadTLSSelfConfig()) {
    printLine(err.message());
    exitNow(1);
  }

  // Commands come from the arguments left after the global options.
  auto jobs = vornax::ParseCommands(flags.Args(), nullptr);
  if (!jobs) {
    printLine(jobs.error().message());
    exitNow(1);
  }
  // No command at all shows usage and exits with status 0.
  if (jobs->empty()) {
    flags.Usage();
    exitNow(0);
  }
  if (g.optTest) {
    // Arguments checked: show what would run, run nothing.
    (void)platform::Stdout().Write(vornax::FormatJobList(vornax::ExpandJobs(*jobs)));
    exitNow(0);
  }

  bool cpuProfiling = false;
  if (!g.optCPUProfile.empty()) {
    auto file = platform::CreateFile(g.optCPUProfile);
    // Logging is not configured until setupLogging below, so these Fatal records go through the
    // logger installed at that point.
    if (!file) Log().Fatal().Err(file.error()).Send();
    if (auto err = platform::StartCPUProfile(g.optCPUProfile)) Log().Fatal().Err(err).Send();
    cpuProfiling = true;
  }
  if (!g.optMemProfile.empty()) (void)platform::StartHeapProfile();

  // -debug takes precedence over -verbose; with neither, only warnings and above reach the
  // console.
  Level consoleLevel = g.optDebug ? Level::kDebug : g.optVerbose ? Level::kInfo : Level::kWarn;
  // A terminal on standard error shows how the run goes on a status line; the
  // console log writes through it, so the line is erased before each record.
  // With the structured log on standard output the terminal is left to it.
  std::unique_ptr<vornax::StatusLine> status;
  if (::isatty(STDERR_FILENO) == 1 && g.optLog != "-") {
    status = std::make_unique<vornax::StatusLine>(platform::Stderr(), STDERR_FILENO);
  }
  if (auto err = setupLogging(g, consoleLevel, status ? *status : platform::Stderr())) {
    printLine(err.message());
    exitNow(1);
  }
  Log().Debug().Msgf("max cores = {}", vornax::MaxParallelism());

  // The timeout is capped before conversion: the largest unsigned value would overflow the
  // nanosecond count, while the cap, INT64_MAX / 1e9, about 9.2 billion seconds, still fits.
  vornax::GlobalOptions = vornax::Options{
      .ProgressInterval = g.optTick,
      .Timeout = static_cast<int64_t>(std::min<uint64_t>(g.optTimeout, INT64_MAX / 1'000'000'000)) * platform::kSecond,
      .Test = g.optTest,
      .TLSSelf = false,
  };

  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  // At least two threads, even when MaxParallelism reports one.
  platform::EventLoop loop(std::max(2, vornax::MaxParallelism()));
  MainEvents events;

  boost::asio::signal_set signals(loop.context(), SIGINT, SIGTERM);
  // async_wait is called once, so only the first signal becomes an event; a cancelled wait carries
  // an error code and pushes nothing.
  signals.async_wait([&events](const boost::system::error_code& ec, int signo) {
    if (!ec) events.Push(ShutdownRequest{signalName(signo)});
  });

  std::optional<platform::Ticker> cpuTicker;
  if (g.optCPU) {
    // Each tick, every optTick seconds, pushes a CPUTick to the main thread.
    cpuTicker.emplace(loop.context().get_executor(), g.optTick * platform::kSecond,
                      [&events] { events.Push(CPUTick{}); });
  }

  WorkerSlot wcWorkers;
  // Per-worker progress records are logged on ticks and at the end only when the console is at
  // debug.
  bool debugConsole = consoleLevel == Level::kDebug;
  vornax::StatusMeter meter;
  const platform::Time runStart = platform::Time::Now();
  // Runs on the event loop at each progress tick; wcWorkers, status and meter are captured by
  // reference and live in main until exit.
  auto progress = [&wcWorkers, debugConsole, &status, &meter, runStart](const vornax::MetricsList& list) {
    wcWorkers.Store(list);
    if (debugConsole) {
      for (const auto& m : list) {
        if (!m->Snapshot().Done) m->LogProgress(&m->Logger);
      }
    }
    Log().Debug().Msgf("progress called ({})", activeJobs(list));
    if (status) status->Show(meter.Next(vornax::CountWorkers(list), platform::Time::Now().Sub(runStart)));
  };
  // The coroutine's inputs are parameters, which the coroutine frame keeps; the final workers
  // overwrite whatever the last tick stored, and JobsEnded is pushed even when RunJobs reports an
  // error.
  auto jobTask = [](vornax::JobList jobs, platform::Context ctx, vornax::ProgressFunc progress, WorkerSlot& slot,
                    MainEvents& events) -> platform::Task<void> {
    auto result = co_await vornax::RunJobs(std::move(jobs), vornax::GlobalOptions, ctx, std::move(progress));
    slot.Store(result.workers);
    if (result.err) Log().Warn().Msgf("error running jobs: {}", result.err.text());
    events.Push(JobsEnded{});
  };
  // Returns at once; the job task runs on a strand of the loop while the main thread goes on to
  // the event queue.
  platform::Spawn(loop.MakeStrand(), jobTask(std::move(*jobs), ctx, progress, wcWorkers, events), "job task");

  // Main loop.
  for (bool running = true; running;) {
    auto event = events.Pop();
    if (std::holds_alternative<JobsEnded>(event)) {
      Log().Warn().Msg("all jobs ended:");
      running = false;
    } else if (std::holds_alternative<CPUTick>(event)) {
      // Shows the CPU load, the unfinished workers in the last stored list and the count of live
      // tasks.
      Log().Log().Msgf("{}, active jobs: {} / active goroutines: {}", vornax::GetCPULoad(g.optColor),
                       activeJobs(wcWorkers.Load()), platform::TasksAlive());
      // The CPU line comes at every tick too: the status line stays below it.
      if (status) status->Redraw();
    } else {
      Log().Warn().Msgf("global shutdown started by signal: {}", std::get<ShutdownRequest>(event).name);
      // Cancelling the context asks running jobs to stop; the loop ends without waiting for
      // JobsEnded.
      cancel();
      running = false;
    }
  }

  // End phase: what follows reads as it would without a status line.
  if (status) status->Close();
  Log().Debug().Msgf("main loop ended. active jobs: {} / active goroutines: {}", activeJobs(wcWorkers.Load()),
                     platform::TasksAlive());
  Log().Debug().Msg("sleeping one second");
  // Workers get one second between the end of the main loop and the final reads of their records.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The ticker stops only after the pause, so ticks may still be pushed then; nothing pops them
  // anymore.
  if (cpuTicker) cpuTicker->Stop();
  // The ticks miss what came after the last one: a closing progress record
  // per worker lets the progress stream end at each worker's final count.
  if (debugConsole) {
    for (const auto& m : wcWorkers.Load()) m->LogProgress(&m->Logger);
  }

  // Job descriptions are verbose when the console shows info or debug.
  printSpeedTable(wcWorkers.Load(), consoleLevel <= Level::kInfo);

  if (!g.optMemProfile.empty()) {
    auto file = platform::CreateFile(g.optMemProfile);
    if (!file) Log().Fatal().Msgf("could not create memory profile: {}", file.error().message());
    if (auto err = platform::WriteHeapProfile((*file)->fd())) {
      Log().Fatal().Msgf("could not write memory profile: {}", err.message());
    }
  }
  // Cancelled again for the case where the jobs ended on their own.
  cancel();
  // exitNow skips destructors, so the CPU profile has to be stopped explicitly before exit.
  if (cpuProfiling) platform::StopCPUProfile();
  // Workers still winding down are not waited for.
  exitNow(0);
}
