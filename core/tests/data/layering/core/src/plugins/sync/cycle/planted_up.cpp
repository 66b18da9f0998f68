// A sync room that reaches past the rooms, up into a lifecycle command and
// into a private header of a feature below: the include check must name both.
#include "kelo_core/vault_unlock.hpp"
#include "plugins/notes/note_commands.hpp"
