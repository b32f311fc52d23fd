/*
 * Tests FileServer, mounted under StripPrefix on a ServeMux, against a temporary tree built in
 * SetUp. The tree holds files, directories, symbolic links that lead out, and a FIFO, all stamped
 * with kMtime. Most tests go through the fixture's get, which builds a request, sets its headers
 * and serves it into a ResponseRecorder without any socket. The listing-budget test instead runs a
 * real Server on a loopback port and talks to it over raw sockets. Together the tests cover
 * content types, streaming in pieces, listings and their escaping, canonical redirects,
 * conditional requests, byte ranges and refusal to serve anything outside the root.
 */
#include "platform/http/fileserver.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/context/loop.hpp"
#include "platform/http/mux.hpp"
#include "platform/http/server.hpp"
#include "support/eventually.hpp"
#include "support/raw_socket.hpp"
#include "support/recorder.hpp"

namespace platform::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::NewRequest;
using testsupport::ResponseRecorder;
using testsupport::Serve;

constexpr time_t kMtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
// Last-Modified and the date headers are compared against this exact text, so it must stay kMtime
// written in the HTTP date form.
constexpr const char* kMtimeText = "Tue, 14 Nov 2023 22:13:20 GMT";

// base/root is served; base/outside holds what must never be reached.
class FileServerTest : public testing::Test {
 protected:
  // base holds root and outside side by side, so a path that escapes root has something real to
  // find there.
  void SetUp() override {
    char tmpl[] = "/tmp/fileserver_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base = tmpl;
    root = base / "root";
    fs::create_directories(root / "sub");
    fs::create_directories(root / "list" / "dir2");
    fs::create_directories(base / "outside");

    // NeverLeavesTheRoot searches every answer for this text.
    write("outside/secret.txt", "SECRET");
    write("root/hello.txt", "hello, world\n");
    write("root/page.html", "<p>page</p>");
    // The extension is in capitals, and the type must still be found from it.
    write("root/IMAGE.PNG", "\x89PNG");
    write("root/notes", "plain words, caf\xc3\xa9\n");
    // The content holds zero bytes, so its length is given explicitly; with no extension to go by,
    // sniffing must call it binary.
    write("root/blob", std::string("\x7f" "ELF\0\0\1", 7));
    write("root/sub/index.html", "<h1>index</h1>");
    // These names need HTML escaping, percent-encoding and non-ASCII handling, and one holds a
    // colon; ListsDirectories expects each of them in its escaped form.
    for (const char* name : {"list/b.txt", "list/a&b <c>.txt", "list/caf\xc3\xa9", "list/x:y"}) {
      write(std::string("root/") + name, "x");
    }
    // Bytes that vary along the file, so pieces that are out of order or repeated change the body
    // compared in StreamsLargeFilesInPieces.
    big.resize(200'000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
    write("root/big.dat", big);

    // escape points at the secret by absolute path, escapedir at outside by a relative one, and
    // passwd at a system file: each one leads out of root.
    fs::create_symlink(base / "outside" / "secret.txt", root / "escape");
    fs::create_symlink("../outside", root / "escapedir");
    fs::create_symlink("/etc/passwd", root / "passwd");
    // A FIFO is not a regular file, and opening one for reading can block, so the server must
    // refuse it with 403.
    ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0644), 0);

    // AT_SYMLINK_NOFOLLOW stamps the links themselves and not their targets, so nothing outside
    // root is touched; the iterator does not descend through directory links.
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
      utimensat(AT_FDCWD, e.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
    }

    // A false result from Handle means the route was registered.
    ASSERT_FALSE(mux.Handle("/dir/", StripPrefix("/dir/", FileServer(root.string()))));
  }

  void TearDown() override { fs::remove_all(base); }

  // The path is relative to base, so write reaches outside as well as root.
  void write(const std::string& rel, const std::string& content) {
    std::ofstream(base / rel, std::ios::binary) << content;
  }

  ResponseRecorder get(std::string_view target, std::initializer_list<std::pair<const char*, std::string>> headers = {},
                       std::string method = "GET") {
    // Headers are set on the request before it is served; the method defaults to GET.
    auto r = NewRequest(std::move(method), target);
    for (const auto& [k, v] : headers) r.Headers.Set(k, v);
    return Serve(mux.Handler(), r);
  }

  fs::path base, root;
  std::string big;
  ServeMux mux;
};

TEST_F(FileServerTest, ServesFilesWithTypes) {
  struct Case {
    const char* target;
    std::string body;
    const char* type;
  } cases[] = {
      {"/dir/hello.txt", "hello, world\n", "text/plain; charset=utf-8"},
      {"/dir/page.html", "<p>page</p>", "text/html; charset=utf-8"},
      {"/dir/IMAGE.PNG", "\x89PNG", "image/png"},
      // No extension: a look at the content decides.
      {"/dir/notes", "plain words, caf\xc3\xa9\n", "text/plain; charset=utf-8"},
      {"/dir/blob", std::string("\x7f" "ELF\0\0\1", 7), "application/octet-stream"},
      {"/dir/sub/", "<h1>index</h1>", "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto w = get(c.target);
    EXPECT_EQ(w.Code, 200) << c.target;
    EXPECT_EQ(w.Body, c.body) << c.target;
    EXPECT_EQ(w.SentHeaders.Get("Content-Type"), c.type) << c.target;
    // Content-Length must match the body actually sent, for every type.
    EXPECT_EQ(w.SentHeaders.Get("Content-Length"), std::to_string(c.body.size())) << c.target;
    EXPECT_EQ(w.SentHeaders.Get("Last-Modified"), kMtimeText) << c.target;
    EXPECT_EQ(w.SentHeaders.Get("Accept-Ranges"), "bytes") << c.target;
  }
}

TEST_F(FileServerTest, StreamsLargeFilesInPieces) {
  auto w = get("/dir/big.dat");
  EXPECT_EQ(w.Code, 200);
  EXPECT_EQ(w.SentHeaders.Get("Content-Length"), "200000");
  EXPECT_TRUE(w.Body == big);
  // 200,000 bytes in pieces of 65,536: three full pieces make 196,608 bytes, and the remaining
  // 3,392 bytes make a fourth.
  EXPECT_EQ(w.Writes, 4);  // 64 KiB pieces

  // HEAD sends the same length header as GET but no body.
  auto head = get("/dir/big.dat", {}, "HEAD");
  EXPECT_EQ(head.Code, 200);
  EXPECT_EQ(head.SentHeaders.Get("Content-Length"), "200000");
  EXPECT_EQ(head.Body, "");

  // A client gone away ends the transfer at the first failed write.
  auto r = NewRequest("GET", "/dir/big.dat");
  ResponseRecorder broken;
  // With every write failing, the status is still recorded while Writes stays 0.
  broken.WriteFailure = Error("broken pipe");
  testsupport::RunTask(mux.Serve(broken, r));
  EXPECT_EQ(broken.Code, 200);
  EXPECT_EQ(broken.Writes, 0);
}

TEST_F(FileServerTest, ListsDirectories) {
  auto w = get("/dir/list/");
  EXPECT_EQ(w.Code, 200);
  EXPECT_EQ(w.SentHeaders.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.SentHeaders.Get("Last-Modified"), kMtimeText);
  // Entries are sorted by name. The href is percent-encoded and the text HTML-escaped, and
  // directories get a trailing slash. A name with a colon gets ./ in front, so the link is not
  // read as a URL scheme.
  EXPECT_EQ(w.Body,
            "<pre>\n"
            "<a href=\"a&amp;b%20%3Cc%3E.txt\">a&amp;b &lt;c&gt;.txt</a>\n"
            "<a href=\"b.txt\">b.txt</a>\n"
            "<a href=\"caf%C3%A9\">caf\xc3\xa9</a>\n"
            "<a href=\"dir2/\">dir2/</a>\n"
            "<a href=\"./x:y\">x:y</a>\n"
            "</pre>\n");
  // An empty directory still yields the pre wrapper.
  EXPECT_EQ(get("/dir/list/dir2/").Body, "<pre>\n</pre>\n");
}

// Resident memory of this process.
size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  // statm lists total pages first and resident pages second; only the second is used.
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// One GET on a connection of its own, read to the server's close.
std::string fetch(int port, const std::string& target) {
  testsupport::RawSocket c(port);
  c.Send("GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  bool closed;
  return c.Read(closed, {}, 30s);
}

// Clients that ask for a large listing and never read it: what the server
// holds for them stays within the listing budget, and other requests are
// served meanwhile.
TEST_F(FileServerTest, ListingsInFlightShareABudget) {
  // 14,000 names of 240 bytes: a listing of 6.9 MB, more than the kernel
  // takes into a socket's send buffer.
  constexpr int kFiles = 14'000;
  fs::create_directory(root / "many");
  std::string expected = "<pre>\n";
  for (int i = 0; i < kFiles; ++i) {
    char name[241];
    // Each name is f, five digits, a dash and 233 x's: 1 + 5 + 1 + 233 = 240 bytes, which fits
    // name[241] with its terminator.
    std::snprintf(name, sizeof name, "f%05d-%s", i, std::string(233, 'x').c_str());
    int f = ::open((root / "many" / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(f, 0);
    ::close(f);
    // No name needs escaping, so each entry is 9 + 240 + 2 + 240 + 5 = 496 bytes, and 14,000 of
    // them make 6,944,000 bytes plus the 13 of the wrapper.
    expected += std::string("<a href=\"") + name + "\">" + name + "</a>\n";
  }
  expected += "</pre>\n";

  EventLoop loop{2};
  ServerOptions options;
  // A budget of 8 MiB, which is 8,388,608 bytes, holds one listing of about 6.9 MB but not two,
  // and the counts below rely on that.
  options.Handler = StripPrefix("/dir/", FileServer(root.string(), {.ListingBudget = 8 << 20}));
  // Port 0 lets the system choose a free port, read back with Port().
  auto listener = Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().message();
  const int port = listener->Port();
  Server server(std::move(options));
  auto served = std::make_shared<std::promise<void>>();
  // served is set once Serve returns, which the Shutdown at the end must bring about.
  Spawn(loop.MakeStrand(), server.Serve(std::move(*listener)), "serve",
        std::function<void(Error)>([served](Error) { served->set_value(); }));

  // A client that reads gets the whole listing.
  std::string whole = fetch(port, "/dir/many/");
  EXPECT_TRUE(whole.starts_with("HTTP/1.1 200 OK\r\n")) << whole.substr(0, 300);
  EXPECT_NE(whole.find("\r\nContent-Length: " + std::to_string(expected.size()) + "\r\n"), std::string::npos);
  EXPECT_TRUE(whole.substr(whole.find("\r\n\r\n") + 4) == expected);

  // Marked maybe_unused because its only use is compiled out under the address sanitizer.
  [[maybe_unused]] const size_t before = residentBytes();
  constexpr int kStalled = 20;
  std::vector<std::unique_ptr<testsupport::RawSocket>> stalled;
  int held = 0, busy = 0;
  for (int i = 0; i < kStalled; ++i) {
    // A 4 KiB receive buffer keeps each client from taking much of its listing, so the server goes
    // on holding what it has not sent.
    auto c = std::make_unique<testsupport::RawSocket>(port, testsupport::RawSocketOptions{.receiveBuffer = 4096});
    EXPECT_TRUE(c->Send("GET /dir/many/ HTTP/1.1\r\nHost: t\r\n\r\n"));
    bool closed;
    // The status line is enough to tell a held listing from a refused one.
    std::string head = c->Read(closed, "\r\n", 30s);  // at least the status line
    if (head.starts_with("HTTP/1.1 200 ")) ++held;
    // Every refusal is counted, but only the first one has its full text checked.
    if (head.starts_with("HTTP/1.1 503 ") && ++busy == 1) {
      if (!head.ends_with("in progress\n")) head += c->Read(closed, "in progress\n", 30s);
      EXPECT_NE(head.find("\r\nRetry-After: 1\r\n"), std::string::npos) << head;
      EXPECT_TRUE(head.ends_with("\r\n\r\n503 Service Unavailable: too many directory listings in progress\n"))
          << head;
    }
    stalled.push_back(std::move(c));
  }
  // One listing fits the budget; the others are refused until it goes.
  EXPECT_GE(held, 1);
  EXPECT_GE(busy, 1);
  // Every stalled client got either the listing or a refusal.
  EXPECT_EQ(held + busy, kStalled);
#ifndef __SANITIZE_ADDRESS__
  // (A sanitizer's allocator keeps freed memory aside: no measure there.)
  const size_t grown = residentBytes() - std::min(before, residentBytes());
  // The 64 MiB bound lies far below the roughly 139 MB that 20 held copies of 6.9 MB would take.
  EXPECT_LT(grown, size_t{64} << 20) << "each of 20 clients holds a listing of 6.9 MB";
#endif

  // A plain file is still served while the listings are stuck, so the stalled writes have not
  // blocked the loop.
  std::string file = fetch(port, "/dir/hello.txt");
  EXPECT_TRUE(file.starts_with("HTTP/1.1 200 OK\r\n")) << file;
  EXPECT_TRUE(file.ends_with("\r\n\r\nhello, world\n")) << file;

  // Once the stalled clients are gone, their share comes back.
  stalled.clear();
  std::string again;
  EXPECT_TRUE(testsupport::eventually(
      [&] {
        again = fetch(port, "/dir/many/");
        return again.starts_with("HTTP/1.1 200 ");
      },
      20s));
  EXPECT_TRUE(again.ends_with("\r\n\r\n" + expected));

  auto stopped = std::make_shared<std::promise<void>>();
  // Shutdown gets two seconds, and then both it and Serve must finish within the 10 seconds the
  // test waits.
  Spawn(loop.MakeStrand(), server.Shutdown(2 * kSecond), "shutdown",
        std::function<void(Error)>([stopped](Error) { stopped->set_value(); }));
  EXPECT_EQ(stopped->get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(served->get_future().wait_for(10s), std::future_status::ready);
}

TEST_F(FileServerTest, RedirectsToCanonicalPaths) {
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/dir/list", "list/"},
      {"/dir/list?x=1", "list/?x=1"},
      {"/dir/list/dir2", "dir2/"},
      {"/dir/hello.txt/", "../hello.txt"},
      {"/dir/sub/index.html", "./"},
      {"/dir/index.html", "./"},
  };
  // Locations are relative to the request's own directory. A directory without its slash gains
  // one, a file with a slash loses it by going up a level, and index.html is sent to its directory
  // as ./. The query is kept.
  for (const auto& c : cases) {
    auto w = get(c.target);
    EXPECT_EQ(w.Code, 301) << c.target;
    EXPECT_EQ(w.SentHeaders.Get("Location"), c.location) << c.target;
  }
}

TEST_F(FileServerTest, ConditionalRequests) {
  // If-Modified-Since accepts all three HTTP date forms: a date at or after the file's time gives
  // 304, while an earlier or unparseable one gives 200. If-Unmodified-Since gives 412 once the
  // file is newer than the date.
  struct Case {
    const char* header;
    std::string value;
    int status;
  } cases[] = {
      {"If-Modified-Since", kMtimeText, 304},
      {"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT", 304},
      {"If-Modified-Since", "Tue Nov 14 22:13:20 2023", 304},
      {"If-Modified-Since", "Wed, 15 Nov 2023 00:00:00 GMT", 304},
      {"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT", 200},
      {"If-Modified-Since", "not a date", 200},
      {"If-Unmodified-Since", kMtimeText, 200},
      {"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:19 GMT", 412},
      {"If-Unmodified-Since", "Mon, 01 Jan 2001 00:00:00 GMT", 412},
  };
  for (const auto& c : cases) {
    auto w = get("/dir/hello.txt", {{c.header, c.value}});
    EXPECT_EQ(w.Code, c.status) << c.header << ": " << c.value;
    // A 304 carries neither a body nor the content headers.
    if (c.status == 304) {
      EXPECT_EQ(w.Body, "");
      EXPECT_FALSE(w.SentHeaders.Has("Content-Type"));
      EXPECT_FALSE(w.SentHeaders.Has("Content-Length"));
    }
  }
  // Only GET and HEAD answer 304.
  EXPECT_EQ(get("/dir/hello.txt", {{"If-Modified-Since", kMtimeText}}, "POST").Code, 200);
  // Directory listings take part in conditional requests too, since they send Last-Modified.
  EXPECT_EQ(get("/dir/list/", {{"If-Modified-Since", kMtimeText}}).Code, 304);
}

TEST_F(FileServerTest, ByteRanges) {
  // hello.txt is "hello, world\n", 13 bytes.
  struct Case {
    std::string range;
    std::string ifRange;
    int status;
    std::string body;
    std::string contentRange;
  } cases[] = {
      {"bytes=0-4", "", 206, "hello", "bytes 0-4/13"},
      {"bytes=7-", "", 206, "world\n", "bytes 7-12/13"},
      {"bytes=-6", "", 206, "world\n", "bytes 7-12/13"},
      {"bytes=-100", "", 206, "hello, world\n", "bytes 0-12/13"},
      {"bytes=5-100", "", 206, ", world\n", "bytes 5-12/13"},
      {"bytes= 12-12 ", "", 206, "\n", "bytes 12-12/13"},
      {"bytes=13-", "", 416, "invalid range: failed to overlap\n", "bytes */13"},
      {"bytes=-0", "", 416, "invalid range: failed to overlap\n", "bytes */13"},
      {"bytes=20-30, 40-", "", 416, "invalid range: failed to overlap\n", "bytes */13"},
      // Answered with the whole file rather than multipart.
      {"bytes=0-1,3-4", "", 200, "hello, world\n", ""},
      // Malformed or foreign units: ignored.
      {"bytes=x-y", "", 200, "hello, world\n", ""},
      {"bytes=4-2", "", 200, "hello, world\n", ""},
      {"bytes=1", "", 200, "hello, world\n", ""},
      {"items=0-1", "", 200, "hello, world\n", ""},
      // If-Range keeps the range only for the file's own date.
      {"bytes=0-4", kMtimeText, 206, "hello", "bytes 0-4/13"},
      {"bytes=0-4", "Mon, 01 Jan 2001 00:00:00 GMT", 200, "hello, world\n", ""},
      {"bytes=0-4", "\"some-etag\"", 200, "hello, world\n", ""},
  };
  for (const auto& c : cases) {
    // If-Range is sent only when the case gives one, so an empty value never reaches the server.
    auto w = c.ifRange.empty() ? get("/dir/hello.txt", {{"Range", c.range}})
                               : get("/dir/hello.txt", {{"Range", c.range}, {"If-Range", c.ifRange}});
    SCOPED_TRACE(c.range + " / " + c.ifRange);
    EXPECT_EQ(w.Code, c.status);
    EXPECT_EQ(w.Body, c.body);
    EXPECT_EQ(w.SentHeaders.Get("Content-Range"), c.contentRange);
    // A 416 body is error text, and its length is not compared.
    if (c.status != 416) {
      EXPECT_EQ(w.SentHeaders.Get("Content-Length"), std::to_string(c.body.size()));
    }
  }
  // An empty file has no byte to give.
  write("root/empty", "");
  // With zero bytes, even bytes=0- starts past the end.
  auto w = get("/dir/empty", {{"Range", "bytes=0-"}});
  EXPECT_EQ(w.Code, 416);
  EXPECT_EQ(w.SentHeaders.Get("Content-Range"), "bytes */0");
}

TEST_F(FileServerTest, NeverLeavesTheRoot) {
  // Straight to the file server: the route table's own cleaning would hide
  // what the server does with these.
  Handler files = FileServer(root.string());
  // A double slash followed by the secret's absolute path: it must still be looked up beneath
  // root.
  std::string doubleSlashed(1, '/');
  doubleSlashed += (base / "outside" / "secret.txt").string();
  struct Case {
    std::string target;  // sent as is; starts with "raw:" for a decoded path set directly
    int status;
  } cases[] = {
      {"/../outside/secret.txt", 400},
      {"/../etc/passwd", 400},
      {"/%2e%2e/outside/secret.txt", 400},
      {"/a/%2e%2e/%2e%2e/outside/secret.txt", 400},
      {"/..%2foutside%2fsecret.txt", 400},
      {"/sub/..", 400},
      {"raw:\\..\\outside\\secret.txt", 400},
      {"raw:..", 400},
      {"/hello.txt%00.png", 400},
      {"//etc/passwd", 404},          // always beneath the root, never absolute
      {doubleSlashed, 404},
      {"/escape", 404},               // symbolic links that lead out
      {"/escapedir/secret.txt", 404},
      {"/escapedir/", 404},
      {"/passwd", 404},
      {"/missing", 404},
      {"/hello.txt/x", 404},
      {"/fifo", 403},                 // not a regular file
  };
  for (const auto& c : cases) {
    Request r;
    // raw: cases put the decoded path straight into Url.Path, bypassing target parsing, so the
    // server's own checks see it unaltered.
    if (c.target.starts_with("raw:")) {
      r = NewRequest("GET", "/");
      r.Url.Path = c.target.substr(4);
    } else {
      r = NewRequest("GET", c.target);
    }
    auto w = Serve(files, r);
    EXPECT_EQ(w.Code, c.status) << c.target;
    // Whatever the status, no body may hold the secret or a line of the password file.
    EXPECT_EQ(w.Body.find("SECRET"), std::string::npos) << c.target;
    EXPECT_EQ(w.Body.find("root:"), std::string::npos) << c.target;
  }
  auto missing = NewRequest("GET", "/missing");
  // The 404 and 400 answers carry fixed bodies of text.
  EXPECT_EQ(Serve(files, missing).Body, "404 page not found\n");
  auto dotdot = NewRequest("GET", "/..%2fx");
  EXPECT_EQ(Serve(files, dotdot).Body, "invalid URL path\n");

  // Through the route table too: the attempts are redirected or refused,
  // never answered with what lies outside.
  for (const char* target : {"/dir/../outside/secret.txt", "/dir/%2e%2e/outside/secret.txt", "/dir/escape",
                             "/dir//etc/passwd", "/dir/escapedir/secret.txt"}) {
    auto w = get(target);
    // Through the mux the status may be a redirect or a refusal, but never 200.
    EXPECT_NE(w.Code, 200) << target;
    EXPECT_EQ(w.Body.find("SECRET"), std::string::npos) << target;
  }
}

TEST_F(FileServerTest, MissingRootIsNotFound) {
  auto r = NewRequest("GET", "/hello.txt");
  // A root that does not exist gives 404 for a request, not a failure of any other kind.
  EXPECT_EQ(Serve(FileServer((base / "nope").string()), r).Code, 404);
}

TEST(StripPrefixTest, PassesTheRestOn) {
  Handler echo = [](ResponseWriter& w, Request& r) -> Task<void> {
    // echo writes the Path and RawPath it received, joined by a bar.
    std::string seen = r.Url.Path + "|" + r.Url.RawPath;
    co_await w.Write(std::string_view(seen));
  };
  Handler h = StripPrefix("/dir/", echo);
  // The prefix is cut from both Path and RawPath. RawPath is empty in the plain cases and,
  // stripped, keeps the escape for a%2Fb. /dir without its slash does not match the prefix.
  struct Case {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/dir/a/b", 200, "a/b|"},
      {"/dir/", 200, "|"},
      {"/dir/a%2Fb", 200, "a/b|a%2Fb"},
      {"/dir", 404, "404 page not found\n"},
      {"/other/a", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto r = NewRequest("GET", c.target);
    auto w = Serve(h, r);
    EXPECT_EQ(w.Code, c.status) << c.target;
    EXPECT_EQ(w.Body, c.body) << c.target;
    EXPECT_EQ(r.Url.Path, ParseRequestTarget(c.target)->Path) << "the caller's request is left alone";
  }
}

}  // namespace
}  // namespace platform::http
