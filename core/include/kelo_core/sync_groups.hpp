// The front door of sync's groups room: shared vaults. Their roster (listed
// for the UI, and the old local roster the owner-to-group migration reads),
// the head signers and signed heads, inviting a member in and removing one
// with the group-key rotation, its outbox and its drain. It builds on the
// people, cycle, account and network rooms.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/result.hpp"
#include "kelo_format/vault_io.hpp"
#include "kelo_core/plugins/sync/device_error.hpp"

namespace kelo_core {
class HostCtx;
class VaultLifecycleHooks;
struct CommandEnv;
struct VaultRuntimeState;
}  // namespace kelo_core

namespace kelo::runtime {
class Runtime;
class WaitClock;
}  // namespace kelo::runtime

// The reader of the old local roster that the owner-to-group migration
// calls: the roster as group trust reads it, every entry handed over,
// deleted ones and the owner's own included (the migration skips those).
//
// Thread safety: stateless; callable from any thread.

// The old local roster the owner-to-group migration reads, and its reader,
// which group trust gives.
namespace kelo_core::plugins::vault_migrate::b2b {

// One member of the local roster an owner vault keeps in its membership
// field, as far as the migration reads it.
struct RosterMemberEntry {
  std::string display_name;
  std::string member_kem_ek_hex;
  std::string member_ed_pk_hex;
  std::string member_mldsa_vk_hex;
  std::optional<std::string> previous_fingerprint_hex;
  std::optional<std::string> transition_hex;
  bool deleted = false;
};

// The reader of that roster's JSON, owned by group trust; members by
// fingerprint hex (ordered, so the migration walks them in key order).
class LocalRosterParser {
 public:
  virtual ~LocalRosterParser() = default;
  // None for text that is not a roster.
  virtual std::optional<std::map<std::string, RosterMemberEntry>> parse_roster(
      std::span<const std::uint8_t> json) const = 0;
};

}  // namespace kelo_core::plugins::vault_migrate::b2b

namespace kelo_core::plugins::sync::roster {

const vault_migrate::b2b::LocalRosterParser& migration_roster_parser();

}  // namespace kelo_core::plugins::sync::roster

// "sync_list_roster": the members of the open vault as the UI lists them,
// {"members":[..],"authority":..,"group_key_epoch":..}: a shared vault's
// from its verified group roster with the verified member names, any other
// vault's from the local roster in its vault.meta. Reads only.
//
// Thread safety: any worker; the work runs on the blocking pool.

namespace kelo_core::plugins::sync::commands {

kelo::Result<std::string, SyncDeviceError> sync_list_roster(const CommandEnv& env);

// "sync_remove_member": the owner removes the roster member with exactly
// this fingerprint. The vault is rotated to new keys without them, then the
// server is given the new vault.meta, the remaining members' packages, the
// retirement of the old epoch and the member's revocation; what it did not
// take waits in the rotation outbox for the next unlock or cycle. NotEnrolled
// for a locked vault or without a signed-in person, NotOwner for a member's
// vault, Busy while another credential operation runs; a failed delivery
// reports its kind with the vault already rotated. Counts one local change
// once the rotation committed.
//
// Thread safety: any worker; the work runs on the blocking pool.
kelo::Result<void, SyncDeviceError> sync_remove_member(const CommandEnv& env, std::string_view member_fingerprint_hex);

}  // namespace kelo_core::plugins::sync::commands

namespace kelo_core::plugins::sync::rotation_outbox {

// One attempt at the active vault's record: true when it was delivered in
// full during this call, false when there was none to deliver (absent,
// another version, or discarded as never committed, or a possibly
// uncommitted record left while another holds the permit). NotEnrolled
// without a signed-in person or when the configured endpoint is not the
// server that issued the owner member token; the endpoint's and the
// token's own errors pass through; Internal for a file that cannot be read
// or updated.
kelo::Result<bool, SyncDeviceError> drain_rotation_outbox_from_host(kelo::runtime::Runtime& rt, const HostCtx& host,
                                                                    const kelo_format::VaultIo& io,
                                                                    VaultRuntimeState& state);

}  // namespace kelo_core::plugins::sync::rotation_outbox
