#pragma once
// The measurement record of one worker. It is also the byte sink that a
// download is counted into (Write) and the byte source an upload is produced
// from (Read, Close): no payload byte is stored or generated.
//
// Thread safety: counters and times are guarded by `mutex`; Write, Read,
// Close, InitNew, LogProgress and Snapshot take it themselves. Fields set by
// the runner before Init (Index, Job, Target, ResultChan, Logger) are
// read-only afterwards.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/io.hpp"
#include "platform/base/time.hpp"
#include "platform/context/queue.hpp"
#include "platform/text/log.hpp"
#include "platform/text/tabwriter.hpp"
#include "vornax/vornax.hpp"

namespace vornax {

// The results queue of a run. It holds weak references: the runner owns the
// records, and a record refers to its queue.
using ResultQueue = platform::Queue<std::weak_ptr<Metrics>>;

// Facts of a name lookup.
struct DNSInfo {
  std::vector<std::string> Addrs;  // addresses found, as text
  Error Err;                       // why the lookup failed
  bool Coalesced = false;          // the lookup was shared with another one
};

// Facts of the connection a request got.
struct ConnInfo {
  std::string LocalAddr;     // host:port of our end
  std::string RemoteAddr;    // host:port of the peer
  bool Reused = false;       // taken from the idle pool
  bool WasIdle = false;      // it had been idle before
  platform::Duration IdleTime{0};
};

// Negotiated TLS parameters.
struct TLSState {
  uint16_t Version = 0;             // protocol version number (0x0304 = TLS 1.3)
  uint16_t CipherSuite = 0;         // IANA number of the suite
  std::string CipherSuiteName;      // its registered name
  std::string NegotiatedProtocol;   // ALPN result ("h2", "http/1.1", "")
  std::string ServerName;           // SNI sent or received
  bool HandshakeComplete = false;
};

// The figures the final readers need, taken together under the lock.
struct MetricsSnapshot {
  bool Valid = false;
  bool Done = false;
  bool Expired = false;
  int64_t TotalRead = 0;
  int64_t TotalWrite = 0;
  platform::Duration ElapsedTime{0};
  Error Err;
};

class Metrics final : public platform::Writer, public std::enable_shared_from_this<Metrics> {
 public:
  int64_t Index = 0;
  std::shared_ptr<vornax::Job> Job;
  bool Done = false;
  bool Expired = false;
  bool Cancelled = false;
  std::shared_ptr<ResultQueue> ResultChan;
  std::string Target;
  vornax::DNSInfo DNSInfo;
  platform::Time DNSInfoTime;
  vornax::ConnInfo ConnInfo;
  platform::Time ConnInfoTime;
  int64_t ContentReadSize = 0;
  int64_t ContentWriteSize = 0;
  int64_t ReadCount = 0;
  int64_t WriteCount = 0;
  int64_t TotalRead = 0;
  int64_t TotalWrite = 0;
  int64_t TotalReadProcessed = 0;
  int64_t TotalWriteProcessed = 0;
  int64_t StepSize = 0;
  platform::Time TransfertStartTime;
  platform::Duration ElapsedTime{0};
  platform::Time FirstResponseByte;
  bool TLSDone = false;
  platform::Time TLSTime;
  TLSState TLS;
  platform::Logger Logger;
  mutable std::mutex mutex;
  bool Valid = false;
  platform::Error Error;

  // Starts (or restarts) a measurement: clears the counters and the time base.
  void InitNew();

  // Counts a downloaded chunk; never fails.
  platform::Result<size_t> Write(std::string_view p) override;
  size_t WriteCounted(size_t n);
  // Counts n downloaded bytes as a copy through a buffer of piece bytes
  // would: one read per piece (the last one shorter), under one lock.
  void WriteChunks(size_t n, size_t piece);

  // Produces the next chunk of an upload: at most StepSize and the buffer's
  // size, ContentWriteSize in all, then platform::EndOfStream(). The buffer's
  // contents are left as they are: what is sent carries no meaning.
  platform::Result<size_t> Read(std::span<char> p);
  // Ends an upload body.
  platform::Error Close();

  void LogProgress(const platform::Logger* logger) const;
  void LogFinal(const platform::Logger* logger) const;
  platform::Result<size_t> PrintFinal(platform::Writer& w, bool verbose) const;

  MetricsSnapshot Snapshot() const;
};

// Writes the header line of the final speed table.
void InitSpeedReport(platform::TabWriter& w);
// Adds one row to the final speed table.
void SpeedReport(platform::TabWriter& w, const std::string& job, platform::Duration elapsedTime, int64_t totalRead,
                 int64_t totalWrite, const std::string& target);
// The table writer of the final speed table, over out.
platform::TabWriter NewSpeedReportWriter(platform::Writer& out);

}  // namespace vornax
