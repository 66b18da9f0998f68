// What the command line of kelo-desktop switches for this start.
//
// Thread safety: pure.
#pragma once

#include <span>

namespace desktop {

struct LaunchOptions {
  // "--automation": a WebDriver session started this process, so the web
  // context accepts automation and the instance is not unique. Never on
  // unless given.
  bool automation = false;
};

// The switches among the arguments after the program path (whole,
// case-sensitive matches); every other argument is left to the rest of the
// start-up.
LaunchOptions parse_launch_options(std::span<char* const> argv);

}  // namespace desktop
