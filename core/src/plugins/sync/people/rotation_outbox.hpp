// The network half of a group-key rotation, kept until the sync server has
// taken it: "vault.rotation-outbox" in the vault root holds at most one
// record of the group packages still to deliver, the epoch to retire and
// the member to revoke. Plain compact JSON, unsealed: every package in it
// is already wrapped to its recipient.
//
// Reading is bounded and strict (one object, no key twice, required keys
// present, epochs as unsigned integers); a record of another version reads
// as none and its file is left alone. Writing is the atomic 0600 vault
// write. No operation locks or logs: the rotation writes under its own
// exclusive locks, the drain compares replacement epochs.
//
// The drain hands a waiting record to the server: the rotated vault.meta
// (only while the record's epoch is the one on disk), each pending package,
// every retirement and revocation; then removes the record, or writes back
// what is still undelivered, only while the file still holds the epoch it
// delivered. A record whose rotation never committed (its epoch above the
// one on disk, no journal) is discarded, but only while the drain holds the
// authentication permit: the rotation holds it from before its record to
// after its journal, so a record it is still committing is never taken for
// an abandoned one.
//
// Log events (WARN, target kelo_core::plugins::sync::rotation_outbox):
// "uncommitted_rotation_discarded".
//
// Thread safety: free functions calling VaultIo inline; the drain runs its
// requests on the runtime's blocking pool and tries the permit without
// waiting.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/plugins/sync/device_error.hpp"
#include "kelo_format/vault_io.hpp"
#include "protocol/identity/group_package.hpp"

namespace kelo_core {
class HostCtx;
struct VaultRuntimeState;
}  // namespace kelo_core

namespace kelo_core::plugins::sync::transport {
class SyncTransport;
}

namespace kelo_core::plugins::sync::rotation_outbox {

inline constexpr std::string_view kLogTarget = "kelo_core::plugins::sync::rotation_outbox";

inline constexpr std::string_view kOutboxFileName = "vault.rotation-outbox";
inline constexpr std::uint64_t kOutboxVersion = 1;
// Far above any real record (packages of a few KiB per member).
inline constexpr std::uint64_t kMaxOutboxBytes = 16u * 1024 * 1024;

struct PendingRotationPackage {
  std::string person_id_hex;
  std::string package_b64;
  friend bool operator==(const PendingRotationPackage&, const PendingRotationPackage&) = default;
};

struct RetirementObligation {
  std::uint64_t retired_epoch = 0;
  std::uint64_t replacement_epoch = 0;
  std::vector<std::string> reclaim_sync_ids_hex;
  friend bool operator==(const RetirementObligation&, const RetirementObligation&) = default;
};

// Field order is the key order of the file.
struct RotationOutbox {
  std::uint64_t version = kOutboxVersion;
  std::string account_hash_hex;
  std::uint64_t retired_epoch = 0;
  std::uint64_t replacement_epoch = 0;
  std::vector<std::string> reclaim_sync_ids_hex;       // left out when empty
  std::optional<std::string> removed_person_id_hex;    // left out when absent
  std::vector<PendingRotationPackage> pending;         // always written
  std::vector<std::string> inherited_removals;         // left out when empty
  std::vector<RetirementObligation> inherited_retirements;  // left out when empty
  friend bool operator==(const RotationOutbox&, const RotationOutbox&) = default;
};

template <class T>
using OutboxResult = kelo::Result<T, SyncDeviceError>;

std::filesystem::path outbox_path(const std::filesystem::path& root);

// The compact text of the record; none when a text is not valid UTF-8.
std::optional<std::string> encode_outbox(const RotationOutbox& record);
// The record of a whole text; none for anything but one well-formed record
// (any version).
std::optional<RotationOutbox> decode_outbox(std::string_view text);

// None when the file is absent or holds a record of another version;
// Internal for anything unreadable or malformed.
OutboxResult<std::optional<RotationOutbox>> read_rotation_outbox(const kelo_format::VaultIo& io,
                                                                 const std::filesystem::path& root);
OutboxResult<void> write_rotation_outbox(const kelo_format::VaultIo& io, const std::filesystem::path& root,
                                         const RotationOutbox& record);
// An absent file counts as removed.
OutboxResult<void> remove_rotation_outbox(const kelo_format::VaultIo& io, const std::filesystem::path& root);

// Merges `next` with the record on disk and writes it: a record on disk of
// a later replacement epoch stays as it is; otherwise its undelivered
// removal and (non-zero, non-empty) retirement are carried over, its
// packages dropped.
OutboxResult<void> record_rotation_outbox(const kelo_format::VaultIo& io, const std::filesystem::path& root,
                                          RotationOutbox next);

// One addressed group package of a rotation.
struct GroupPackageDelivery {
  std::string person_id_hex;
  protocol::person_invite::SignedGroupPackage package;
};

struct RotationRecordRequest {
  const std::vector<GroupPackageDelivery>& deliveries;
  std::array<std::uint8_t, 16> vault_account_hash{};
  const std::vector<std::string>& retired_sync_ids;
  std::uint64_t new_epoch = 0;
  std::optional<std::string> removed_person_id_hex;
};

// The rotation's record, written only for a vault whose sync state names
// an account; any failure (state unreadable, a package that does not
// encode, the outbox unreadable or unwritable) is Internal.
OutboxResult<void> record_rotation_outbox_for_delivery(const kelo_format::VaultIo& io,
                                                       const std::filesystem::path& root,
                                                       const RotationRecordRequest& req);

}  // namespace kelo_core::plugins::sync::rotation_outbox
