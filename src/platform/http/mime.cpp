/*
 * Maps file extensions to media types and checks media type syntax. A table built on the first
 * call holds the built-in entries plus the pairs ParseMimeTypes reads from /etc/mime.types, and
 * built-in entries win on a clash. TypeByExtension looks up a lower-cased extension in that table.
 * ParseMimeTypes calls ParseMediaType to drop lines whose type is malformed, and ParseMediaType
 * walks type, subtype and parameters with the token test.
 */
#include "platform/http/mime.hpp"
#include "platform/http/token.hpp"

#include <fstream>
#include <sstream>
#include <unordered_map>

namespace platform::http {

namespace {

// Lowers ASCII letters only; other bytes, UTF-8 included, pass unchanged, so lookups ignore case
// for ASCII extensions alone.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t'; }

using Table = std::unordered_map<std::string, std::string>;

const Table& table() {
  // A function-local static, so it is built once, on the first call, and the language makes that
  // initialisation thread-safe. A missing or unreadable /etc/mime.types leaves just the built-in
  // entries.
  static const Table t = [] {
    Table t = {
        {".avif", "image/avif"},
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".webp", "image/webp"},
        {".xml", "text/xml; charset=utf-8"},
    };
    std::ifstream in("/etc/mime.types");
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      // emplace keeps what is already there: built-in entries win.
      for (auto& [ext, type] : detail::ParseMimeTypes(text.str())) t.emplace(std::move(ext), std::move(type));
    }
    return t;
  }();
  return t;
}

// Reads a token at s[i...]; returns its end (i when there is none).
size_t tokenEnd(std::string_view s, size_t i) {
  while (i < s.size() && detail::IsTokenChar(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

}  // namespace

namespace detail {

std::vector<std::pair<std::string, std::string>> ParseMimeTypes(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    // A last line needs no newline: with no '\n' left, the whole rest is the line and text becomes
    // empty, which ends the loop.
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string_view> fields;
    size_t i = 0;
    // Fields are split on spaces, tabs and '\r', so CRLF files parse like LF files.
    while (i < line.size()) {
      while (i < line.size() && (isSpace(line[i]) || line[i] == '\r')) ++i;
      size_t start = i;
      while (i < line.size() && !isSpace(line[i]) && line[i] != '\r') ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    // A type with no extensions, a blank line or a comment-only line adds nothing.
    if (fields.size() < 2) continue;
    std::string type(fields[0]);
    if (!ParseMediaType(type)) continue;
    // Example: "text/plain txt" gives the type "text/plain; charset=utf-8"; a text type that
    // already has a parameter is kept as written.
    if (type.starts_with("text/") && type.find(';') == std::string::npos) type = lower(type) + "; charset=utf-8";
    for (size_t f = 1; f < fields.size(); ++f) {
      // Each extension gets the leading dot the table's keys carry: "TXT" becomes ".txt".
      std::string ext(1, '.');
      ext.append(fields[f]);
      out.emplace_back(lower(ext), type);
    }
  }
  return out;
}

}  // namespace detail

std::string TypeByExtension(std::string_view ext) {
  // Without a leading dot and at least one more character there is nothing to look up: "html", "."
  // and "" all give "".
  if (ext.size() < 2 || ext.front() != '.') return {};
  const Table& t = table();
  auto it = t.find(lower(ext));
  return it == t.end() ? std::string() : it->second;
}

Result<MediaType> ParseMediaType(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  size_t typeEnd = tokenEnd(text, i);
  if (typeEnd == i) return Fail("mime: no media type");
  if (typeEnd >= text.size() || text[typeEnd] != '/') return Fail("mime: expected slash after first token");
  size_t subEnd = tokenEnd(text, typeEnd + 1);
  if (subEnd == typeEnd + 1) return Fail("mime: expected token after slash");
  MediaType mt;
  // Example: for "Text/HTML ; q=1" the type token ends at '/', the subtype token ends at the
  // space, and Type becomes "text/html"; the loop below then reads q=1.
  mt.Type = lower(text.substr(i, subEnd - i));
  i = subEnd;
  // Each pass reads one "; name=value" parameter; the loop ends only when nothing but whitespace
  // is left.
  for (;;) {
    while (i < text.size() && isSpace(text[i])) ++i;
    if (i == text.size()) break;
    if (text[i] != ';') return Fail("mime: unexpected content after media subtype");
    ++i;
    while (i < text.size() && isSpace(text[i])) ++i;
    size_t nameEnd = tokenEnd(text, i);
    // No whitespace is allowed around '=': "charset =utf-8" fails here.
    if (nameEnd == i || nameEnd >= text.size() || text[nameEnd] != '=') return Fail("mime: invalid media parameter");
    std::string name = lower(text.substr(i, nameEnd - i));
    i = nameEnd + 1;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      // quoted-string: qdtext and backslash pairs, up to the closing quote.
      bool closed = false;
      for (++i; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"') {
          closed = true;
          ++i;
          break;
        }
        // A backslash takes the next byte literally, so a\"b yields a"b. A backslash at the very
        // end leaves closed false, and the parse fails.
        if (c == '\\') {
          if (++i == text.size()) break;
          c = static_cast<unsigned char>(text[i]);
        }
        // A control byte other than tab ends the scan without closing the string, so the parse
        // fails.
        if ((c < 0x20 && c != '\t') || c == 0x7f) break;
        value.push_back(static_cast<char>(c));
      }
      if (!closed) return Fail("mime: invalid media parameter");
    } else {
      size_t valueEnd = tokenEnd(text, i);
      if (valueEnd == i) return Fail("mime: invalid media parameter");
      value = std::string(text.substr(i, valueEnd - i));
      i = valueEnd;
    }
    // emplace returns false for a name already present, which is how a repeated parameter fails.
    // Names were lowered first, so "Charset" and "charset" clash.
    if (!mt.Params.emplace(std::move(name), std::move(value)).second) return Fail("mime: duplicate parameter name");
  }
  return mt;
}

}  // namespace platform::http
