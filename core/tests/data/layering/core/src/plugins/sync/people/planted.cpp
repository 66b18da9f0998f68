// A unit of the sync room that reaches up into the rooms above it: the
// include check must name every such include.
#include "plugins/sync/cycle/cycle.hpp"
#include "plugins/sync/groups/member_invite.hpp"
#include "plugins/sync/commands/loop_control.hpp"
