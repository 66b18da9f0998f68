// A sync room's includes of the rooms below it, private or their doors, and
// of a feature's door on a layer below sync. The check must name none of
// these.
#include "plugins/sync/cycle/cycle.hpp"
#include "kelo_core/sync_account.hpp"
#include "kelo_core/memory.hpp"
#include "kelo_core/notes.hpp"
