// A unit of the sync room that reaches up into the rooms above it: the
// include check must name every such include.
#include "plugins/sync/account/state.hpp"
#include "plugins/sync/people/publish.hpp"
#include "plugins/sync/groups/roster_list.hpp"
#include "kelo_core/sync_commands.hpp"
