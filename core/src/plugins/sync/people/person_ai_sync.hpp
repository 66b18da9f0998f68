// The sync cycle's step that keeps a member's private assistant data (the
// record "vault.person-ai") in step with the copy in the person's profile on
// the sync server: fetch, merge, write the cache, upload.
//
// A merged catalog or conversation equal to one side's keeps that side's
// sealed bytes, so a run with nothing new neither rewrites the cache nor
// uploads the profile. A profile that opens but is not a record is never
// overwritten. A failure carries no detail and never fails the cycle.
//
// Lock order: holds the person AI write lock for the whole run, server
// requests included; never called with the memory or chats mutex held.
//
// Thread safety: the cycle's thread; blocking (requests on the blocking pool).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "kelo/result.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/vault_io.hpp"
#include "kelo_core/plugins/memory/person_ai.hpp"
#include "protocol/crypto/aad_version.hpp"
#include "protocol/crypto/types.hpp"

namespace kelo_core::plugins::sync::person_ai_sync {

using memory::person_ai::PersonAiState;
using Failed = std::monostate;

// The person's profile on the server, as the step sees it.
class ProfileServer {
 public:
  virtual ~ProfileServer() = default;
  // The opened plaintext; none when the server has no profile.
  virtual kelo::Result<std::optional<kelo::SecretBytes>, Failed> read(kelo::runtime::Runtime& rt, const HostCtx& host,
                                                                     const kelo_format::VaultIo& io,
                                                                     const VaultRuntimeState& state) const;
  // Seals and uploads the plaintext.
  virtual kelo::Result<void, Failed> write(kelo::runtime::Runtime& rt, const HostCtx& host,
                                           const kelo_format::VaultIo& io, const VaultRuntimeState& state,
                                           std::span<const std::uint8_t> plaintext) const;
};
const ProfileServer& host_profile_server();

kelo::Result<void, Failed> person_ai_sync_from_host(kelo::runtime::Runtime& rt, const HostCtx& host,
                                                    const kelo_format::VaultIo& io, VaultRuntimeState& state,
                                                    const ProfileServer& server = host_profile_server());

// Personality by the newest directive (a tie keeps the local one), the
// local owner pin, the local pending lists, and both catalogs merged with
// their live entries' files; conversations on both sides merged turn by
// turn. Fails when any catalog, conversation or personality does not open.
kelo::Result<PersonAiState, Failed> merge_person_ai(const PersonAiState& local, PersonAiState remote,
                                                    protocol::aead::AadVersion version,
                                                    std::span<const std::uint8_t, 32> profile_key,
                                                    const protocol::types::AccountNumberHash& vault_id);

// The local pin when set (a different remote one is logged once), else the
// remote one.
std::optional<std::string> merge_owner_identity_code(const std::optional<std::string>& local,
                                                     const std::optional<std::string>& remote);

}  // namespace kelo_core::plugins::sync::person_ai_sync
