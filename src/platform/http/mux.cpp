/*
 * Routes HTTP requests to handlers by path, which may be qualified by host. ServeMux::Handle fills
 * a shared Routes table. Handler and Serve pass each request to serve, which cleans the path, may
 * answer with a redirect through Redirect, and otherwise asks Routes::lookup for the handler to
 * run, or writes a 404. Nothing locks the table, so all Handle calls come before serving.
 * CleanPath, HTMLEscape and Redirect can also be called on their own.
 */
#include "platform/http/mux.hpp"

#include <algorithm>
#include <map>
#include <vector>

namespace platform::http {

struct ServeMux::Routes {
  // Every pattern; std::map nodes stay put, so subtrees can point into it.
  std::map<std::string, http::Handler, std::less<>> exact;
  // Patterns ending in '/', longest first.
  std::vector<std::pair<std::string_view, const http::Handler*>> subtrees;
  bool hosts = false;  // some pattern starts with a host name

  // An exact key wins over any subtree. Among subtrees the first prefix hit is the longest,
  // because Handle keeps them ordered by length.
  const http::Handler* match(std::string_view path) const {
    if (auto it = exact.find(path); it != exact.end()) return &it->second;
    for (const auto& [pattern, handler] : subtrees) {
      if (path.starts_with(pattern)) return handler;
    }
    return nullptr;
  }

  const http::Handler* lookup(std::string_view host, std::string_view path) const {
    if (hosts) {
      // With host patterns present, host "example.com" and path "/dir/x" are first tried as
      // "example.com/dir/x", so a host pattern beats any pattern without a host; no hit falls back
      // to the bare path.
      if (const auto* h = match(std::string(host) + std::string(path))) return h;
    }
    return match(path);
  }

  // True when path has no route of its own but path + "/" is registered.
  bool wantsSlash(std::string_view host, std::string_view path) const {
    // Paths that already have a route, and paths ending in '/', never redirect.
    if (path.empty() || path.back() == '/' || exact.contains(path)) return false;
    std::string slashed;
    if (hosts) {
      slashed.append(host).append(path);
      // If the host-qualified path is itself registered, there is no redirect, even when the bare
      // path plus '/' exists.
      if (exact.contains(slashed)) return false;
      slashed.push_back('/');
      if (exact.contains(slashed)) return true;
      slashed.clear();
    }
    slashed.append(path).push_back('/');
    return exact.contains(slashed);
  }
};

namespace {

// Examples: "[::1]:8080" gives "::1", "example.com:80" gives "example.com", and "fe80::1" stays as
// it is.
std::string_view stripHostPort(std::string_view host) {
  if (host.starts_with('[')) {
    size_t end = host.find(']');
    return end == std::string_view::npos ? host : host.substr(1, end - 1);
  }
  size_t colon = host.find(':');
  // Two colons or more: an IPv6 address without brackets and without port.
  if (colon == std::string_view::npos || host.find(':', colon + 1) != std::string_view::npos) return host;
  return host.substr(0, colon);
}

bool hasSchemeOrHost(std::string_view url) {
  if (url.starts_with("//")) return true;
  size_t i = 0;
  while (i < url.size()) {
    char c = url[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!(alpha || (i > 0 && other))) break;
    ++i;
  }
  return i > 0 && i < url.size() && url[i] == ':';
}

// Each byte 0x80 and above becomes %XX in upper-case hex, e.g. 0xC3 gives "%C3"; ASCII bytes, '%'
// included, stay as they are.
std::string hexEscapeNonASCII(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// The redirect target for a path (escaped) and the query as it came.
std::string pathAndQuery(std::string path, const std::string& rawQuery) {
  URL u;
  u.Path = std::move(path);
  u.RawQuery = rawQuery;
  return u.String();
}

// Owns the target while the redirect is written.
Task<void> redirect(ResponseWriter& w, const Request& r, std::string url) { co_await Redirect(w, r, url, 301); }

// Answers 400 with no body.
Task<void> badRequest(ResponseWriter& w) {
  w.WriteHeader(400);
  co_return;
}

// Not a coroutine: the chosen route's task is the one awaited, which saves a
// frame per request. routes must outlive it (the caller holds them).
Task<void> serve(const ServeMux::Routes& routes, ResponseWriter& w, Request& r) {
  // "OPTIONS *" and the like: nothing to route.
  if (r.Url.Path == "*") return badRequest(w);
  // The host without its port, so a request for "example.com:8080" matches host patterns written
  // for "example.com".
  std::string_view host = stripHostPort(r.Host);
  if (r.Method == "CONNECT") {
    // CONNECT carries an authority, not a path: no cleaning.
    if (routes.wantsSlash(host, r.Url.Path)) return redirect(w, r, pathAndQuery(r.Url.Path + "/", r.Url.RawQuery));
  } else {
    std::string path = CleanPath(r.Url.Path);
    // Checked before the cleanliness test, so "//dir" reaches "/dir/" in one redirect rather than
    // two.
    if (routes.wantsSlash(host, path)) return redirect(w, r, pathAndQuery(path + "/", r.Url.RawQuery));
    if (path != r.Url.Path) return redirect(w, r, pathAndQuery(path, r.Url.RawQuery));
  }
  // Reached only when the path is already clean (or is a CONNECT target), so matching the raw path
  // is the same as matching the cleaned one.
  const Handler* h = routes.lookup(host, r.Url.Path);
  if (!h) return WriteError(w, "404 page not found", 404);
  return (*h)(w, r);
}

}  // namespace

ServeMux::ServeMux() : routes_(std::make_shared<Routes>()) {}

Error ServeMux::Handle(std::string pattern, http::Handler handler) {
  if (pattern.empty()) return Error("http: invalid pattern");
  if (!handler) return Error("http: nil handler");
  // The map owns the pattern and the handler; a duplicate leaves the first registration in place.
  auto [it, added] = routes_->exact.emplace(std::move(pattern), std::move(handler));
  if (!added) return Error("http: multiple registrations for " + it->first);
  const std::string& p = it->first;
  if (p.back() == '/') {
    auto& subtrees = routes_->subtrees;
    // Inserting before the first shorter entry keeps subtrees longest first, and equal lengths
    // keep registration order. The string_view and the pointer stay valid because map nodes never
    // move.
    auto pos = std::find_if(subtrees.begin(), subtrees.end(),
                            [&](const auto& e) { return e.first.size() < p.size(); });
    subtrees.insert(pos, {std::string_view(p), &it->second});
  }
  // A pattern not starting with '/' is a host pattern; it turns on the host-qualified lookup for
  // every request.
  if (p.front() != '/') routes_->hosts = true;
  return {};
}

http::Handler ServeMux::Handler() const {
  // The lambda holds its own shared_ptr to the routes, so it keeps working after the ServeMux is
  // gone.
  return [routes = std::shared_ptr<const Routes>(routes_)](ResponseWriter& w, Request& r) {
    return serve(*routes, w, r);
  };
}

Task<void> ServeMux::Serve(ResponseWriter& w, Request& r) const { return serve(*routes_, w, r); }

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The <= allows one more pass after a trailing '/', which reads the empty piece after it. Empty
  // pieces are skipped, so "//" collapses.
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    i = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." at the root is dropped: "/../a" gives "/a".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  out.reserve(path.size() + 1);
  // Example: "/a/./b/../c/" leaves the parts a and c, giving "/a/c", and the input's trailing '/'
  // then makes it "/a/c/".
  for (auto part : parts) {
    out.push_back('/');
    out.append(part);
  }
  // An empty result means the root: "", "/" and "/.." all give "/".
  if (out.empty() || path.ends_with('/')) out.push_back('/');
  return out;
}

std::string HTMLEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

Task<void> Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status) {
  std::string target(url);
  if (!hasSchemeOrHost(target)) {
    if (target.empty() || target.front() != '/') {
      // Relative to the directory of the request path.
      std::string_view old = r.Url.Path.empty() ? std::string_view("/") : std::string_view(r.Url.Path);
      // Example: request path "/a/x" and url "b" give "/a/b". Everything up to the last '/' of the
      // old path is kept.
      target = std::string(old.substr(0, old.rfind('/') + 1)) + target;
    }
    std::string query;
    // The query is split off first, so CleanPath never sees it and its '/', '.' and ".." stay
    // untouched.
    if (size_t q = target.find('?'); q != std::string::npos) {
      query = target.substr(q);
      target.resize(q);
    }
    target = CleanPath(target) + query;
  }
  Header& h = w.Headers();
  // Read before Location is set: only a type the handler set itself suppresses the HTML content
  // type and the body.
  bool hadType = h.Has("Content-Type");
  h.Set("Location", hexEscapeNonASCII(target));
  if (!hadType && (r.Method == "GET" || r.Method == "HEAD")) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (!hadType && r.Method == "GET") {
    // The target is HTML-escaped because it comes from the given url or from the request path.
    std::string body = "<a href=\"" + HTMLEscape(target) + "\">" + std::string(StatusText(status)) + "</a>.\n\n";
    (void)co_await w.Write(std::string_view(body));
  }
}

}  // namespace platform::http
