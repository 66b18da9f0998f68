// The six recording commands of the "attachments" plugin.
#pragma once

#include "plugins/adapter.hpp"

namespace desktop::plugins {

// False when `inv` names none of them.
bool handle_recording_command(const Options& o, Invocation& inv);

}  // namespace desktop::plugins
