/*
 * Turns the process arguments into launch options, skipping argument zero and null entries and
 * ignoring whatever is not exactly `--automation`.
 */
#include "desktop/launch_options.hpp"

#include <string_view>

namespace desktop {

LaunchOptions parse_launch_options(std::span<char* const> argv) {
  LaunchOptions options;
  for (std::size_t i = 1; i < argv.size(); ++i)
    if (argv[i] != nullptr && std::string_view(argv[i]) == "--automation") options.automation = true;
  return options;
}

}  // namespace desktop
