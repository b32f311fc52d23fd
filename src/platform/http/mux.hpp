#pragma once
// The route table: a handler per pattern.
//
//   "/ip"    matches the path "/ip" alone
//   "/dir/"  matches "/dir/" and every path below it
//   "host/p" (a pattern not starting with '/') matches only requests for
//            that host, before any pattern without a host
//
// The longest matching pattern wins. Before matching, an unclean path
// ("//", "/./", "/../", a trailing "/." or "/..") is redirected (301) to its
// clean form, and a path without its trailing slash is redirected to the
// subtree pattern that has it ("/dir" -> "/dir/"), the query kept. CONNECT
// requests are matched as they come. No match: 404 "404 page not found".
//
// Thread safety: routes are registered before serving; the handler returned
// by Handler() may then run on any number of tasks at once. The handler
// keeps the routes alive, so it may outlive the ServeMux.

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/http/message.hpp"

namespace platform::http {

class ServeMux {
 public:
  ServeMux();

  // Fails on an empty pattern, an empty handler or a pattern registered twice.
  Error Handle(std::string pattern, Handler handler);
  // A handler that routes through this table.
  http::Handler Handler() const;
  // Routes one request.
  Task<void> Serve(ResponseWriter& w, Request& r) const;

  struct Routes;

 private:
  std::shared_ptr<Routes> routes_;
};

// path as a clean absolute path: one '/' between elements, no "." elements,
// ".." resolved lexically (never above the root), a trailing slash kept.
// "" gives "/".
std::string CleanPath(std::string_view path);

// Answers with a redirect to url. A relative url is resolved against the
// request path and cleaned (trailing slash kept). GET and HEAD get
// Content-Type "text/html; charset=utf-8" (unless a type is set), GET a
// short HTML body with the link.
Task<void> Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status);

// Escapes &, <, >, " and ' for HTML text and attribute values.
std::string HTMLEscape(std::string_view text);

}  // namespace platform::http
