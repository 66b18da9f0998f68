// What the feature keeps to itself of its commands: called from its own
// sources and tests only.
#pragma once

#include "kelo_core/search.hpp"

namespace kelo_core::search {

// Drops notes no longer on disk (not their attachments) and indexes the
// fresh documents of notes whose nonce changed or that the index lacks;
// consumes the fresh documents it uses.
void reconcile(InvertedIndex& index, CoveredManifest& covered, const kelo_core::note_nonce::NonceManifest& on_disk,
               FreshDocuments& fresh);

// As above, a fresh document taking its terms from `terms` when they are
// there; every term text of `terms` is wiped and `terms` emptied.
void reconcile(InvertedIndex& index, CoveredManifest& covered, const kelo_core::note_nonce::NonceManifest& on_disk,
               FreshDocuments& fresh, FreshTerms& terms);

}  // namespace kelo_core::search
