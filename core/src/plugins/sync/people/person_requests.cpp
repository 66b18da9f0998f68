/*
 * Carries invites, vault membership, group packages and sealed profiles between this client and a
 * sync server over HTTP. The _from_host functions gather the endpoint, credentials and local vault
 * data, move to a blocking pool, open a transport and call a _request function. That function
 * builds the path and body, sends them through one helper, maps the status to a SyncDeviceError
 * and, where an answer is expected, returns or decodes the body. The _task functions open the
 * transport but leave the choice of thread to their caller. No state is kept here between calls,
 * and a BoundToken keeps a bearer together with its endpoint.
 */
#include <map>

#include <nlohmann/json.hpp>

#include "kelo/base64.hpp"
#include "kelo/hex.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/account/devices.hpp"
#include "json_document.hpp"
#include "plugins/sync/people/person_account.hpp"
#include "protocol/json/json_tree.hpp"
#include "protocol/records/person_profile_blob.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"

namespace kelo_core::plugins::sync::person_account {

namespace {

using protocol::json_tree::JsonValue;
using transport::HttpMethod;
using transport::TransportResponse;

// Nesting limit handed to the JSON parser for server answers. The deepest shape read here is an
// object holding an array of flat row objects, so the limit leaves ample room.
constexpr std::size_t kMaxDepth = 16;

using Response = kelo::Result<TransportResponse, SyncDeviceError>;

// Wipes a response body that may hold a bearer token once it is read.
struct WipedBody {
  // Held by reference, so the guard must be declared after the response it wipes; it is then
  // destroyed first, while the body still exists.
  std::vector<std::uint8_t>& body;
  ~WipedBody() { kelo::secure_wipe(body.data(), body.size()); }
};

// Views the text without copying it, so the string must outlive the request that uses the span.
// Callers keep the serialised body in a local until send returns.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Folds every transport failure into one error. Success only means that some HTTP answer arrived,
// whatever its status, so each caller must check the status before it uses the body.
Response send(const SyncTransport& t, HttpMethod method, std::string_view path, std::span<const std::uint8_t> body,
              std::optional<std::string_view> bearer) {
  auto r = t.request(method, path, body, bearer);
  if (!r) return kelo::err(SyncDeviceError::Transport);
  return std::move(*r);
}

// The statuses every bearer-carrying request shares.
SyncDeviceError refusal(std::uint16_t status) {
  // A 500 or a 302, for example, becomes Transport. Statuses with a meaning of their own on one
  // route, such as 404 and 409 on a claim, must be tested before this is called, or that meaning
  // is lost.
  return status == 401 || status == 403 ? SyncDeviceError::Unauthenticated : SyncDeviceError::Transport;
}

// A path segment the server cannot read as anything but itself.
bool one_segment(std::string_view id) { return !id.empty() && id != "." && id != ".."; }

// The compact body of an object whose keys sort in byte order; none when
// it cannot be serialised (text that is not UTF-8).
std::optional<std::string> compact(const nlohmann::json& object) {
  try {
    // dump throws on invalid UTF-8 under its default error handling; the catch turns that into an
    // empty result, so callers can fail before anything is sent.
    return object.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// ---- strict answers

std::optional<JsonValue> parse_whole(std::span<const std::uint8_t> body) {
  return json_document::parse_whole(body, kMaxDepth);
}

using Members = std::map<std::string_view, const JsonValue*>;

// Gives null both for a missing key and for a value that is not a string, so callers treat the two
// alike. The pointer leads into the parsed tree and must not be used once the tree is wiped or
// gone.
const std::string* text_of(const Members& m, std::string_view key) {
  const auto* v = json_document::member(m, key);
  return v == nullptr ? nullptr : v->as_string();
}

// Absent: the default; any value but a boolean fails.
bool flag_of(const Members& m, std::string_view key, std::optional<bool> fallback, bool& out) {
  const auto* v = json_document::member(m, key);
  // An empty fallback makes the key mandatory; a set one makes it optional.
  if (v == nullptr) {
    if (!fallback) return false;
    out = *fallback;
    return true;
  }
  // A wrong type fails even when a fallback exists: with a default of false, a missing flag reads
  // as false, but the text "no" is an error.
  if (v->as_bool() == nullptr) return false;
  out = *v->as_bool();
  return true;
}

// The "invites" array of an answer object, every row decoded by `row`.
template <class Row, class F>
std::optional<std::vector<Row>> invite_rows(std::span<const std::uint8_t> body, F&& row) {
  // The member map holds views and pointers into this tree, so the tree has to stay alive until
  // the last row is decoded.
  auto v = parse_whole(body);
  if (!v) return std::nullopt;
  auto m = json_document::members_of(*v);
  if (!m) return std::nullopt;
  std::vector<Row> out;
  const auto* list = json_document::member(*m, "invites");
  // A missing key counts as an empty list, so an answer of {} succeeds with no rows. A key that is
  // present but not an array fails.
  if (list == nullptr) return out;
  const auto* arr = list->as_array();
  if (arr == nullptr) return std::nullopt;
  out.reserve(arr->size());
  for (const auto& e : *arr) {
    auto rm = json_document::members_of(e);
    if (!rm) return std::nullopt;
    auto decoded = row(*rm);
    // One bad row rejects the whole answer, so a caller never mistakes a partial list for a
    // complete one.
    if (!decoded) return std::nullopt;
    out.push_back(std::move(*decoded));
  }
  return out;
}

}  // namespace

// Both texts and the claimed flag are required in each row. The row decoder copies the texts out,
// so the result does not depend on the parsed tree.
std::optional<InvitesResp> InvitesResp::decode(std::span<const std::uint8_t> body) {
  auto rows = invite_rows<InviteSummary>(body, [](const Members& m) -> std::optional<InviteSummary> {
    const auto* id = text_of(m, "invite_id_hex");
    const auto* acct = text_of(m, "vault_account_hash_hex");
    InviteSummary s;
    if (id == nullptr || acct == nullptr || !flag_of(m, "claimed", std::nullopt, s.claimed)) return std::nullopt;
    s.invite_id_hex = *id;
    s.vault_account_hash_hex = *acct;
    return s;
  });
  if (!rows) return std::nullopt;
  return InvitesResp{std::move(*rows)};
}

// Differs from the person's list in the optional declined flag: a row without it decodes as not
// declined, while a row without claimed fails the whole list.
std::optional<VaultInvitesResp> VaultInvitesResp::decode(std::span<const std::uint8_t> body) {
  auto rows = invite_rows<VaultInviteSummary>(body, [](const Members& m) -> std::optional<VaultInviteSummary> {
    const auto* id = text_of(m, "invite_id_hex");
    const auto* person = text_of(m, "recipient_person_id_hex");
    VaultInviteSummary s;
    if (id == nullptr || person == nullptr || !flag_of(m, "claimed", std::nullopt, s.claimed) ||
        !flag_of(m, "declined", false, s.declined))
      return std::nullopt;
    s.invite_id_hex = *id;
    s.recipient_person_id_hex = *person;
    return s;
  });
  if (!rows) return std::nullopt;
  return VaultInvitesResp{std::move(*rows)};
}

// The token passes through the parsed tree as plain text, so the result is collected in one
// variable and both good and bad shapes go on to the wipe before returning. Returning early from
// the inner block would skip it.
std::optional<ClaimedInvite> ClaimedInvite::decode(std::span<const std::uint8_t> body) {
  auto v = parse_whole(body);
  if (!v) return std::nullopt;
  std::optional<ClaimedInvite> out;
  if (auto m = json_document::members_of(*v)) {
    const auto* token = text_of(*m, "token_hex");
    const auto* payload = text_of(*m, "payload_b64");
    const auto* acct = text_of(*m, "vault_account_hash_hex");
    if (token != nullptr && payload != nullptr && acct != nullptr)
      out = ClaimedInvite{kelo::SecretString(*token), *payload, *acct};
  }
  // Has to come after the result is built, because token, payload and acct point at strings inside
  // this tree.
  json_document::wipe_strings(*v);
  return out;
}

// A missing token is a valid answer here and gives a default response; a token of another type
// fails. Callers that need the token must check for it themselves, as bind_owner_request does.
std::optional<BindMemberResp> BindMemberResp::decode(std::span<const std::uint8_t> body) {
  auto v = parse_whole(body);
  if (!v) return std::nullopt;
  std::optional<BindMemberResp> out;
  if (auto m = json_document::members_of(*v)) {
    const auto* token = json_document::member(*m, "token_hex");
    if (token == nullptr) out = BindMemberResp{};
    else if (token->as_string() != nullptr) out = BindMemberResp{kelo::SecretString(*token->as_string())};
  }
  // Runs for a rejected shape too, since text may have been parsed even when the answer is not
  // usable.
  json_document::wipe_strings(*v);
  return out;
}

std::optional<GroupPackage> decode_group_package(std::span<const std::uint8_t> body) {
  auto v = parse_whole(body);
  if (!v) return std::nullopt;
  auto m = json_document::members_of(*v);
  if (!m) return std::nullopt;
  const auto* epoch = json_document::member(*m, "epoch");
  const auto* package = text_of(*m, "package_b64");
  // The integer is kept as a sign and a magnitude, and only the magnitude is returned. Without the
  // sign test, an epoch of -3 would come out as 3.
  if (epoch == nullptr || epoch->as_integer() == nullptr || epoch->as_integer()->negative || package == nullptr)
    return std::nullopt;
  auto bytes = kelo::base64::decode(*package);
  if (!bytes) return std::nullopt;
  return GroupPackage{epoch->as_integer()->magnitude, std::move(*bytes)};
}

// ---- utilities

std::optional<std::vector<std::uint8_t>> hex_to_bytes(std::string_view text) {
  // Text with any character that is not a hex digit ends here with no result, before decoding is
  // tried.
  if (!kelo::hex::is_ascii_hex_ci(text)) return std::nullopt;
  return kelo::hex::decode_ci_vec(text);
}

// Both ids are encoded as lower-case hex, which holds only characters that are legal in a path, so
// neither needs path_segment or one_segment.
std::string profile_path(const Id16& account_hash, const Id16& profile_id) {
  return "/b2b/vaults/" + kelo::hex::encode_lower(account_hash) + "/profiles/" + kelo::hex::encode_lower(profile_id);
}

// Percent-encodes each byte outside the unreserved set, so an id cannot add a slash or a query to
// the URL: "a/b c" becomes "a%2Fb%20c". Dots pass unchanged, which is why callers building a path
// first refuse "." and ".." with one_segment.
std::string path_segment(std::string_view text) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // char may be signed, and a negative value would index kUpper out of range after the shift. As
    // unsigned, byte 0xC3 gives indexes 12 and 3, hence "%C3".
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kUpper[c >> 4]);
      out.push_back(kUpper[c & 0x0f]);
    }
  }
  return out;
}

kelo::Result<std::string, SyncDeviceError> endpoint_from_host(const HostCtx& host, const kelo_format::VaultIo& io) {
  auto path = config::config_path_from_host(host, io);
  if (!path) return kelo::err(SyncDeviceError::Internal);
  auto record = config::read_config(io, *path);
  // A config record that cannot be read and one without an endpoint give the same NotConfigured;
  // only a failure to find the config path is Internal.
  if (!record || !record->endpoint_url) return kelo::err(SyncDeviceError::NotConfigured);
  return std::move(*record->endpoint_url);
}

// Takes the hash from the vault.meta file on disk under the active vault's root, with no network
// call. A file that cannot be read gives Internal, while one that reads but does not parse gives
// BadRequest.
kelo::Result<Id16, SyncDeviceError> active_vault_account_hash(const HostCtx& host, const VaultRuntimeState& state,
                                                              const kelo_format::VaultIo& io) {
  const auto data = host.app_data_dir();
  if (!data) return kelo::err(SyncDeviceError::Internal);
  const auto root = paths::active_vault_root_from_base(*data, state.active_vault_id());
  auto meta = io.read(root / "vault.meta");
  if (!meta) return kelo::err(SyncDeviceError::Internal);
  auto parsed = protocol::vault_meta_v0_2::parse_vault_meta_any(*meta);
  if (!parsed) return kelo::err(SyncDeviceError::BadRequest);
  return parsed->account_number_hash.bytes;
}

// Token and endpoint come from the same credential and travel on together, so the request goes to
// the server that credential names and not to whatever the config holds at the time.
kelo::Result<BoundToken, SyncDeviceError> person_bearer(const HostCtx& host, const kelo_format::VaultIo& io) {
  auto credential = devices::person_plane_credential_from_host(host, io);
  if (!credential) return kelo::err(credential.error());
  return BoundToken{std::move(credential->token), std::move(credential->endpoint_url)};
}

// ---- requests

kelo::Result<void, SyncDeviceError> post_invite_request(const SyncTransport& t, std::string_view token,
                                                        std::string_view recipient_person_id_hex,
                                                        std::span<const std::uint8_t> payload) {
  // nlohmann turns a braced list into an object only if every entry is a pair that starts with a
  // string; any other entry would make the whole body an array. Its default map sorts the keys, so
  // the order written here does not matter.
  const auto body = compact({{"payload_b64", kelo::base64::encode(payload)},
                             {"recipient_person_id_hex", recipient_person_id_hex}});
  // Reached when the recipient id is not valid UTF-8; nothing has been sent at that point.
  if (!body) return kelo::err(SyncDeviceError::Internal);
  auto r = send(t, HttpMethod::Post, "/b2b/invites", bytes_of(*body), token);
  if (!r) return kelo::err(r.error());
  if (r->status != 200) return kelo::err(refusal(r->status));
  return {};
}

// Sends an empty POST; the invite is named by the path alone. The answer carries a token, so its
// body is wiped on the way out.
kelo::Result<ClaimedInvite, SyncDeviceError> claim_invite_request(const SyncTransport& t, std::string_view token,
                                                                  std::string_view invite_id) {
  if (!one_segment(invite_id)) return kelo::err(SyncDeviceError::BadRequest);
  auto r = send(t, HttpMethod::Post, "/b2b/invites/" + path_segment(invite_id) + "/claim", {}, token);
  if (!r) return kelo::err(r.error());
  // Placed before the status checks so that refused answers are wiped as well. The decoder has
  // built its own result by the time the guard runs at return.
  WipedBody wiped{r->body};
  // Tested ahead of refusal, which would report both 404 and 409 as Transport and hide an unknown
  // invite or a conflict from the caller.
  if (r->status == 404) return kelo::err(SyncDeviceError::DeviceNotFound);
  if (r->status == 409) return kelo::err(SyncDeviceError::BadRequest);
  if (r->status != 200) return kelo::err(refusal(r->status));
  auto claim = ClaimedInvite::decode(r->body);
  if (!claim) return kelo::err(SyncDeviceError::Transport);
  return std::move(*claim);
}

// Maps 404 and 409 as the claim does, but a 200 is the whole answer: the body is not read.
kelo::Result<void, SyncDeviceError> decline_invite_request(const SyncTransport& t, std::string_view token,
                                                           std::string_view invite_id) {
  if (!one_segment(invite_id)) return kelo::err(SyncDeviceError::BadRequest);
  auto r = send(t, HttpMethod::Delete, "/b2b/invites/" + path_segment(invite_id), {}, token);
  if (!r) return kelo::err(r.error());
  if (r->status == 404) return kelo::err(SyncDeviceError::DeviceNotFound);
  if (r->status == 409) return kelo::err(SyncDeviceError::BadRequest);
  if (r->status != 200) return kelo::err(refusal(r->status));
  return {};
}

kelo::Result<std::vector<InviteSummary>, SyncDeviceError> person_invites_request(const SyncTransport& t,
                                                                                 std::string_view token) {
  auto r = send(t, HttpMethod::Get, "/b2b/invites", {}, token);
  if (!r) return kelo::err(r.error());
  // Only 401 counts as unauthenticated on this route; a 403 falls through to Transport, unlike in
  // refusal.
  if (r->status == 401) return kelo::err(SyncDeviceError::Unauthenticated);
  if (r->status != 200) return kelo::err(SyncDeviceError::Transport);
  auto list = InvitesResp::decode(r->body);
  if (!list) return kelo::err(SyncDeviceError::Transport);
  return std::move(list->invites);
}

// Has three outcomes: an error, an empty optional when the server answers 403, and a list that may
// itself be empty. Callers must not read the empty optional as "no invites".
kelo::Result<std::optional<std::vector<VaultInviteSummary>>, SyncDeviceError> vault_invites_request(
    const SyncTransport& t, std::string_view token, std::string_view acct) {
  if (!one_segment(acct)) return kelo::err(SyncDeviceError::BadRequest);
  auto r = send(t, HttpMethod::Get, "/b2b/vaults/" + path_segment(acct) + "/invites", {}, token);
  if (!r) return kelo::err(r.error());
  // Must precede the other checks, since a 403 is a normal result here and not an error.
  if (r->status == 403) return std::optional<std::vector<VaultInviteSummary>>();
  if (r->status == 401) return kelo::err(SyncDeviceError::Unauthenticated);
  if (r->status != 200) return kelo::err(SyncDeviceError::Transport);
  auto list = VaultInvitesResp::decode(r->body);
  if (!list) return kelo::err(SyncDeviceError::Transport);
  return std::optional(std::move(list->invites));
}

kelo::Result<kelo::SecretString, SyncDeviceError> bind_owner_request(const SyncTransport& t, std::string_view token,
                                                                     std::string_view acct,
                                                                     std::string_view person_id_hex) {
  if (!one_segment(acct)) return kelo::err(SyncDeviceError::BadRequest);
  const auto body = compact({{"person_id_hex", person_id_hex}, {"role", "owner"}});
  if (!body) return kelo::err(SyncDeviceError::Internal);
  auto r = send(t, HttpMethod::Post, "/b2b/vaults/" + path_segment(acct) + "/members", bytes_of(*body), token);
  if (!r) return kelo::err(r.error());
  // The answer holds the new member token in plain text, so it is wiped on each return from here
  // on.
  WipedBody wiped{r->body};
  if (r->status != 200) return kelo::err(refusal(r->status));
  auto bound = BindMemberResp::decode(r->body);
  // The decoder accepts an answer without a token, but this call exists to obtain one, so an empty
  // token is treated as a broken answer.
  if (!bound || bound->token_hex.empty()) return kelo::err(SyncDeviceError::Transport);
  return std::move(bound->token_hex);
}

kelo::Result<void, SyncDeviceError> revoke_member_request(const SyncTransport& t, std::string_view token,
                                                          std::string_view acct, std::string_view member) {
  if (!one_segment(acct) || !one_segment(member)) return kelo::err(SyncDeviceError::BadRequest);
  auto r = send(t, HttpMethod::Delete, "/b2b/vaults/" + path_segment(acct) + "/members/" + path_segment(member), {},
                token);
  if (!r) return kelo::err(r.error());
  // A 404 counts as success because the member is then already absent, so repeating a revocation
  // after a lost answer does no harm.
  if (r->status != 200 && r->status != 404) return kelo::err(refusal(r->status));
  return {};
}

// The account appears twice: percent-encoded in the path and unchanged in the body as the
// namespace id. The epochs are sent as given, without comparing them here, and an empty reclaim
// list goes out as [].
kelo::Result<void, SyncDeviceError> retire_namespace_request(const SyncTransport& t, std::string_view token,
                                                             std::string_view acct, std::uint64_t retired_epoch,
                                                             std::uint64_t replacement_epoch,
                                                             const std::vector<std::string>& reclaim_sync_ids_hex) {
  if (!one_segment(acct)) return kelo::err(SyncDeviceError::BadRequest);
  const auto body = compact({{"namespace_id_hex", acct},
                             {"namespace_kind", "group-key"},
                             {"reclaim_sync_ids_hex", reclaim_sync_ids_hex},
                             {"replacement_epoch", replacement_epoch},
                             {"retired_epoch", retired_epoch}});
  if (!body) return kelo::err(SyncDeviceError::Internal);
  auto r = send(t, HttpMethod::Post, "/b2b/vaults/" + path_segment(acct) + "/retire", bytes_of(*body), token);
  if (!r) return kelo::err(r.error());
  if (r->status != 200) return kelo::err(refusal(r->status));
  return {};
}

namespace {
// Shared by the upload and the fetch so that both address the same resource. Callers run
// one_segment on both ids first, because the escaping leaves dots alone.
std::string group_package_path(std::string_view acct, std::string_view person) {
  return "/b2b/vaults/" + path_segment(acct) + "/group-packages/" + path_segment(person);
}
}  // namespace

kelo::Result<void, SyncDeviceError> post_group_package_request(const SyncTransport& t, std::string_view token,
                                                               std::string_view acct, std::string_view person,
                                                               std::uint64_t epoch,
                                                               std::span<const std::uint8_t> package) {
  if (!one_segment(acct) || !one_segment(person)) return kelo::err(SyncDeviceError::BadRequest);
  const auto body = compact({{"epoch", epoch}, {"package_b64", kelo::base64::encode(package)}});
  if (!body) return kelo::err(SyncDeviceError::Internal);
  // The epoch travels in the body and not in the path, so packages of different epochs for one
  // person go to the same address.
  auto r = send(t, HttpMethod::Put, group_package_path(acct, person), bytes_of(*body), token);
  if (!r) return kelo::err(r.error());
  if (r->status != 200) return kelo::err(refusal(r->status));
  return {};
}

kelo::Result<std::optional<GroupPackage>, SyncDeviceError> fetch_group_package_request(const SyncTransport& t,
                                                                                       std::string_view token,
                                                                                       std::string_view acct,
                                                                                       std::string_view person) {
  if (!one_segment(acct) || !one_segment(person)) return kelo::err(SyncDeviceError::BadRequest);
  auto r = send(t, HttpMethod::Get, group_package_path(acct, person), {}, token);
  if (!r) return kelo::err(r.error());
  // No package for this person is a normal result, given as an empty optional and kept apart from
  // errors.
  if (r->status == 404) return std::optional<GroupPackage>();
  if (r->status != 200) return kelo::err(refusal(r->status));
  auto package = decode_group_package(r->body);
  // A malformed package gives BadRequest, whereas the invite decoders' failures give Transport, so
  // callers can tell a bad package from a failed exchange.
  if (!package) return kelo::err(SyncDeviceError::BadRequest);
  return std::optional(std::move(*package));
}

// Returns the body as received, still sealed; person_profile_open_from_host does the decryption. A
// 404 means no profile is stored and gives an empty optional.
kelo::Result<std::optional<std::vector<std::uint8_t>>, SyncDeviceError> person_profile_read_request(
    const SyncTransport& t, std::string_view token, const Id16& account_hash, const Id16& profile_id) {
  auto r = send(t, HttpMethod::Get, profile_path(account_hash, profile_id), {}, token);
  if (!r) return kelo::err(r.error());
  if (r->status == 404) return std::optional<std::vector<std::uint8_t>>();
  if (r->status != 200) return kelo::err(refusal(r->status));
  return std::optional(std::move(r->body));
}

// The sealed bytes are the request body themselves, with no JSON or base64 around them, matching
// the read, which returns the raw body.
kelo::Result<void, SyncDeviceError> person_profile_write_request(const SyncTransport& t, std::string_view token,
                                                                 const Id16& account_hash, const Id16& profile_id,
                                                                 std::span<const std::uint8_t> sealed) {
  auto r = send(t, HttpMethod::Put, profile_path(account_hash, profile_id), sealed, token);
  if (!r) return kelo::err(r.error());
  if (r->status != 200) return kelo::err(refusal(r->status));
  return {};
}

// Sends no bearer. The account sits in the query, where the escaping keeps "&" and "=" from
// starting another parameter, and where dots have no path meaning, so one_segment is not needed.
// Any status but 200 gives DeviceNotFound.
kelo::Result<std::vector<std::uint8_t>, SyncDeviceError> fetch_vault_meta_request(const SyncTransport& t,
                                                                                  std::string_view acct) {
  auto r = send(t, HttpMethod::Get, "/vault.meta?account=" + path_segment(acct), {}, std::nullopt);
  if (!r) return kelo::err(r.error());
  if (r->status != 200) return kelo::err(SyncDeviceError::DeviceNotFound);
  return std::move(r->body);
}

// ---- tasks

kelo::Result<std::vector<InviteSummary>, SyncDeviceError> list_person_invites_task(const BoundToken& person) {
  return with_transport(person.endpoint_url,
                        [&](const SyncTransport& t) { return person_invites_request(t, person.token_hex.view()); });
}

// Passes on the three-way result of the request: error, empty optional for a 403, or the list.
kelo::Result<std::optional<std::vector<VaultInviteSummary>>, SyncDeviceError> list_vault_invites_task(
    const BoundToken& owner_member, std::string_view acct) {
  return with_transport(owner_member.endpoint_url, [&](const SyncTransport& t) {
    return vault_invites_request(t, owner_member.token_hex.view(), acct);
  });
}

// Runs both requests over one transport. The claim has to come first because its answer names the
// account whose meta is fetched; if that fetch fails, the caller gets its error and not the claim.
kelo::Result<ClaimedVault, SyncDeviceError> claim_then_fetch_task(const BoundToken& person,
                                                                  std::string_view invite_id) {
  return with_transport(person.endpoint_url, [&](const SyncTransport& t) -> kelo::Result<ClaimedVault, SyncDeviceError> {
    auto claim = claim_invite_request(t, person.token_hex.view(), invite_id);
    if (!claim) return kelo::err(claim.error());
    auto meta = fetch_vault_meta_request(t, claim->vault_account_hash_hex);
    if (!meta) return kelo::err(meta.error());
    return ClaimedVault{std::move(*claim), std::move(*meta)};
  });
}

// Makes the claim alone, for callers that do not need the vault meta with it.
kelo::Result<ClaimedInvite, SyncDeviceError> claim_task(const BoundToken& person, std::string_view invite_id) {
  return with_transport(person.endpoint_url,
                        [&](const SyncTransport& t) { return claim_invite_request(t, person.token_hex.view(), invite_id); });
}

// ---- on the blocking pool

kelo::Result<void, SyncDeviceError> post_sealed_invite(kelo::runtime::Runtime& rt, const BoundToken& owner_member,
                                                       std::string_view recipient_person_id_hex,
                                                       std::span<const std::uint8_t> payload) {
  // The closures capture the arguments by reference. That holds because the pool call hands back
  // the finished result, so the arguments must stay valid until then.
  return on_blocking_pool(rt, [&] {
    return with_transport(owner_member.endpoint_url, [&](const SyncTransport& t) {
      return post_invite_request(t, owner_member.token_hex.view(), recipient_person_id_hex, payload);
    });
  });
}

kelo::Result<std::optional<std::vector<std::uint8_t>>, SyncDeviceError> person_profile_read_from_host(
    kelo::runtime::Runtime& rt, const HostCtx& host, const kelo_format::VaultIo& io, const Id16& account_hash,
    const Id16& profile_id) {
  // The credential is read on the calling thread, so a missing one is reported before any work
  // reaches the pool.
  auto person = person_bearer(host, io);
  if (!person) return kelo::err(person.error());
  return on_blocking_pool(rt, [&] {
    return with_transport(person->endpoint_url, [&](const SyncTransport& t) {
      return person_profile_read_request(t, person->token_hex.view(), account_hash, profile_id);
    });
  });
}

kelo::Result<std::optional<kelo::SecretBytes>, SyncDeviceError> person_profile_open_from_host(
    kelo::runtime::Runtime& rt, const HostCtx& host, const kelo_format::VaultIo& io, const VaultRuntimeState& state) {
  // Works on a copy of the profile, so the id used for the read and the key used for decoding
  // belong together even if the state changes during the network wait.
  const auto profile = state.clone_person_profile();
  if (!profile) return kelo::err(SyncDeviceError::NotEnrolled);
  auto account = active_vault_account_hash(host, state, io);
  if (!account) return kelo::err(account.error());
  auto blob = person_profile_read_from_host(rt, host, io, *account, profile->profile_id);
  if (!blob) return kelo::err(blob.error());
  // Nothing stored yet is passed on as an empty optional, and there is nothing to decode.
  if (!*blob) return std::optional<kelo::SecretBytes>();
  protocol::types::AccountNumberHash hash{};
  hash.bytes = *account;
  // Key, profile id and account hash all go into decoding and must be the same three that the
  // write path passes to encoding. A blob that does not decode with them gives BadRequest.
  auto plain = protocol::person_profile_blob::decode_person_profile_blob(profile->profile_key.span(),
                                                                         profile->profile_id, hash, **blob);
  if (!plain) return kelo::err(SyncDeviceError::BadRequest);
  return std::optional(std::move(*plain));
}

// The reverse of person_profile_open_from_host: it seals the plaintext locally, so only sealed
// bytes are handed to the request.
kelo::Result<void, SyncDeviceError> person_profile_write_from_host(kelo::runtime::Runtime& rt, const HostCtx& host,
                                                                   const kelo_format::VaultIo& io,
                                                                   const VaultRuntimeState& state,
                                                                   std::span<const std::uint8_t> plaintext) {
  const auto profile = state.clone_person_profile();
  if (!profile) return kelo::err(SyncDeviceError::NotEnrolled);
  auto account = active_vault_account_hash(host, state, io);
  if (!account) return kelo::err(account.error());
  protocol::types::AccountNumberHash hash{};
  hash.bytes = *account;
  auto sealed = protocol::person_profile_blob::encode_person_profile_blob(profile->profile_key.span(),
                                                                          profile->profile_id, hash, plaintext);
  // Sealing comes before the credential is loaded, so a failure here ends the call without
  // touching the token or the network.
  if (!sealed) return kelo::err(SyncDeviceError::Internal);
  auto person = person_bearer(host, io);
  if (!person) return kelo::err(person.error());
  return on_blocking_pool(rt, [&] {
    return with_transport(person->endpoint_url, [&](const SyncTransport& t) {
      return person_profile_write_request(t, person->token_hex.view(), *account, profile->profile_id, *sealed);
    });
  });
}

kelo::Result<std::vector<std::uint8_t>, SyncDeviceError> fetch_server_vault_meta_from_host(
    kelo::runtime::Runtime& rt, const HostCtx& host, const kelo_format::VaultIo& io, std::string_view acct) {
  // The meta fetch carries no bearer, so the endpoint comes from the config and works without a
  // person credential.
  auto url = endpoint_from_host(host, io);
  if (!url) return kelo::err(url.error());
  return on_blocking_pool(rt, [&] {
    return with_transport(*url, [&](const SyncTransport& t) { return fetch_vault_meta_request(t, acct); });
  });
}

}  // namespace kelo_core::plugins::sync::person_account
