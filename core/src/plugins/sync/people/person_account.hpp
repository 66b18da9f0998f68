// The person status behind the UI's commands and vault creation: built from
// person-auth.json, the person session and the sealed person key pair file.
// The session's keys count as this device's person only when its person id
// is the record's.
//
// Thread safety: stateless; the files are read inline through VaultIo, the
// session under its read lock.
//
// Beside it the client of the server's person-account plane: invitations,
// group members, group packages, namespace retirement, person profiles and
// the unauthenticated vault.meta fetch. Each request sends exactly one
// request on the transport it is given and answers the decoded result or
// one SyncDeviceError; only 200 succeeds and nothing is retried. A bearer
// comes with the one server it may go to (token_store::BoundToken, from the
// origin-checked readers), so no request carries a token to another server.
// Answers are read strictly: one JSON value with only blanks around it,
// unlisted keys skipped, a listed key twice or of the wrong type refused.
//
// Thread safety: stateless. The requests and the *_task functions block;
// the *_from_host wrappers that take a runtime run their one transport on
// its blocking pool.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/sync_account.hpp"
#include "kelo_core/sync_net.hpp"
#include "kelo_core/sync_people.hpp"
#include "kelo_core/sync_people.hpp"
#include "kelo_format/sync_state_record.hpp"
#include "plugins/sync/account/person_auth.hpp"
#include "plugins/sync/account/token_store.hpp"
#include "plugins/sync/net/http_transport.hpp"
#include "plugins/sync/net/transport.hpp"


namespace kelo_core::plugins::sync::person_account {

kelo::Result<PersonStatusView, SyncDeviceError> person_status_from_host(const HostCtx& host,
                                                                        const kelo_format::VaultIo& io,
                                                                        const VaultRuntimeState& state);

// The code of the record's id and public keys; none when the keys are not
// exact lower-case hex or the id is not 32 hex digits.
std::optional<std::string> identity_code_from_auth(const person_auth::PersonAuth& auth);

// ---- the person-account plane -----------------------------------------------

using Id16 = std::array<std::uint8_t, 16>;
using token_store::BoundToken;
using transport::SyncTransport;

// An invitation addressed to the person.
struct InviteSummary {
  std::string invite_id_hex;
  std::string vault_account_hash_hex;
  bool claimed = false;
  // Not the server's: the vault of this device that holds the invitation's
  // vault, so a screen tells a vault joined here from one to join, and the
  // identity code of its owner that the acceptance checked.
  std::optional<std::string> vault_id;
  std::optional<std::string> owner_identity_code;
  friend bool operator==(const InviteSummary&, const InviteSummary&) = default;
};
struct InvitesResp {
  std::vector<InviteSummary> invites;  // a missing key reads as none
  static std::optional<InvitesResp> decode(std::span<const std::uint8_t> body);
};

// An invitation of one vault, as its owner sees it.
struct VaultInviteSummary {
  std::string invite_id_hex;
  std::string recipient_person_id_hex;
  bool claimed = false;
  bool declined = false;  // a missing key reads as false
  friend bool operator==(const VaultInviteSummary&, const VaultInviteSummary&) = default;
};
struct VaultInvitesResp {
  std::vector<VaultInviteSummary> invites;
  static std::optional<VaultInvitesResp> decode(std::span<const std::uint8_t> body);
};

struct ClaimedInvite {
  kelo::SecretString token_hex;  // the member token of the vault's namespace
  std::string payload_b64;       // the owner's signed group package
  std::string vault_account_hash_hex;
  static std::optional<ClaimedInvite> decode(std::span<const std::uint8_t> body);
};

struct BindMemberResp {
  kelo::SecretString token_hex;  // a missing key reads as empty
  static std::optional<BindMemberResp> decode(std::span<const std::uint8_t> body);
};

struct GroupPackage {
  std::uint64_t epoch = 0;
  std::vector<std::uint8_t> package;
  friend bool operator==(const GroupPackage&, const GroupPackage&) = default;
};
// An object whose "epoch" is an integer in 0..2^64-1 and whose
// "package_b64" is canonical base64; none otherwise.
std::optional<GroupPackage> decode_group_package(std::span<const std::uint8_t> body);

// Absent for an odd length or any character but 0-9, a-f, A-F; the empty
// text is the empty string of bytes.
std::optional<std::vector<std::uint8_t>> hex_to_bytes(std::string_view text);
// "/b2b/vaults/<account hash>/profiles/<profile id>", both lower-case hex.
std::string profile_path(const Id16& account_hash, const Id16& profile_id);
// The text as one path segment (or query value): every byte outside
// A-Z a-z 0-9 - . _ ~ as %XX with upper-case digits.
std::string path_segment(std::string_view text);

// The configured endpoint URL as it is stored: Internal without a config
// directory, NotConfigured when the record is absent, unreadable or has no
// URL.
kelo::Result<std::string, SyncDeviceError> endpoint_from_host(const HostCtx& host, const kelo_format::VaultIo& io);
// The active vault's server namespace, the vault id of its vault.meta:
// Internal without a data directory or when the file cannot be read,
// BadRequest when it does not parse.
kelo::Result<Id16, SyncDeviceError> active_vault_account_hash(const HostCtx& host, const VaultRuntimeState& state,
                                                              const kelo_format::VaultIo& io);

// The person token of person-auth.json with the endpoint, only while the
// endpoint is the server that issued it: Internal without a config
// directory or for an unreadable record, NotEnrolled without a token or for
// another server, else the endpoint's error.
kelo::Result<BoundToken, SyncDeviceError> person_bearer(const HostCtx& host, const kelo_format::VaultIo& io);

// ---- the requests (blocking; `acct`, `person` and `id` are sent as one path
// segment each; an id that would not stay one segment, "", "." or "..", is
// BadRequest with nothing sent)

// POST "/b2b/invites" {"payload_b64","recipient_person_id_hex"}.
kelo::Result<void, SyncDeviceError> post_invite_request(const SyncTransport& t, std::string_view token,
                                                        std::string_view recipient_person_id_hex,
                                                        std::span<const std::uint8_t> payload);
// POST "/b2b/invites/<id>/claim"; 404 DeviceNotFound, 409 BadRequest.
kelo::Result<ClaimedInvite, SyncDeviceError> claim_invite_request(const SyncTransport& t, std::string_view token,
                                                                  std::string_view invite_id);
// DELETE "/b2b/invites/<id>"; 404 DeviceNotFound, 409 BadRequest.
kelo::Result<void, SyncDeviceError> decline_invite_request(const SyncTransport& t, std::string_view token,
                                                           std::string_view invite_id);
// GET "/b2b/invites" with the person token; 401 Unauthenticated, any other
// status (403 too) Transport.
kelo::Result<std::vector<InviteSummary>, SyncDeviceError> person_invites_request(const SyncTransport& t,
                                                                                 std::string_view token);
// GET "/b2b/vaults/<acct>/invites"; 403 is none.
kelo::Result<std::optional<std::vector<VaultInviteSummary>>, SyncDeviceError> vault_invites_request(
    const SyncTransport& t, std::string_view token, std::string_view acct);
// POST "/b2b/vaults/<acct>/members" {"person_id_hex","role":"owner"}; the
// new member token; an empty or unreadable answer is Transport.
kelo::Result<kelo::SecretString, SyncDeviceError> bind_owner_request(const SyncTransport& t, std::string_view token,
                                                                     std::string_view acct,
                                                                     std::string_view person_id_hex);
// DELETE "/b2b/vaults/<acct>/members/<member>"; 404 is success too.
kelo::Result<void, SyncDeviceError> revoke_member_request(const SyncTransport& t, std::string_view token,
                                                          std::string_view acct, std::string_view member);
// POST "/b2b/vaults/<acct>/retire" {"namespace_id_hex": acct,
// "namespace_kind":"group-key","reclaim_sync_ids_hex","replacement_epoch",
// "retired_epoch"}.
kelo::Result<void, SyncDeviceError> retire_namespace_request(const SyncTransport& t, std::string_view token,
                                                             std::string_view acct, std::uint64_t retired_epoch,
                                                             std::uint64_t replacement_epoch,
                                                             const std::vector<std::string>& reclaim_sync_ids_hex);
// PUT "/b2b/vaults/<acct>/group-packages/<person>" {"epoch","package_b64"}.
kelo::Result<void, SyncDeviceError> post_group_package_request(const SyncTransport& t, std::string_view token,
                                                               std::string_view acct, std::string_view person,
                                                               std::uint64_t epoch,
                                                               std::span<const std::uint8_t> package);
// GET the same path; 404 is none, an unreadable 200 answer BadRequest.
kelo::Result<std::optional<GroupPackage>, SyncDeviceError> fetch_group_package_request(const SyncTransport& t,
                                                                                       std::string_view token,
                                                                                       std::string_view acct,
                                                                                       std::string_view person);
// GET profile_path; 404 is none, 200 the body as it came.
kelo::Result<std::optional<std::vector<std::uint8_t>>, SyncDeviceError> person_profile_read_request(
    const SyncTransport& t, std::string_view token, const Id16& account_hash, const Id16& profile_id);
// PUT profile_path with the sealed profile as the body; 200 is success.
// The server keeps no precondition: the last writer wins, and every device
// merges before it writes.
kelo::Result<void, SyncDeviceError> person_profile_write_request(const SyncTransport& t, std::string_view token,
                                                                 const Id16& account_hash, const Id16& profile_id,
                                                                 std::span<const std::uint8_t> sealed);
// GET "/vault.meta?account=<acct>" without a bearer; any status but 200
// (401 too) is DeviceNotFound.
kelo::Result<std::vector<std::uint8_t>, SyncDeviceError> fetch_vault_meta_request(const SyncTransport& t,
                                                                                  std::string_view acct);

// ---- blocking tasks: a fresh transport for the endpoint (Transport when
// none can be built), the request or requests in order, the transport
// dropped

template <class F>
auto with_transport(std::string_view endpoint_url, F&& send) -> decltype(send(std::declval<const SyncTransport&>()));

kelo::Result<std::vector<InviteSummary>, SyncDeviceError> list_person_invites_task(const BoundToken& person);
kelo::Result<std::optional<std::vector<VaultInviteSummary>>, SyncDeviceError> list_vault_invites_task(
    const BoundToken& owner_member, std::string_view acct);
struct ClaimedVault {
  ClaimedInvite claim;
  std::vector<std::uint8_t> vault_meta;  // served for the claim's account hash
};
// The claim, then the vault.meta of the namespace it names.
kelo::Result<ClaimedVault, SyncDeviceError> claim_then_fetch_task(const BoundToken& person,
                                                                  std::string_view invite_id);
kelo::Result<ClaimedInvite, SyncDeviceError> claim_task(const BoundToken& person, std::string_view invite_id);

// ---- on the blocking pool (a task that died is Internal)

template <class F>
auto on_blocking_pool(kelo::runtime::Runtime& rt, F&& task) -> std::invoke_result_t<std::decay_t<F>&>;

kelo::Result<void, SyncDeviceError> post_sealed_invite(kelo::runtime::Runtime& rt, const BoundToken& owner_member,
                                                       std::string_view recipient_person_id_hex,
                                                       std::span<const std::uint8_t> payload);
// With the person token (person_bearer's errors first).
kelo::Result<std::optional<std::vector<std::uint8_t>>, SyncDeviceError> person_profile_read_from_host(
    kelo::runtime::Runtime& rt, const HostCtx& host, const kelo_format::VaultIo& io, const Id16& account_hash,
    const Id16& profile_id);
// The person's profile of the active vault, opened: the session's person
// profile and the vault's account hash taken afresh, the GET above, and the
// "KLY5" blob opened under the profile key bound to the account hash and
// the profile id (a blob that does not open: BadRequest). 404 is none.
kelo::Result<std::optional<kelo::SecretBytes>, SyncDeviceError> person_profile_open_from_host(
    kelo::runtime::Runtime& rt, const HostCtx& host, const kelo_format::VaultIo& io, const VaultRuntimeState& state);
// The plaintext sealed the same way and PUT; every outcome but 200 fails.
kelo::Result<void, SyncDeviceError> person_profile_write_from_host(kelo::runtime::Runtime& rt, const HostCtx& host,
                                                                   const kelo_format::VaultIo& io,
                                                                   const VaultRuntimeState& state,
                                                                   std::span<const std::uint8_t> plaintext);
kelo::Result<std::vector<std::uint8_t>, SyncDeviceError> fetch_server_vault_meta_from_host(
    kelo::runtime::Runtime& rt, const HostCtx& host, const kelo_format::VaultIo& io, std::string_view acct);

// ---- the owner member token of a shared vault

// "account_hash_hex" when present and not empty, else "namespace_hex" when
// present and not empty, else none.
std::optional<std::string> vault_selector_hex(const kelo_format::sync_state::SyncState& state);

// The member token the server issued the owner `person_id_hex` (lower-case
// hex) for the active vault, kept in its sync-state.json. A stored token is
// reused when it was issued for exactly this id and the endpoint is the
// server of the state's "token_origin". Otherwise the person is bound as the
// vault's owner, with the vault's device token for an account vault and the
// person token for a namespace vault (each only for its own server), and
// the new token stored in one change of sync-state.json, only while the
// state's origin is absent (it is then set) or this server's; another
// writer's fields survive. Internal without a data directory, for an
// unreadable state or a failed write; NotEnrolled without a selector, a
// bearer for this server, or for a state bound to another server.
//
// Blocks (files and one request inline): callers run it on the blocking
// pool. No lock is held over the request; the sync-state write lock only
// over the final change.
kelo::Result<kelo::SecretString, SyncDeviceError> ensure_owner_member_token(const HostCtx& host,
                                                                            const kelo_format::VaultIo& io,
                                                                            const VaultRuntimeState& state,
                                                                            std::string_view person_id_hex);

// ---- template definitions

template <class F>
auto on_blocking_pool(kelo::runtime::Runtime& rt, F&& task) -> std::invoke_result_t<std::decay_t<F>&> {
  auto joined = rt.run_blocking(std::forward<F>(task));
  if (!joined) return kelo::err(SyncDeviceError::Internal);
  return std::move(*joined);
}

template <class F>
auto with_transport(std::string_view endpoint_url, F&& send) -> decltype(send(std::declval<const SyncTransport&>())) {
  auto built = http_transport::build_transport(endpoint_url);
  if (!built) return kelo::err(SyncDeviceError::Transport);
  return send(static_cast<const SyncTransport&>(**built));
}

}  // namespace kelo_core::plugins::sync::person_account
