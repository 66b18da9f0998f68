// A unit of the sync room that reaches up into the rooms above it, in
// the order of the rooms (the check names them in this order).
#include "kelo_core/sync_people.hpp"
#include "kelo_core/sync_commands.hpp"
