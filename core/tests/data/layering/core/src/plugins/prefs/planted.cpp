// A feature that reaches up through the door of a lifecycle command: the
// include check must name it.
#include "kelo_core/vault_unlock.hpp"
