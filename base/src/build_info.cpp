/*
 * Returns the version, channel, source root and build root fixed at compile time by macros.
 */
#include "kelo/build_info.hpp"

namespace kelo::build_info {

std::string_view version() noexcept { return KELO_VERSION; }
std::string_view channel() noexcept { return KELO_CHANNEL; }
std::string_view source_root() noexcept { return KELO_SOURCE_ROOT; }
std::string_view build_root() noexcept { return KELO_BUILD_ROOT; }

}  // namespace kelo::build_info
