// The four seeding rows of the "local-inference" plugin: what a run would
// send, what was seeded before, the run with its progress, and its stop.
#pragma once

#include "plugins/adapter.hpp"

namespace desktop::local_inference {

plugins::Body read_seed_memory_status(Invocation& inv, ArgReader& args);
plugins::Body read_seed_memory_payload(Invocation& inv, ArgReader& args);
plugins::Body read_seed_memory_generate(Invocation& inv, ArgReader& args);
// Answers at once on the invoking thread.
plugins::Body read_seed_memory_cancel(Invocation& inv, ArgReader& args);

}  // namespace desktop::local_inference
