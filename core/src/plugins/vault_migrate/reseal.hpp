// What the feature keeps to itself of its commands: called from its own
// sources, the group-key rotation (sync's member removal) and tests only.
#pragma once

#include "kelo_core/vault_migrate.hpp"

namespace kelo_core::plugins::vault_migrate::b2b {

// One singleton blob opened under the source tier (owner: `source_key` is
// the root key; group: the previous group key) and sealed again under the
// new group key, with the same account-number hash bound in. The versioned
// kinds (prefs, attachments, dictionary, themes) are read and written as
// protocol v0.2; a dictionary keeps format byte 1 when its source had it,
// else gets 2. A name outside the list: InvalidData; a blob that does not
// open or cannot be sealed: Crypto. Decrypted content is wiped.
B2bResult<kelo_format::Bytes> reseal_shared_singleton(std::string_view name, std::span<const std::uint8_t> blob,
                                                      SourceTier tier, KeySpan32 source_key, KeySpan32 target_group_key,
                                                      const protocol::types::AccountNumberHash& account_number_hash);

}  // namespace kelo_core::plugins::vault_migrate::b2b
