/*
 * Tests the extension-to-type lookup: the built-in entries with extensions in any case, concurrent
 * first use, parsing of mime.types-style text by detail::ParseMimeTypes, and the system table
 * adding entries under the built-ins. Also tests which media-type strings ParseMediaType accepts,
 * with the type and parameters it returns, and which it refuses.
 */
#include "platform/http/mime.hpp"

#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

namespace platform::http {
namespace {

TEST(TypeByExtensionTest, BuiltInEntries) {
  struct Case {
    const char* ext;
    const char* type;
  } cases[] = {
      {".html", "text/html; charset=utf-8"},
      {".HTM", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".Json", "application/json"},
      {".xml", "text/xml; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".JPEG", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
      // Not extensions.
      {"", ""},
      {".", ""},
      {"html", ""},
      {".no-such-extension-here", ""},
  };
  // An extension matches in any case, while an empty string, a lone dot, a name without the
  // leading dot or an unknown extension gives "".
  for (const auto& c : cases) EXPECT_EQ(TypeByExtension(c.ext), c.type) << c.ext;
}

TEST(TypeByExtensionTest, SafeFromManyThreadsOnFirstUse) {
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  // Eight threads make their first lookup at once, and each must get the full answer, not a partly
  // built table.
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = TypeByExtension(".json"); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "application/json");
}

TEST(MimeTypesFileTest, ParsesLinesAndComments) {
  // Each line gives a type, then extensions separated by tabs or spaces. '#' starts a comment
  // anywhere on a line, and CRLF endings are accepted. A type with no extensions, or a first word
  // without '/', gives no entries, and the last line needs no newline.
  auto got = detail::ParseMimeTypes(
      "# comment line\n"
      "application/x-thing\tthg  THG2 # trailing comment\n"
      "text/x-source c cc\r\n"
      "application/no-extensions\n"
      "\n"
      "broken\tzzz\n"
      "image/x-last lst");
  std::vector<std::pair<std::string, std::string>> want = {
      {".thg", "application/x-thing"},
      {".thg2", "application/x-thing"},
      {".c", "text/x-source; charset=utf-8"},
      {".cc", "text/x-source; charset=utf-8"},
      {".lst", "image/x-last"},
  };
  // Comparing vectors checks order too. Entries come in file order, extensions are lower-cased and
  // dotted, and text/ types gain "; charset=utf-8".
  EXPECT_EQ(got, want);
}

TEST(MimeTypesFileTest, SystemTableExtendsBuiltIns) {
  // Debian's /etc/mime.types lists .bin; the built-in table does not.
  if (access("/etc/mime.types", R_OK) != 0) GTEST_SKIP() << "no /etc/mime.types";
  EXPECT_EQ(TypeByExtension(".bin"), "application/octet-stream");
  // The system file maps .xml to application/xml; the built-in entry wins.
  EXPECT_EQ(TypeByExtension(".xml"), "text/xml; charset=utf-8");
}

TEST(ParseMediaTypeTest, Accepted) {
  struct Case {
    const char* text;
    const char* type;
    std::map<std::string, std::string> params;
  } cases[] = {
      {"text/plain", "text/plain", {}},
      {"  Text/HTML  ", "text/html", {}},
      {"application/vnd.api+json", "application/vnd.api+json", {}},
      {"text/html; charset=utf-8", "text/html", {{"charset", "utf-8"}}},
      {"text/html;CHARSET=UTF-8", "text/html", {{"charset", "UTF-8"}}},
      {"text/plain ; a=1 ;b=2", "text/plain", {{"a", "1"}, {"b", "2"}}},
      {"multipart/form-data; boundary=\"a b;c\\\"d\"", "multipart/form-data", {{"boundary", "a b;c\"d"}}},
      {"a/b; x=\"\"", "a/b", {{"x", ""}}},
  };
  for (const auto& c : cases) {
    // Type and parameter names are lower-cased and surrounding spaces trimmed, but values are kept
    // as given. Quoted values lose their quotes and backslash escapes, and may hold ';' and
    // spaces.
    auto mt = ParseMediaType(c.text);
    ASSERT_TRUE(mt) << c.text << ": " << mt.error().message();
    EXPECT_EQ(mt->Type, c.type) << c.text;
    EXPECT_EQ(mt->Params, c.params) << c.text;
  }
}

TEST(ParseMediaTypeTest, Refused) {
  const char* cases[] = {
      "",
      "abc",
      "text/",
      "/plain",
      "text /plain",
      "text/ plain",
      "text/plain;",
      "text/plain; ",
      "text/plain charset=utf-8",
      "text/plain; charset",
      "text/plain; charset=",
      "text/plain; charset =utf-8",
      "text/plain; charset= utf-8",
      "text/plain; charset=\"utf-8",
      "text/plain; charset=\"utf-8\\",
      "text/plain; charset=\"utf-8\"x",
      "text/plain; a=1; a=2",
      "text/pl@in",
      "text/plain/x",
  };
  // Refused: a missing side of '/', spaces inside the type or around '=', an empty parameter after
  // ';', unterminated or trailing-text quoted strings, a repeated parameter name, a character
  // outside the token set and a second '/'.
  for (const char* text : cases) EXPECT_FALSE(ParseMediaType(text)) << "accepted: " << text;
}

}  // namespace
}  // namespace platform::http
