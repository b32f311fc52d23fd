// libFuzzer target for the request target of the HTTP servers
// (ParseRequestTarget and URL::Query, src/platform/http/message.cpp). A
// target that parses is written back by URL::String in origin form, and that
// text parses to the same path and query; the query decodes without trouble
// and every key it yields is found again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/message.hpp"

using platform::http::ParseRequestTarget;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  std::string_view target(reinterpret_cast<const char*>(data), size);
  auto url = ParseRequestTarget(target);
  if (!url) return 0;

  std::string again = url->String();
  auto reparsed = ParseRequestTarget(again);
  if (!reparsed) __builtin_trap();
  if (reparsed->Path != url->Path || reparsed->RawQuery != url->RawQuery) __builtin_trap();
  if (reparsed->String() != again) __builtin_trap();

  auto query = url->Query();
  for (const auto& [key, values] : query) {
    if (values.empty() || !url->HasQuery(key)) __builtin_trap();
    if (url->QueryValue(key) != values.front()) __builtin_trap();
  }
  return 0;
}
