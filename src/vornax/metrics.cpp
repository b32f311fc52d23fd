/*
 * Keeps one worker's transfer counts and times, and turns them into log records, a final line and
 * rows of a speed table. Downloaded bytes enter through Write, WriteCounted or WriteChunks and
 * raise TotalRead and ReadCount. Upload bytes leave through Read, which raises TotalWrite and
 * WriteCount until ContentWriteSize is reached, and Close then marks the record Done and Valid.
 * InitNew comes first, because every update measures ElapsedTime from the monotonic part of the
 * TransfertStartTime it sets.
 */
#include "vornax/metrics.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "platform/text/format.hpp"
#include "vornax/humanize.hpp"

namespace vornax {

namespace {

// Bits per second as a whole number; 0 when no time has passed (the rate is
// undefined then, and a huge or infinite figure would mislead).
int64_t bitsPerSecond(int64_t bytes, double seconds) {
  // The negated test also catches NaN and negative seconds, so a zero or undefined interval yields
  // 0.
  if (!(seconds > 0)) return 0;
  double rate = static_cast<double>(bytes) * 8 / seconds;
  // A rate near or above the int64_t limit is clamped, because converting an out-of-range double
  // is undefined; for example, 1,000 bytes in 0.5 s gives 16,000.
  if (!(rate < 9.2e18)) return INT64_MAX;
  return static_cast<int64_t>(rate);
}

}  // namespace

void Metrics::InitNew() {
  std::lock_guard lock(mutex);
  // Valid stays false until Close, so LogFinal and PrintFinal report the error instead of the
  // figures of an unfinished measurement.
  Valid = false;
  TransfertStartTime = platform::Time::Now();
  ElapsedTime = platform::Duration{0};
  TotalRead = TotalWrite = ReadCount = WriteCount = 0;
  TotalReadProcessed = TotalWriteProcessed = 0;
}

size_t Metrics::WriteCounted(size_t n) {
  // The clock is read before locking, so time spent waiting for the mutex is not added to the
  // elapsed time.
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex);
  auto len = static_cast<int64_t>(n);
  // StepSize keeps the largest chunk seen, and Read uses it as the upper bound of each upload
  // chunk.
  if (StepSize < len) StepSize = len;
  ElapsedTime = std::chrono::duration_cast<platform::Duration>(now - TransfertStartTime.mono);
  TotalRead += len;
  ReadCount += 1;
  return n;
}

platform::Result<size_t> Metrics::Write(std::string_view p) { return WriteCounted(p.size()); }

void Metrics::WriteChunks(size_t n, size_t piece) {
  // A zero piece would divide by zero in the read count below.
  if (n == 0 || piece == 0) return;
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex);
  auto len = static_cast<int64_t>(n);
  // For example, n = 10,000 and piece = 4,096 makes StepSize at least 4,096 and raises ReadCount
  // by 3 (4,096 + 4,096 + 1,808).
  auto step = static_cast<int64_t>(std::min(n, piece));
  if (StepSize < step) StepSize = step;
  ElapsedTime = std::chrono::duration_cast<platform::Duration>(now - TransfertStartTime.mono);
  TotalRead += len;
  ReadCount += static_cast<int64_t>((n + piece - 1) / piece);
}

platform::Result<size_t> Metrics::Read(std::span<char> p) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex);
  ElapsedTime = std::chrono::duration_cast<platform::Duration>(now - TransfertStartTime.mono);
  WriteCount += 1;
  // An empty buffer counts as a call but moves no bytes, and it is not reported as end of stream.
  if (p.empty()) return 0;
  int64_t remaining = ContentWriteSize - TotalWriteProcessed;
  // Once ContentWriteSize bytes have been produced, every further call reports end of stream.
  if (remaining <= 0) return std::unexpected(platform::EndOfStream());
  // For example, a 32,768-byte buffer, StepSize 16,384 and 10,000 bytes left give a 10,000-byte
  // chunk.
  int64_t n = std::min({static_cast<int64_t>(p.size()), StepSize, remaining});
  if (n < 0) n = 0;
  TotalWrite += n;
  TotalWriteProcessed += n;
  return static_cast<size_t>(n);
}

platform::Error Metrics::Close() {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex);
  ElapsedTime = std::chrono::duration_cast<platform::Duration>(now - TransfertStartTime.mono);
  Done = true;
  // Expired marks a body closed before its declared size was fully processed.
  if (TotalWriteProcessed < ContentWriteSize || TotalReadProcessed < ContentReadSize) Expired = true;
  Valid = true;
  return {};
}

void Metrics::LogProgress(const platform::Logger* logger) const {
  if (logger == nullptr) return;
  std::unique_lock lock(mutex);
  double elapsed = platform::Seconds(ElapsedTime);
  int64_t totalRead = TotalRead, contentRead = ContentReadSize, totalWrite = TotalWrite,
          contentWrite = ContentWriteSize, step = StepSize, readCount = ReadCount, writeCount = WriteCount;
  // The figures are copied and the lock is released before logging, so the logger never runs while
  // the counting calls are blocked.
  lock.unlock();
  logger->Info()
      .Float("Elapsed", elapsed)
      .Int("TotalRead", totalRead)
      .Int("ContentReadSize", contentRead)
      .Int("TotalWrite", totalWrite)
      .Int("ContentWriteSize", contentWrite)
      .Int("stepsize", step)
      .Int("ReadCount", readCount)
      .Int("WriteCount", writeCount)
      .Send();
}

void Metrics::LogFinal(const platform::Logger* logger) const {
  if (logger == nullptr) return;
  std::unique_lock lock(mutex);
  if (!Valid) {
    auto err = Error;
    lock.unlock();
    Logger.Info().Err(err).Send();
    return;
  }
  int64_t totalRead = TotalRead, readCount = ReadCount, totalWrite = TotalWrite, writeCount = WriteCount;
  double elapsed = platform::Seconds(ElapsedTime);
  lock.unlock();
  auto record = logger->Info();
  // Returns before averages and rates are computed when the logger would discard the record.
  if (!record.Enabled()) return;
  // These are integer averages; zero calls give 0 instead of a division by zero.
  int64_t averageRead = readCount < 1 ? 0 : totalRead / readCount;
  int64_t averageWrite = writeCount < 1 ? 0 : totalWrite / writeCount;
  record.Int("TotalRead", totalRead)
      .Int("ReadCount", readCount)
      .Int("AverageReadSize", averageRead)
      .Int("TotalWrite", totalWrite)
      .Int("WriteCount", writeCount)
      .Int("AverageWriteSize", averageWrite)
      .Int("ReadBPS", bitsPerSecond(totalRead, elapsed))
      .Int("WriteBPS", bitsPerSecond(totalWrite, elapsed))
      .Float("duration", elapsed)
      .Str("url", Target)
      .Send();
}

platform::Result<size_t> Metrics::PrintFinal(platform::Writer& w, bool verbose) const {
  // Snapshot takes validity, totals, time and error together under the lock, so the line is built
  // from one consistent moment.
  auto s = Snapshot();
  if (!s.Valid) return w.Write(fmt::format("job {} error: {}\n", Index, s.Err.text()));
  double elapsed = platform::Seconds(s.ElapsedTime);
  std::string command = Job ? Job->PrintString(verbose) : std::string();
  return w.Write(fmt::format("{}:Read: {} Write: {} TotalRead: {} TotalWrite: {} duration: {} command: {}\n", Index,
                             FormatBitperSecond(s.TotalRead, elapsed), FormatBitperSecond(s.TotalWrite, elapsed),
                             s.TotalRead, s.TotalWrite, platform::FormatFloat(elapsed), command));
}

MetricsSnapshot Metrics::Snapshot() const {
  std::lock_guard lock(mutex);
  return MetricsSnapshot{Valid, Done, Expired, TotalRead, TotalWrite, ElapsedTime, Error};
}

platform::TabWriter NewSpeedReportWriter(platform::Writer& out) {
  return platform::TabWriter(out, platform::TabWriterOptions{.minWidth = 0,
                                                             .tabWidth = 2,
                                                             .padding = 1,
                                                             .padChar = ' ',
                                                             .alignRight = true,
                                                             .debug = true});
}

void InitSpeedReport(platform::TabWriter& w) {
  w.Write("Job\tRead speed\tWrite speed\tTime\tBytes read\tBytes written\tcommand\n");
}

void SpeedReport(platform::TabWriter& w, const std::string& job, platform::Duration elapsedTime, int64_t totalRead,
                 int64_t totalWrite, const std::string& target) {
  double s = platform::Seconds(elapsedTime);
  // Both rates use the same elapsed seconds, and the byte columns append B to the decimal unit, so
  // 1,500,000 bytes shows as "1.5 MB".
  w.Write(fmt::format("{}\t{}\t{}\t{}\t{}B\t{}B\t{}\n", job, FormatBitperSecond(totalRead, s),
                      FormatBitperSecond(totalWrite, s), platform::FormatFixed(s, 2), ByteCountDecimal(totalRead),
                      ByteCountDecimal(totalWrite), target));
}

JobList ExpandJobs(const JobList& jobs) {
  JobList list;
  // Each job's Expand receives the list built so far, moved, along with the job's index, and its
  // return value replaces the list.
  for (size_t i = 0; i < jobs.size(); ++i) list = jobs[i]->Expand(std::move(list), static_cast<int64_t>(i));
  return list;
}

}  // namespace vornax
