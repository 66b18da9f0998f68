/*
 * Pairs the owner member token with the endpoint it may go to. The endpoint is resolved first,
 * then the token is reused or bound, and the sync state is read again to compare origins. root has
 * to be the directory of the vault active in state, because the token step finds that directory by
 * itself.
 */
#include "plugins/sync/groups/owner_bearer.hpp"

#include "kelo/zeroizing.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/net/http_transport.hpp"
#include "plugins/sync/people/person_account.hpp"

namespace kelo_core::plugins::sync::owner_bearer {

kelo::Result<token_store::BoundToken, SyncDeviceError> owner_member_bearer(const HostCtx& host,
                                                                           const kelo_format::VaultIo& io,
                                                                           const VaultRuntimeState& state,
                                                                           const std::filesystem::path& root,
                                                                           std::string_view person_id_hex) {
  auto endpoint = person_account::endpoint_from_host(host, io);
  if (!endpoint) return kelo::err(endpoint.error());
  auto token = person_account::ensure_owner_member_token(host, io, state, person_id_hex);
  if (!token) return kelo::err(token.error());
  // Read after the token step, which may have just written token_origin; an earlier copy could
  // lack it.
  auto after = state::read_sync_state(io, root);
  if (!after) return kelo::err(SyncDeviceError::Internal);
  // The origin is what is needed here, so the token text that came with it is wiped at once.
  if (after->owner_member_token_hex) kelo::wipe_string(*after->owner_member_token_hex);
  if (!after->token_origin || http_transport::endpoint_origin(*endpoint) != *after->token_origin)
    return kelo::err(SyncDeviceError::NotEnrolled);
  return token_store::BoundToken{std::move(*token), std::move(*endpoint)};
}

}  // namespace kelo_core::plugins::sync::owner_bearer
