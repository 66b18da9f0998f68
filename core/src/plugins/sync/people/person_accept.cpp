/*
 * Turns a person's claim to a shared vault into an opened member vault on this device. There are
 * two roads: accepting takes the owner's identity code from the request, while joining reads it
 * back from the person's encrypted profile. Both check the phrase against the enrolled record,
 * gather keys, token, served vault.meta and claimed package into a GatheredClaim, and meet in
 * open_and_make_member_vault. Accepting must claim first to learn the account; joining knows the
 * account and claims last. The session generation and lock ticket read beside the phrase travel
 * unchanged to the slot install. The outer functions move this to the blocking pool and then run
 * the post-unlock pipeline, whose failure does not undo the vault.
 */
#include <nlohmann/json.hpp>

#include "kelo_core/plugins/account/person_identity.hpp"
#include "kelo/base64.hpp"
#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "plugins/sync/account/devices.hpp"
#include "plugins/sync/account/enroll.hpp"
#include "plugins/sync/account/invite.hpp"
#include "plugins/sync/net/http_transport.hpp"
#include "plugins/sync/people/member_accept.hpp"
#include "plugins/sync/people/member_unlock.hpp"
#include "plugins/sync/people/member_vault.hpp"
#include "plugins/sync/people/person_account.hpp"
#include "plugins/sync/people/person_ai_store.hpp"
#include "protocol/account/password_policy.hpp"
#include "protocol/account/phrase.hpp"
#include "protocol/crypto/kdf.hpp"
#include "protocol/records/person_profile_blob.hpp"
#include "protocol/vault/vault_meta_ntv7.hpp"

namespace kelo_core::plugins::sync::person_account {

namespace {

namespace api = protocol::person_invite;
using account::PersonIdentityError;
using protocol::vault_meta_v0_2::B2bVaultMeta;
template <class T>
using AcceptResult = kelo::Result<T, SyncDeviceError>;

constexpr std::string_view kAcceptTarget = "kelo_core::plugins::sync::person_account";

// The words and stage prefix of one of the two roads.
struct MemberRoad {
  std::string_view prefix;  // "accept" or "join"
  std::string_view failed;  // "b2b accept failed"
  std::string_view refused;

  // Puts the road before the step, so a helper shared by both roads still logs which one failed:
  // "meta_invalid" on the join road becomes "join_meta_invalid".
  std::string stage(std::string_view what) const { return std::string(prefix) + "_" + std::string(what); }
  void warn(std::string_view what) const { kelo::log::warn(kAcceptTarget, failed, {{"stage", stage(what)}}); }
  // Adds one detail field to the warning. The callers here pass error names or fixed words as the
  // value, never the phrase, the password or a token.
  void warn(std::string_view what, std::string_view field, std::string_view value) const {
    kelo::log::warn(kAcceptTarget, failed, {{"stage", stage(what)}, {field, value}});
  }
};
// The two roads have static storage, so the reference that a GatheredClaim keeps to one of them
// stays valid for the whole call.
constexpr MemberRoad kAcceptRoad{"accept", "b2b accept failed", "b2b accept refused"};
constexpr MemberRoad kJoinRoad{"join", "b2b join failed", "b2b join refused"};

// A view without a copy: the result is good only while the text behind it lives, and an empty text
// gives an empty span.
std::span<const std::uint8_t> accept_text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The person of person-auth.json with a token: Internal without a config
// directory or for an unreadable record, NotEnrolled without either.
AcceptResult<person_auth::PersonAuth> accept_enrolled_person(const HostCtx& host, const kelo_format::VaultIo& io) {
  // The path and the file are two separate refusals of the same kind, while a device that simply
  // has no person gets NotEnrolled. A caller can therefore tell a broken record from one that was
  // never made.
  const auto path = person_auth::person_auth_path_for_read(host);
  if (!path) return kelo::err(SyncDeviceError::Internal);
  auto read = person_auth::read_person_auth(io, *path);
  if (!read) return kelo::err(SyncDeviceError::Internal);
  // The order of the two tests matters: the token may be looked at only once the optional is known
  // to hold a record.
  if (!*read || (*read)->token_hex.empty()) return kelo::err(SyncDeviceError::NotEnrolled);
  return std::move(**read);
}

// What the person proved with the phrase, read before any request.
struct ProvenPerson {
  // The later steps use this normalized form, not the phrase as typed: the person id, the
  // identity, the owner pin and the vault credential must all come from the same text.
  kelo::SecretString normalized;
  Id16 person_id{};
  // Carried to the slot install, which is refused if either this or the ticket has changed by
  // then. Reading them again later would hide a lock that happened during the requests.
  std::uint64_t generation = 0;
  LockTicket ticket{};
};

// Compares nothing itself: the id is only a hash of the entered phrase. The proof is complete when
// member_phrase_is_enrolled has held that id against the enrolled record, which both roads do
// before they open the identity or send the claim.
ProvenPerson prove_phrase(const CommandEnv& env, std::string_view phrase) {
  ProvenPerson p;
  p.normalized = protocol::phrase::normalize_user_phrase(phrase);
  p.person_id = protocol::kdf::person_id_hash(p.normalized.bytes());
  // Read together: a lock or another person session from here on wins.
  p.generation = env.state.person_session_generation();
  p.ticket = env.state.lock_ticket();
  return p;
}

// Returns a key pair on the heap that the road must keep alive, because GatheredClaim and the
// material made from it only refer to it.
AcceptResult<std::unique_ptr<PersonKeyPair>> open_member_identity(const CommandEnv& env, const MemberRoad& road,
                                                           std::string_view normalized) {
  auto opened = account::open_person_identity_without_mutation(env.host, env.io, normalized);
  if (!opened) {
    road.warn("open_identity", "error", account::to_string(opened.error()));
    // An Io failure becomes Transport, which says nothing about the phrase; every other identity
    // error becomes BadRequest. The log line keeps the exact error name.
    return kelo::err(opened.error() == PersonIdentityError::Io ? SyncDeviceError::Transport
                                                               : SyncDeviceError::BadRequest);
  }
  return copy_key_pair(*opened);
}

// No pending transition is a normal answer and gives an empty optional; only a failed read stops
// the road. Both roads ask before they claim, so that failure does not use up the invitation.
AcceptResult<std::optional<std::string>> accept_pending_transition(const CommandEnv& env) {
  auto read = account::read_pending_person_key_transition(env.host, env.io);
  if (!read) return kelo::err(SyncDeviceError::Transport);
  if (!*read) return std::optional<std::string>();
  // The bytes are carried over as they are, without being parsed, and reach the new vault as
  // pending_transition.
  return std::optional<std::string>(std::string((*read)->begin(), (*read)->end()));
}

// A served vault.meta sets the cost of every derivation from it: it must be
// valid for the account and within this host's means first.
AcceptResult<void> served_meta_within_means(const CommandEnv& env, const MemberRoad& road, std::span<const std::uint8_t> meta,
                                     const B2bVaultMeta& tail, const Id16& account_hash) {
  // The raw bytes are validated here, although the tail was already parsed from them, because the
  // cost check below relies on parameters from that same meta.
  if (!enroll::validate_fetched_meta(meta, account_hash)) {
    road.warn("meta_invalid");
    return kelo::err(SyncDeviceError::BadRequest);
  }
  // Must run before anything derives a key from this meta. On the join road the next step,
  // member_owner_pin_read_from_host, does so with these same kdf_params.
  return enroll::check_kdf_host_capability(tail.meta.kdf_params, env.host.max_kdf_memory_kib());
}

AcceptResult<B2bVaultMeta> parse_served_member_meta(const MemberRoad& road, std::span<const std::uint8_t> meta,
                                             const Id16& account_hash) {
  // Only the structure is read here; whether the group key fits this meta shows later, when the
  // items key is opened.
  auto tail = protocol::vault_meta_ntv7::parse_b2b_tail_any(meta);
  if (!tail) {
    road.warn("parse_b2b_tail", "protocol_error_kind", protocol::error::to_string(tail.error()));
    return kelo::err(SyncDeviceError::BadRequest);
  }
  // The meta must name the account it was fetched for. Without this test a meta of another vault
  // could be paired with this claim's token and package.
  if (tail->meta.account_number_hash.bytes != account_hash) {
    road.warn("account_hash_mismatch");
    return kelo::err(SyncDeviceError::BadRequest);
  }
  return std::move(*tail);
}

// Undoes the base64 and then the package encoding, and verifies nothing. The package must not be
// relied on until accept_group_package has checked the owner's signatures.
AcceptResult<api::SignedGroupPackage> decode_claimed_group_package(const MemberRoad& road, const ClaimedInvite& claim) {
  auto bytes = kelo::base64::decode(claim.payload_b64);
  if (!bytes) {
    road.warn("claim_payload_b64", "error", "not standard base64");
    return kelo::err(SyncDeviceError::BadRequest);
  }
  auto package = api::decode_signed_group_package(*bytes);
  if (!package) {
    road.warn("decode_package");
    return kelo::err(SyncDeviceError::BadRequest);
  }
  return std::move(*package);
}

// The inputs both roads have gathered by the time the package is opened.
struct GatheredClaim {
  // The references and views here point into the locals of the road that builds the claim, so it
  // must not outlive that call. Only account_hash, transition, token_origin and held are values of
  // its own.
  const MemberRoad& road;
  const ProvenPerson& proven;
  const PersonKeyPair& pair;
  const protocol::person_key::PersonPublicHalf& owner;
  std::string_view owner_code;
  const ClaimedInvite& claim;
  // The account as text: what the claim returned on the accept road, what the request named on the
  // join road. It is the text form of account_hash below.
  std::string_view account_hash_text;
  std::span<const std::uint8_t> meta_bytes;
  const B2bVaultMeta& tail;
  Id16 account_hash{};
  std::optional<std::string> transition;
  std::string_view password;
  std::string token_origin;
  // Empty means a new vault directory will be made. A copy that is to be refused never gets this
  // far.
  std::optional<HeldVault> held;  // a wiped copy of the account here
};

// The group key of the meta's epoch with its items key.
struct MemberVaultKeys {
  // The three belong together: group_key is the key of epoch, and items_key is what that group key
  // opened from the meta. Changing one without the others would store a vault whose parts do not
  // match.
  kelo::SecretArray<32> group_key;
  kelo::SecretArray<32> items_key;
  std::uint64_t epoch = 0;
  std::string owner_fingerprint_hex;
};

AcceptResult<MemberVaultKeys> open_member_vault_keys(const CommandEnv& env, const GatheredClaim& g, const api::SignedGroupPackage& package) {
  // The package is checked against the owner half the road decoded, not against anything the
  // server says about the owner.
  auto accepted = accept_group_package(g.owner, g.pair, package, g.account_hash);
  if (!accepted) {
    g.road.warn("group_package", "error", group_package_refusal_text(accepted.error()));
    return kelo::err(SyncDeviceError::BadRequest);
  }
  // The items key starts out blank and is filled at the end, once it is settled which group key
  // applies.
  MemberVaultKeys keys{std::move(accepted->group_key), kelo::SecretArray<32>(), accepted->epoch,
                 std::move(accepted->owner_fingerprint_hex)};
  // An invitation claimed after a rotation carries the old epoch's key,
  // which never opens the new meta: this person's package of the meta's
  // epoch does.
  if (keys.epoch < g.tail.group_key_epoch) {
    // For example, a package of epoch 3 with a meta of epoch 5 fetches this person's package of
    // epoch 5. With equal epochs this is skipped and the claimed key is used.
    auto rotated = fetch_and_open_rotation_package(env.runtime, env.host, env.io, g.owner_code, g.tail.group_key_epoch, g.tail,
                                                   g.pair);
    if (!rotated) return kelo::err(rotated.error());
    // A request that fails was returned above with its own error. An empty answer means there is
    // no package of the meta's epoch for this person, so the vault cannot be opened with what was
    // claimed.
    if (!*rotated) {
      g.road.warn("package_stale");
      return kelo::err(SyncDeviceError::BadRequest);
    }
    // Key and epoch are replaced together, since the epoch is later compared with a held copy and
    // reported in the view. The owner fingerprint stays the one from the claimed package.
    keys.group_key = kelo::SecretArray<32>((*rotated)->group_key.span());
    keys.epoch = g.tail.group_key_epoch;
  }
  // The last test of the group key against the meta. A package whose epoch is above the meta's
  // skips the fetch, and whether its key fits shows only here.
  auto items = protocol::vault_meta_v0_2::unlock_items_key_ntv6(g.tail, protocol::subkey::GroupKey(keys.group_key.span()));
  if (!items) {
    g.road.warn("unlock_items_key", "protocol_error_kind", protocol::error::to_string(items.error()));
    return kelo::err(SyncDeviceError::BadRequest);
  }
  keys.items_key = std::move(*items);
  return keys;
}

// Opens the package, makes (or credentials afresh) the member vault, pins
// the owner's device and answers the view.
AcceptResult<AcceptedInviteView> open_and_make_member_vault(const CommandEnv& env, const MemberAcceptServices& services,
                                               const GatheredClaim& g, const api::SignedGroupPackage& package) {
  MemberVaultKeys keys;
  // Keys come first: if the package or the meta does not open, the road ends before any vault
  // directory is made or changed.
  KELO_TRY(keys, open_member_vault_keys(env, g, package));
  auto token = hex_to_bytes(g.claim.token_hex.view());
  if (!token) return kelo::err(SyncDeviceError::BadRequest);
  // The token is copied into a wiping container and the plain vector is then cleared, because a
  // vector frees its memory without erasing it. The copy has to come before the wipe, or the
  // stored token would be all zeros.
  const kelo::SecretBytes member_token(token->begin(), token->end());
  kelo::secure_wipe(token->data(), token->size());

  // Mostly views into g, keys and member_token. All three must stay alive and unchanged until the
  // call below that takes the material has returned.
  const MemberVaultMaterial material{
      .member_token = std::span<const std::uint8_t>(member_token),
      .pending_transition = g.transition,
      .account_hash_text = g.account_hash_text,
      .meta_bytes = g.meta_bytes,
      .meta = g.tail,
      .owner_identity_code = g.owner_code,
      .normalized_phrase = g.proven.normalized.view(),
      .password = g.password,
      .session_generation = g.proven.generation,
      .lock_ticket = g.proven.ticket,
      .account_hash = g.account_hash,
      .epoch = keys.epoch,
      .group_key = keys.group_key.span(),
      .items_key = keys.items_key.span(),
      .person_id = g.proven.person_id,
      .pair = g.pair,
      .token_origin = g.token_origin,
  };
  VaultId id;
  if (g.held) {
    // This test had to wait for the keys: refuse_held_copy could only see that the credential was
    // wiped. A copy with content of epoch 3 is left alone when the keys are of epoch 5, since a
    // new credential would not make that content readable.
    if (!copy_opens_at(env.io, *g.held, keys.epoch, keys.group_key.span())) {
      kelo::log::warn(kAcceptTarget,
                      "a copy of this vault whose credential was wiped holds content of another key epoch; it is "
                      "left as it is",
                      {{"stage", g.road.stage("already_held")}, {"event", "member_vault_stranded"},
                       {"vault_id", g.held->id.to_string()}});
      return kelo::err(SyncDeviceError::VaultAlreadyHeld);
    }
    // Works in the existing directory and removes nothing on failure, so edits not yet synced
    // survive a refused install.
    KELO_TRY(id, recredential_member_vault(env, *g.held, material, services.account));
  } else {
    KELO_TRY(id, materialize_member_vault(env, material, services.account));
  }
  // Found again from the id, so the new vault and the held copy take the same path from here on.
  const auto dir = paths::vault_dir_for_id_from_host_io(env.host, env.io, id);
  if (!dir) return kelo::err(SyncDeviceError::Internal);
  // Comes after the vault exists, because the attestation is written into its sync-state.json. It
  // reports no failure, so it cannot turn a finished vault into an error.
  pin_owner_device_attestation(env.io, *dir, g.owner, package);
  // The epoch is the one actually in use, so after a rotation it is the meta's and not that of the
  // claimed package.
  return AcceptedInviteView{id.to_string(), std::string(g.account_hash_text), std::move(keys.owner_fingerprint_hex),
                            keys.epoch};
}

// A copy of the account on this device: refused while its credential reads
// (or it is no member copy); a wiped one is credentialed afresh later.
AcceptResult<std::optional<HeldVault>> refuse_held_copy(const CommandEnv& env, const MemberRoad& road, const Id16& account_hash) {
  // Without a data directory the question cannot be answered, so the road stops instead of
  // assuming that no copy exists and making a second one.
  const auto data = env.host.app_data_dir();
  if (!data) return kelo::err(SyncDeviceError::Internal);
  std::optional<HeldVault> held;
  KELO_TRY(held, local_vault_holds_account(*data, env.io, account_hash));
  // Passes on either no copy or a wiped member copy. The second is only a candidate, which
  // copy_opens_at still has to confirm.
  if (held && judge_held_copy(env.io, *held) == HeldCopy::Refuse) {
    kelo::log::warn(kAcceptTarget, std::string(road.refused) + ": this device already holds a vault for that account",
                    {{"stage", road.stage("already_held")}});
    return kelo::err(SyncDeviceError::VaultAlreadyHeld);
  }
  return held;
}

AcceptResult<void> member_password_floor(const MemberRoad& road, std::string_view password) {
  // Both roads ask this first, so a password that is too short costs neither a request nor the
  // invitation.
  if (protocol::password_policy::validate_min_length(password)) return {};
  kelo::log::warn(kAcceptTarget, std::string(road.refused) + ": the password is below the project floor",
                  {{"stage", road.stage("password_floor")}});
  return kelo::err(SyncDeviceError::BadRequest);
}

AcceptResult<void> member_phrase_is_enrolled(const MemberRoad& road, const ProvenPerson& proven, const person_auth::PersonAuth& record) {
  // Compared as text in lower-case hex, so the record matches only if it stores the id in lower
  // case.
  if (kelo::hex::encode_lower(proven.person_id) == record.person_id_hex) return {};
  kelo::log::warn(kAcceptTarget, std::string(road.failed) + ": the entered phrase is not this device's identity",
                  {{"stage", road.stage("phrase_mismatch")}});
  return kelo::err(SyncDeviceError::NotEnrolled);
}

AcceptResult<std::string> member_token_origin(const BoundToken& person) {
  // The origin is kept with the member token to name the server that issued it. It is worked out
  // before the claim, so an unusable endpoint address does not use up the invitation.
  auto origin = http_transport::endpoint_origin(person.endpoint_url);
  if (!origin) return kelo::err(SyncDeviceError::Transport);
  return std::move(*origin);
}

AcceptResult<AcceptedInviteView> accept_invite_blocking(const CommandEnv& env, const MemberAcceptServices& services,
                                                 const AcceptInviteRequest& request) {
  const MemberRoad& road = kAcceptRoad;
  if (auto floor = member_password_floor(road, request.password.view()); !floor) return kelo::err(floor.error());
  const ProvenPerson proven = prove_phrase(env, request.phrase.view());
  // The owner code comes from the request, so it can be refused before anything is read from disk
  // or sent.
  auto owner = invite::decode_person_identity_code(request.owner_code);
  if (!owner) {
    road.warn("owner_code", "error", "InvalidIdentityCode");
    return kelo::err(SyncDeviceError::BadRequest);
  }
  person_auth::PersonAuth record;
  KELO_TRY(record, accept_enrolled_person(env.host, env.io));
  if (auto same = member_phrase_is_enrolled(road, proven, record); !same) return kelo::err(same.error());
  std::unique_ptr<PersonKeyPair> pair;
  KELO_TRY(pair, open_member_identity(env, road, proven.normalized.view()));
  std::optional<std::string> transition;
  KELO_TRY(transition, accept_pending_transition(env));
  BoundToken person;
  KELO_TRY(person, person_bearer(env.host, env.io));
  std::string origin;
  KELO_TRY(origin, member_token_origin(person));

  // From here on the invitation is claimed whatever happens locally.
  ClaimedVault claimed;
  // Everything that can be checked without knowing the account is done above this line, because a
  // failure below it leaves the invitation claimed but no vault made.
  KELO_TRY(claimed.claim, claim_task(person, request.invite_id_hex));
  const auto account_hash = devices::hex16(claimed.claim.vault_account_hash_hex);
  if (!account_hash) {
    road.warn("claim_account_hash");
    return kelo::err(SyncDeviceError::BadRequest);
  }
  // Fetched for the account the claim named, and with the endpoint of the same bearer token that
  // made the claim.
  KELO_TRY(claimed.vault_meta, with_transport(person.endpoint_url, [&](const SyncTransport& t) {
             return fetch_vault_meta_request(t, claimed.claim.vault_account_hash_hex);
           }));
  api::SignedGroupPackage package;
  KELO_TRY(package, decode_claimed_group_package(road, claimed.claim));
  B2bVaultMeta tail;
  KELO_TRY(tail, parse_served_member_meta(road, claimed.vault_meta, *account_hash));
  if (auto fits = served_meta_within_means(env, road, claimed.vault_meta, tail, *account_hash); !fits)
    return kelo::err(fits.error());
  std::optional<HeldVault> held;
  // This road learns the account only from the claim, so a copy already held is found after the
  // invitation is used. The join road can ask earlier.
  KELO_TRY(held, refuse_held_copy(env, road, *account_hash));

  // The values go by position, in the order GatheredClaim declares its members. The owner code and
  // the account text are both string views, so swapping them would still compile.
  const GatheredClaim g{road,
                   proven,
                   *pair,
                   owner->public_half,
                   request.owner_code,
                   claimed.claim,
                   claimed.claim.vault_account_hash_hex,
                   claimed.vault_meta,
                   tail,
                   *account_hash,
                   std::move(transition),
                   request.password.view(),
                   std::move(origin),
                   std::move(held)};
  return open_and_make_member_vault(env, services, g, package);
}

AcceptResult<AcceptedInviteView> join_member_vault_blocking(const CommandEnv& env, const MemberAcceptServices& services,
                                               const JoinMemberVaultRequest& request) {
  const MemberRoad& road = kJoinRoad;
  if (auto floor = member_password_floor(road, request.password.view()); !floor) return kelo::err(floor.error());
  const ProvenPerson proven = prove_phrase(env, request.phrase.view());
  person_auth::PersonAuth record;
  KELO_TRY(record, accept_enrolled_person(env.host, env.io));
  if (auto same = member_phrase_is_enrolled(road, proven, record); !same) return kelo::err(same.error());
  // The request names the account on this road, which allows the held copy, the meta and the owner
  // pin all to be checked before the claim.
  const auto account_hash = devices::hex16(request.vault_account_hash_hex);
  if (!account_hash) {
    road.warn("account_hash");
    return kelo::err(SyncDeviceError::BadRequest);
  }
  std::optional<HeldVault> held;
  // Asked before the meta is fetched, so a device that already has the vault sends neither that
  // request nor the claim.
  KELO_TRY(held, refuse_held_copy(env, road, *account_hash));
  BoundToken person;
  KELO_TRY(person, person_bearer(env.host, env.io));
  std::string origin;
  KELO_TRY(origin, member_token_origin(person));

  std::vector<std::uint8_t> meta;
  KELO_TRY(meta, with_transport(person.endpoint_url, [&](const SyncTransport& t) {
             return fetch_vault_meta_request(t, request.vault_account_hash_hex);
           }));
  B2bVaultMeta tail;
  KELO_TRY(tail, parse_served_member_meta(road, meta, *account_hash));
  if (auto fits = served_meta_within_means(env, road, meta, tail, *account_hash); !fits) return kelo::err(fits.error());
  std::string owner_code;
  // Has to follow the cost check on the meta, since reading the pin derives a key with the meta's
  // parameters.
  KELO_TRY(owner_code, member_owner_pin_read_from_host(env, proven.normalized.view(), tail));
  auto owner = invite::decode_person_identity_code(owner_code);
  if (!owner) {
    road.warn("owner_code", "error", "InvalidIdentityCode");
    return kelo::err(SyncDeviceError::BadRequest);
  }
  std::unique_ptr<PersonKeyPair> pair;
  KELO_TRY(pair, open_member_identity(env, road, proven.normalized.view()));
  std::optional<std::string> transition;
  KELO_TRY(transition, accept_pending_transition(env));

  // From here on the invitation is claimed whatever happens locally.
  ClaimedInvite claim;
  KELO_TRY(claim, claim_task(person, request.invite_id_hex));
  // The meta, the held copy and the owner pin were all looked up for the account in the request,
  // so a claim for another account cannot go on with them. The texts must match exactly, including
  // the case of the hex digits.
  if (claim.vault_account_hash_hex != request.vault_account_hash_hex) {
    road.warn("claim_account_mismatch");
    return kelo::err(SyncDeviceError::BadRequest);
  }
  api::SignedGroupPackage package;
  KELO_TRY(package, decode_claimed_group_package(road, claim));

  const GatheredClaim g{road,
                   proven,
                   *pair,
                   owner->public_half,
                   owner_code,
                   claim,
                   request.vault_account_hash_hex,
                   meta,
                   tail,
                   *account_hash,
                   std::move(transition),
                   request.password.view(),
                   std::move(origin),
                   std::move(held)};
  return open_and_make_member_vault(env, services, g, package);
}

// Takes the stage name whole, because the owner pin functions have no MemberRoad to add a prefix.
void owner_pin_refusal(std::string_view message, std::string_view stage) {
  kelo::log::warn(kAcceptTarget, message, {{"stage", stage}});
}

// The post-unlock pipeline's failure leaves the vault open; the next unlock
// or sync resolves what it did not.
void run_member_post_unlock_best_effort(const CommandEnv& env, const vault_unlock::PipelineServices& pipeline,
                                        const std::string& vault_id, std::string_view road) {
  // An id that does not parse ends this quietly. Both callers have already refused such an id with
  // BadRequest.
  const auto id = VaultId::parse(vault_id);
  if (!id) return;
  // The error is only logged: the vault is already installed and open, and reporting a failure
  // would make a finished accept or join look undone.
  if (auto ran = run_member_post_unlock(env, *id, pipeline); !ran)
    kelo::log::warn(kAcceptTarget,
                    std::string("the post-") + std::string(road) +
                        " label pipeline did not complete; the vault name resolves on the next unlock or sync",
                    {{"stage", std::string(road) + "_post_unlock"}});
}

}  // namespace

std::string accepted_invite_json_text(const AcceptedInviteView& view) {
  // An ordered object keeps the keys in the order they are set here, so the text has the same
  // layout each time.
  nlohmann::ordered_json j;
  j["vault_id"] = view.vault_id;
  j["vault_account_hash_hex"] = view.vault_account_hash_hex;
  j["owner_fingerprint_hex"] = view.owner_fingerprint_hex;
  j["group_key_epoch"] = view.group_key_epoch;
  return j.dump();
}

AcceptResult<std::string> owner_pin_from_profile_plaintext(std::span<const std::uint8_t> plaintext) {
  auto pin = person_ai_store::decode_person_ai_owner_pin(plaintext);
  if (!pin) {
    owner_pin_refusal("refusing to join: the person profile plaintext is not a person AI state", "member_owner_pin_plaintext");
    return kelo::err(SyncDeviceError::BadRequest);
  }
  // A missing code and an empty one are refused alike. Joining has no other source for the owner,
  // and without one the package signatures could not be checked.
  if (!pin->owner_identity_code || pin->owner_identity_code->empty()) {
    owner_pin_refusal("refusing to join: the person profile carries no pinned owner identity code", "member_owner_pin_absent");
    return kelo::err(SyncDeviceError::BadRequest);
  }
  return std::move(*pin->owner_identity_code);
}

AcceptResult<std::string> member_owner_pin_read_from_host(const CommandEnv& env, std::string_view normalized_phrase,
                                                          const B2bVaultMeta& meta) {
  const Id16 person_id = protocol::kdf::person_id_hash(accept_text_bytes(normalized_phrase));
  const Id16 vault_id = meta.meta.account_number_hash.bytes;
  person_auth::PersonAuth record;
  KELO_TRY(record, accept_enrolled_person(env.host, env.io));
  // Checked here as well as in the join road, because this function can be called on its own. It
  // also comes before the costly derivation, so a wrong phrase is refused cheaply.
  if (kelo::hex::encode_lower(person_id) != record.person_id_hex) {
    owner_pin_refusal("refusing to join: the entered phrase is not this device's person", "member_owner_pin_phrase_mismatch");
    return kelo::err(SyncDeviceError::NotEnrolled);
  }
  // Made from both the person and the vault, so the same person has a separate profile in each
  // vault.
  const Id16 profile_id = protocol::kdf::person_profile_id(person_id, vault_id);
  // Runs at whatever cost the meta sets. The caller must already have found those parameters to be
  // within this host's means.
  auto key = protocol::kdf::derive_person_vault_profile_key(accept_text_bytes(normalized_phrase), profile_id,
                                                            meta.meta.kdf_params);
  if (!key) {
    owner_pin_refusal("refusing to join: the person profile key does not derive", "member_owner_pin_key");
    return kelo::err(SyncDeviceError::BadRequest);
  }
  std::optional<std::vector<std::uint8_t>> blob;
  KELO_TRY(blob, person_profile_read_from_host(env.runtime, env.host, env.io, vault_id, profile_id));
  // A read that fails was returned above. An empty result means the account holds no profile for
  // this vault, which is refused under a stage of its own.
  if (!blob) {
    owner_pin_refusal("refusing to join: this vault has no person profile on this account", "member_owner_pin_absent");
    return kelo::err(SyncDeviceError::BadRequest);
  }
  // The profile id and the account hash go in with the key, and a blob that does not open with
  // them yields no owner code.
  auto plaintext =
      protocol::person_profile_blob::decode_person_profile_blob(key->span(), profile_id, meta.meta.account_number_hash, *blob);
  if (!plaintext) {
    owner_pin_refusal("refusing to join: the person profile does not open under the phrase-derived key",
                "member_owner_pin_decode");
    return kelo::err(SyncDeviceError::BadRequest);
  }
  return owner_pin_from_profile_plaintext(std::span<const std::uint8_t>(*plaintext));
}

AcceptResult<AcceptedInviteView> accept_invite_from_host(const CommandEnv& env, const MemberAcceptServices& services,
                                                         const AcceptInviteRequest& request) {
  // The lambda borrows its arguments. That holds because the result is returned from this same
  // call, which therefore lasts until the work is done.
  return on_blocking_pool(env.runtime, [&] { return accept_invite_blocking(env, services, request); });
}

AcceptResult<AcceptedInviteView> member_join_vault_from_host(const CommandEnv& env,
                                                             const MemberAcceptServices& services,
                                                             const JoinMemberVaultRequest& request) {
  return on_blocking_pool(env.runtime, [&] { return join_member_vault_blocking(env, services, request); });
}

AcceptResult<AcceptedInviteView> sync_person_accept_invite_with_neighbours(
    const CommandEnv& env, vault_unlock::AccountServices* account, const vault_unlock::PipelineServices& pipeline,
    const AcceptInviteRequest& request) {
  // The braces build the MemberAcceptServices from the one account pointer, which may be null.
  auto view = accept_invite_from_host(env, {account}, request);
  if (!view) return view;
  if (!VaultId::parse(view->vault_id)) return kelo::err(SyncDeviceError::BadRequest);
  // Runs only once the vault is open and the pool work has ended. The view is returned whether or
  // not the pipeline completes.
  run_member_post_unlock_best_effort(env, pipeline, view->vault_id, "accept");
  return view;
}

AcceptResult<AcceptedInviteView> sync_member_join_vault_with_neighbours(
    const CommandEnv& env, vault_unlock::AccountServices* account, const vault_unlock::PipelineServices& pipeline,
    const JoinMemberVaultRequest& request) {
  // The same sequence as for accepting. Only the road name differs, and it ends up in the log as
  // "join_post_unlock".
  auto view = member_join_vault_from_host(env, {account}, request);
  if (!view) return view;
  if (!VaultId::parse(view->vault_id)) return kelo::err(SyncDeviceError::BadRequest);
  run_member_post_unlock_best_effort(env, pipeline, view->vault_id, "join");
  return view;
}

}  // namespace kelo_core::plugins::sync::person_account
