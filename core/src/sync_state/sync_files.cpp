/*
 * Keeps a vault's content epoch, its head baseline and its dirty marker, each in a file of its own
 * in the vault directory. A missing file is an ordinary answer throughout: no epoch, no baseline,
 * not dirty, or nothing left to remove. Nothing here takes a lock, so callers that read and then
 * write have to do their own ordering.
 */
#include "kelo_core/sync_state.hpp"

#include "kelo_format/content_epoch_record.hpp"

namespace kelo_core::plugins::sync::state {

using kelo_format::IoFailureKind;
using protocol::vault_head::VaultHeadError;

namespace {

kelo::Result<void, SyncConfigError> write_file(const kelo_format::VaultIo& io, const std::filesystem::path& path,
                                               kelo_format::Bytes bytes) {
  if (auto w = io.write(path, std::move(bytes), kelo_format::WriteOptions::vault_file()); !w)
    return kelo::err(SyncConfigError::from_io(w.error()));
  return {};
}

// A signed context accepts the person and device modes and refuses the MAC mode; without one only
// the MAC mode passes.
bool state_suits(std::uint8_t state, bool signed_context) {
  using namespace protocol::vault_head;
  return signed_context ? (state == kModePerson || state == kModeDevice) : state == kModeMac;
}

}  // namespace

kelo::Result<std::optional<std::uint64_t>, SyncConfigError> read_content_epoch(const kelo_format::VaultIo& io,
                                                                             const std::filesystem::path& vault_dir) {
  auto bytes = io.read(vault_dir / kContentEpochFileName);
  if (!bytes) {
    if (bytes.error() == IoFailureKind::NotFound) return std::optional<std::uint64_t>{};
    return kelo::err(SyncConfigError::from_io(bytes.error()));
  }
  auto epoch = kelo_format::content_epoch::decode_content_epoch(*bytes);
  // A file that is present but does not decode is an error, so it cannot be mistaken for a vault
  // without an epoch.
  if (!epoch) return kelo::err(SyncConfigError::of(SyncConfigErrorKind::Parse));
  return std::optional<std::uint64_t>(*epoch);
}

kelo::Result<void, SyncConfigError> write_content_epoch(const kelo_format::VaultIo& io,
                                                        const std::filesystem::path& vault_dir, std::uint64_t epoch) {
  const auto text = kelo_format::content_epoch::encode_content_epoch(epoch);
  return write_file(io, vault_dir / kContentEpochFileName, kelo_format::Bytes(text.begin(), text.end()));
}

kelo::Result<void, SyncConfigError> write_head_baseline(const kelo_format::VaultIo& io,
                                                        const std::filesystem::path& vault_dir,
                                                        std::span<const std::uint8_t> stored_head, std::uint8_t state) {
  return write_file(io, vault_dir / kHeadStateFileName, protocol::vault_head::encode_head_state(stored_head, state));
}

// Tries the copies in the order the storage gives them and returns the first that decodes, has a
// mode suited to the authority and opens under it. If none does, the first copy's failure is
// reported: with a first copy that does not decode and a second of the wrong mode, the caller gets
// the decoding error.
kelo::Result<std::optional<HeadBaseline>, HeadBaselineError> read_head_baseline(
    const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir, const HeadBaselineAuthority& authority) {
  auto copies = io.read_candidates(vault_dir / kHeadStateFileName);
  if (!copies) return kelo::err(HeadBaselineError(copies.error()));
  if (copies->empty()) return std::optional<HeadBaseline>{};
  std::optional<VaultHeadError> first_reason;
  for (const auto& copy : *copies) {
    auto record = protocol::vault_head::decode_head_state(copy);
    // This value stands only when the record decodes but its mode does not suit the authority; a
    // failed decode or open replaces it.
    VaultHeadError reason = VaultHeadError::ModeMismatch;
    if (!record) {
      reason = record.error();
    } else if (state_suits(record->state, authority.has_signed_head_context())) {
      auto head = authority.open(record->stored);
      if (head)
        return std::optional<HeadBaseline>(HeadBaseline{
            record->state, std::vector<std::uint8_t>(record->stored.begin(), record->stored.end()), std::move(*head)});
      reason = head.error();
    }
    if (!first_reason) first_reason = reason;
  }
  // first_reason is set by now: the list is not empty, and each copy that did not return left a
  // reason.
  return kelo::err(HeadBaselineError(*first_reason));
}

kelo::Result<void, SyncConfigError> mark_vault_meta_dirty(const kelo_format::VaultIo& io,
                                                          const std::filesystem::path& vault_dir) {
  // The file has no content because its presence is the whole flag, so marking a vault twice is
  // the same as marking it once.
  return write_file(io, vault_dir / kMetaDirtyFileName, {});
}

kelo::Result<void, SyncConfigError> clear_vault_meta_dirty(const kelo_format::VaultIo& io,
                                                           const std::filesystem::path& vault_dir) {
  auto removed = io.remove_file(vault_dir / kMetaDirtyFileName);
  if (!removed && removed.error() != IoFailureKind::NotFound)
    return kelo::err(SyncConfigError::from_io(removed.error()));
  return {};
}

bool is_vault_meta_dirty(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir) {
  auto found = io.exists(vault_dir / kMetaDirtyFileName);
  // A lookup that fails counts as not dirty, and the caller is not told of the failure.
  return found && *found;
}

}  // namespace kelo_core::plugins::sync::state
