// A unit of the core's ground that reaches up into a feature: the include
// check must name it.
#include "codec.hpp"
#include "kelo_core/sync_net.hpp"
