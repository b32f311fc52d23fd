/*
 * Tests ServeMux routing: the longest matching pattern wins, and a trailing slash makes a pattern
 * cover its subtree. Requests are redirected to cleaned paths and to a subtree's slash form,
 * host-qualified patterns are preferred, bad registrations are refused, and a handler taken from
 * the mux outlives it. CleanPath and Redirect are tested on their own. Requests are built with
 * NewRequest and served into a ResponseRecorder through Serve.
 */
#include "platform/http/mux.hpp"

#include <gtest/gtest.h>

#include "support/recorder.hpp"

namespace platform::http {
namespace {

using testsupport::NewRequest;
using testsupport::Serve;

// A handler that answers with its own name. (The route table keeps the
// handler, and so the captured name, alive while its task runs.)
Handler named(std::string name) {
  return [name = std::move(name)](ResponseWriter& w, Request&) -> Task<void> {
    co_await w.Write(std::string_view(name));
  };
}

class ServeMuxTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"/", "/ip", "/dir/", "/dir/sub/", "/api/v1/", "/api/", "/exact/"}) {
      // Handle returns an Error that is false on success.
      ASSERT_FALSE(mux.Handle(p, named(p)));
    }
  }
  // Host defaults to "example.test", which no host pattern in the fixture names.
  testsupport::ResponseRecorder get(std::string method, std::string_view target, std::string host = "example.test") {
    auto r = NewRequest(std::move(method), target);
    r.Host = std::move(host);
    return Serve(mux.Handler(), r);
  }
  ServeMux mux;
};

TEST_F(ServeMuxTest, LongestPatternWins) {
  struct Case {
    const char* target;
    const char* route;
  } cases[] = {
      {"/", "/"},
      {"/ip", "/ip"},
      {"/ip/x", "/"},        // "/ip" is one path, not a subtree
      {"/ipx", "/"},
      {"/dir/", "/dir/"},
      {"/dir/a/b", "/dir/"},
      {"/dir/sub/", "/dir/sub/"},
      {"/dir/sub/x", "/dir/sub/"},
      {"/dir/subx", "/dir/"},
      {"/api/v1/run?cmd=x", "/api/v1/"},
      {"/api/v2", "/api/"},
      {"/100M", "/"},
  };
  for (const auto& c : cases) {
    auto w = get("GET", c.target);
    EXPECT_EQ(w.Code, 200) << c.target;
    // "/ip" has no trailing slash, so it matches only itself, and "/ip/x" and "/ipx" fall to "/".
    // Likewise "/dir/subx" misses "/dir/sub/" and goes to "/dir/".
    EXPECT_EQ(w.Body, c.route) << c.target;
  }
}

TEST_F(ServeMuxTest, RedirectsToCleanPathsAndSubtrees) {
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/dir", "/dir/"},
      {"/dir?x=1&y=%20", "/dir/?x=1&y=%20"},
      {"/dir/sub", "/dir/sub/"},
      {"/api/v1", "/api/v1/"},    // even though "/api/" would match it
      {"/exact", "/exact/"},
      {"//ip", "/ip"},
      {"/a//b", "/a/b"},
      {"/a/./b/", "/a/b/"},
      {"/a/../ip?q", "/ip?q"},
      {"/../../ip", "/ip"},
      {"/x/.", "/x"},
      {"/x/..", "/"},
      {"/dir/sub/..", "/dir/"},   // cleaned to /dir, which wants its slash
      {"/a%20b//c", "/a%20b/c"},
      {"/%2e%2e/ip", "/ip"},      // decoded first, then cleaned
  };
  for (const auto& c : cases) {
    auto w = get("GET", c.target);
    // Every case is a 301 whose Location keeps the query as sent. The body is an HTML link to the
    // escaped location.
    EXPECT_EQ(w.Code, 301) << c.target;
    EXPECT_EQ(w.SentHeaders.Get("Location"), c.location) << c.target;
    EXPECT_EQ(w.SentHeaders.Get("Content-Type"), "text/html; charset=utf-8") << c.target;
    EXPECT_EQ(w.Body, "<a href=\"" + HTMLEscape(c.location) + "\">Moved Permanently</a>.\n\n") << c.target;
  }
}

TEST_F(ServeMuxTest, RedirectBodyOnlyForGet) {
  // HEAD gets the same status and headers as GET but no body.
  auto head = get("HEAD", "/dir");
  EXPECT_EQ(head.Code, 301);
  EXPECT_EQ(head.SentHeaders.Get("Location"), "/dir/");
  EXPECT_EQ(head.SentHeaders.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.Body, "");

  // Other methods get only the status and Location: no Content-Type and no body.
  auto post = get("POST", "/a//b");
  EXPECT_EQ(post.Code, 301);
  EXPECT_EQ(post.SentHeaders.Get("Location"), "/a/b");
  EXPECT_FALSE(post.SentHeaders.Has("Content-Type"));
  EXPECT_EQ(post.Body, "");
}

TEST_F(ServeMuxTest, ConnectIsNotCleaned) {
  // A CONNECT target is routed as given: "/a//b" is not redirected and reaches "/".
  auto r = NewRequest("CONNECT", "/a//b");
  auto w = Serve(mux.Handler(), r);
  EXPECT_EQ(w.Code, 200);
  EXPECT_EQ(w.Body, "/");
}

TEST_F(ServeMuxTest, AsteriskIsABadRequest) {
  // "*" is no path and matches nothing, so the answer is 400.
  EXPECT_EQ(get("OPTIONS", "*").Code, 400);
}

TEST(ServeMuxNoRootTest, NoMatchIsNotFound) {
  ServeMux mux;
  ASSERT_FALSE(mux.Handle("/ip", named("ip")));
  // Without a "/" pattern nothing catches the rest. "/ip/" is neither "/ip" nor redirected to it,
  // so it gets 404.
  for (const char* target : {"/", "/100M", "/ip/"}) {
    auto r = NewRequest("GET", target);
    auto w = Serve(mux.Handler(), r);
    EXPECT_EQ(w.Code, 404) << target;
    EXPECT_EQ(w.Body, "404 page not found\n");
    EXPECT_EQ(w.SentHeaders.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.SentHeaders.Get("X-Content-Type-Options"), "nosniff");
  }
}

TEST(ServeMuxHostTest, HostPatternsComeFirst) {
  ServeMux mux;
  ASSERT_FALSE(mux.Handle("/", named("any")));
  ASSERT_FALSE(mux.Handle("files.test/", named("files")));
  struct Case {
    const char* host;
    const char* route;
  } cases[] = {{"files.test", "files"}, {"files.test:8080", "files"}, {"other.test", "any"}, {"[::1]:80", "any"}};
  // The port is stripped from Host before host patterns are tried. A bracketed IPv6 host matches
  // no host pattern and falls to "/".
  for (const auto& c : cases) {
    auto r = NewRequest("GET", "/x");
    r.Host = c.host;
    EXPECT_EQ(Serve(mux.Handler(), r).Body, c.route) << c.host;
  }
}

TEST(ServeMuxHandleTest, RefusesBadRegistrations) {
  ServeMux mux;
  EXPECT_FALSE(mux.Handle("/a", named("a")));
  // A repeated pattern is refused, and the first handler stays in place (checked below).
  EXPECT_EQ(mux.Handle("/a", named("again")).message(), "http: multiple registrations for /a");
  // An empty pattern and an empty Handler are both refused with an error.
  EXPECT_TRUE(mux.Handle("", named("empty")));
  EXPECT_TRUE(mux.Handle("/b", Handler()));
  auto r = NewRequest("GET", "/a");
  EXPECT_EQ(Serve(mux.Handler(), r).Body, "a");
}

TEST(ServeMuxHandleTest, HandlerOutlivesTheTable) {
  Handler h;
  {
    ServeMux mux;
    ASSERT_FALSE(mux.Handle("/dir/", named("dir")));
    // h is used after mux is destroyed at the closing brace, and still routes "/dir/x".
    h = mux.Handler();
  }
  auto r = NewRequest("GET", "/dir/x");
  EXPECT_EQ(Serve(h, r).Body, "dir");
}

TEST(CleanPathTest, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},          {"/", "/"},         {"a", "/a"},           {"/a/b", "/a/b"},
      {"/a/b/", "/a/b/"}, {"//a//b//", "/a/b/"}, {"/a/./b", "/a/b"}, {"/a/../b", "/b"},
      {"/../a", "/a"},    {"/a/..", "/"},      {"/a/../", "/"},       {"/a/b/../../..", "/"},
      {"/./", "/"},       {"/a/.", "/a"},      {"/...", "/..."},      {"/a/..b/", "/a/..b/"},
  };
  // The result is always rooted, and a trailing slash in the input is kept. ".." at the root stays
  // at the root, and "..." or "..b" are ordinary names.
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(RedirectTest, RelativeTargetsResolveAgainstTheRequestPath) {
  struct Case {
    const char* path;
    const char* url;
    const char* location;
  } cases[] = {
      {"/a/b", "c", "/a/c"},
      {"/a/b/", "c", "/a/b/c"},
      {"/a/b", "../x/", "/x/"},
      {"/a/b", "/abs?q=1", "/abs?q=1"},
      {"/a/b", "http://other.test/x", "http://other.test/x"},
      {"/a/b", "//other.test/x", "//other.test/x"},
      {"/a", "caf\xc3\xa9", "/caf%C3%A9"},
  };
  // A relative URL resolves against the directory of the request path: "/a/b" + "c" gives "/a/c",
  // "/a/b/" + "c" gives "/a/b/c". Absolute, rooted and scheme-relative URLs are kept, and
  // non-ASCII bytes are percent-encoded in upper-case hex.
  for (const auto& c : cases) {
    auto r = NewRequest("GET", "/");
    r.Url.Path = c.path;
    testsupport::ResponseRecorder w;
    testsupport::RunTask(Redirect(w, r, c.url, 302));
    EXPECT_EQ(w.Code, 302);
    EXPECT_EQ(w.SentHeaders.Get("Location"), c.location) << c.path << " + " << c.url;
  }
  // The link in the body is escaped for HTML.
  auto r = NewRequest("GET", "/");
  testsupport::ResponseRecorder w;
  testsupport::RunTask(Redirect(w, r, "/a?x=<b>&y=\"", 301));
  // <, >, & and " become &lt;, &gt;, &amp; and &#34; in the href.
  EXPECT_EQ(w.Body, "<a href=\"/a?x=&lt;b&gt;&amp;y=&#34;\">Moved Permanently</a>.\n\n");
}

}  // namespace
}  // namespace platform::http
