/*
 * Creates, lists and declines vault invitations and turns the results into JSON text for the
 * commands. Creating goes from the decoded recipient code through the owner token and the roster
 * change to the posted package. Recipients list and decline with the person's own bearer, while
 * the owner lists a vault's invitations with the owner member token. Server rows are enriched from
 * local vaults where one matches, and file or network work is handed to the blocking pool in
 * several steps.
 */
#include "plugins/sync/groups/person_invites.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "kelo/hex.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "plugins/sync/account/invite.hpp"
#include "plugins/sync/account/devices.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/people/person_discovery.hpp"

namespace kelo_core::plugins::sync::person_account {

namespace {

template <class T>
using PersonInviteResult = kelo::Result<T, SyncDeviceError>;

// The owner member token with the server it may go to.
PersonInviteResult<BoundToken> invite_owner_member_bearer(const CommandEnv& env, std::string_view person_id_hex) {
  // May read files, send a binding request and write the sync state, hence the blocking pool.
  auto token = on_blocking_pool(env.runtime, [&] {
    return ensure_owner_member_token(env.host, env.io, env.state, person_id_hex);
  });
  if (!token) return kelo::err(token.error());
  auto url = endpoint_from_host(env.host, env.io);
  if (!url) return kelo::err(url.error());
  return BoundToken{std::move(*token), std::move(*url)};
}

// A vault of the generation before group rosters: nothing to list.
bool invite_personal_generation(std::span<const std::uint8_t> meta) {
  static constexpr std::uint8_t kMagic[] = {'N', 'T', 'V', '5'};
  // The size test has to come first, because std::equal reads four bytes from meta whatever its
  // length. A three-byte file therefore gives false without being compared.
  return meta.size() >= 4 && std::equal(std::begin(kMagic), std::end(kMagic), meta.begin());
}

// A server may write the account hash in either case.
std::string vault_key(const std::string& account_hash_hex) {
  // "AB12" and "ab12" both become "ab12" and count as one vault. Text that does not decode as hex
  // is used unchanged, so such rows are still told apart by their exact spelling.
  const auto bytes = kelo::hex::decode_ci_vec(account_hash_hex);
  return bytes ? kelo::hex::encode_lower(*bytes) : account_hash_hex;
}

}  // namespace

// For rows A1, B1, A2, where the letter is the vault, the walk from the back keeps A2 and B1 and
// drops A1. Reversing the kept rows gives B1, A2, which is the server's order again. An empty list
// stays empty.
std::vector<InviteSummary> newest_invite_per_vault(std::vector<InviteSummary> rows) {
  // The server lists invitations in the order they were posted; walking
  // back, the first row of a vault is its newest.
  std::set<std::string> seen;
  std::vector<InviteSummary> kept;
  // insert reports true for a key not seen before, so the row is moved out just once, on the first
  // meeting from the back.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it)
    if (seen.insert(vault_key(it->vault_account_hash_hex)).second) kept.push_back(std::move(*it));
  std::reverse(kept.begin(), kept.end());
  return kept;
}

PersonInviteResult<commands::InviteCommandView> create_invite_from_host(const CommandEnv& env,
                                                                  const CreateInviteServices& services,
                                                                  const CreateInviteRequest& request) {
  auto recipient = invite::decode_person_identity_code(request.recipient_code);
  if (!recipient) return kelo::err(SyncDeviceError::BadRequest);
  const auto own_id = env.state.clone_person_id();
  // The person id comes from the runtime state, so without one the command stops before any token
  // or roster work.
  if (!own_id) return kelo::err(SyncDeviceError::NotEnrolled);
  const std::string own_hex = kelo::hex::encode_lower(*own_id);
  const std::string recipient_hex = kelo::hex::encode_lower(recipient->person_id);

  BoundToken owner_member;
  // Obtained before the roster is touched: if no token can be had, the invitation fails with the
  // roster as it was.
  KELO_TRY(owner_member, invite_owner_member_bearer(env, own_hex));
  commands::InviteCommandView view;
  KELO_TRY(view, commands::invite_member_from_host(env, services.key_store,
                                                   {recipient->public_half, recipient_hex}));
  // Runs after the invite step, which may have rewritten vault.meta, and before the package is
  // posted. Its outcome is not examined here, and without a pusher the step is skipped.
  if (services.pusher != nullptr) services.pusher->push_vault_meta_now_from_host(env.host, env.state);
  // The view keeps the package as hex for the caller, while the post takes the raw bytes.
  const auto payload = hex_to_bytes(view.payload_hex);
  if (!payload) return kelo::err(SyncDeviceError::BadRequest);
  if (auto posted = post_sealed_invite(env.runtime, owner_member, recipient_hex, *payload); !posted)
    return kelo::err(posted.error());
  return view;
}

PersonInviteResult<std::vector<InviteSummary>> list_person_invites_from_host(const CommandEnv& env) {
  auto person = person_bearer(env.host, env.io);
  if (!person) return kelo::err(person.error());
  auto rows = on_blocking_pool(env.runtime, [&] { return list_person_invites_task(*person); });
  if (!rows) return kelo::err(rows.error());
  // Reduced before the local lookups, so the files of a vault are not read again for an older
  // invitation to it.
  auto newest = newest_invite_per_vault(std::move(*rows));
  for (auto& row : newest) {
    const auto hash = devices::hex16(row.vault_account_hash_hex);
    // From here on a missing piece skips the enrichment, not the row: an invitation to a vault
    // that is not on this device is listed with vault_id and owner_identity_code unset.
    if (!hash) continue;
    const auto here = person_discovery::local_vault_for_namespace(env.host, env.io, *hash);
    if (!here) continue;
    row.vault_id = here->to_string();
    // A state that cannot be read leaves the code unset and the listing still succeeds.
    if (const auto root = paths::vault_dir_for_id_from_host_io(env.host, env.io, *here))
      if (auto s = state::read_sync_state(env.io, *root)) row.owner_identity_code = s->owner_identity_code;
  }
  return newest;
}

// Separates "nothing to list" from failure. No person, the older vault generation, no selector, or
// a server that denies the listing gives an empty list; unreadable files and other token or
// request errors are returned as errors.
PersonInviteResult<std::vector<VaultInviteSummary>> list_vault_invites_from_host(const CommandEnv& env) {
  using Rows = std::vector<VaultInviteSummary>;
  const auto own_id = env.state.clone_person_id();
  // Creating an invitation reports NotEnrolled in this situation; for a listing it is simply
  // empty.
  if (!own_id) return Rows{};
  const auto data = env.host.app_data_dir();
  if (!data) return kelo::err(SyncDeviceError::Internal);
  const auto root = paths::active_vault_root_from_base(*data, env.state.active_vault_id());
  auto meta = env.io.read(root / "vault.meta");
  if (!meta) return kelo::err(SyncDeviceError::Transport);
  if (invite_personal_generation(*meta)) return Rows{};
  auto sync_state = state::read_sync_state(env.io, root);
  if (!sync_state) return kelo::err(SyncDeviceError::Internal);
  const auto selector = vault_selector_hex(*sync_state);
  if (!selector) return Rows{};
  // Decides how a refused token is read below. It mirrors the selector's rule that an empty
  // account hash counts as missing.
  const bool namespace_vault = !sync_state->account_hash_hex || sync_state->account_hash_hex->empty();

  auto owner_member = invite_owner_member_bearer(env, kelo::hex::encode_lower(*own_id));
  if (!owner_member) {
    // A namespace vault may have no enrolment that yields an owner token, and then its list is
    // empty. The same error in an account vault is passed on to the caller.
    if (namespace_vault && owner_member.error() == SyncDeviceError::NotEnrolled) return Rows{};
    return kelo::err(owner_member.error());
  }
  auto listed = on_blocking_pool(env.runtime, [&] { return list_vault_invites_task(*owner_member, *selector); });
  if (!listed) return kelo::err(listed.error());
  // listed has two layers: the outer result carries request errors, the inner optional is empty
  // for the denied listing. Both must be checked before the double dereference.
  if (!*listed) return Rows{};  // 403: not the owner's to list
  return std::move(**listed);
}

PersonInviteResult<void> decline_invite_from_host(const CommandEnv& env, std::string_view invite_id_hex) {
  auto person = person_bearer(env.host, env.io);
  if (!person) return kelo::err(person.error());
  // The lambdas hold person and the id by reference, which works because the call hands back the
  // request's result and so has finished before this frame ends.
  return on_blocking_pool(env.runtime, [&] {
    return with_transport(person->endpoint_url, [&](const SyncTransport& t) {
      return decline_invite_request(t, person->token_hex.view(), invite_id_hex);
    });
  });
}

std::string invite_command_json_text(const commands::InviteCommandView& view) {
  // ordered_json writes the keys in the order they are assigned, where the plain json type would
  // sort them.
  nlohmann::ordered_json j;
  j["owner_fingerprint_hex"] = view.owner_fingerprint_hex;
  j["member_fingerprint_hex"] = view.member_fingerprint_hex;
  j["owner_ed25519_pk_hex"] = view.owner_ed25519_pk_hex;
  j["owner_mldsa_vk_hex"] = view.owner_mldsa_vk_hex;
  j["payload_hex"] = view.payload_hex;
  return j.dump();
}

std::string invite_summaries_json_text(const std::vector<InviteSummary>& rows) {
  // Starts as an explicit array so that no rows give "[]" and not "null". Unset optional fields
  // are written as null, so a row has the same keys whether or not its vault was found locally.
  auto out = nlohmann::ordered_json::array();
  for (const auto& r : rows)
    out.push_back({{"invite_id_hex", r.invite_id_hex},
                   {"vault_account_hash_hex", r.vault_account_hash_hex},
                   {"claimed", r.claimed},
                   {"vault_id", r.vault_id ? nlohmann::ordered_json(*r.vault_id) : nlohmann::ordered_json()},
                   {"owner_identity_code",
                    r.owner_identity_code ? nlohmann::ordered_json(*r.owner_identity_code) : nlohmann::ordered_json()}});
  return out.dump();
}

std::string vault_invite_summaries_json_text(const std::vector<VaultInviteSummary>& rows) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& r : rows)
    out.push_back({{"invite_id_hex", r.invite_id_hex},
                   {"recipient_person_id_hex", r.recipient_person_id_hex},
                   {"claimed", r.claimed},
                   {"declined", r.declined}});
  return out.dump();
}

// ---- the commands

PersonInviteResult<std::string> sync_person_create_invite(const CommandEnv& env, const CreateInviteRequest& request,
                                                    VaultMetaPusher* pusher) {
  // Supplies the device key store for the roster signature; pusher may be null and is passed
  // through as it is.
  auto view = create_invite_from_host(env, {device_binding::secret_service_device_key_store(), pusher}, request);
  if (!view) return kelo::err(view.error());
  return invite_command_json_text(*view);
}

PersonInviteResult<std::string> sync_person_list_invites(const CommandEnv& env) {
  auto rows = list_person_invites_from_host(env);
  if (!rows) return kelo::err(rows.error());
  return invite_summaries_json_text(*rows);
}

PersonInviteResult<std::string> sync_list_vault_invites(const CommandEnv& env) {
  auto rows = list_vault_invites_from_host(env);
  if (!rows) return kelo::err(rows.error());
  return vault_invite_summaries_json_text(*rows);
}

PersonInviteResult<void> sync_person_decline_invite(const CommandEnv& env, std::string_view invite_id_hex) {
  return decline_invite_from_host(env, invite_id_hex);
}

}  // namespace kelo_core::plugins::sync::person_account
