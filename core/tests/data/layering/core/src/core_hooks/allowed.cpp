// The top of the core: the doors of the folders below it and the ground's
// private headers are its to include. The check must name none of these.
#include "kelo_core/notes.hpp"
#include "kelo_core/sync_people.hpp"
#include "kelo_core/vault_unlock.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "folder_key.hpp"
#include "http/codec.hpp"
