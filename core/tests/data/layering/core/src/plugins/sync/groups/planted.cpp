// A unit of the sync room that reaches up into the rooms above it: the
// include check must name every such include.
#include "kelo_core/sync_people.hpp"
#include "kelo_core/sync_commands.hpp"
