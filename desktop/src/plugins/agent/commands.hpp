// The bodies of the agent commands that are built.
#pragma once

#include "plugins/adapter.hpp"

namespace desktop::agent {

// "agent_capability" {onAttempt}: the gates, then the edit-format probe over the selected backend.
plugins::Body read_capability(Invocation& inv, ArgReader& args);

}  // namespace desktop::agent
