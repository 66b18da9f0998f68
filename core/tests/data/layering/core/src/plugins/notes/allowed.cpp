// A feature's own headers, the doors of the layers below it and the
// ground's headers, private ones too. The check must name none of these.
#include "hiding.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/prefs.hpp"
#include "kelo_core/search.hpp"
#include "kelo_core/vault_paths.hpp"
#include "vault_meta_lock.hpp"
#include "note_txn.hpp"
