/*
 * Keeps one file, vault.member-unlock, in the vault directory, which the write creates and the
 * read looks for; the two rotation and post-unlock functions touch no state and succeed at once.
 */
#include "plugins/sync/member_unlock_store.hpp"

namespace kelo_core::plugins::sync::member_unlock_store {
kelo::Result<kelo::SecretArray<32>, WriteFailure> write_member_unlock_password(
    const kelo_format::VaultIo& io, const std::filesystem::path& dir, const VaultId&, const Id16&, const Id16&,
    const Id16&, const protocol::types::KdfParams&, std::string_view, std::span<const std::uint8_t, 32>,
    std::span<const std::uint8_t, 32>, const PersonKeyPair&, std::uint64_t) {
  // The file name must match the one in read_envelope. A failed write returns before any secret is
  // handed out.
  if (!io.write(dir / "vault.member-unlock", kelo_format::Bytes{'p'}, kelo_format::WriteOptions::vault_file()))
    return kelo::err(WriteFailure{});
  return kelo::SecretArray<32>();
}
kelo_format::IoResult<std::optional<MemberUnlockEnvelope>> read_envelope(const kelo_format::VaultIo& io,
                                                                         const std::filesystem::path& dir) {
  auto b = io.read(dir / "vault.member-unlock");
  // A failed read counts as no envelope, not as an error, so a caller cannot tell a missing file
  // from an unreadable one.
  if (!b) return std::optional<MemberUnlockEnvelope>();
  return std::optional(MemberUnlockEnvelope{"password"});
}
}  // namespace kelo_core::plugins::sync::member_unlock_store

namespace kelo_core::plugins::sync::person_account {
kelo::Result<std::optional<RotationKeys>, SyncDeviceError> fetch_and_open_rotation_package(
    const HostCtx&, const kelo_format::VaultIo&, std::string_view, std::uint64_t,
    const protocol::vault_meta_v0_2::B2bVaultMeta&, const PersonKeyPair&) {
  // Success with no keys, which is distinct from an error.
  return std::optional<RotationKeys>();
}
kelo::Result<void, SyncDeviceError> run_member_post_unlock(const HostCtx&, VaultRuntimeState&, VaultLifecycleHooks&,
                                                           const kelo_format::VaultIo&, const VaultId&) {
  return {};
}
}  // namespace kelo_core::plugins::sync::person_account
