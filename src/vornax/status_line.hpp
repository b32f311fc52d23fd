#pragma once
// A status line at the bottom of a terminal: how far a run has come, redrawn
// at every progress tick. StatusLine owns the terminal line: everything else
// printed on that terminal while it is shown (the console log) goes through
// it, so the line is erased before any other text appears and what others
// print reads as it would without it.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/io.hpp"
#include "platform/base/time.hpp"
#include "vornax/vornax.hpp"

namespace vornax {

// Erases the current line of a terminal: carriage return, erase to the end.
inline constexpr std::string_view kEraseLine = "\r\x1b[K";

// Thread safety: every operation may be called from any thread; each reaches
// the output as one write.
class StatusLine final : public platform::Writer {
 public:
  // out is the terminal; widthFd, when not negative, is asked for the
  // terminal's width at each draw, and the line is cut to fit in one row.
  explicit StatusLine(platform::Writer& out, int widthFd = -1) : out_(out), widthFd_(widthFd) {}

  // Writes data with the status line erased first. The line comes back at the
  // next Show.
  platform::Result<size_t> Write(std::string_view data) override;
  // Replaces the status line by text (one row, no line feed). Draws nothing
  // after Close.
  void Show(std::string_view text);
  // Draws the last text of Show again, when other text erased it.
  void Redraw();
  // Erases the line for good.
  void Close();

 private:
  size_t width() const;
  void draw();  // under mu_

  std::mutex mu_;
  platform::Writer& out_;
  int widthFd_;
  std::string text_;  // the last text of Show
  bool shown_ = false;
  bool closed_ = false;
};

// Totals of the workers at one moment.
struct StatusCounts {
  int64_t TotalRead = 0;
  int64_t TotalWrite = 0;
  int64_t Done = 0;     // workers whose transfer is finished
  int64_t Workers = 0;  // all workers
};

StatusCounts CountWorkers(const MetricsList& workers);

// Turns successive counts into the text of the status line: the elapsed time,
// per direction the rate since the previous sample, the average rate and the
// bytes so far, and the workers done of all:
//   "12s  read 9.4 Gbps, avg 9.1 Gbps, 13.6 GB | write 0 bps, avg 0 bps, 0 B | done 1/2"
class StatusMeter {
 public:
  // elapsed is the time since the run began.
  std::string Next(const StatusCounts& counts, platform::Duration elapsed);

 private:
  StatusCounts last_;
  platform::Duration lastElapsed_{0};
};

}  // namespace vornax
