// The steps of a password change below its command: the rewrite and write
// jobs, the change on a known vault.meta, and the command read from its JSON
// arguments.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo_core/vault_change_password.hpp"

namespace kelo_core::plugins::vault_change_password {

// The rewrite job (run on the blocking pool): reads vault.meta once, checks
// its digest against `expected_digest`, proves `current_password` on it,
// checks that `root_key` opens its items key, and gives the complete new
// file sealed for `new_password`. Wipes both passwords when it ends.
ChangePasswordResult<std::vector<std::uint8_t>> rewrite_job(const kelo_format::VaultIo& io,
                                                            const std::filesystem::path& meta_path,
                                                            kelo::SecretString current_password,
                                                            kelo::SecretString new_password,
                                                            const Digest32& expected_digest, KeySpan32 root_key);

// The write job (run on the blocking pool, under the slot map's write lock):
// under the vault.meta writer lock, re-reads the file and writes `bytes`
// atomically (0600) only while it still has `expected_digest`; gives the
// digest of the bytes written, or none when the file had changed (nothing
// written), or the IoFailureKind of the failed read or write.
kelo_format::IoResult<std::optional<Digest32>> write_job(const kelo_format::VaultIo& io,
                                                         const std::filesystem::path& meta_path,
                                                         const std::vector<std::uint8_t>& bytes,
                                                         const Digest32& expected_digest);

// The checks, the rewrite job, the forced relock, the commit, the success
// log, the quick-unlock withdrawal; the permit is released on return. Does
// not run the lock teardown or the push.
ChangePasswordResult<void> change_password_with_path(const CommandEnv& env,
                                                     const std::filesystem::path& meta_path,
                                                     kelo::SecretString current_password,
                                                     kelo::SecretString new_password);

// The command's arguments: "currentPassword" and "newPassword", both
// strings.
struct ChangePasswordArgs {
  kelo::SecretString current_password;
  kelo::SecretString new_password;
};

// The key of the first argument missing or not a string.
struct InvalidArgument {
  std::string name;
  friend bool operator==(const InvalidArgument&, const InvalidArgument&) = default;
};

kelo::Result<ChangePasswordArgs, InvalidArgument> read_change_password_args(const nlohmann::json& args);

// The IPC body: the arguments read, then change_password_from_host. The
// answer is JSON null on success, else the error object.
kelo::Result<nlohmann::json, InvalidArgument> change_password_command(const CommandEnv& env,
                                                                     sync::VaultMetaPusher* pusher,
                                                                     const nlohmann::json& args);

}  // namespace kelo_core::plugins::vault_change_password
