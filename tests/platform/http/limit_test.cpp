/*
 * Tests MaxBytesBody, which passes an inner Body's bytes through until a byte limit and then fails
 * with ErrBodyTooLarge, and EmptyBody. Each test drains a body with readAll and checks the bytes
 * it yielded, the size of each successful read and the error that ended the reading.
 */
#include "platform/http/limit.hpp"

#include <gtest/gtest.h>

#include "platform/base/io.hpp"
#include "support/recorder.hpp"

namespace platform::http {
namespace {

using testsupport::RunTask;
using testsupport::StringBody;

struct ReadLog {
  std::string data;    // every byte the body yielded
  std::vector<size_t> sizes;
  Error end;           // what ended the reading
};

// Runs the reading coroutine to completion through RunTask before returning the log. The 1000-read
// cap keeps a body that never ends from hanging the test; `end` then stays a default Error.
ReadLog readAll(Body& body, size_t bufSize) {
  ReadLog log;
  RunTask([&]() -> Task<void> {
    std::vector<char> buf(bufSize);
    for (int i = 0; i < 1000; ++i) {
      auto n = co_await body.Read(buf);
      // Any failed read, end of stream included, ends the log, and nothing from that read is
      // appended.
      if (!n) {
        log.end = n.error();
        co_return;
      }
      log.data.append(buf.data(), *n);
      log.sizes.push_back(*n);
    }
  }());
  return log;
}

TEST(MaxBytesBodyTest, Limits) {
  struct Case {
    size_t bodyLen;
    int64_t limit;
    size_t chunk;     // the inner body's piece size (0: whole buffer)
    size_t buf;       // the reader's buffer
    size_t wantBytes;
    bool tooLarge;
  } cases[] = {
      {10, 10, 0, 64, 10, false},   // exactly the limit: a normal end
      {10, 11, 0, 64, 10, false},
      {0, 0, 0, 64, 0, false},
      {11, 10, 0, 64, 10, true},    // one byte over
      {100, 10, 0, 64, 10, true},
      {100, 10, 3, 64, 10, true},   // the crossing piece is cut
      {100, 10, 0, 4, 10, true},    // small reads land right on the limit
      {100, 0, 0, 64, 0, true},
      {100, -5, 0, 64, 0, true},    // a negative limit counts as 0
      {0, -5, 0, 64, 0, false},
      {100, INT64_MAX, 7, 64, 100, false},
  };
  for (const auto& c : cases) {
    std::string text(c.bodyLen, 'a');
    // A repeating a–z pattern makes a cut at the wrong offset visible in the compared prefix: byte
    // 27 is 'b', not 'a'.
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    auto body = MaxBytesBody(std::make_shared<StringBody>(text, c.chunk), c.limit);
    auto log = readAll(*body, c.buf);
    SCOPED_TRACE(testing::Message() << "body " << c.bodyLen << " limit " << c.limit << " chunk " << c.chunk);
    EXPECT_EQ(log.data, text.substr(0, c.wantBytes));
    if (c.tooLarge) {
      EXPECT_EQ(log.end, ErrBodyTooLarge()) << log.end.message();
    } else {
      EXPECT_TRUE(IsEndOfStream(log.end)) << log.end.message();
    }
  }
}

TEST(MaxBytesBodyTest, CrossingReadReturnsWhatFitsThenFailsForGood) {
  auto body = MaxBytesBody(std::make_shared<StringBody>(std::string(100, 'x')), 30);
  auto log = readAll(*body, 64);
  // The first read asks for up to 64 of the 100 bytes. It is cut to the 30 that fit, so exactly
  // one successful read is logged before the failure.
  EXPECT_EQ(log.sizes, (std::vector<size_t>{30}));
  EXPECT_EQ(log.end, ErrBodyTooLarge());
  // Every later read fails the same way.
  auto again = readAll(*body, 64);
  EXPECT_TRUE(again.data.empty());
  EXPECT_EQ(again.end, ErrBodyTooLarge());
}

class brokenBody final : public Body {
 public:
  Task<Result<size_t>> Read(std::span<char>) override { co_return Fail("unexpected EOF"); }
};

TEST(MaxBytesBodyTest, InnerErrorsPassThrough) {
  // The inner body fails before the limit is reached, and its own error, not ErrBodyTooLarge, is
  // what the reader sees.
  auto body = MaxBytesBody(std::make_shared<brokenBody>(), 10);
  EXPECT_EQ(readAll(*body, 64).end.message(), "unexpected EOF");
}

TEST(EmptyBodyTest, EndsAtOnce) {
  auto body = EmptyBody();
  ASSERT_NE(body, nullptr);
  auto log = readAll(*body, 16);
  EXPECT_TRUE(log.data.empty());
  EXPECT_TRUE(IsEndOfStream(log.end));
}

}  // namespace
}  // namespace platform::http
