/*
 * Keeps a one-row status line on a terminal and lets other output share that terminal. Write
 * erases the line before passing text through, Show stores new text and draws it, Redraw restores
 * it after an erase, and Close erases it and blocks later draws. One mutex guards the stored text
 * and the shown and closed flags. StatusMeter turns successive worker totals from CountWorkers
 * into the line's text, keeping the previous sample to compute rates since then.
 */
#include "vornax/status_line.hpp"

#include <sys/ioctl.h>

#include <fmt/format.h>

#include "platform/text/format.hpp"
#include "vornax/humanize.hpp"
#include "vornax/metrics.hpp"

namespace vornax {

platform::Result<size_t> StatusLine::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  // With no line on screen, data passes through unchanged.
  if (!shown_) return out_.Write(data);
  shown_ = false;
  std::string text;
  text.reserve(kEraseLine.size() + data.size());
  text += kEraseLine;
  text += data;
  auto r = out_.Write(text);
  if (!r) return r;
  // Reports only the caller's bytes, not the erase sequence that was prepended.
  return data.size();
}

void StatusLine::Show(std::string_view text) {
  std::lock_guard lock(mu_);
  text_ = text;
  draw();
}

void StatusLine::Redraw() {
  std::lock_guard lock(mu_);
  // Draws only when the line was erased by a Write and Show has given text.
  if (!shown_ && !text_.empty()) draw();
}

void StatusLine::draw() {
  if (closed_) return;
  std::string line(kEraseLine);
  // A width of npos keeps the whole text.
  line += std::string_view(text_).substr(0, width());
  (void)out_.Write(line);
  shown_ = true;
}

void StatusLine::Close() {
  std::lock_guard lock(mu_);
  if (shown_) (void)out_.Write(kEraseLine);
  shown_ = false;
  closed_ = true;
}

size_t StatusLine::width() const {
  winsize ws{};
  // Unknown width (no fd, failed ioctl, zero columns) means no cut. On 80 columns the text is cut
  // to 79 characters.
  if (widthFd_ < 0 || ::ioctl(widthFd_, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return std::string_view::npos;
  // The last column is left free: a terminal that wraps on the last cell
  // would push the line onto a second row, out of reach of the erase.
  return ws.ws_col - 1;
}

StatusCounts CountWorkers(const MetricsList& workers) {
  StatusCounts c;
  for (const auto& m : workers) {
    // Null records are skipped and not counted in Workers.
    if (!m) continue;
    auto s = m->Snapshot();
    c.TotalRead += s.TotalRead;
    c.TotalWrite += s.TotalWrite;
    if (s.Done) ++c.Done;
    ++c.Workers;
  }
  return c;
}

namespace {

std::string direction(std::string_view name, int64_t total, int64_t last, double seconds, double sinceLast) {
  return fmt::format("{} {}, avg {}, {}B", name, FormatBitperSecond(total - last, sinceLast),
                     FormatBitperSecond(total, seconds), ByteCountDecimal(total));
}

}  // namespace

std::string StatusMeter::Next(const StatusCounts& c, platform::Duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // On the first call lastElapsed_ is zero, so the rate since the last sample equals the average.
  const double sinceLast = std::chrono::duration<double>(elapsed - lastElapsed_).count();
  auto wholeSeconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  std::string text = fmt::format("{}  {} | {} | done {}/{}", platform::FormatDuration(wholeSeconds),
                                 direction("read", c.TotalRead, last_.TotalRead, seconds, sinceLast),
                                 direction("write", c.TotalWrite, last_.TotalWrite, seconds, sinceLast), c.Done,
                                 c.Workers);
  // Saved after formatting, so the next call measures from this sample.
  last_ = c;
  lastElapsed_ = elapsed;
  return text;
}

}  // namespace vornax
