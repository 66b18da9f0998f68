// A unit of the sync room that reaches up into the rooms above it, in
// the order of the rooms (the check names them in this order).
#include "plugins/sync/account/devices.hpp"
#include "plugins/sync/people/publish.hpp"
#include "plugins/sync/groups/roster_list.hpp"
#include "kelo_core/sync_commands.hpp"
