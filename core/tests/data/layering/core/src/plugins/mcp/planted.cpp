// A feature that reaches up into a private header of the layer above it:
// the include check must name it.
#include "plugins/agent/edit.hpp"
