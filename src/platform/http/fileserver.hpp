#pragma once
// A static file server over one directory.
//
// Answers every method as GET (HEAD without a body): files with
// Content-Type (by extension, else a look at the first bytes),
// Last-Modified, If-Modified-Since (304), If-Unmodified-Since (412),
// If-Range by date, one byte range per request (206, 416 when it cannot be
// met); directories as an HTML listing, or their index.html. A directory
// asked for without its trailing slash, a file asked for with one and
// ".../index.html" are redirected (301, relative Location).
//
// Requests never leave the root: a path with a ".." element, a backslash or
// a NUL byte is refused (400), and every open resolves beneath the root, so
// a symbolic link that leads out of it answers 404.
//
// Content is read in 64 KiB pieces from a small pool of buffers and handed
// to ResponseWriter::Write; nothing holds a whole file. A listing is built
// whole (sorted, with its length) on a thread kept for blocking calls and
// held until it has been written; the listings held at once share a budget,
// and one that finds it spent is answered 503 with "Retry-After: 1".

#include <cstddef>
#include <string>

#include "platform/http/message.hpp"

namespace platform::http {

struct FileServerOptions {
  // Bytes that the directory listings in flight may hold together. One
  // listing larger than this is still served when it is the only one.
  size_t ListingBudget = 32 << 20;
};

// Serves the tree under root. root is opened per request, so it may appear
// or change while the server runs.
Handler FileServer(std::string root, FileServerOptions options = {});

// Removes prefix from the request path (and from its raw form) and passes
// the request on to h; a path without the prefix gets 404 "404 page not
// found". With StripPrefix("/dir/", h), "/dir/a/b" reaches h as "a/b".
Handler StripPrefix(std::string prefix, Handler h);

}  // namespace platform::http
