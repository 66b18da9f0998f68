// A feature that reaches beside it, into folders on its own layer, through a
// door and through a private header: the include check must name both.
#include "kelo_core/export.hpp"
#include "plugins/chats/store.hpp"
