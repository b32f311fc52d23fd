/*
 * Wraps a log output in a level filter. CreateFilteredWriter keeps a writer that is already a
 * LevelWriter. Any other writer goes inside an OwningLevelWriter, which drops the level, so
 * FilteredWriter can always pass records on through WriteLevel. Enabled and WriteLevel apply the
 * same test before the wrapped writer is reached: either a threshold or an exact match.
 */
#include "vornax/log.hpp"

#include <utility>

namespace vornax {

namespace {

// Owns a plain writer and ignores the levels it is given.
class OwningLevelWriter final : public platform::LevelWriter {
 public:
  explicit OwningLevelWriter(std::shared_ptr<platform::Writer> w) : w_(std::move(w)) {}
  platform::Result<size_t> Write(std::string_view d) override { return w_->Write(d); }
  platform::Result<size_t> WriteLevel(platform::Level, std::string_view d) override { return w_->Write(d); }

 private:
  std::shared_ptr<platform::Writer> w_;
};

}  // namespace

platform::Result<size_t> FilteredWriter::Write(std::string_view bytes) { return w->Write(bytes); }

bool FilteredWriter::Enabled(platform::Level record) const {
  // Both the filter and the wrapped writer must accept the level; with a kWarn threshold and exact
  // false, kWarn and every higher level pass the filter's own test.
  return (exact ? record == level : record >= level) && w->Enabled(record);
}

platform::Result<size_t> FilteredWriter::WriteLevel(platform::Level record, std::string_view bytes) {
  // A dropped record is reported as its full size, so the caller sees a complete write rather than
  // an error or a short count.
  if (!(exact ? record == level : record >= level)) return bytes.size();
  return w->WriteLevel(record, bytes);
}

FilteredWriter CreateFilteredWriter(std::shared_ptr<platform::Writer> w, platform::Level level, bool exact) {
  FilteredWriter f;
  // A level-aware writer is kept as it is, so it still receives each record's level.
  if (auto lw = std::dynamic_pointer_cast<platform::LevelWriter>(w)) {
    f.w = std::move(lw);
  } else {
    f.w = std::make_shared<OwningLevelWriter>(std::move(w));
  }
  f.level = level;
  f.exact = exact;
  return f;
}

FilteredWriter CreateFilteredWriter(platform::Writer& w, platform::Level level, bool exact) {
  // Aliasing constructor: points at w without owning it.
  return CreateFilteredWriter(std::shared_ptr<platform::Writer>(std::shared_ptr<void>(), &w), level, exact);
}

}  // namespace vornax
