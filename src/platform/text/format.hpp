#pragma once
// Text forms of values, as the tool's messages show them:
//   FormatFloat     "%v" of a float (shortest round-trip decimal)
//   FormatFloatPositional  the same, never in exponent form (JSON numbers)
//   FormatDuration  0s, 500ns, 12.5µs, 1.234567ms, 8s, 1m30s, 2h0m0.5s
//   Quote           "%q": double quotes with backslash escapes
//   EscapeControls  the same escapes for what a terminal would act on, no quotes
//   FormatList      "%v" of a list: [a b c]
//   FormatHeaderMap "%+v" of a header table: map[A:[x y] B:[z]]
//   FormatTimeLong  2026-12-16 01:19:09.5 +0100 CET m=+12.000000001
//   FormatRFC1123Local  Wed, 16 Dec 2026 01:19:09 CET

#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/time.hpp"

namespace platform {

// Shortest decimal that reads back to v; exponent form when the decimal
// exponent is below -4 or at least 6 (1e+06, 1.5e-05, 1.23456789e+08).
// NaN, +Inf and -Inf for the special values.
std::string FormatFloat(double v);

// Shortest decimal that reads back to v, always in positional form
// (1e+21 is written 1000000000000000000000). NaN, +Inf, -Inf for the special values.
std::string FormatFloatPositional(double v);

// Fixed point with the given number of decimals, correctly rounded from the
// exact binary value (ties to even).
std::string FormatFixed(double v, int decimals);

std::string FormatDuration(Duration d);

// Quoting with backslash escapes: printable characters (valid UTF-8) stay, \a \b \f \n \r
// \t \v \\ \" are escaped by name, other control bytes as \xNN, invalid UTF-8
// bytes as \xNN, non-printable runes as \uNNNN or \UNNNNNNNN.
std::string Quote(std::string_view s);

// s with the escapes of Quote for control characters, invalid UTF-8 bytes
// and non-printable runes only: no surrounding quotes, and double quotes and
// backslashes stay as they are. What results holds no byte that a terminal
// acts on (line feeds, carriage returns, escape sequences).
std::string EscapeControls(std::string_view s);

std::string FormatList(const std::vector<std::string>& items);

using HeaderMap = std::map<std::string, std::vector<std::string>>;
std::string FormatHeaderMap(const HeaderMap& headers);

// Local wall time with up to nine fraction digits (trailing zeros dropped),
// the zone's offset and abbreviation, then the monotonic reading in seconds
// since the process started.
std::string FormatTimeLong(const Time& t);

// RFC 1123 in local time with the zone's abbreviation in place of GMT.
std::string FormatRFC1123Local(std::time_t t);

}  // namespace platform
