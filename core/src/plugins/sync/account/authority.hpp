// Whether this device signs a shared vault's heads with its own device key
// or leaves them to the person key. The device key counts only when the
// vault's binding store holds a live row for this device's durable id, that
// row publishes exactly the pair the key store holds, and the row verifies
// under a live member of the verified roster. Every other outcome names its
// reason; nothing here fails.
//
// A site is a static text naming the decision in logs ("signed_head_ctx",
// "orphan_check", "device_attestation", "device_binding_claim") and keys the
// once-per-change warning.
//
// Thread safety: no state of its own; the key reads block on the key store.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo_core/device_binding.hpp"
#include "kelo_core/sync_account.hpp"
#include "kelo_format/vault_io.hpp"
#include "protocol/identity/device_key.hpp"
#include "protocol/identity/person_key.hpp"
#include "protocol/identity/vault_head.hpp"

namespace kelo_core::plugins::sync::authority {

using protocol::device_key::DeviceKeyPair;
using protocol::device_key::DevicePublicHalf;
using Id16 = std::array<std::uint8_t, 16>;

inline constexpr std::string_view kLogTarget = "kelo_core::plugins::sync::authority";

// The values are the list order, from 0; the JSON names are stable.
#define KELO_AUTHORITY_MISSING_KINDS(X) \
  X(NoHeadContext)                      \
  X(NoPersonSession)                    \
  X(NoDeviceId)                         \
  X(NoKeyAtRest)                        \
  X(KeyUnreadable)                      \
  X(NoBindingRow)                       \
  X(RowNamesDifferentKey)               \
  X(RowUnverified)                      \
  X(KeyMissingWhileBound)
enum class AuthorityMissing : std::uint8_t { KELO_AUTHORITY_MISSING_KINDS(KELO_ENUM_ENUMERATOR) };
// "no_head_context", "no_person_session", ..., "key_missing_while_bound".
std::string_view json_name(AuthorityMissing m) noexcept;

// A device key heads may be signed with: its public half and device id.
using BoundSigner = protocol::vault_head::BoundDevice;

// This device as a bound signer.
struct BoundDevice {
  std::vector<BoundSigner> signers;
  Id16 device_id{};
  DeviceKeyPair key;
};
struct Unbound {
  std::vector<BoundSigner> signers;
  AuthorityMissing reason = AuthorityMissing::NoHeadContext;
};
// The signer list travels either way: a device that does not sign still
// opens heads signed by bound devices.
using DeviceResolution = std::variant<std::unique_ptr<BoundDevice>, Unbound>;

// A store's answer turned into a state: Unsupported (no key store on this
// session) reads as absent without a word; any other failure warns every
// time and is unreadable.
KeyAtRest classify_key_load(
    kelo::Result<std::optional<DeviceKeyPair>, device_identity::DeviceKeyError> loaded, std::string_view site);
// The proof that the key is held by the store itself; logs every read.
KeyAtRest load_proven_at_rest(const device_binding::DeviceKeyStore& store, std::string_view site);

// Every live row that verifies under its named reader and publishes a
// complete key, in ascending key order; keys of either case.
std::vector<BoundSigner> verified_signers(const device_binding::DeviceBindingsMap& map,
                                          std::span<const protocol::person_key::PersonPublicHalf> readers);
bool is_bound_signer(std::span<const BoundSigner> signers, const Id16& device_id, const DevicePublicHalf& half);
bool publishes_key(const std::optional<DevicePublicHalf>& row_half, const DeviceKeyPair& pair);

struct ResolveRequest {
  const kelo_format::VaultIo& io;
  const std::filesystem::path& vault_root;
  const device_binding::GroupTier& bindings_key;
  std::span<const protocol::person_key::PersonPublicHalf> readers;
  std::optional<Id16> device_id;
};
// The decision ladder; `key` comes from load_key at "signed_head_ctx" and is
// wiped in every unbound outcome.
DeviceResolution resolve_device(const ResolveRequest& req, KeyAtRest key);

// The post-unlock suspicion: the store holds no key although a live row
// publishes both halves for this device. Rows are group-sealed and any
// member may write one, so this is never proof.
bool bound_without_key(const device_binding::DeviceKeyStore& store, const kelo_format::VaultIo& io,
                       const std::filesystem::path& vault_root, const device_binding::GroupTier& bindings_key,
                       const Id16& device_id);

}  // namespace kelo_core::plugins::sync::authority
