// A desktop source that reaches past the core's public headers: the include
// check must name it.
#include "kelo_core/command_env.hpp"
#include "plugins/notes/fm_lines.hpp"
