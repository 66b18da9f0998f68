// The "suggest_tags" row of the "local-inference" table.
#pragma once

#include "plugins/adapter.hpp"

namespace desktop::local_inference {

plugins::Body read_suggest_tags(Invocation& inv, ArgReader& args);

}  // namespace desktop::local_inference
