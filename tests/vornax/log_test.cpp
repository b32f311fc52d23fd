/*
 * Tests FilteredWriter, which CreateFilteredWriter builds from an output, a level and an exact
 * flag. In the non-exact mode it passes records at its level or above, plus records with no level,
 * and in the exact mode only records of its own level. A dropped record still reports its full
 * size as written, and a plain Write without a level always reaches the output. Enabled tells the
 * logger whether a level can pass, so a record no output wants is never built. One test also shows
 * a structured output and a console sharing one stream.
 */
#include "vornax/log.hpp"

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vornax {
namespace {

using platform::Level;

// The order matches the columns of passes below, with kNoLevel last.
constexpr Level kRecordLevels[] = {Level::kDebug, Level::kInfo,  Level::kWarn,
                                   Level::kError, Level::kFatal, Level::kNoLevel};

TEST(FilteredWriterTest, PassesByLevel) {
  struct Case {
    const char* name;
    Level level;
    bool exact;
    bool passes[6];  // debug, info, warn, error, fatal, no level
  };
  // kNoLevel passes in every non-exact case, even at fatal, but never in the exact ones.
  const Case cases[] = {
      {"-debug console", Level::kDebug, false, {true, true, true, true, true, true}},
      {"-verbose console", Level::kInfo, false, {false, true, true, true, true, true}},
      {"default console", Level::kWarn, false, {false, false, true, true, true, true}},
      {"at fatal", Level::kFatal, false, {false, false, false, false, true, true}},
      {"structured log", Level::kInfo, true, {false, true, false, false, false, false}},
      {"exactly warn", Level::kWarn, true, {false, false, true, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<platform::StringWriter>();
    FilteredWriter f = CreateFilteredWriter(out, c.level, c.exact);
    EXPECT_EQ(f.level, c.level);
    EXPECT_EQ(f.exact, c.exact);
    std::string want;
    for (int i = 0; i < 6; ++i) {
      // Each record carries its level's integer value, so each line that passes can be told apart.
      const std::string record = "record " + std::to_string(static_cast<int>(kRecordLevels[i])) + "\n";
      auto r = f.WriteLevel(kRecordLevels[i], record);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, record.size());  // a dropped record counts as written too
      if (c.passes[i]) want += record;
    }
    EXPECT_EQ(out->str(), want);
    // Without its level a record is not filtered.
    ASSERT_TRUE(f.Write("plain\n").has_value());
    EXPECT_EQ(out->str(), want + "plain\n");
  }
}

class FailingWriter final : public platform::Writer {
 public:
  // Every write fails, which shows which calls reach the output.
  platform::Result<size_t> Write(std::string_view) override { return platform::Fail("broken pipe"); }
};

TEST(FilteredWriterTest, ErrorsOnlyFromRecordsThatPass) {
  // In exact info mode, the info record reaches the failing output and its error comes back. The
  // warn record is dropped and reports its 2 bytes. The plain Write is unfiltered and fails.
  FilteredWriter f = CreateFilteredWriter(std::make_shared<FailingWriter>(), Level::kInfo, true);
  auto passed = f.WriteLevel(Level::kInfo, "x\n");
  ASSERT_FALSE(passed.has_value());
  EXPECT_EQ(passed.error().message(), "broken pipe");
  EXPECT_EQ(f.WriteLevel(Level::kWarn, "x\n"), platform::Result<size_t>(2));
  EXPECT_FALSE(f.Write("x\n").has_value());
}

// Records the levels it is told.
class LevelRecorder final : public platform::LevelWriter {
 public:
  platform::Result<size_t> Write(std::string_view d) override {
    // kDisabled marks a call that came without a level.
    levels.push_back(Level::kDisabled);
    return d.size();
  }
  platform::Result<size_t> WriteLevel(Level level, std::string_view d) override {
    levels.push_back(level);
    return d.size();
  }
  std::vector<Level> levels;
};

TEST(FilteredWriterTest, LevelAwareWriterIsToldTheLevel) {
  auto recorder = std::make_shared<LevelRecorder>();
  // At warn, the info record is dropped, and the passing records reach the level-aware output
  // through WriteLevel with their own level, so no kDisabled marker appears.
  FilteredWriter f = CreateFilteredWriter(recorder, Level::kWarn, false);
  ASSERT_TRUE(f.WriteLevel(Level::kInfo, "x").has_value());
  ASSERT_TRUE(f.WriteLevel(Level::kError, "x").has_value());
  ASSERT_TRUE(f.WriteLevel(Level::kNoLevel, "x").has_value());
  EXPECT_EQ(recorder->levels, (std::vector<Level>{Level::kError, Level::kNoLevel}));
}

// The two outputs of a run sharing one stream: the structured output (info
// only, JSON) is offered each record before the console (warn and up).
TEST(FilteredWriterTest, StructuredAndConsoleOutputs) {
  platform::StringWriter out;
  auto structured = std::make_shared<FilteredWriter>(CreateFilteredWriter(out, Level::kInfo, true));
  auto console = std::make_shared<FilteredWriter>(
      CreateFilteredWriter(std::make_shared<platform::ConsoleWriter>(out, false), Level::kInfo, false));
  // The debug record passes neither output, so nothing is written for it. The info record goes
  // first to the exact JSON output, then to the console. Warn passes only the console, and the
  // no-level "cpu" passes only the console, printed without a level column.
  const platform::Logger log({structured, console}, Level::kDebug);
  const platform::Logger worker = log.With("job", 2);

  log.Debug().Msg("max cores = 2");
  worker.Info().Str("url", "http://h/1G").Int("TotalRead", 7).Send();
  log.Warn().Msg("all jobs ended:");
  log.Log().Msg("cpu");

  // The time value is matched loosely, and console lines start with a clock time such as 3:04PM.
  const std::string want =
      R"(\{"level":"info","job":2,"url":"http://h/1G","TotalRead":7,"time":"[^"]+"\}
\d{1,2}:\d\d[AP]M \| INFO  \|  TotalRead=7 job=2 url=http://h/1G
\d{1,2}:\d\d[AP]M \| WARN  \| all jobs ended:
\d{1,2}:\d\d[AP]M cpu
)";
  EXPECT_TRUE(std::regex_match(out.str(), std::regex(want))) << out.str();
}

}  // namespace
}  // namespace vornax

namespace {

// A logger whose every output filters a level out does not build the
// record: nothing is written, not even to an output that would pass all.
TEST(FilteredWriterSkip, RecordsNoOutputWantsAreNotBuilt) {
  // The global level is lowered so that only the filtered writer decides what passes.
  platform::SetGlobalLevel(platform::Level::kDebug);
  platform::StringWriter sink;
  auto filtered = std::make_shared<vornax::FilteredWriter>(vornax::CreateFilteredWriter(sink, platform::Level::kWarn, false));
  platform::Logger log({filtered}, platform::Level::kDebug);
  log.Debug().Msg("dropped");
  log.Info().Msg("dropped");
  log.Warn().Msg("kept");
  EXPECT_EQ(sink.str().find("dropped"), std::string::npos);
  EXPECT_NE(sink.str().find("kept"), std::string::npos);
  // A warn filter makes info disabled while kNoLevel stays enabled; an exact info filter enables
  // info only.
  EXPECT_FALSE(filtered->Enabled(platform::Level::kInfo));
  EXPECT_TRUE(filtered->Enabled(platform::Level::kNoLevel));
  auto exact = vornax::CreateFilteredWriter(sink, platform::Level::kInfo, true);
  EXPECT_TRUE(exact.Enabled(platform::Level::kInfo));
  EXPECT_FALSE(exact.Enabled(platform::Level::kWarn));
}

}  // namespace
