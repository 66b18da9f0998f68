// A unit of the sync room that reaches up into the rooms above it, in
// the order of the rooms (the check names them in this order).
#include "kelo_core/sync_net.hpp"
#include "plugins/sync/cycle/engine.hpp"
#include "kelo_core/sync_people.hpp"
#include "plugins/sync/groups/signed_head.hpp"
#include "kelo_core/sync_commands.hpp"
