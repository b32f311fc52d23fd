#pragma once
#include <string_view>

namespace vornax_main {

// The version stamp of the build (`git describe` at configure time); empty
// when the source tree had no git metadata.
extern const std::string_view Version;
// The version recorded in the build information of the executable.
extern const std::string_view BuildVersion;

}  // namespace vornax_main
