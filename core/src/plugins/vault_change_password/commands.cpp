/*
 * Changes the vault password by sealing the unchanged root key again under the new password and
 * replacing vault.meta. The command parses its arguments, takes the sync cycle mutex and then runs
 * two blocking jobs: one proves the current password and builds the new file bytes, the other
 * writes them. The SHA-256 of vault.meta held by the unlocked slot ties the steps together; both
 * jobs compare it with the file and stop if something else has changed it. Some failures also drop
 * the slot, so the user must unlock again.
 */
#include "plugins/vault_change_password/jobs.hpp"

#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "kelo/log/log.hpp"
#include "kelo/rng.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_open.hpp"
#include "kelo_core/sync_cycle.hpp"
#include "password_side.hpp"
#include "protocol/account/password_policy.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"
#include "vault_meta_hash.hpp"
#include "vault_meta_lock.hpp"

namespace kelo_core::plugins::vault_change_password {

namespace change_password_commands {
namespace {

namespace fs = std::filesystem;
using E = VaultChangePasswordErrorKind;
using kelo::log::Level;
using protocol::ProtocolError;
using vault_unlock::PasswordSideStep;

constexpr std::string_view kLogTarget = "kelo_core::plugins::vault_change_password::commands";

// Logs the failure and hands the same error back, so a caller can log and return in one
// expression. The stage tells apart failures that share an error kind.
VaultChangePasswordError fail(Level level, std::string_view message, std::string_view stage,
                              VaultChangePasswordError error) {
  kelo::log::event(level, kLogTarget, message, {{"stage", stage}, {"error_kind", to_string(error.kind)}});
  return error;
}

VaultChangePasswordError fail_io(std::string_view message, std::string_view stage, kelo_format::IoFailureKind io) {
  kelo::log::error(kLogTarget, message,
                   {{"stage", stage}, {"error_kind", "IoError"}, {"io_failure_kind", kelo_format::to_string(io)}});
  return VaultChangePasswordError::io_error(io);
}

// The caller sees plain InvalidVaultMeta; the protocol cause goes to the log alone. In the rewrite
// job this kind also leads to a forced relock, so choosing this helper decides more than the
// wording.
VaultChangePasswordError fail_protocol(std::string_view message, std::string_view stage, ProtocolError cause) {
  kelo::log::error(kLogTarget, message,
                   {{"stage", stage},
                    {"error_kind", "InvalidVaultMeta"},
                    {"protocol_error_kind", protocol::error::to_string(cause)}});
  return E::InvalidVaultMeta;
}

// The forced relock's errors: the file is not what the slot was opened
// from, or the slot's root key no longer opens it.
bool forces_relock(const VaultChangePasswordError& e) {
  return e.kind == E::InvalidVaultMeta || e.kind == E::VaultMetaChangedExternally;
}

// Sorts failures by whose fault they can be. Parameters out of range or a failed derivation point
// at the file and end in a relock, while a failed decryption may simply be a mistyped password.
VaultChangePasswordError current_password_failure(const vault_unlock::PasswordSideFailure& f) {
  switch (f.step) {
    case PasswordSideStep::KdfParams:
      return fail_protocol("kdf params outside accepted range", "kdf_params_range", f.cause);
    case PasswordSideStep::Derivation:
      return fail_protocol("current-password Argon2id derivation failed", "current_password_verify", f.cause);
    default:
      // A wrong password and a tampered password section look the same to authenticated
      // decryption, so both give InvalidCredentialOrVault. That kind does not force a relock: a
      // typing error leaves the vault unlocked.
      if (f.cause == ProtocolError::AeadFailure)
        return fail(Level::Error, "current-password AEAD-open failed (wrong pw OR tampered password section)",
                    "current_password_verify", E::InvalidCredentialOrVault);
      return fail_protocol("current-password AEAD-open returned non-AEAD ProtocolError", "current_password_verify",
                           f.cause);
  }
}

// Runs after the current password was accepted, so a failure here cannot be blamed on the user's
// input. Each case is InvalidVaultMeta and leads to a relock; the cases differ in the log message.
VaultChangePasswordError items_key_failure(const vault_unlock::PasswordSideFailure& f) {
  switch (f.step) {
    case PasswordSideStep::GroupKeyOpen:
      return fail_protocol("group key unwrap failed POST current-password verify", "items_key_wrap_verify", f.cause);
    case PasswordSideStep::GroupItemsKeyOpen:
      return fail_protocol("items_key group-tier unwrap failed POST current-password verify", "items_key_wrap_verify",
                           f.cause);
    case PasswordSideStep::ItemsKeyOpen:
      return fail_protocol("items_key wrap AEAD-open failed POST current-password verify", "items_key_wrap_verify",
                           f.cause);
    default:  // the group tail does not parse
      return E::InvalidVaultMeta;
  }
}

VaultChangePasswordError rewrite_failure(const vault_unlock::PasswordSideFailure& f) {
  // Failed random draws are reported as an I/O error of kind Other. That does not force a relock,
  // as neither the file nor the slot is in doubt.
  const auto other = VaultChangePasswordError::io_error(kelo_format::IoFailureKind::Other);
  switch (f.step) {
    case PasswordSideStep::SaltDraw:
      return fail(Level::Error, "OS CSPRNG failed for fresh password salt", "csprng_salt_nonce", other);
    case PasswordSideStep::NonceDraw:
      return fail(Level::Error, "OS CSPRNG failed for fresh password nonce", "csprng_salt_nonce", other);
    case PasswordSideStep::Rewrite:
      return fail_protocol("vault.meta rewrite failed during change_password", "vault_meta_rewrite", f.cause);
    default:  // the generation's own layout does not parse
      return E::InvalidVaultMeta;
  }
}

// Turns a refused commit into this command's error: a vanished slot means the vault was locked
// during the slow derivation, and every other refusal is reported as an external change.
VaultChangePasswordError commit_refused(RewriteCommitRefusal refusal) {
  if (refusal == RewriteCommitRefusal::NoUnlockedSlot)
    return fail(Level::Warn, "vault_lock fired mid-Argon2id during change_password; bailed without disk write",
                "post_argon2id_slot_peek", E::VaultLockedDuringChange);
  return fail(Level::Warn, "slot hash drift detected post-Argon2id (defensive bail)", "post_argon2id_slot_peek",
              E::VaultMetaChangedExternally);
}

// The slot goes (keys wiped, person session cleared, label and icon
// evicted), so the user has to unlock again; logged also when no slot was
// left to drop.
void force_relock(VaultRuntimeState& state, const VaultChangePasswordError& cause) {
  // Asks for the id again instead of taking one from the caller, because the slot may have gone
  // during the job. Without an id there is nothing to take.
  if (auto id = state.active_vault_or_recovering_for_probe()) state.take(*id);
  if (cause.kind == E::InvalidVaultMeta)
    kelo::log::warn(kLogTarget, "vault.meta integrity failure during change_password; slot dropped to Empty",
                    {{"stage", "force_relock_on_invalid_vault_meta"}, {"error_kind", "InvalidVaultMeta"}});
  else
    kelo::log::warn(kLogTarget, "disk CAS mismatch during change_password; slot dropped to Empty",
                    {{"stage", "force_relock_on_cas_mismatch"}, {"error_kind", "VaultMetaChangedExternally"}});
}

// Hands the write to the vault state as a callback, so the state can check the slot against the
// expected digest around it. The callback has three outcomes: an error, no digest when the file
// had changed, or the digest of the bytes written.
ChangePasswordResult<void> commit(const CommandEnv& env, const fs::path& meta_path,
                                  const std::vector<std::uint8_t>& new_bytes, const Digest32& expected) {
  auto write = [&]() -> kelo::Result<std::optional<Digest32>, VaultChangePasswordError> {
    // The outer result tells whether the task ran to its end, the inner one whether the file work
    // succeeded. They are checked in that order, since the inner one exists only if the task was
    // joined.
    auto joined = env.runtime.run_blocking([&] { return write_job(env.io, meta_path, new_bytes, expected); });
    if (!joined)
      return kelo::err(fail(Level::Error, "blocking write task join failed during change_password",
                            "spawn_blocking_join", E::JoinFailure));
    if (!*joined)
      return kelo::err(fail_io("atomic write of new vault.meta failed during change_password", "atomic_write",
                               joined->error()));
    return std::move(**joined);
  };
  return env.state.commit_unlocked_rewrite<VaultChangePasswordError>(expected, write, commit_refused);
}

// Rounds down to tens of milliseconds: from 1000 to 1237 is 237, logged as 230. A clock reading
// that went backwards gives 0 instead of wrapping around to a huge unsigned number.
std::uint64_t rounded_elapsed(std::uint64_t from, std::uint64_t to) { return (to >= from ? to - from : 0) / 10 * 10; }

}  // namespace
}  // namespace change_password_commands

namespace cpc = change_password_commands;

// Any failure to resolve the path becomes an I/O error of kind Other, so the reason for it does
// not reach the caller.
ChangePasswordResult<std::filesystem::path> vault_meta_path(const HostCtx& host, const std::optional<VaultId>& id) {
  auto path = vault_unlock::vault_meta_path(host, id);
  if (!path) return kelo::err(VaultChangePasswordError::io_error(kelo_format::IoFailureKind::Other));
  return std::move(*path);
}

// Builds the new vault.meta bytes and writes nothing, so a failure at any step leaves the file as
// it was. It owns both passwords; the root key is a view of the caller's snapshot, which must stay
// alive until the job ends.
ChangePasswordResult<std::vector<std::uint8_t>> rewrite_job(const kelo_format::VaultIo& io,
                                                            const std::filesystem::path& meta_path,
                                                            kelo::SecretString current_password,
                                                            kelo::SecretString new_password,
                                                            const Digest32& expected_digest, KeySpan32 root_key) {
  auto bytes = io.read(meta_path);
  if (!bytes)
    return kelo::err(cpc::fail_io("vault.meta read failed during change_password", "read_meta", bytes.error()));
  // Compared before parsing, so later failures concern the very bytes the slot was opened from and
  // not a file that was swapped in meanwhile.
  if (vault_meta_hash::vault_meta_sha256(*bytes) != expected_digest)
    return kelo::err(cpc::fail(cpc::Level::Warn,
                               "disk vault.meta SHA-256 differs from slot-held snapshot — external mutation detected",
                               "disk_cas_check", cpc::E::VaultMetaChangedExternally));
  const auto version = vault_unlock::password_side_version(*bytes);
  auto core = protocol::vault_meta_v0_2::parse_vault_meta_any(*bytes);
  if (!core)
    return kelo::err(cpc::fail_protocol("vault.meta parse failed during change_password", "parse_meta", core.error()));
  {
    // Only the proof matters: the key sealed again is the slot's copy.
    auto opened = vault_unlock::open_password_wrapped_root_key(version, current_password.bytes(), *core);
    // Wiped before the result is checked, so the current password is gone on both paths and before
    // the second derivation starts.
    current_password.wipe();
    if (!opened) return kelo::err(cpc::current_password_failure(opened.error()));
  }
  {
    // Proves that the slot's root key still opens this file's items key. Without it, a key that
    // does not fit would be sealed under the new password, and the next unlock would yield a root
    // key that cannot open the items. The opened key is dropped at the end of the block.
    auto items = vault_unlock::open_items_key_with_root(*bytes, version, root_key, *core);
    if (!items) return kelo::err(cpc::items_key_failure(items.error()));
  }
  kelo_core::rng::OsRng rng;
  // Seals the slot's root key under the new password, with a fresh salt and nonce drawn from the
  // system generator. The items are not encrypted again, because the root key stays the same.
  auto rewritten = vault_unlock::rewrite_password_side(*bytes, version, *core, root_key, new_password.bytes(), rng);
  if (!rewritten) return kelo::err(cpc::rewrite_failure(rewritten.error()));
  return std::move(*rewritten);
}

kelo_format::IoResult<std::optional<Digest32>> write_job(const kelo_format::VaultIo& io,
                                                         const std::filesystem::path& meta_path,
                                                         const std::vector<std::uint8_t>& bytes,
                                                         const Digest32& expected_digest) {
  // Another writer (a post-unlock stamp, a sync adoption) may have replaced
  // the file since the rewrite job read it; its slot digest update waits on
  // the slot map this commit holds, so only the file tells.
  std::lock_guard meta_lock(vault_meta_lock::vault_meta_writer_lock());
  // Reads the file a second time, now under the writer lock, so the comparison and the write below
  // form one step for all writers that take this lock.
  auto current = io.read(meta_path);
  if (!current) return kelo::err(current.error());
  // An empty optional means the file had changed and nothing was written. It is kept apart from an
  // I/O error so that the caller can report the two differently.
  if (vault_meta_hash::vault_meta_sha256(*current) != expected_digest) return std::optional<Digest32>();
  if (auto written = io.write(meta_path, bytes, kelo_format::WriteOptions::vault_file()); !written)
    return kelo::err(written.error());
  // Hashes the bytes just written, which gives the digest that a later comparison with the file
  // has to match.
  return std::optional<Digest32>(vault_meta_hash::vault_meta_sha256(bytes));
}

// Does the whole change on a known vault.meta path. Cheap checks come first, then the permit, the
// derivation, the commit, and last the steps that must follow success. It does not take the sync
// cycle mutex itself; change_password_from_host holds it around this call.
ChangePasswordResult<void> change_password_with_path(const CommandEnv& env,
                                                     const std::filesystem::path& meta_path,
                                                     kelo::SecretString current_password,
                                                     kelo::SecretString new_password) {
  using cpc::E;
  using cpc::Level;
  const std::uint64_t t0 = env.host.monotonic_millis();
  // Tested before the length rule, so a password that is both unchanged and too short is reported
  // as SamePasswordRejected.
  if (current_password.view() == new_password.view())
    return kelo::err(cpc::fail(Level::Error, "change_password rejected: new password identical to current",
                               "same_password_check", E::SamePasswordRejected));
  if (!protocol::password_policy::validate_min_length(new_password.view()))
    return kelo::err(cpc::fail(Level::Error, "change_password rejected: new password below MIN_PASSWORD_LEN",
                               "weak_new_password", E::WeakNewPassword));
  // Root key and file digest are taken together, so they describe the same unlocked state. The
  // digest is the expected value for both the rewrite and the commit, which is how a change made
  // in between is noticed.
  auto snapshot = env.state.peek_unlocked_root_key_and_hash_clone();
  if (!snapshot)
    return kelo::err(
        cpc::fail(Level::Error, "change_password rejected: slot is not Unlocked", "slot_check", E::VaultNotUnlocked));
  // Does not wait: a second change made while another is running fails at once with
  // ChangePasswordInProgress. The permit lives until the function returns and so covers the commit
  // too.
  auto permit = env.state.auth_permit().try_acquire();
  if (!permit)
    return kelo::err(cpc::fail(Level::Error, "change_password rejected: another auth op in flight", "permit_acquire",
                               E::ChangePasswordInProgress));

  // Both passwords move into the task and from there into the job, so they must not be used here
  // afterwards. The lambda is mutable for that second move. The snapshot is captured by reference
  // and outlives the call.
  auto joined = env.runtime.run_blocking([&, cur = std::move(current_password), pw = std::move(new_password)]() mutable {
    return rewrite_job(env.io, meta_path, std::move(cur), std::move(pw), snapshot->meta_sha256,
                       snapshot->root_key.span());
  });
  if (!joined)
    return kelo::err(cpc::fail(Level::Error, "blocking derivation task join failed during change_password",
                               "spawn_blocking_join", E::JoinFailure));
  if (!*joined) {
    // The slot is dropped when the file or the root key proved unfit. Other failures, such as a
    // wrong current password or a read error, leave the vault unlocked.
    if (cpc::forces_relock(joined->error())) cpc::force_relock(env.state, joined->error());
    return kelo::err(joined->error());
  }
  // The rewrite worked on a copy in memory, and the slot may have been locked or the file replaced
  // meanwhile. The commit checks this again before writing.
  if (auto committed = cpc::commit(env, meta_path, **joined, snapshot->meta_sha256); !committed)
    return committed;

  // From here on the new file is in place, so the remaining steps cannot turn the change into a
  // failure.
  kelo::log::info(cpc::kLogTarget, "vault password rotated successfully (root_key unchanged; only its wrap rotated)",
                  {{"event", "vault_password_changed"},
                   {"duration_ms", cpc::rounded_elapsed(t0, env.host.monotonic_millis())}});
  // The credential was made against the old file: it must stop working.
  env.hooks.invalidate_quick_unlock(paths::vault_root_of_meta(meta_path));
  return {};
}

ChangePasswordResult<void> change_password_from_host(const CommandEnv& env, sync::VaultMetaPusher* pusher,
                                                     kelo::SecretString current_password,
                                                     kelo::SecretString new_password) {
  std::filesystem::path meta_path;
  // Resolved first, so a missing path returns before a running backup is disturbed.
  KELO_TRY(meta_path, vault_meta_path(env.host, env.state.active_vault_id()));
  env.hooks.preempt_inflight_backup(env.state);
  // No sync cycle runs while the password side is rewritten; the cycle
  // mutex comes before the permit, and the push takes it again itself.
  ChangePasswordResult<void> result;
  {
    std::lock_guard cycle_lock(sync::cycle::sync_cycle_mutex());
    // The result is declared outside the block so that the mutex is released before the teardown
    // or the push below. Holding it there would block the push, which takes the same mutex.
    result = change_password_with_path(env, meta_path, std::move(current_password), std::move(new_password));
  }
  if (!result) {
    if (cpc::forces_relock(result.error())) env.hooks.teardown_on_slot_drop(env.state);
    return result;
  }
  // A null pusher skips the push. The password change has already succeeded on disk, and the push
  // does not alter the result returned here.
  if (pusher != nullptr) pusher->push_vault_meta_now_from_host(env.host, env.state);
  return {};
}

kelo::Result<ChangePasswordArgs, InvalidArgument> read_change_password_args(const nlohmann::json& args) {
  // Returns a pointer into args, or null when args is not an object, the member is missing or it
  // is not a string. Nothing is converted: a number in place of a password is refused.
  auto text = [&](const char* name) -> const std::string* {
    if (!args.is_object()) return nullptr;
    auto it = args.find(name);
    return it != args.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  // Checked in this order, so when both are missing the error names currentPassword. Empty strings
  // pass here and are left to the checks in change_password_with_path.
  const std::string* current = text("currentPassword");
  if (current == nullptr) return kelo::err(InvalidArgument{"currentPassword"});
  const std::string* next = text("newPassword");
  if (next == nullptr) return kelo::err(InvalidArgument{"newPassword"});
  return ChangePasswordArgs{kelo::SecretString(*current), kelo::SecretString(*next)};
}

// Failures come back on two levels. Bad arguments are the error side of the result, while a
// password change that failed is a normal value holding the error as JSON; success is JSON null. A
// caller has to look at both.
kelo::Result<nlohmann::json, InvalidArgument> change_password_command(const CommandEnv& env,
                                                                     sync::VaultMetaPusher* pusher,
                                                                     const nlohmann::json& args) {
  auto read = read_change_password_args(args);
  if (!read) return kelo::err(std::move(read.error()));
  auto result = change_password_from_host(env, pusher, std::move(read->current_password),
                                          std::move(read->new_password));
  if (!result) return to_json_value(result.error());
  return nlohmann::json(nullptr);
}

}  // namespace kelo_core::plugins::vault_change_password
