// A unit of the sync feature in none of its rooms: the include check must
// name it.
#include "kelo_core/sync_net.hpp"
