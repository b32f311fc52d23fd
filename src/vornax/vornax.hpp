#pragma once
// The job contract and the job runner.
//
// Every command of a command line becomes a Job. RunJobs expands the jobs
// into workers, gives each a Metrics record and a logger with the field
// "job", initialises them all, runs them all at once under one context (with
// the global deadline, if any) and returns the records.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "platform/context/context.hpp"
#include "platform/context/task.hpp"

namespace vornax {

using platform::Error;

class Metrics;
class Job;
using JobList = std::vector<std::shared_ptr<Job>>;
using MetricsList = std::vector<std::shared_ptr<Metrics>>;

class Job : public std::enable_shared_from_this<Job> {
 public:
  virtual ~Job() = default;
  // Appends this job's workers to jobs (itself, or independent copies) and
  // returns the list; group is the job's index on the command line.
  virtual JobList Expand(JobList jobs, int64_t group) = 0;
  // The worker's target, shown in runner records and in its final record.
  virtual std::string GetTarget() const = 0;
  // A one-line description for the job list.
  virtual std::string GoString() const = 0;
  // Prepares the worker and binds it to its record (the job keeps the
  // pointer: the record owns the job and outlives it). Called once, before
  // any worker runs; an error stops the whole run.
  virtual Error Init(Metrics* record) = 0;
  virtual bool IsInfinite() const = 0;
  // The command text of the final table.
  virtual std::string PrintString(bool verbose) const = 0;
  // Does the work until it is finished or ctx ends; an error cancels the run.
  virtual platform::Task<Error> Run(platform::Context ctx) = 0;
};

// The global run options.
struct Options {
  int64_t ProgressInterval = 1;    // seconds between progress ticks
  platform::Duration Timeout{0};   // global deadline of a run; 0 = none
  bool Test = false;               // -test
  bool TLSSelf = false;            // always false here (see OptTLSSelf)
};

using ProgressFunc = std::function<void(const MetricsList&)>;

struct RunResult {
  MetricsList workers;
  Error err;
};

// Runs jobs to their end or until ctx ends. Must be awaited on a strand.
// The job list goes to standard output.
platform::Task<RunResult> RunJobs(JobList jobs, Options opt, platform::Context ctx, ProgressFunc progress);

// Starts from an empty list and lets each job expand into it, in order.
JobList ExpandJobs(const JobList& jobs);

}  // namespace vornax

namespace platform::tls {
struct Config;
}

namespace vornax {

// Process-wide values, written once at start-up before any job exists and
// only read afterwards.
extern std::string Version;        // version text of the build
extern std::string ServerVersion;  // the stamped version, before any fallback
extern std::string ServerName;     // "Vornax"
extern bool OptTLSSelf;            // the global -self
extern Options GlobalOptions;
// The configuration of the built-in identity (its certificate and authority).
extern std::shared_ptr<const platform::tls::Config> TLSSelfConfig;

// The job list as RunJobs prints it: "Jobs:" and a line per worker.
std::string FormatJobList(const JobList& workers);

}  // namespace vornax
