/*
 * Checks the structured logger: the JSON line each record produces, member order and value
 * encodings, level filtering, and local time stamps. It also covers dropped or twice-finished
 * records, failing outputs, the process-wide logger, whole lines under concurrent writers, heap
 * use per record, fatal records, and the console writer that turns a JSON line into a short
 * human-readable one. LogTest collects output in a StringWriter and returns only what was written
 * since the last read, with the time member masked so lines compare exactly. A replaced global
 * operator new counts the current thread's allocations while a flag is on.
 */
#include "platform/text/log.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// Counts heap allocations made by the current thread while counting is on.
namespace {
// Both are thread_local, so allocations made by other threads are not counted.
thread_local bool countAllocations = false;
thread_local int allocations = 0;
}  // namespace

// Sanitizer builds keep their own allocator: counting is off there.
#ifndef __SANITIZE_ADDRESS__
#define VORNAX_COUNT_ALLOCATIONS 1
// Kept out of line so the compiler pairs callers' new with delete, not with
// the malloc and free inside.
[[gnu::noinline]] void* operator new(size_t n) {
  if (countAllocations) ++allocations;
  // malloc(0) may return null, so a zero-size request asks for one byte to keep new's non-null
  // result.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both delete forms must pair with the malloc in the replaced new.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }
#endif

namespace platform {
namespace {

using namespace std::chrono_literals;

// The "time" member's value replaced by T, so lines compare exactly.
std::string withoutTime(std::string line) {
  // The pattern is static so it is compiled once; it replaces the whole quoted time value,
  // whatever its text.
  static const std::regex time(R"("time":"[^"]*")");
  return std::regex_replace(line, time, R"("time":"T")");
}

class LogTest : public testing::Test {
 protected:
  // The global level is process-wide, so each test restores the lowest level to leave later tests
  // unaffected.
  void TearDown() override { SetGlobalLevel(Level::kTrace); }

  Logger logger(Level minimum = Level::kTrace) {
    // Each call builds a new Logger over the same out, so records from several loggers interleave
    // in one buffer.
    return Logger({std::make_shared<PlainLevelWriter>(out)}, minimum);
  }
  // What was written since the last call.
  std::string fresh() {
    std::string all = out.str();
    // taken_ counts the bytes already handed out. Erasing that prefix leaves only the new text,
    // and its size is added for the next call.
    all.erase(0, taken_);
    taken_ += all.size();
    return all;
  }
  // The same without the times.
  std::string lines() { return withoutTime(fresh()); }

  StringWriter out;

 private:
  size_t taken_ = 0;
};

// Members appear as level, then the With context in the order added, then event fields in call
// order, then time, then message. Log() records have no level member, and an empty message adds no
// message member.
TEST_F(LogTest, MemberOrder) {
  // With returns a new logger, so chaining adds context members in order.
  const Logger worker = logger().With("job", 2).With("host", "a b");
  struct Case {
    const char* name;
    std::function<void()> write;
    const char* want;
  };
  const Case cases[] = {
      {"context then fields in order, then time and message",
       [&] { worker.Info().Str("url", "u").Int("TotalRead", 5).Msg("done"); },
       R"({"level":"info","job":2,"host":"a b","url":"u","TotalRead":5,"time":"T","message":"done"})"},
      {"empty message has no member", [&] { worker.Warn().Bool("ok", false).Send(); },
       R"({"level":"warn","job":2,"host":"a b","ok":false,"time":"T"})"},
      {"no level: context comes first", [&] { worker.Log().Msgf("{}, active jobs: {}", "cpu", 3); },
       R"({"job":2,"host":"a b","time":"T","message":"cpu, active jobs: 3"})"},
      {"no level, no fields", [&] { logger().Log().Send(); }, R"({"time":"T"})"},
      {"debug", [&] { logger().Debug().Msg("d"); }, R"({"level":"debug","time":"T","message":"d"})"},
      {"error", [&] { logger().Error().Err(Error("x")).Send(); },
       R"({"level":"error","error":"x","time":"T"})"},
      {"trace", [&] { logger().Trace().Send(); }, R"({"level":"trace","time":"T"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.write();
    EXPECT_EQ(lines(), std::string(c.want) + "\n");
  }
}

TEST_F(LogTest, ValueEncodings) {
  struct Case {
    const char* name;
    std::function<void(Event&)> add;
    const char* want;  // the members between level and time
  };
  // Floats never use exponent form, and non-finite floats become strings. Durations become
  // milliseconds with a fraction, so 1234567ns gives 1.234567. Invalid UTF-8 becomes one
  // replacement escape per byte, including each byte of an encoded surrogate.
  const Case cases[] = {
      {"int", [](Event& e) { e.Int("n", 42); }, R"("n":42)"},
      {"negative int", [](Event& e) { e.Int("n", std::numeric_limits<int64_t>::min()); },
       R"("n":-9223372036854775808)"},
      {"uint", [](Event& e) { e.Uint("n", std::numeric_limits<uint64_t>::max()); }, R"("n":18446744073709551615)"},
      {"float shortest", [](Event& e) { e.Float("f", 0.1); }, R"("f":0.1)"},
      {"float never in exponent form", [](Event& e) { e.Float("f", 1e21).Float("g", 1.5e-7); },
       R"("f":1000000000000000000000,"g":0.00000015)"},
      {"NaN and the infinities as strings",
       [](Event& e) {
         e.Float("a", std::nan("")).Float("b", HUGE_VAL).Float("c", -HUGE_VAL);
       },
       R"("a":"NaN","b":"+Inf","c":"-Inf")"},
      {"duration in milliseconds", [](Event& e) { e.Dur("a", 1500ms).Dur("b", 1234567ns).Dur("c", 0s); },
       R"("a":1500,"b":1.234567,"c":0)"},
      {"bool", [](Event& e) { e.Bool("t", true).Bool("f", false); }, R"("t":true,"f":false)"},
      {"list", [](Event& e) { e.Strs("l", {"a", "b c"}).Strs("e", {}); }, R"("l":["a","b c"],"e":[])"},
      {"no error, no member", [](Event& e) { e.Err(Error()); }, ""},
      {"error text", [](Event& e) { e.Err(Error("dial tcp: refused")); }, R"("error":"dial tcp: refused")"},
      {"stringer", [](Event& e) { e.Stringer("addr", "[::1]:80"); }, R"("addr":"[::1]:80")"},
      {"escapes", [](Event& e) { e.Str("s", "q\"b\\s\n\r\t\x01\x1f"); }, R"("s":"q\"b\\s\n\r\t\u0001\u001f")"},
      {"escaped key", [](Event& e) { e.Int("a\"b", 1); }, R"("a\"b":1)"},
      {"valid UTF-8 kept", [](Event& e) { e.Str("s", "h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80"); },
       "\"s\":\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"invalid UTF-8 replaced byte by byte",
       [](Event& e) { e.Str("a", "x\xff").Str("b", "\xe2\x82").Str("c", "\xed\xa0\x80").Str("d", "\xc0\xaf"); },
       R"("a":"x\ufffd","b":"\ufffd\ufffd","c":"\ufffd\ufffd\ufffd","d":"\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Event e = logger().Info();
    c.add(e);
    e.Send();
    std::string members = c.want;
    // The comma before time is added only when the case produced members.
    EXPECT_EQ(lines(), R"({"level":"info",)" + members + (members.empty() ? "" : ",") + R"("time":"T"})" + "\n");
  }
}

// Sets TZ to a fixed-offset rule for each case, logs a record, and checks that the stamp ends with
// the matching offset and shows the local clock. The previous TZ is restored afterwards.
TEST_F(LogTest, TimeIsLocalWithOffset) {
  const char* saved = std::getenv("TZ");
  // The old value is copied, since the pointer from getenv may not survive setenv.
  const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  struct Case {
    const char* tz;
    int offsetMinutes;
    const char* suffix;
  };
  for (const Case& c : {Case{"XST-5:30", 330, "+05:30"}, Case{"YST3", -180, "-03:00"}, Case{"UTC0", 0, "+00:00"}}) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    // tzset makes the C library re-read TZ before the logger converts the time.
    tzset();
    const std::time_t before = std::time(nullptr);
    logger().Info().Send();
    const std::string line = fresh();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, std::regex(R"re("time":"(\d{4}-\d\d-\d\dT(\d\d):(\d\d):\d\d)([+-]\d\d:\d\d)")re")))
        << line;
    EXPECT_EQ(m[4].str(), c.suffix);
    // The clock shown is the local one: UTC shifted by the offset.
    std::tm utc{};
    // The expected local clock shifts the UTC seconds by the offset and formats them with
    // gmtime_r, which ignores TZ.
    const std::time_t local = before + c.offsetMinutes * 60;
    gmtime_r(&local, &utc);
    const int shown = std::stoi(m[2].str()) * 60 + std::stoi(m[3].str());
    const int expected = utc.tm_hour * 60 + utc.tm_min;
    // The difference is taken modulo a day in minutes so crossing midnight still compares; the
    // record follows the clock reading, so it is at most one minute later.
    EXPECT_LE((shown - expected + 1440) % 1440, 1);  // the minute may turn meanwhile
  }
  if (restore) setenv("TZ", restore->c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

// The logger's minimum filters by level, Log() records have no level and always pass, and With
// keeps the minimum. The global level applies on top: after kError, warn is dropped even though
// the logger's own minimum allows it.
TEST_F(LogTest, LevelsBelowMinimumAreNotWritten) {
  const Logger warn = logger(Level::kWarn);
  warn.Debug().Msg("debug");
  warn.Info().Msg("info");
  warn.Warn().Msg("warn");
  warn.Log().Msg("none");
  warn.With("job", 1).Info().Msg("derived info");
  EXPECT_EQ(lines(), "{\"level\":\"warn\",\"time\":\"T\",\"message\":\"warn\"}\n"
                     "{\"time\":\"T\",\"message\":\"none\"}\n");
  EXPECT_EQ(warn.With("job", 1).MinimumLevel(), Level::kWarn);

  SetGlobalLevel(Level::kError);
  warn.Warn().Msg("warn");
  warn.Error().Msg("error");
  EXPECT_EQ(lines(), "{\"level\":\"error\",\"time\":\"T\",\"message\":\"error\"}\n");
  EXPECT_EQ(GlobalLevel(), Level::kError);
}

// A record is written only by a finishing call. An event destroyed without one writes nothing, a
// moved-from event writes nothing, and a second finish is ignored.
TEST_F(LogTest, UnfinishedRecordIsDropped) {
  {
    Event e = logger().Info();
    e.Int("n", 1);
  }
  Event moved = logger().Info();
  Event taker(std::move(moved));
  moved.Msg("from moved-from");  // nothing: the record went to taker
  taker.Msg("once");
  taker.Msg("twice");  // finished already
  EXPECT_EQ(lines(), "{\"level\":\"info\",\"time\":\"T\",\"message\":\"once\"}\n");
}

// A writer that fails every write.
class FailingWriter final : public LevelWriter {
 public:
  Result<size_t> Write(std::string_view) override { return Fail("disk full"); }
  Result<size_t> WriteLevel(Level, std::string_view) override { return Fail("disk full"); }
};

// The failing writer comes first, yet the second output still gets both lines. Each failure is
// reported as one stderr line carrying the writer's error text.
TEST_F(LogTest, FailingOutputIsReportedAndOthersStillWrite) {
  Logger both({std::make_shared<FailingWriter>(), std::make_shared<PlainLevelWriter>(out)}, Level::kTrace);
  // Capture must start before logging so the failure reports are collected.
  testing::internal::CaptureStderr();
  both.Info().Msg("one");
  both.Info().Msg("two");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines(), "{\"level\":\"info\",\"time\":\"T\",\"message\":\"one\"}\n"
                     "{\"level\":\"info\",\"time\":\"T\",\"message\":\"two\"}\n");
  // One line per failed write, with the output's error text.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_NE(err.find("disk full"), std::string::npos) << err;
}

TEST_F(LogTest, ProcessWideLogger) {
  // The current process-wide logger is kept and put back afterwards so other tests see it
  // unchanged.
  const Logger saved = Log();
  SetLog(logger());
  Log().With("job", 0).Info().Msg("x");
  SetLog(saved);
  EXPECT_EQ(lines(), "{\"level\":\"info\",\"job\":0,\"time\":\"T\",\"message\":\"x\"}\n");
}

// Four threads each write 2000 records with 100 bytes of padding, through loggers derived from one
// shared logger. Each line must then match the full record pattern, each thread's counter must run
// in order, and the total must be 8000, so no record was split, merged or lost.
TEST_F(LogTest, ConcurrentRecordsStayWholeLines) {
  constexpr int kThreads = 4;
  constexpr int kRecords = 2000;
  const Logger shared = logger();
  const std::string pad(100, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop variable changes; the rest is captured by reference,
    // which holds because the threads are joined below.
    threads.emplace_back([&, t] {
      const Logger mine = shared.With("t", t);
      for (int i = 0; i < kRecords; ++i) mine.Info().Int("i", i).Str("pad", pad).Msg("record");
    });
  }
  for (auto& th : threads) th.join();

  const std::regex record(R"(\{"level":"info","t":(\d),"i":(\d+),"pad":"x{100}","time":"T","message":"record"\})");
  std::vector<int> next(kThreads, 0);
  const std::string all = lines();
  size_t start = 0, count = 0;
  while (start < all.size()) {
    const size_t end = all.find('\n', start);
    // A missing final newline would mean a partial record.
    ASSERT_NE(end, std::string::npos);
    const std::string line = all.substr(start, end - start);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, record)) << line;
    const int t = std::stoi(m[1].str());
    EXPECT_EQ(std::stoi(m[2].str()), next[t]++);  // each thread's records in its own order
    start = end + 1;
    ++count;
  }
  EXPECT_EQ(count, size_t{kThreads * kRecords});
}

// Remembers the last record's size without allocating.
class NullLevelWriter final : public LevelWriter {
 public:
  // Reports the size as the count written and keeps it in last.
  Result<size_t> Write(std::string_view d) override { return last = d.size(); }
  Result<size_t> WriteLevel(Level, std::string_view d) override { return last = d.size(); }
  size_t last = 0;
};

// With the level enabled, a record with context and several field kinds must cost exactly one
// allocation. A record below the minimum, and one while the global level is disabled, must cost
// none, even with large strings and formatting.
TEST_F(LogTest, AllocatesOnlyTheLineBuffer) {
  auto sink = std::make_shared<NullLevelWriter>();
  const Logger l = Logger({sink}, Level::kInfo).With("job", 3);
  const Error err("connection refused");
  const std::vector<std::string> list = {"a", "b"};
  const std::string big(200, 'y');
  l.Info().Msg("warm-up");  // the first local time conversion loads the zone

  countAllocations = true;
  // Counting starts only after all inputs are built, so just the logging calls are measured.
  allocations = 0;
  l.Info().Int("n", -5).Uint("u", 7).Str("s", "text").Strs("l", list).Bool("b", true).Err(err).Msgf("x {}", 3);
  const int enabled = allocations;
  allocations = 0;
  l.Debug().Int("n", 1).Str("s", big).Strs("l", list).Err(err).Dur("d", 1s).Float("f", 0.3).Msgf("{}", big);
  // kDisabled switches off even Warn, which the logger's own minimum would allow.
  SetGlobalLevel(Level::kDisabled);
  l.Warn().Str("s", big).Msg("off");
  const int disabled = allocations;
  countAllocations = false;

#ifdef VORNAX_COUNT_ALLOCATIONS
  // These counts are only checked when the counting operator new is compiled in.
  EXPECT_EQ(enabled, 1);
  EXPECT_EQ(disabled, 0);
#else
  (void)enabled;
  (void)disabled;
#endif
  // The sink received at least one non-empty record.
  EXPECT_GT(sink->last, 0u);
}

// Fatal writes the record to every output, here a JSON line and a console line, then ends the
// process with code 1 before the next statement runs. Below the minimum nothing is written, but
// the exit still happens.
TEST(LogDeathTest, FatalWritesEveryOutputThenExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using testing::AllOf;
  using testing::ContainsRegex;
  using testing::HasSubstr;
  using testing::Not;
  EXPECT_EXIT(
      {
        Logger l({std::make_shared<PlainLevelWriter>(Stderr()), std::make_shared<ConsoleWriter>(Stderr(), false)},
                 Level::kTrace);
        l.Fatal().Str("k", "v").Msg("bye");
        std::fputs("still running\n", stderr);
      },
      testing::ExitedWithCode(1),
      AllOf(ContainsRegex(R"([{]"level":"fatal","k":"v","time":"[^"]+","message":"bye"[}].[0-9:]+[AP]M [|] FATAL [|] bye k=v)"),
            Not(HasSubstr("still running"))));
  // Below the minimum level the record is not written, but the process still ends.
  EXPECT_EXIT(
      {
        Logger({std::make_shared<PlainLevelWriter>(Stderr())}, Level::kDisabled).Fatal().Msgf("{}", 1);
        std::fputs("still running\n", stderr);
      },
      testing::ExitedWithCode(1), AllOf(Not(HasSubstr("fatal")), Not(HasSubstr("still running"))));
}

// --- Console lines ---

constexpr const char* kTime = R"("time":"2021-08-20T14:03:07+02:00")";

// Wraps members in braces and adds a newline, the shape of a logger line.
std::string record(std::string members) { return "{" + members + "}\n"; }

// The console line has a 12-hour time, the level in a padded column between bars, the message,
// then fields as name=value. The error field comes first and the rest are sorted in byte order, so
// "TotalRead" precedes "job". Strings with spaces are quoted and other JSON values are shown raw.
// With color on, the time is grey, names are cyan, and the error name and value are red.
TEST(ConsoleWriterTest, Format) {
  struct Case {
    const char* name;
    std::string record;
    const char* plain;
    const char* color;
  };
  const Case cases[] = {
      {"fields sorted in byte order after an empty message",
       record(R"("level":"info","job":2,"url":"http://h/1G","TotalRead":5,)" + std::string(kTime)),
       "2:03PM | INFO  |  TotalRead=5 job=2 url=http://h/1G\n",
       "\x1b[90m2:03PM\x1b[0m | INFO  |  \x1b[36mTotalRead=\x1b[0m5 \x1b[36mjob=\x1b[0m2 \x1b[36murl=\x1b[0mhttp://h/1G\n"},
      {"error first, red name and value, quoted when needed",
       record(R"("level":"error","b":"two words","error":"dial: refused","a":true,"time":"2021-08-20T00:05:59Z","message":"failed")"),
       "12:05AM | ERROR | failed error=\"dial: refused\" a=true b=\"two words\"\n",
       "\x1b[90m12:05AM\x1b[0m | ERROR | failed \x1b[31merror=\x1b[0m\x1b[31m\"dial: refused\"\x1b[0m "
       "\x1b[36ma=\x1b[0mtrue \x1b[36mb=\x1b[0m\"two words\"\n"},
      {"no level: no column",
       record(R"("time":"2021-08-20T12:30:00-07:00","message":"cpu 5%, active jobs: 1")"),
       "12:30PM cpu 5%, active jobs: 1\n", "\x1b[90m12:30PM\x1b[0m cpu 5%, active jobs: 1\n"},
      {"message only", record(R"("level":"warn",)" + std::string(kTime) + R"(,"message":"all jobs ended:")"),
       "2:03PM | WARN  | all jobs ended:\n", "\x1b[90m2:03PM\x1b[0m | WARN  | all jobs ended:\n"},
      {"debug column and raw JSON values",
       record(R"("level":"debug","f":1.5,"l":["a","b c"],"n":null,"t":false,"o":{"x":[1]},)" + std::string(kTime) +
              R"(,"message":"m")"),
       "2:03PM | DEBUG | m f=1.5 l=[\"a\",\"b c\"] n=null o={\"x\":[1]} t=false\n",
       "\x1b[90m2:03PM\x1b[0m | DEBUG | m \x1b[36mf=\x1b[0m1.5 \x1b[36ml=\x1b[0m[\"a\",\"b c\"] "
       "\x1b[36mn=\x1b[0mnull \x1b[36mo=\x1b[0m{\"x\":[1]} \x1b[36mt=\x1b[0mfalse\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConsoleWriter(Stderr(), false).Format(c.record), c.plain);
    EXPECT_EQ(ConsoleWriter(Stderr(), true).Format(c.record), c.color);
  }
}

TEST(ConsoleWriterTest, StringValues) {
  struct Case {
    const char* json;  // the JSON text of the value
    const char* shown;
  };
  const Case cases[] = {
      {R"("plain-text/1.0")", "plain-text/1.0"},
      {R"("")", ""},
      {R"("a b")", R"("a b")"},
      {R"("a\"b")", R"("a\"b")"},
      {R"("a\\b")", R"("a\\b")"},
      {R"("tab\there")", R"("tab\there")"},
      {R"("\u00e9t\u00e9")", "\"\xc3\xa9t\xc3\xa9\""},  // decoded, quoted, kept printable
      {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},  // a surrogate pair
      {R"("x\u007f")", R"("x\x7f")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(ConsoleWriter(Stderr(), false).Format(record(std::string(R"("v":)") + c.json + "," + kTime)),
              std::string("2:03PM  v=") + c.shown + "\n");
  }
}

// Messages are printed unquoted but with control bytes escaped, so a message cannot forge a second
// console line or send terminal sequences.
TEST(ConsoleWriterTest, MessagesKeepControlBytesOffTheTerminal) {
  struct Case {
    const char* json;  // the JSON text of the message
    const char* shown;
  };
  const Case cases[] = {
      {R"("GET /x\r\n12:00AM | ERROR | forged")", R"(GET /x\r\n12:00AM | ERROR | forged)"},
      {R"("run: \u001b[2J\u001b[H")", R"(run: \x1b[2J\x1b[H)"},
      {R"("\u009b31m red")", R"(\u009b31m red)"},
      {R"("took 12.5\u00b5s \"quoted\"")", "took 12.5\xc2\xb5s \"quoted\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(ConsoleWriter(Stderr(), false).Format(record(std::string(kTime) + R"(,"message":)" + c.json)),
              std::string("2:03PM ") + c.shown + "\n");
  }
  // Raw bytes through the logger: one console line, and a JSON line that
  // still reads back.
  StringWriter console;
  StringWriter json;
  Logger l({std::make_shared<ConsoleWriter>(console, false), std::make_shared<PlainLevelWriter>(json)}, Level::kTrace);
  // The JSON output turns the invalid byte into a replacement escape, so the console line ends in
  // printable text.
  l.Warn().Msg("args=\r\nERROR x\x1b[2J\xff");
  EXPECT_TRUE(std::regex_match(console.str(),
                               std::regex(R"(\d{1,2}:\d\d[AP]M \| WARN  \| args=\\r\\nERROR x\\x1b\[2J[^\x00-\x1f\x7f]*\n)")))
      << console.str();
  // Formatting the JSON line afterwards gives the same text the console writer wrote, so both
  // paths agree.
  EXPECT_EQ(ConsoleWriter(Stderr(), false).Format(json.str()), console.str());
}

// Only the clock part of the stamp is used, in its own offset, so midnight shows as 12:00AM and
// noon as 12:00PM. An unparsable time is shown as is, and a missing one as "<nil>".
TEST(ConsoleWriterTest, ClockTimes) {
  struct Case {
    const char* time;
    const char* shown;
  };
  const Case cases[] = {
      {"2021-08-20T00:00:00+02:00", "12:00AM"}, {"2021-08-20T09:07:00+02:00", "9:07AM"},
      {"2021-08-20T12:00:00+02:00", "12:00PM"}, {"2021-08-20T23:59:59+02:00", "11:59PM"},
      {"yesterday", "yesterday"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    EXPECT_EQ(ConsoleWriter(Stderr(), false).Format(record(std::string(R"("time":")") + c.time + "\"")),
              std::string(c.shown) + " \n");
  }
  EXPECT_EQ(ConsoleWriter(Stderr(), false).Format(record(R"("message":"m")")), "<nil> m\n");
}

// Text that is not exactly one JSON object line, including one with a bad escape or trailing text,
// is returned unchanged.
TEST(ConsoleWriterTest, NotARecordPassesUnchanged) {
  for (const char* text : {"plain text\n", "{\"a\":1\n", "{\"a\":1} x\n", "{\"a\":\"\\q\"}\n", ""}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ConsoleWriter(Stderr(), false).Format(text), text);
  }
}

// End to end through the logger: the empty message leaves two spaces, the error comes first, and
// the URL with a space is quoted.
TEST(ConsoleWriterTest, RecordsFromTheLogger) {
  StringWriter out;
  Logger l({std::make_shared<ConsoleWriter>(out, false)}, Level::kTrace);
  l.With("job", 2).Info().Str("url", "http://h/x y").Int("TotalRead", 5).Err(Error("eof")).Send();
  l.Log().Msg("cpu");
  EXPECT_TRUE(std::regex_match(out.str(), std::regex("\\d{1,2}:\\d\\d[AP]M \\| INFO  \\|  error=eof TotalRead=5 job=2 "
                                                     "url=\"http://h/x y\"\n"
                                                     "\\d{1,2}:\\d\\d[AP]M cpu\n")))
      << out.str();
}

}  // namespace
}  // namespace platform
