#pragma once
// The API endpoint: a few plain-text GET routes under /api/v1/ that report
// facts about the request and the server, and run command lines of the tool
// with their progress streamed back. It stands alone (the api command, a
// server that carries only these routes) or rides on a server job (-api).
//
// There is no authentication: whoever reaches the endpoint may run
// measurements from this machine. Commands that would expose it further
// (another endpoint, a served directory, files named by the caller, system
// ports, more than kMaxAPIWorkers workers) are refused, and so are run
// requests addressed by a name that is not this machine's or sent by a page
// of another site; no page of another origin may read a run's answer.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/context/task.hpp"
#include "platform/http/message.hpp"
#include "vornax/vornax.hpp"

namespace vornax {

struct HostParameters;
class JobHTTPServer;

inline constexpr const char* kAPIVersion = "1.0";
// The most workers that the command lines of one run may ask for.
inline constexpr int64_t kMaxAPIWorkers = 256;
// The lowest port that a server started through the API may listen on.
inline constexpr int kMinAPIServerPort = 1024;

// The help text, in Markdown.
extern const std::string APIDocumentation;

class APIHost : public Job {
 public:
  // server: the job whose route table carries the API, or null when the API
  // stands alone (Init then builds a server of its own).
  APIHost(std::shared_ptr<HostParameters> parameters, JobHTTPServer* server);
  ~APIHost() override;

  JobList Expand(JobList jobs, int64_t group) override;
  std::string GetTarget() const override;
  std::string GoString() const override;
  Error Init(Metrics* wm) override;
  bool IsInfinite() const override;
  std::string PrintString(bool verbose) const override;
  platform::Task<Error> Run(platform::Context ctx) override;

  std::shared_ptr<HostParameters> Parameters;
  JobHTTPServer* Server = nullptr;

 private:
  std::shared_ptr<JobHTTPServer> ownServer_;  // the stand-alone endpoint's server
};

// Answers everything under /api/v1/ (the prefix already removed from the
// path). listenHost: the name or address the endpoint listens on, which a
// run request may address it by.
platform::Task<void> apiHandler(platform::http::ResponseWriter& w, platform::http::Request& r,
                                std::string_view listenHost = {});
// Answers the help text, for any method.
platform::Task<void> apiHelpHandler(platform::http::ResponseWriter& w, platform::http::Request& r);

}  // namespace vornax
