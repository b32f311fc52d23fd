/*
 * Tests the message helpers: header-name canonicalisation and case-insensitive Header lookups,
 * request-target and query parsing into URL, status reason phrases, WriteError's plain-text
 * answer, Drain's byte counting, and the fixed error texts. Table tests loop over Case arrays and
 * tag each failure with its input. Coroutine helpers are run to completion with RunTask before
 * anything is checked.
 */
#include "platform/http/message.hpp"

#include <gtest/gtest.h>

#include "platform/base/io.hpp"
#include "support/recorder.hpp"

namespace platform::http {
namespace {

using testsupport::ResponseRecorder;
using testsupport::RunTask;
using testsupport::StringBody;

TEST(HeaderTest, CanonicalNames) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"x-content-type-options", "X-Content-Type-Options"},
      {"eTAG", "Etag"},
      {"x-1a-b", "X-1a-B"},
      {"a_b", "A_b"},
      {"-x", "-X"},
      {"Content-Type", "Content-Type"},
      {"Content-type", "Content-Type"},
      {"X-Forwarded-FOR", "X-Forwarded-For"},
      {"", ""},
      // A character outside the token set keeps the name as given.
      {"foo bar", "foo bar"},
      {"weird:name", "weird:name"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  // The first letter and each letter after '-' are upper-cased and all other letters lower-cased.
  // In "x-1a-b", the '1' has no case, so the 'a' after it is lowered: "X-1a-B". '_' does not start
  // a word, so "a_b" gives "A_b".
  for (const auto& c : cases) EXPECT_EQ(Header::Canonical(c.in), c.want) << c.in;
}

TEST(HeaderTest, NamesCompareWithoutCase) {
  Header h;
  h.Add("accept", "a");
  h.Add("ACCEPT", "b");
  h.Set("content-type", "text/plain");
  EXPECT_EQ(h.Get("Accept"), "a");
  // Values returns a pointer, null for an absent name, so it is checked before being dereferenced
  // below.
  ASSERT_NE(h.Values("aCcEpT"), nullptr);
  EXPECT_EQ(*h.Values("Accept"), (std::vector<std::string>{"a", "b"}));
  // Set replaces every value under the name, both Added ones included.
  h.Set("Accept", "c");
  EXPECT_EQ(*h.Values("accept"), (std::vector<std::string>{"c"}));
  // The two spellings of accept share one entry, so two fields remain.
  ASSERT_EQ(h.Fields().size(), 2u);
  // Kept in name order, under the canonical name.
  EXPECT_EQ(h.Fields()[0].Name, "Accept");
  EXPECT_EQ(h.Fields()[1].Name, "Content-Type");
  h.Del("CONTENT-type");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.Get("Content-Type"), "");
  // Names too long to be rewritten on the stack behave the same.
  std::string longName = "x-" + std::string(100, 'a');
  std::string shouted = longName;
  // `shouted` is longName upper-cased; both must land on the same canonical entry.
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  h.Add(longName, "1");
  h.Add(shouted, "2");
  EXPECT_EQ(*h.Values(shouted), (std::vector<std::string>{"1", "2"}));
  // With Content-Type deleted, the canonical "X-Aaa…" name sorts after "Accept", so it is the last
  // field.
  EXPECT_EQ(h.Fields().back().Name, Header::Canonical(longName));
  h.Del(longName);
  EXPECT_FALSE(h.Has(shouted));
  // A name outside the token set is kept as sent, so only the same bytes find it.
  h.Add("foo bar", "1");
  EXPECT_TRUE(h.Has("foo bar"));
  EXPECT_FALSE(h.Has("FOO BAR"));
  EXPECT_FALSE(h.Has("Foo Bar"));
  // Only letters fold: '-' and '\r' (0x2d, 0x0d) differ from '\r' and '-' by 0x20.
  h.Set("A-B", "x");
  EXPECT_FALSE(h.Has("A\rB"));
  EXPECT_TRUE(h.Has("a-b"));
}

TEST(ParseRequestTargetTest, AcceptedForms) {
  struct Case {
    std::string target;
    std::string path, rawPath, rawQuery, string;
  } cases[] = {
      {"/", "/", "", "", "/"},
      {"/a%20b?x=1&y", "/a b", "", "x=1&y", "/a%20b?x=1&y"},
      // An escaped slash decodes, and the raw form keeps it apart from a real one.
      {"/a%2Fb", "/a/b", "/a%2Fb", "", "/a%2Fb"},
      {"/caf%C3%A9", "/caf\xc3\xa9", "", "", "/caf%C3%A9"},
      {"/x%00y", std::string("/x\0y", 4), "", "", "/x%00y"},
      {"/q?", "/q", "", "", "/q"},
      {"/p?a=%zz", "/p", "", "a=%zz", "/p?a=%zz"},
      {"*", "*", "", "", "*"},
      {"http://example.test:8080/p/q?x=1", "/p/q", "", "x=1", "/p/q?x=1"},
      {"https://example.test", "/", "", "", "/"},
      {"http://example.test?k=v", "/", "", "k=v", "/?k=v"},
  };
  for (const auto& c : cases) {
    auto u = ParseRequestTarget(c.target);
    ASSERT_TRUE(u) << c.target << ": " << u.error().message();
    // Path is decoded. RawPath is set only when an escape such as %2F would be lost by decoding;
    // String() still gives back the escapes as sent.
    EXPECT_EQ(u->Path, c.path) << c.target;
    EXPECT_EQ(u->RawPath, c.rawPath) << c.target;
    EXPECT_EQ(u->RawQuery, c.rawQuery) << c.target;
    EXPECT_EQ(u->String(), c.string) << c.target;
  }
}

TEST(ParseRequestTargetTest, RefusedForms) {
  struct Case {
    std::string target;
    std::string error;
  } cases[] = {
      {"", "parse \"\": invalid URI for request"},
      {"a/b", "parse \"a/b\": invalid URI for request"},
      {"/%zz", "parse \"/%zz\": invalid URL escape \"%zz\""},
      {"/a%4", "parse \"/a%4\": invalid URL escape \"%4\""},
      {"/a%", "parse \"/a%\": invalid URL escape \"%\""},
      {"/a\x01" "b", "parse \"/a\x01" "b\": invalid control character in URL"},
      {"/a\x7f", "parse \"/a\x7f\": invalid control character in URL"},
  };
  for (const auto& c : cases) {
    auto u = ParseRequestTarget(c.target);
    ASSERT_FALSE(u) << c.target;
    // The message quotes the whole target and then gives the reason. A bad escape in the query is
    // accepted (see "/p?a=%zz" above); only the path is checked.
    EXPECT_EQ(u.error().message(), c.error);
  }
}

TEST(URLTest, QueryDecoding) {
  URL u;
  // '+' decodes to a space, the empty pair between "&&" is skipped, a key without '=' gets "", and
  // keys are decoded too (%41=%42 gives A=B).
  u.RawQuery = "a=1&b=x+y%20z&a=3&&flag&bad=%zz&%41=%42&empty=";
  auto q = u.Query();
  EXPECT_EQ(q["a"], (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(q["b"], (std::vector<std::string>{"x y z"}));
  EXPECT_EQ(q["flag"], (std::vector<std::string>{""}));
  EXPECT_EQ(q["A"], (std::vector<std::string>{"B"}));
  EXPECT_EQ(q["empty"], (std::vector<std::string>{""}));
  EXPECT_FALSE(q.contains("bad"));  // a pair with a bad escape is dropped alone
  // Five keys: a, b, flag, A and empty.
  EXPECT_EQ(q.size(), 5u);
  // QueryValue gives the first of several values, and "" for a missing key.
  EXPECT_EQ(u.QueryValue("a"), "1");
  EXPECT_EQ(u.QueryValue("missing"), "");
  EXPECT_TRUE(u.HasQuery("flag"));
  EXPECT_FALSE(u.HasQuery("bad"));
}

TEST(StatusTextTest, ReasonPhrases) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {{100, "Continue"},           {200, "OK"},
               {206, "Partial Content"},    {301, "Moved Permanently"},
               {304, "Not Modified"},       {400, "Bad Request"},
               {404, "Not Found"},          {412, "Precondition Failed"},
               {413, "Request Entity Too Large"}, {416, "Requested Range Not Satisfiable"},
               {418, "I'm a teapot"},       {429, "Too Many Requests"},
               {500, "Internal Server Error"}, {501, "Not Implemented"},
               {511, "Network Authentication Required"}, {0, ""},
               {299, ""},                   {999, ""}};
  // An unknown code gives "", even 299 inside the known 2xx class.
  for (const auto& c : cases) EXPECT_EQ(StatusText(c.code), c.text) << c.code;
}

TEST(WriteErrorTest, PlainTextAnswer) {
  ResponseRecorder w;
  // WriteError drops the preset Content-Length and replaces Content-Type, while other headers set
  // beforehand are still sent.
  w.Headers().Set("Content-Length", "12345");
  w.Headers().Set("Content-Type", "application/octet-stream");
  w.Headers().Set("X-Kept", "yes");
  RunTask(WriteError(w, "too big", 413));
  EXPECT_EQ(w.Code, 413);
  // The message is sent with a newline appended.
  EXPECT_EQ(w.Body, "too big\n");
  EXPECT_FALSE(w.SentHeaders.Has("Content-Length"));
  EXPECT_EQ(w.SentHeaders.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.SentHeaders.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.SentHeaders.Get("X-Kept"), "yes");
}

class failingBody final : public Body {
 public:
  Task<Result<size_t>> Read(std::span<char> buf) override {
    // Each of the first two reads yields min(buffer, 10) bytes; the third fails.
    if (reads_++ < 2) co_return std::min<size_t>(buf.size(), 10);
    co_return Fail("connection reset");
  }

 private:
  int reads_ = 0;
};

TEST(DrainTest, CountsToTheEndOrTheError) {
  char buf[7];
  // Pieces of 3 bytes into a 7-byte buffer, so Drain needs many reads to reach 100.
  StringBody body(std::string(100, 'x'), 3);
  std::pair<int64_t, Error> got;
  RunTask([&]() -> Task<void> { got = co_await Drain(body, buf); }());
  EXPECT_EQ(got.first, 100);
  EXPECT_FALSE(got.second) << got.second.message();

  failingBody broken;
  RunTask([&]() -> Task<void> { got = co_await Drain(broken, buf); }());
  // With the 7-byte buffer, two reads of min(7, 10) = 7 bytes precede the failure: 14.
  EXPECT_EQ(got.first, 14);
  EXPECT_EQ(got.second.message(), "connection reset");

  // Without a buffer of the caller's, Drain uses one of its own.
  StringBody again(std::string(5000, 'y'));
  // `{}` is an empty span, which makes Drain use its own buffer.
  RunTask([&]() -> Task<void> { got = co_await Drain(again, {}); }());
  EXPECT_EQ(got.first, 5000);
  EXPECT_FALSE(got.second);
}

TEST(ErrorsTest, Texts) {
  EXPECT_EQ(ErrBodyTooLarge().message(), "http: request body too large");
  EXPECT_EQ(ErrServerClosed().message(), "http: Server closed");
  EXPECT_FALSE(ErrBodyTooLarge() == ErrServerClosed());
}

}  // namespace
}  // namespace platform::http
