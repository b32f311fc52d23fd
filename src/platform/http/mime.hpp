#pragma once
// Media types: the type of a file by its extension, and the syntax check of
// a media type text ("text/html; charset=utf-8").
//
// Thread safety: every function may be called from any thread. The table is
// built on first use (built-in entries, then /etc/mime.types) and never
// changes afterwards.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"

namespace platform::http {

// The media type for a file extension given with its dot (".html"),
// compared without regard to case; "" when the table has none. Built-in
// entries take precedence over the system's list.
std::string TypeByExtension(std::string_view ext);

struct MediaType {
  std::string Type;                           // "type/subtype", lower case
  std::map<std::string, std::string> Params;  // names lower case, values unquoted
};

// Parses token "/" token *( OWS ";" OWS token "=" ( token / quoted-string ) ),
// with optional whitespace around the whole text and before each ';'. Fails
// on anything else, a repeated parameter name included.
Result<MediaType> ParseMediaType(std::string_view text);

namespace detail {
// The (extension with dot, type) pairs of a text in the mime.types format:
// "type ext ext ..." per line, '#' starts a comment. Extensions are lower
// case; text types without a charset get "; charset=utf-8".
std::vector<std::pair<std::string, std::string>> ParseMimeTypes(std::string_view text);
}  // namespace detail

}  // namespace platform::http
