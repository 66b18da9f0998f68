// A unit of the sync room that reaches up into the rooms above it, in
// the order of the rooms (the check names them in this order).
#include "plugins/sync/net/transport.hpp"
#include "plugins/sync/account/devices.hpp"
#include "kelo_core/sync_cycle.hpp"
#include "plugins/sync/people/person_session.hpp"
#include "kelo_core/sync_groups.hpp"
#include "plugins/sync/commands/status.hpp"
