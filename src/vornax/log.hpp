#pragma once
// FilteredWriter: a log output that takes only some levels. The console sits
// behind one that lets a level and everything above it through; the
// structured log behind one that lets exactly the info records through.
//
//   auto console = std::make_shared<platform::ConsoleWriter>(platform::Stderr(), color);
//   auto out = std::make_shared<FilteredWriter>(CreateFilteredWriter(console, platform::Level::kWarn, false));
//
// Thread safety: as safe as the writer behind it; the filter itself is never
// modified after creation.

#include <memory>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/io.hpp"
#include "platform/text/log.hpp"

namespace vornax {

struct FilteredWriter final : platform::LevelWriter {
  std::shared_ptr<platform::LevelWriter> w;         // the output behind the filter; never null
  platform::Level level = platform::Level::kDebug;  // the threshold, or the one level that passes
  bool exact = false;                               // true: only `level` passes; false: `level` and above

  // Passes the bytes to w unfiltered (for a record that arrives without its level).
  platform::Result<size_t> Write(std::string_view bytes) override;
  // Hands a passing record to w and returns its result; a record that does not
  // pass is dropped and reported as fully written. A record without level is
  // number 6, above fatal: it passes every non-exact filter up to that.
  platform::Result<size_t> WriteLevel(platform::Level record, std::string_view bytes) override;
  bool Enabled(platform::Level record) const override;
};

// Wraps w so that it takes records with their level. A writer that is
// already level-aware (a ConsoleWriter) is told each record's level.
FilteredWriter CreateFilteredWriter(std::shared_ptr<platform::Writer> w, platform::Level level, bool exact);
// The same for a writer that outlives the filter, such as Stdout() or Stderr().
FilteredWriter CreateFilteredWriter(platform::Writer& w, platform::Level level, bool exact);

}  // namespace vornax
