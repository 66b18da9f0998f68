// The steps of joining an account below its command (see sync.hpp): the
// TLS reachability check of the typed server, the bootstrap write of the
// served vault.meta into a container, and the join itself with the unlock
// neighbours given.
//
// Thread safety: any worker; the network steps run on the blocking pool.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "kelo/result.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/sync_account.hpp"
#include "kelo_core/sync_net.hpp"
#include "kelo_core/vault_id.hpp"
#include "kelo_core/vault_open.hpp"
#include "kelo_format/vault_io.hpp"
#include "plugins/sync/account/enroll.hpp"
#include "plugins/sync/net/transport.hpp"

namespace kelo_core::plugins::sync::join {

inline constexpr std::string_view kJoinLogTarget = "kelo_core::plugins::sync::join";

// BadRequest for a URL the endpoint setting refuses or that does not parse;
// success without connecting for plain HTTP (loopback only); else the TLS
// handshake against the built-in roots on the blocking pool (Network when
// that task cannot run).
kelo::Result<void, transport::TransportError> verify_join_tls(kelo::runtime::Runtime& runtime,
                                                              std::string_view endpoint_url);

// Writes the served bytes (private, never over a file): false. An existing
// vault.meta of this account stays and answers true; one of another account
// stays and answers AccountMismatch; one that does not parse is replaced
// (false). Internal when nothing could be written or read.
kelo::Result<bool, SyncDeviceError> write_bootstrap_meta(const kelo_format::VaultIo& io,
                                                         const std::filesystem::path& meta_path,
                                                         std::span<const std::uint8_t> meta,
                                                         const enroll::Id16& account_hash);

// The join into the container of `vault_id` (normally freshly minted).
kelo::Result<JoinResult, SyncDeviceError> join_account_from_host(const CommandEnv& env,
                                                                 const vault_unlock::UnlockNeighbours& neighbours,
                                                                 JoinRequest request, const VaultId& vault_id);

}  // namespace kelo_core::plugins::sync::join
