// What the build fixed about itself: the program's version string, its
// release channel and the source root it was compiled from.
#pragma once

#include <string_view>

namespace kelo::build_info {

std::string_view version() noexcept;
// For example "nightly".
std::string_view channel() noexcept;
// The repository root as the build machine saw it, without a trailing "/".
std::string_view source_root() noexcept;
// The build directory, against which relative source names are resolved.
std::string_view build_root() noexcept;

}  // namespace kelo::build_info
