// A protocol source that reaches up into the vault format: the include check
// must name it.
#include "kelo/result.hpp"
#include "kelo_format/vault_io.hpp"
