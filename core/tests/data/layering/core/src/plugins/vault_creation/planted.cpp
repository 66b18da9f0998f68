// A lifecycle command that reaches beside it, into another command's door,
// and into a private header of the unlock below it: the include check must
// name both.
#include "kelo_core/vault_recover.hpp"
#include "plugins/vault_unlock/core_neighbours.hpp"
