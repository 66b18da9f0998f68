/*
 * Returns the owner member token for one person, from the sync state when it still fits, otherwise
 * by asking the server to bind a new one and storing the answer. The request is authorised by the
 * device credential in an account vault and by the person's bearer in a namespace vault. The
 * server's origin is compared with the state twice, before the request and again inside the
 * update, because the state can change in between.
 */
#include "kelo_core/host.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "plugins/sync/account/devices.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/people/person_account.hpp"

namespace kelo_core::plugins::sync::person_account {

namespace {

namespace fs = std::filesystem;
using kelo_format::sync_state::SyncState;

// An empty string counts as missing, the same as an unset field.
bool present(const std::optional<std::string>& s) { return s && !s->empty(); }

// The state keeps its tokens for the server of its origin; one without an
// origin takes this server's.
bool origin_admits(const SyncState& s, std::string_view origin) { return !s.token_origin || *s.token_origin == origin; }

void wipe_owner_token(SyncState& s) {
  if (s.owner_member_token_hex) kelo::wipe_string(*s.owner_member_token_hex);
}

// The stored token, when it was issued for exactly this person by the
// configured server.
std::optional<kelo::SecretString> reusable(const HostCtx& host, const kelo_format::VaultIo& io, const SyncState& s,
                                           std::string_view person_id_hex) {
  // An unset person id compares unequal to the wanted one, so a token stored without its person is
  // not reused.
  if (!present(s.owner_member_token_hex) || s.owner_member_person_id_hex != person_id_hex) return std::nullopt;
  if (!token_store::endpoint_for_origin(host, io, s.token_origin)) return std::nullopt;
  // A copy of its own, so it outlives the wipe of the state it was read from.
  return kelo::SecretString(*s.owner_member_token_hex);
}

}  // namespace

std::optional<std::string> vault_selector_hex(const SyncState& state) {
  // The account hash wins when both are set: with account hash "aa" and namespace "bb" the
  // selector is "aa", and with an empty account hash it is "bb".
  if (present(state.account_hash_hex)) return state.account_hash_hex;
  if (present(state.namespace_hex)) return state.namespace_hex;
  return std::nullopt;
}

kelo::Result<kelo::SecretString, SyncDeviceError> ensure_owner_member_token(const HostCtx& host,
                                                                            const kelo_format::VaultIo& io,
                                                                            const VaultRuntimeState& state,
                                                                            std::string_view person_id_hex) {
  if (!host.app_data_dir()) return kelo::err(SyncDeviceError::Internal);
  const auto root = paths::active_vault_root_io_from_host(host, state.active_vault_id());
  if (!root) return kelo::err(SyncDeviceError::Internal);
  auto first = state::read_sync_state(io, *root);
  if (!first) return kelo::err(SyncDeviceError::Internal);
  auto reused = reusable(host, io, *first, person_id_hex);
  const bool account_vault = present(first->account_hash_hex);
  const auto selector = vault_selector_hex(*first);
  // The reusable token and the selector are copied out by now, so the plain text can go before the
  // first return below. The origin in first stays readable and is used again before the request.
  wipe_owner_token(*first);
  if (reused) return std::move(*reused);
  // Checked after reuse: a stored token that fits is returned even when the state names no vault.
  if (!selector) return kelo::err(SyncDeviceError::NotEnrolled);

  kelo::Result<BoundToken, SyncDeviceError> bearer = kelo::err(SyncDeviceError::Internal);
  if (account_vault) {
    auto device = devices::vault_plane_credential_from_host(host, io, state);
    if (!device) return kelo::err(device.error());
    bearer = BoundToken{std::move(device->token), std::move(device->endpoint_url)};
  } else {
    bearer = person_bearer(host, io);
  }
  if (!bearer) return kelo::err(bearer.error());
  const auto origin = http_transport::endpoint_origin(bearer->endpoint_url);
  if (!origin) return kelo::err(SyncDeviceError::Transport);
  // Refused before the request, so no token is bound at a server whose answer this state could not
  // keep.
  if (!origin_admits(*first, *origin)) return kelo::err(SyncDeviceError::NotEnrolled);

  kelo::Result<kelo::SecretString, SyncDeviceError> token = kelo::err(SyncDeviceError::Internal);
  try {
    token = with_transport(bearer->endpoint_url, [&](const SyncTransport& t) {
      return bind_owner_request(t, bearer->token_hex.view(), *selector, person_id_hex);
    });
  } catch (...) {
    return kelo::err(SyncDeviceError::Internal);
  }
  if (!token) return kelo::err(token.error());

  // The closure works on the state as it is at the update, not on the copy read at the start. When
  // it refuses, it leaves the fields alone and its false comes back through stored as NotEnrolled.
  auto stored = state::update_sync_state(io, *root, [&](SyncState& s) -> state::Change<bool> {
    // Another enrolment may have bound the state to another server since
    // the first read: the token is then not this state's to keep.
    const bool admitted = origin_admits(s, *origin);
    if (admitted) {
      // The old characters are wiped before the assignment, which may otherwise free their buffer
      // with the text still in it.
      wipe_owner_token(s);
      s.owner_member_token_hex = std::string(token->view());
      s.owner_member_person_id_hex = std::string(person_id_hex);
      // Written together with the token and the person, since reuse checks these three fields
      // against one another's server and person.
      s.token_origin = *origin;
    }
    return {admitted, admitted};
  });
  if (!stored) return kelo::err(SyncDeviceError::Internal);
  if (!*stored) return kelo::err(SyncDeviceError::NotEnrolled);
  return std::move(*token);
}

}  // namespace kelo_core::plugins::sync::person_account
