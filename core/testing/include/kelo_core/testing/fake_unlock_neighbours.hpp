// Stand-ins for every neighbour the unlock and the post-unlock pipeline call
// through (vault lifecycle, preferences, account, person, group trust,
// enrolment): each records its calls in one shared log and answers by its
// mode: Success (the configured answer), Failure (the service's failure or
// "nothing") or Absent (services() leaves it out, so its steps are skipped).
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelo_core/vault_unlock.hpp"

namespace kelo_core::testing {

class FakeUnlockNeighbours : public plugins::vault_unlock::VaultMetaLifecycle,
                             public plugins::vault_unlock::PrefsSource,
                             public plugins::vault_unlock::AccountServices,
                             public plugins::vault_unlock::PersonServices,
                             public plugins::vault_unlock::GroupTrustServices,
                             public plugins::vault_unlock::EnrolmentServices {
 public:
  enum class Mode { Success, Failure, Absent };
  using Sink = std::function<void(const std::string&)>;

  // Every recorded call is also handed to `sink` (to interleave with hooks).
  explicit FakeUnlockNeighbours(Sink sink = {}) : sink_(std::move(sink)) {}

  // Modes by owner.
  Mode lifecycle = Mode::Success;
  plugins::vault_unlock::MigrationRecoveryFailure migration_failure =
      plugins::vault_unlock::MigrationRecoveryFailure::Io;
  Mode prefs = Mode::Success;
  plugins::vault_unlock::PrefsReadErrorKind prefs_error = plugins::vault_unlock::PrefsReadErrorKind::IoError;
  Mode account = Mode::Success;
  Mode person = Mode::Success;
  Mode group_trust = Mode::Success;
  Mode enrolment = Mode::Success;

  // Success answers.
  protocol::prefs::PrefsView prefs_view;
  Id16 account_id{};
  std::optional<std::string> pending_transition;
  std::optional<std::string> person_id_hex;
  std::map<std::string, plugins::vault_unlock::DeviceBindingRow> bindings;
  plugins::vault_unlock::SigningKeyPresence signing_key = plugins::vault_unlock::SigningKeyPresence::Present;
  Id16 device_id{};
  // XORed into the password salt of vault.meta by the two stamps (bytes
  // kMarkedOffset and kMarkedOffset + 1), so the changed file still parses.
  static constexpr std::size_t kMarkedOffset = 33;
  std::uint8_t membership_marker = 0xA1;
  std::uint8_t person_binding_marker = 0xB2;
  // The person id the last person-binding stamp was asked for.
  std::optional<Id16> stamped_person_id;
  // Runs inside ensure_vault_membership (a writer racing the stamp).
  std::function<void()> during_membership;

  // The services of one pipeline run, leaving out the Absent ones.
  plugins::vault_unlock::PipelineServices services();

  std::vector<std::string> calls() const;
  std::size_t count(const std::string& name) const;

  // --- VaultMetaLifecycle ---
  kelo::Result<void, plugins::vault_unlock::MigrationRecoveryFailure> recover_pending_b2b_migration(
      const kelo_format::VaultIo& io, const std::filesystem::path& root) override;
  void discard_incoming_meta(const kelo_format::VaultIo& io, const std::filesystem::path& root) override;
  // --- PrefsSource ---
  kelo::Result<protocol::prefs::PrefsView, plugins::vault_unlock::PrefsReadErrorKind> prefs_read_with_dir(
      const std::filesystem::path& root, VaultRuntimeState& state, const kelo_format::VaultIo& io) override;
  // --- AccountServices ---
  void persist_label_from_host(const HostCtx& host, const kelo_format::VaultIo& io, const std::filesystem::path& root,
                               const VaultId& id, const std::optional<std::string>& label) override;
  std::optional<Id16> ensure_vault_membership(const std::filesystem::path& config_dir,
                                              const std::filesystem::path& data_dir, const VaultId& id) override;
  kelo_format::Bytes stamp_membership_field(KeySpan32 root_key, const Id16& account,
                                            const protocol::vault_meta::VaultMeta& parsed,
                                            const kelo_format::Bytes& bytes) override;
  kelo_format::Bytes stamp_person_binding_field(KeySpan32 root_key, const Id16& person_id, const Id16& account_number_hash,
                                                const kelo_format::Bytes& bytes) override;
  std::optional<std::string> read_pending_person_key_transition(const HostCtx& host) override;
  void claim_own_binding_best_effort(const HostCtx& host, const kelo_format::VaultIo& io, VaultRuntimeState& state,
                                     const std::filesystem::path& root) override;
  std::optional<std::map<std::string, plugins::vault_unlock::DeviceBindingRow>> read_device_bindings_in_dir(
      const kelo_format::VaultIo& io, const std::filesystem::path& root, KeySpan32 group_key,
      const VaultId& id) override;
  // --- PersonServices ---
  std::optional<std::string> read_person_auth_person_id_hex(const std::filesystem::path& config_dir) override;
  void adopt_person_device_identity_best_effort(const HostCtx& host, const kelo_format::VaultIo& io,
                                                const std::filesystem::path& root) override;
  // --- GroupTrustServices ---
  std::optional<plugins::sync::SyncDeviceError> drain_rotation_outbox_from_host(const HostCtx& host,
                                                                                const kelo_format::VaultIo& io,
                                                                                VaultRuntimeState& state) override;
  plugins::vault_unlock::SigningKeyPresence load_key(std::string_view context) override;
  // --- EnrolmentServices ---
  std::optional<Id16> durable_device_id(const HostCtx& host, const kelo_format::VaultIo& io,
                                        const std::filesystem::path& root) override;

 private:
  void record(std::string name);

  Sink sink_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace kelo_core::testing
