// A unit of the sync room that reaches up into the rooms above it, in
// the order of the rooms (the check names them in this order).
#include "plugins/sync/cycle/cycle.hpp"
#include "plugins/sync/groups/member_invite.hpp"
#include "plugins/sync/commands/loop_control.hpp"
