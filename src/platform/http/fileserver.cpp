#include "platform/http/fileserver.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/context/loop.hpp"
#include "platform/http/mime.hpp"
#include "platform/http/mux.hpp"

namespace platform::http {

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kPooledBuffers = 16;
constexpr size_t kSniffLen = 512;

class fd {
 public:
  fd() = default;
  explicit fd(int v) : v_(v) {}
  fd(fd&& o) noexcept : v_(std::exchange(o.v_, -1)) {}
  fd& operator=(fd&& o) noexcept {
    if (this != &o) {
      reset();
      v_ = std::exchange(o.v_, -1);
    }
    return *this;
  }
  ~fd() { reset(); }
  int get() const { return v_; }
  void reset() {
    if (v_ >= 0) ::close(v_);
    v_ = -1;
  }

 private:
  int v_ = -1;
};

// Read buffers shared by the requests of one file server. A fresh 64 KiB
// buffer costs page faults on first touch; a reused one does not.
class bufferPool {
 public:
  std::unique_ptr<char[]> get() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return std::make_unique_for_overwrite<char[]>(kChunk);
  }
  void put(std::unique_ptr<char[]> b) {
    std::lock_guard lock(mu_);
    if (free_.size() < kPooledBuffers) free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> free_;
};

// The bytes that directory listings may hold at once, over all requests of
// one file server: a listing is built whole and kept until it has been
// written, which for a client that does not read is the write timeout.
class listingBudget {
 public:
  explicit listingBudget(size_t total) : total_(total) {}
  // No listing may start now.
  bool full() {
    std::lock_guard lock(mu_);
    return used_ >= total_;
  }
  // Whether n bytes fit now: within what is left, or when no other
  // listing holds any (so that a listing larger than the whole budget is
  // still served, alone).
  bool fits(size_t n) {
    std::lock_guard lock(mu_);
    return fitsLocked(n);
  }
  // Takes n bytes when they fit.
  bool take(size_t n) {
    std::lock_guard lock(mu_);
    if (!fitsLocked(n)) return false;
    used_ += n;
    return true;
  }
  void give(size_t n) {
    std::lock_guard lock(mu_);
    used_ -= n;
  }

 private:
  bool fitsLocked(size_t n) const { return used_ == 0 || n <= total_ - std::min(used_, total_); }

  std::mutex mu_;
  size_t total_;
  size_t used_ = 0;
};

struct fileServer {
  fileServer(std::string root, const FileServerOptions& options)
      : root(std::move(root)), listings(options.ListingBudget) {}
  std::string root;
  bufferPool pool;
  listingBudget listings;
};

struct stripPrefixState {
  std::string prefix;
  Handler next;
};

std::atomic<bool> noOpenat2{false};

// Opens rel (no ".." elements, no leading '/') beneath dir. openat2 refuses
// any resolution that would leave dir, through ".." or a symbolic link,
// with EXDEV. Without it, every element is opened with O_NOFOLLOW, which
// refuses symbolic links altogether.
int openBeneath(int dir, const std::string& rel, int flags) {
  flags |= O_CLOEXEC | O_NOCTTY;
  if (!noOpenat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0; attempt < 3; ++attempt) {
      long r = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
      if (r >= 0) return static_cast<int>(r);
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno != ENOSYS) return -1;
      noOpenat2.store(true, std::memory_order_relaxed);
      break;
    }
    if (!noOpenat2.load(std::memory_order_relaxed)) return -1;
  }
  fd cur(::dup(dir));
  if (cur.get() < 0) return -1;
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    std::string part = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (slash == std::string::npos) return ::openat(cur.get(), part.c_str(), flags | O_NOFOLLOW);
    int next = ::openat(cur.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    cur = fd(next);
    start = slash + 1;
  }
}

// Whether path could name something outside the root once resolved, or
// carries bytes no file name here should have.
bool unsafePath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) return true;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (path.substr(start, slash - start) == "..") return true;
    start = slash + 1;
  }
  return false;
}

Task<void> writeErrno(ResponseWriter& w, int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:         // a symbolic link where none may be
    case EXDEV:         // resolution would have left the root
    case ENAMETOOLONG:
      co_await WriteError(w, "404 page not found", 404);
      break;
    case EACCES:
    case EPERM:
      co_await WriteError(w, "403 Forbidden", 403);
      break;
    default:
      co_await WriteError(w, "500 Internal Server Error", 500);
  }
}

// The last element of path, trailing slashes ignored.
std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// name as a relative reference: escaped, and kept from reading as a scheme
// when its first element holds a ':'.
std::string relativeRef(std::string_view name) {
  URL u;
  u.Path = std::string(name);
  std::string ref = u.String();
  size_t colon = ref.find(':');
  if (colon != std::string::npos && colon < ref.find('/')) ref = "./" + ref;
  return ref;
}

// A redirect relative to the request path, without a body.
void localRedirect(ResponseWriter& w, const Request& r, std::string location) {
  if (!r.Url.RawQuery.empty()) location += "?" + r.Url.RawQuery;
  w.Headers().Set("Location", std::move(location));
  w.WriteHeader(301);
}

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};


// The three date forms of RFC 9110 section 5.6.7: IMF-fixdate, the
// obsolete RFC 850 form and asctime.
std::optional<time_t> parseHTTPDate(const std::string& s) {
  char mon[4] = {};
  int day = 0, year = 0, hour = 0, min = 0, sec = 0, used = 0;
  const int len = static_cast<int>(s.size());
  bool ok = false;
  if (std::sscanf(s.c_str(), "%*3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", &day, mon, &year, &hour, &min,
                  &sec, &used) == 6 &&
      used == len) {
    ok = true;
  } else if (used = 0; std::sscanf(s.c_str(), "%*[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d GMT%n", &day, mon, &year,
                                   &hour, &min, &sec, &used) == 6 &&
                       used == len) {
    year += year >= 69 ? 1900 : 2000;
    ok = true;
  } else if (used = 0; std::sscanf(s.c_str(), "%*3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", mon, &day, &hour, &min,
                                   &sec, &year, &used) == 6 &&
                       used == len) {
    ok = true;
  }
  if (!ok) return std::nullopt;
  int month = -1;
  for (int i = 0; i < 12; ++i) {
    if (std::string_view(mon) == kMonths[i]) month = i;
  }
  if (month < 0 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) return std::nullopt;
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  return timegm(&tm);
}

enum class cond { none, yes, no };

cond checkIfUnmodifiedSince(const Request& r, time_t mtime) {
  std::string v = r.Headers.Get("If-Unmodified-Since");
  if (v.empty() || mtime == 0) return cond::none;
  auto t = parseHTTPDate(v);
  if (!t) return cond::none;
  return mtime <= *t ? cond::yes : cond::no;
}

cond checkIfModifiedSince(const Request& r, time_t mtime) {
  if (r.Method != "GET" && r.Method != "HEAD") return cond::none;
  std::string v = r.Headers.Get("If-Modified-Since");
  if (v.empty() || mtime == 0) return cond::none;
  auto t = parseHTTPDate(v);
  if (!t) return cond::none;
  return mtime <= *t ? cond::no : cond::yes;
}

// Whether a Range header still applies under If-Range. Entity tags are
// never ours (no ETag is sent), so only a matching date keeps the range.
bool rangeStillValid(const Request& r, time_t mtime) {
  std::string v = r.Headers.Get("If-Range");
  if (v.empty()) return true;
  if (v.front() == '"' || v.starts_with("W/")) return false;
  auto t = parseHTTPDate(v);
  return t && mtime != 0 && *t == mtime;
}

void writeNotModified(ResponseWriter& w) {
  w.Headers().Del("Content-Type");
  w.Headers().Del("Content-Length");
  w.WriteHeader(304);
}

bool parseInt(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct byteRange {
  int64_t start;
  int64_t length;
};

enum class rangeResult { ignore, ranges, unsatisfiable };

// Reads "bytes=a-b, c-, -n". A header that does not parse, or uses another
// unit, is ignored (RFC 9110 section 14.2): the whole file goes out.
rangeResult parseRange(std::string_view s, int64_t size, std::vector<byteRange>& out) {
  s = trim(s);
  if (!s.starts_with("bytes=")) return rangeResult::ignore;
  s.remove_prefix(6);
  bool noOverlap = false;
  while (true) {
    size_t comma = s.find(',');
    std::string_view item = trim(s.substr(0, comma));
    if (!item.empty()) {
      size_t dash = item.find('-');
      if (dash == std::string_view::npos) return rangeResult::ignore;
      std::string_view first = trim(item.substr(0, dash)), last = trim(item.substr(dash + 1));
      int64_t a = 0, b = 0;
      if (first.empty()) {
        // The last n bytes; -0 asks for nothing.
        if (!parseInt(last, b)) return rangeResult::ignore;
        if (b == 0 || size == 0) {
          noOverlap = true;
        } else {
          b = std::min(b, size);
          out.push_back({size - b, b});
        }
      } else {
        if (!parseInt(first, a)) return rangeResult::ignore;
        if (!last.empty() && (!parseInt(last, b) || b < a)) return rangeResult::ignore;
        if (a >= size) {
          noOverlap = true;
        } else {
          int64_t end = last.empty() ? size - 1 : std::min(b, size - 1);
          out.push_back({a, end - a + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (out.empty()) return noOverlap ? rangeResult::unsatisfiable : rangeResult::ignore;
  return rangeResult::ranges;
}

// Bytes 0x00-0x08, 0x0B, 0x0E-0x1A and 0x1C-0x1F do not occur in text.
bool binaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// Valid UTF-8, allowing a sequence cut at the end when the sample was cut.
bool validUTF8(std::string_view s, bool truncated) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n > s.size()) {
      for (size_t k = i + 1; k < s.size(); ++k) {
        if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) return false;
      }
      return truncated;
    }
    for (size_t k = 1; k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

std::string sniff(std::string_view sample, bool truncated) {
  for (unsigned char c : sample) {
    if (binaryByte(c)) return "application/octet-stream";
  }
  return validUTF8(sample, truncated) ? "text/plain; charset=utf-8" : "application/octet-stream";
}

struct bufferLease {
  bufferPool& pool;
  std::unique_ptr<char[]> buf;
  ~bufferLease() { pool.put(std::move(buf)); }
};

Task<void> serveContent(fileServer& fs, ResponseWriter& w, const Request& r, int file, std::string_view name,
                        const struct stat& st) {
  const time_t mtime = st.st_mtim.tv_sec;
  Header& h = w.Headers();
  if (mtime != 0) h.Set("Last-Modified", FormatHTTPDate(mtime));
  if (checkIfUnmodifiedSince(r, mtime) == cond::no) {
    w.WriteHeader(412);
    co_return;
  }
  if (checkIfModifiedSince(r, mtime) == cond::no) {
    writeNotModified(w);
    co_return;
  }
  const int64_t size = st.st_size;
  bufferLease lease{fs.pool, fs.pool.get()};
  char* buf = lease.buf.get();

  if (!h.Has("Content-Type")) {
    size_t dot = name.rfind('.');
    std::string type = dot == std::string_view::npos ? std::string() : TypeByExtension(name.substr(dot));
    if (type.empty()) {
      ssize_t n;
      do n = ::pread(file, buf, kSniffLen, 0);
      while (n < 0 && errno == EINTR);
      if (n < 0) {
        co_await writeErrno(w, errno);
        co_return;
      }
      type = sniff(std::string_view(buf, static_cast<size_t>(n)), static_cast<size_t>(n) == kSniffLen);
    }
    h.Set("Content-Type", std::move(type));
  }

  int status = 200;
  int64_t offset = 0, length = size;
  std::string rangeHeader = r.Headers.Get("Range");
  if (!rangeHeader.empty() && rangeStillValid(r, mtime)) {
    std::vector<byteRange> ranges;
    switch (parseRange(rangeHeader, size, ranges)) {
      case rangeResult::unsatisfiable:
        h.Set("Content-Range", fmt::format("bytes */{}", size));
        co_await WriteError(w, "invalid range: failed to overlap", 416);
        co_return;
      case rangeResult::ranges:
        // Several ranges are answered with the whole file (200), which RFC
        // 9110 allows, rather than as multipart/byteranges.
        if (ranges.size() == 1) {
          status = 206;
          offset = ranges[0].start;
          length = ranges[0].length;
          h.Set("Content-Range", fmt::format("bytes {}-{}/{}", offset, offset + length - 1, size));
        }
        break;
      case rangeResult::ignore:
        break;
    }
  }
  h.Set("Accept-Ranges", "bytes");
  if (!h.Has("Content-Encoding")) h.Set("Content-Length", std::to_string(length));
  w.WriteHeader(status);
  if (r.Method == "HEAD") co_return;

  // Blocking reads: a regular file's pages come from the page cache, and a
  // file server over a local disk gains nothing from a thread pool here.
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length, kChunk));
    ssize_t n = ::pread(file, buf, want, offset);
    if (n < 0 && errno == EINTR) continue;
    // The status is out: a read error or a file that shrank ends the body short.
    if (n <= 0) co_return;
    auto written = co_await w.Write(std::span<const char>(buf, static_cast<size_t>(n)));
    if (!written) co_return;
    offset += n;
    length -= n;
  }
}

// A listing's body and its share of the budget, given back when it goes.
struct listing {
  listingBudget* budget = nullptr;
  size_t charged = 0;
  std::string body;
  listing() = default;
  listing(const listing&) = delete;
  listing& operator=(const listing&) = delete;
  ~listing() {
    if (budget) budget->give(charged);
  }
};

enum class listingResult { ok, failed, busy };

// Reads and formats the listing of dir into out (blocking: for a thread of
// its own). busy: the budget has no room for it.
listingResult buildListing(listingBudget& budget, int dir, listing& out) {
  if (budget.full()) return listingResult::busy;
  struct entry {
    std::string name;
    bool isDir;
  };
  std::vector<entry> entries;
  int copy = ::dup(dir);
  DIR* d = copy < 0 ? nullptr : ::fdopendir(copy);
  if (!d) {
    if (copy >= 0) ::close(copy);
    return listingResult::failed;
  }
  ::rewinddir(d);
  bool failed = false;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      failed = errno != 0;
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(n), isDir});
  }
  ::closedir(d);
  if (failed) return listingResult::failed;
  // The listing's size when no name needs escaping, and so its least: what
  // does not fit is not formatted. As room reserved, it keeps the body from
  // being copied as it grows, and held at about its size.
  size_t size = 14;
  for (const auto& e : entries) size += 2 * (e.name.size() + e.isDir) + 16;
  if (!budget.fits(size)) return listingResult::busy;
  std::sort(entries.begin(), entries.end(), [](const entry& a, const entry& b) { return a.name < b.name; });
  std::string body;
  body.reserve(size);
  body += "<pre>\n";
  for (const auto& e : entries) {
    std::string name = e.isDir ? e.name + "/" : e.name;
    body += "<a href=\"";
    body += HTMLEscape(relativeRef(name));
    body += "\">";
    body += HTMLEscape(name);
    body += "</a>\n";
  }
  body += "</pre>\n";
  entries = {};
  if (body.capacity() > body.size() + body.size() / 8) body.shrink_to_fit();
  if (!budget.take(body.capacity())) return listingResult::busy;
  out.budget = &budget;
  out.charged = body.capacity();
  out.body = std::move(body);
  return listingResult::ok;
}

// Listings are built on a thread kept for blocking calls: a directory of
// many thousand entries takes a while to read, sort and format, and its
// connection's loop thread serves other connections meanwhile.
Task<void> serveDirList(fileServer& fs, ResponseWriter& w, const Request& r, int dir) {
  listing list;
  listingResult result = listingResult::failed;
  co_await RunBlocking([&] { result = buildListing(fs.listings, dir, list); });
  if (result == listingResult::failed) {
    co_await WriteError(w, "Error reading directory", 500);
    co_return;
  }
  if (result == listingResult::busy) {
    w.Headers().Del("Last-Modified");
    w.Headers().Set("Retry-After", "1");
    co_await WriteError(w, "503 Service Unavailable: too many directory listings in progress", 503);
    co_return;
  }
  w.Headers().Set("Content-Type", "text/html; charset=utf-8");
  w.Headers().Set("Content-Length", std::to_string(list.body.size()));
  w.WriteHeader(200);
  if (r.Method != "HEAD") (void)co_await w.Write(std::string_view(list.body));
}

Task<void> serveFile(std::shared_ptr<fileServer> fs, ResponseWriter& w, Request& r) {
  std::string upath = r.Url.Path;
  if (!upath.starts_with('/')) upath.insert(upath.begin(), '/');
  if (unsafePath(upath)) {
    co_await WriteError(w, "invalid URL path", 400);
    co_return;
  }
  if (upath.ends_with("/index.html")) {
    localRedirect(w, r, "./");
    co_return;
  }
  std::string rel = CleanPath(upath).substr(1);
  if (rel.ends_with('/')) rel.pop_back();
  if (rel.empty()) rel = ".";

  fd root(::open(fs->root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) {
    co_await writeErrno(w, errno);
    co_return;
  }
  const int flags = O_RDONLY | O_NONBLOCK;
  fd file(openBeneath(root.get(), rel, flags));
  struct stat st {};
  if (file.get() < 0 || ::fstat(file.get(), &st) != 0) {
    co_await writeErrno(w, errno);
    co_return;
  }
  if (S_ISDIR(st.st_mode) && !upath.ends_with('/')) {
    localRedirect(w, r, relativeRef(std::string(baseName(upath)) + "/"));
    co_return;
  }
  if (!S_ISDIR(st.st_mode) && upath.ends_with('/')) {
    localRedirect(w, r, "../" + relativeRef(baseName(upath)));
    co_return;
  }
  std::string name(baseName(rel));
  if (S_ISDIR(st.st_mode)) {
    fd index(openBeneath(root.get(), rel == "." ? "index.html" : rel + "/index.html", flags));
    struct stat ist {};
    if (index.get() >= 0 && ::fstat(index.get(), &ist) == 0 && S_ISREG(ist.st_mode)) {
      file = std::move(index);
      st = ist;
      name = "index.html";
    }
  }
  if (S_ISDIR(st.st_mode)) {
    const time_t mtime = st.st_mtim.tv_sec;
    if (checkIfModifiedSince(r, mtime) == cond::no) {
      writeNotModified(w);
      co_return;
    }
    if (mtime != 0) w.Headers().Set("Last-Modified", FormatHTTPDate(mtime));
    co_await serveDirList(*fs, w, r, file.get());
    co_return;
  }
  if (!S_ISREG(st.st_mode)) {
    // Devices, pipes and sockets have no content to serve.
    co_await WriteError(w, "403 Forbidden", 403);
    co_return;
  }
  co_await serveContent(*fs, w, r, file.get(), name, st);
}

Task<void> stripPrefix(std::shared_ptr<const stripPrefixState> s, ResponseWriter& w, Request& r) {
  const std::string& prefix = s->prefix;
  const URL& u = r.Url;
  if (u.Path.starts_with(prefix) && (u.RawPath.empty() || u.RawPath.starts_with(prefix))) {
    Request inner = r;
    inner.Url.Path = u.Path.substr(prefix.size());
    if (!u.RawPath.empty()) inner.Url.RawPath = u.RawPath.substr(prefix.size());
    co_await s->next(w, inner);
    co_return;
  }
  co_await WriteError(w, "404 page not found", 404);
}

}  // namespace

Handler FileServer(std::string root, FileServerOptions options) {
  auto fs = std::make_shared<fileServer>(std::move(root), options);
  return [fs](ResponseWriter& w, Request& r) { return serveFile(fs, w, r); };
}

Handler StripPrefix(std::string prefix, Handler h) {
  auto s = std::make_shared<const stripPrefixState>(stripPrefixState{std::move(prefix), std::move(h)});
  return [s](ResponseWriter& w, Request& r) { return stripPrefix(s, w, r); };
}

}  // namespace platform::http
