#pragma once
// The get and put commands: one worker sends one request (GET counts the
// response body, POST a generated body of ContentSize bytes), times every
// phase of it and leaves the outcome in its Metrics record.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/time.hpp"
#include "platform/text/log.hpp"
#include "vornax/vornax.hpp"

namespace platform::http {
class Client;
class TLSContextCache;
struct ClientRequest;
class RequestBody;
}  // namespace platform::http

namespace vornax {

struct ConnInfo;

// When each phase of the request happened; zero times for those that did not.
struct roundTripTrace {
  bool tls = false;              // a TLS handshake ended, true when it succeeded
  platform::Time start;          // name resolution began (or the first connect, without one)
  platform::Time dnsDone;        // name resolution ended (or the first connect, without one)
  platform::Time tlsStart;       // the TLS handshake began
  platform::Time tlsDone;        // the TLS handshake succeeded
  platform::Time connectStart;   // the latest connection attempt began
  platform::Time connectDone;    // the latest connection attempt ended
  platform::Time gotConn;        // a connection was handed to the request
  platform::Time responseStart;  // the first response byte arrived
  platform::Time end;            // the request call returned
};

class JobHTTPClient : public Job {
 public:
  std::string Command;             // "GET" or "POST"
  int64_t Repeat = 1;              // workers of this command
  int64_t IPversion = 0;           // 0 any, 4, 6
  std::string Host;                // local interface, name or address to send from
  std::string Target;              // the URL of the command line
  int64_t Group = 0;               // the command's position on the command line
  platform::Duration Timeout{0};   // per-request deadline; 0 = none
  std::string UserAgent;
  std::string ContentType;
  int64_t ContentSize = 0;         // bytes to upload
  bool SkipTLSCheck = false;
  bool UseTLSSelfConfig = false;
  platform::Duration Delay{0};     // idle wait before the request
  platform::Logger Logger;         // the worker's, from its record
  bool UseHTTP11 = false;
  bool H2C = false;

  JobList Expand(JobList jobs, int64_t group) override;
  std::string GetTarget() const override { return Target; }
  // The peer of the worker's connection ("ip:port", "[v6]:port"), or "".
  std::string GetDestination() const;
  std::string GoString() const override;
  Error Init(Metrics* wm) override;
  bool IsInfinite() const override { return false; }
  std::string PrintString(bool verbose) const override;
  platform::Task<Error> Run(platform::Context ctx) override;
  // The facts of the worker's connection, or null without a record.
  const ConnInfo* GetConn() const;

  // The TLS context of the job's workers: the copies Expand makes share it.
  std::shared_ptr<platform::http::TLSContextCache> tlsCache;
  std::shared_ptr<platform::http::Client> client;
  std::shared_ptr<platform::http::ClientRequest> req;
  roundTripTrace tr;
  int64_t numRedirect = 0;
  std::string finalTarget;
  Metrics* wm = nullptr;
};

// The User-Agent sent unless -u says otherwise.
std::string DefaultUserAgent();

// An upload's body, counted in m: each piece is the record's to size (Read),
// and what reached the server is what the connection reports.
std::shared_ptr<platform::http::RequestBody> NewUploadBody(Metrics* m);

}  // namespace vornax
