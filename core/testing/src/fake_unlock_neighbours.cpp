/*
 * Plays several services with one object, so that calls made through different interfaces land in
 * one ordered log. Each override first records a name, then picks its answer from the owner's mode
 * and the public answer fields. services() hands out pointers to this same object, with null for
 * an Absent owner. Most answers are canned, but discard_incoming_meta really removes a file and
 * the two stamps return changed bytes.
 */
#include "kelo_core/testing/fake_unlock_neighbours.hpp"

#include <algorithm>

namespace kelo_core::testing {

namespace vu = plugins::vault_unlock;

// The entry is logged before the sink runs, and the lock is released first: mu_ is not recursive,
// so a sink that calls calls() or count() would otherwise block on itself. The name is copied into
// the log because the sink still needs it.
void FakeUnlockNeighbours::record(std::string name) {
  {
    std::lock_guard lock(mu_);
    calls_.push_back(name);
  }
  if (sink_) sink_(name);
}

// The pointers are borrowed, so this object must outlive the pipeline run. Modes are read at the
// time of the call; a later switch to Absent doesn't alter a set already handed out.
vu::PipelineServices FakeUnlockNeighbours::services() {
  auto on = [](Mode m) { return m != Mode::Absent; };
  return vu::PipelineServices{
      .prefs = on(prefs) ? this : nullptr,
      .account = on(account) ? this : nullptr,
      .person = on(person) ? this : nullptr,
      .group_trust = on(group_trust) ? this : nullptr,
      .enrolment = on(enrolment) ? this : nullptr,
  };
}

std::vector<std::string> FakeUnlockNeighbours::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::size_t FakeUnlockNeighbours::count(const std::string& name) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), name));
}

kelo::Result<void, vu::MigrationRecoveryFailure> FakeUnlockNeighbours::recover_pending_b2b_migration(
    const kelo_format::VaultIo&, const std::filesystem::path&) {
  record("recover_pending_b2b_migration");
  // The lifecycle is not part of services(), so Absent behaves like Success here.
  if (lifecycle == Mode::Failure) return kelo::err(migration_failure);
  return {};
}

// Acts on the disk through io in every mode and ignores the result of the removal.
void FakeUnlockNeighbours::discard_incoming_meta(const kelo_format::VaultIo& io, const std::filesystem::path& root) {
  record("discard_incoming_meta");
  (void)io.remove_file(root / "vault.meta.incoming");
}

kelo::Result<protocol::prefs::PrefsView, vu::PrefsReadErrorKind> FakeUnlockNeighbours::prefs_read_with_dir(
    const std::filesystem::path&, VaultRuntimeState&, const kelo_format::VaultIo&) {
  record("prefs_read_with_dir");
  if (prefs == Mode::Failure) return kelo::err(prefs_error);
  // Cloned so that prefs_view stays intact for the next read.
  return prefs_view.clone();
}

void FakeUnlockNeighbours::persist_label_from_host(const HostCtx&, const kelo_format::VaultIo&,
                                                   const std::filesystem::path&, const VaultId&,
                                                   const std::optional<std::string>&) {
  record("persist_label_from_host");
}

std::optional<Id16> FakeUnlockNeighbours::ensure_vault_membership(const std::filesystem::path&,
                                                                  const std::filesystem::path&, const VaultId&) {
  record("ensure_vault_membership");
  // Runs after the call is logged but before the mode is checked, so the hook fires even when the
  // answer is a failure. mu_ is not held, so the hook may call calls() or count().
  if (during_membership) during_membership();
  if (account == Mode::Failure) return std::nullopt;
  return account_id;
}

kelo_format::Bytes FakeUnlockNeighbours::stamp_membership_field(KeySpan32, const Id16&,
                                                                const protocol::vault_meta::VaultMeta&,
                                                                const kelo_format::Bytes& bytes) {
  record("stamp_membership_field");
  auto out = bytes;
  // Offset 33 needs at least 34 bytes; shorter input comes back unchanged. With the default marker
  // a byte 0x10 becomes 0xB1, and a second stamp with the same marker restores 0x10.
  if (out.size() > kMarkedOffset) out[kMarkedOffset] ^= membership_marker;
  return out;
}

kelo_format::Bytes FakeUnlockNeighbours::stamp_person_binding_field(KeySpan32, const Id16& person_id, const Id16&,
                                                                    const kelo_format::Bytes& bytes) {
  record("stamp_person_binding_field");
  {
    std::lock_guard lock(mu_);
    // Each call overwrites the previous id.
    stamped_person_id = person_id;
  }
  auto out = bytes;
  // Uses the byte after the membership mark, offset 34, so both stamps can be applied in either
  // order and still be told apart. Input under 35 bytes is returned as it came.
  if (out.size() > kMarkedOffset + 1) out[kMarkedOffset + 1] ^= person_binding_marker;
  return out;
}

std::optional<std::string> FakeUnlockNeighbours::read_pending_person_key_transition(const HostCtx&) {
  record("read_pending_person_key_transition");
  return account == Mode::Failure ? std::nullopt : pending_transition;
}

void FakeUnlockNeighbours::claim_own_binding_best_effort(const HostCtx&, const kelo_format::VaultIo&,
                                                         VaultRuntimeState&, const std::filesystem::path&) {
  record("claim_own_binding_best_effort");
}

std::optional<std::map<std::string, vu::DeviceBindingRow>> FakeUnlockNeighbours::read_device_bindings_in_dir(
    const kelo_format::VaultIo&, const std::filesystem::path&, KeySpan32, const VaultId&) {
  record("read_device_bindings_in_dir");
  if (account == Mode::Failure) return std::nullopt;
  return bindings;
}

std::optional<std::string> FakeUnlockNeighbours::read_person_auth_person_id_hex(const std::filesystem::path&) {
  // The logged name is shorter than the method's, so count() must be asked for "read_person_auth".
  record("read_person_auth");
  return person == Mode::Failure ? std::nullopt : person_id_hex;
}

void FakeUnlockNeighbours::adopt_person_device_identity_best_effort(const HostCtx&, const kelo_format::VaultIo&,
                                                                    const std::filesystem::path&) {
  record("adopt_person_device_identity_best_effort");
}

std::optional<plugins::sync::SyncDeviceError> FakeUnlockNeighbours::drain_rotation_outbox_from_host(
    const HostCtx&, const kelo_format::VaultIo&, VaultRuntimeState&) {
  record("drain_rotation_outbox_from_host");
  // Here a value means failure and nullopt means the drain succeeded, the reverse of the lookups
  // that return nullopt on Failure.
  if (group_trust == Mode::Failure) return plugins::sync::SyncDeviceError::Internal;
  return std::nullopt;
}

// Answers signing_key whatever group_trust says; a test that wants another presence sets that
// field.
vu::SigningKeyPresence FakeUnlockNeighbours::load_key(std::string_view) {
  record("load_key");
  return signing_key;
}

std::optional<Id16> FakeUnlockNeighbours::durable_device_id(const HostCtx&, const kelo_format::VaultIo&,
                                                            const std::filesystem::path&) {
  record("durable_device_id");
  if (enrolment == Mode::Failure) return std::nullopt;
  // An unset device_id is still returned as a present value; only Failure gives none.
  return device_id;
}

}  // namespace kelo_core::testing
