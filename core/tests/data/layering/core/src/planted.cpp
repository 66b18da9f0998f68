// A file right under the core's sources, the ground, that reaches up into a
// feature and into one of the small pieces that sit on the ground: the
// include check must name both.
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/note_nonce.hpp"
