// A folder that the core's layer list does not name: the include check must
// name it.
#include "kelo_core/notes.hpp"
