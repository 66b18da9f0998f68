/*
 * Serves the commands about the server account: listing, approving and revoking devices, reading
 * the account status, and the fingerprint of the last head recorded for the vault. A server
 * command first picks a credential from local files, builds a transport to the server that goes
 * with it, then sends one request on the blocking pool. Answers are decoded strictly, so one
 * malformed entry refuses the whole body. For the device commands an HTTP status becomes a
 * DeviceMgmtErrorKind and then a SyncDeviceError, while the status query folds each failure into
 * an empty result.
 */
#include "plugins/sync/account/devices.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "kelo/hex.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/account/enroll_error.hpp"
#include "plugins/sync/account/meta_kind.hpp"
#include "plugins/sync/account/person_auth.hpp"
#include "plugins/sync/account/token_store.hpp"
#include "plugins/sync/account/verify_hold.hpp"
#include "plugins/sync/net/http_transport.hpp"
#include "json_document.hpp"
#include "protocol/identity/vault_head.hpp"
#include "protocol/json/json_tree.hpp"

namespace kelo_core::plugins::sync {

namespace enroll {

// Narrows a login error to what the commands report. The transport field is looked at for the
// Transport kind alone, because other kinds carry a filler there.
SyncDeviceError to_sync_device_error(const EnrollError& e) noexcept {
  using K = EnrollErrorKind;
  switch (e.kind) {
    case K::Transport:
      return e.transport == kelo_core::http::TransportError::Tls ? SyncDeviceError::TlsFailure
                                                                 : SyncDeviceError::Transport;
    case K::Unauthenticated: return SyncDeviceError::Unauthenticated;
    case K::Frozen: return SyncDeviceError::AccountFrozen;
    case K::DeviceLimit: return SyncDeviceError::DeviceLimitReached;
    case K::PendingApproval: return SyncDeviceError::AwaitingApproval;
    case K::AlreadyInstalled: return SyncDeviceError::AlreadyInstalled;
    case K::InviteCodeRequired: return SyncDeviceError::InviteCodeRequired;
    case K::InviteCodeInvalid: return SyncDeviceError::InviteCodeInvalid;
    case K::ServerSignatureMismatch: return SyncDeviceError::FingerprintMismatch;
    // An answer that could not be understood is reported like a failed connection, so callers of
    // this mapping cannot tell the two apart.
    case K::BadResponse: return SyncDeviceError::Transport;
  }
  // Reached just for a value outside the enumerators; without it the function could run off its
  // end.
  return SyncDeviceError::Transport;
}

}  // namespace enroll

namespace devices {

namespace {

using protocol::json_tree::JsonValue;
using transport::HttpMethod;
namespace fs = std::filesystem;

// A device list needs three levels (object, array, entry object), so the limit leaves room above
// what these decoders read.
constexpr std::size_t kMaxDepth = 16;

// For errors decided from an answer that did arrive. Network is a filler here; the mapping to
// SyncDeviceError looks at the kind alone.
DeviceMgmtError mgmt(DeviceMgmtErrorKind k) { return {k, TransportError::Network}; }

std::optional<JsonValue> parse_whole(std::span<const std::uint8_t> body) {
  return json_document::parse_whole(body, kMaxDepth);
}

using json_document::member;
using json_document::members_of;

// Takes a pointer so that a missing member, a non-integer and a negative number all end as none.
// The sign is held apart from the magnitude, so -1 must be refused by its flag or it would be read
// as 1.
std::optional<std::uint64_t> u64_of(const JsonValue* v) {
  if (v == nullptr) return std::nullopt;
  const auto* i = v->as_integer();
  if (i == nullptr || i->negative) return std::nullopt;
  return i->magnitude;
}

// Absent: the default; any value but a bool fails.
bool bool_or(const JsonValue* v, bool fallback, bool& out) {
  if (v == nullptr) {
    out = fallback;
    return true;
  }
  // The output keeps its earlier value on this path, so callers test the result before they use
  // it.
  if (v->as_bool() == nullptr) return false;
  out = *v->as_bool();
  return true;
}

// The id and the two flags approved and retired are mandatory, is_current is optional. The id is
// taken as text and not checked to be hex. For the device list command the is_current read here is
// provisional: list_devices_from_host overwrites it.
std::optional<DeviceEntry> decode_entry(const JsonValue& v) {
  auto m = members_of(v);
  if (!m) return std::nullopt;
  const auto* id = member(*m, "device_id_hex");
  const auto* approved = member(*m, "approved");
  const auto* retired = member(*m, "retired");
  if (id == nullptr || id->as_string() == nullptr || approved == nullptr || approved->as_bool() == nullptr ||
      retired == nullptr || retired->as_bool() == nullptr)
    return std::nullopt;
  DeviceEntry e{*id->as_string(), *approved->as_bool(), *retired->as_bool(), false};
  if (!bool_or(member(*m, "is_current"), false, e.is_current)) return std::nullopt;
  return e;
}

// Joined by hand without escaping, which holds because the value consists of hex digits alone: 16
// bytes give 32 characters.
std::string device_id_body(const DeviceId16& device) {
  return "{\"device_id_hex\":\"" + kelo::hex::encode_lower(device) + "\"}";
}

// Borrows the characters, so the string must outlive the request that sends them.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The active vault's root, as the plane and the head fingerprint resolve it.
std::optional<fs::path> active_root(const HostCtx& host, const VaultRuntimeState& state) {
  auto root = paths::active_vault_root_io_from_host(host, state.active_vault_id());
  if (!root) return std::nullopt;
  return *root;
}

// Runs `f` on the blocking pool; a task that died is Internal.
template <class T, class F>
kelo::Result<T, SyncDeviceError> on_blocking_pool(const CommandEnv& env, F&& f) {
  // Two results are nested here: the outer one says whether the task finished, the inner one is
  // the request's own answer. The outer must be tested first, since the inner does not exist when
  // the task died.
  auto joined = env.runtime.run_blocking(std::forward<F>(f));
  if (!joined) return kelo::err(SyncDeviceError::Internal);
  if (!*joined) return kelo::err(to_sync_device_error(joined->error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(**joined);
  }
}

// Shared path of approve and revoke. The vault state and the id are checked before any credential
// is read, so a bad id costs neither file nor network access.
kelo::Result<void, SyncDeviceError> device_command(const CommandEnv& env, std::string_view device_id_hex,
                                                   std::string_view path) {
  // Listing and status have no such check; changing a device requires the active slot to be
  // unlocked.
  if (env.state.slot_kind_active() != SlotKind::Unlocked) return kelo::err(SyncDeviceError::Internal);
  const auto device = hex16(device_id_hex);
  if (!device) return kelo::err(SyncDeviceError::BadRequest);
  auto plane = account_plane_transport_from_host(env.host, env.io, env.state);
  if (!plane) return kelo::err(plane.error());
  // The task takes over the plane, so token and transport live as long as the request. The path
  // stays a view and must outlast the call, as the two path constants do.
  return on_blocking_pool<void>(env, [plane = std::move(*plane), path, device = *device] {
    return device_action(*plane.transport, path, plane.credential.token.view(), device);
  });
}

}  // namespace

// Uses the ordered JSON type, so members come out in the order written here instead of sorted by
// key. An empty list gives an empty array.
std::string devices_json_text(const std::vector<DeviceEntry>& list) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& e : list)
    out.push_back({{"device_id_hex", e.device_id_hex},
                   {"approved", e.approved},
                   {"retired", e.retired},
                   {"is_current", e.is_current}});
  return out.dump();
}

std::string account_status_json_text(const std::optional<AccountStatusView>& view) {
  // The text null is itself valid JSON, so a reader can parse the result without a special case
  // for a missing status.
  if (!view) return "null";
  const auto& v = *view;
  return nlohmann::ordered_json{{"stored_bytes", v.stored_bytes}, {"device_count", v.device_count},
                                {"frozen", v.frozen},             {"quota_bytes", v.quota_bytes},
                                {"max_devices", v.max_devices},   {"person", v.person},
                                {"vault_count", v.vault_count}}
      .dump();
}

// ---- the plane -----------------------------------------------------------------

bool account_plane_from_host(const VaultRuntimeState& state) {
  // The guard keeps the slot readable while the pointer into it is used, and is released on
  // return, before account_plane_io_from_host goes on to read files.
  auto guard = state.slot_read_active();
  const auto* unlocked = guard->unlocked();
  return unlocked != nullptr && !unlocked->root_key;
}

bool account_plane_io_from_host(const HostCtx& host, const kelo_format::VaultIo& io, const VaultRuntimeState& state) {
  // The slot in memory is asked first; vault.meta is read just when it does not already settle the
  // choice.
  if (account_plane_from_host(state)) return true;
  const auto root = active_root(host, state);
  if (!root) return false;
  auto meta = io.read(*root / "vault.meta");
  return meta && meta_kind::is_person_born(*meta);
}

kelo::Result<AccountPlaneCredential, SyncDeviceError> person_plane_credential_from_host(
    const HostCtx& host, const kelo_format::VaultIo& io) {
  const auto path = person_auth::person_auth_path_for_read(host);
  if (!path) return kelo::err(SyncDeviceError::Internal);
  auto record = person_auth::read_person_auth(io, *path);
  if (!record) return kelo::err(SyncDeviceError::Internal);
  // Different from the failure above: the read worked, but there is no record or it holds no
  // token, which is the ordinary state before enrolling.
  if (!*record || (*record)->token_hex.empty()) return kelo::err(SyncDeviceError::NotEnrolled);
  // The origin must be resolved before the token is moved out of the record, and a refusal here
  // returns without handing out the token.
  auto url = token_store::endpoint_for_origin(host, io, (*record)->token_origin);
  if (!url) return kelo::err(url.error());
  return AccountPlaneCredential{std::move((*record)->token_hex), std::move((*record)->device_id_hex),
                                std::move(*url)};
}

kelo::Result<AccountPlaneCredential, SyncDeviceError> vault_plane_credential_from_host(
    const HostCtx& host, const kelo_format::VaultIo& io, const VaultRuntimeState& state) {
  const auto root = active_root(host, state);
  if (!root) return kelo::err(SyncDeviceError::Internal);
  auto bound = token_store::read_bound_token(host, io, *root, token_store::VaultBearer::SyncToken);
  if (!bound) return kelo::err(bound.error());
  AccountPlaneCredential c{std::move(bound->token_hex), std::nullopt, std::move(bound->endpoint_url)};
  // A missing durable id is no failure. The credential still works for requests, and a device list
  // fetched with it then marks no entry as current.
  if (auto id = device_actor::durable_device_id(host, io, *root)) c.device_id_hex = kelo::hex::encode_lower(*id);
  return c;
}

kelo::Result<AccountPlane, SyncDeviceError> account_plane_transport_from_host(const HostCtx& host,
                                                                              const kelo_format::VaultIo& io,
                                                                              const VaultRuntimeState& state) {
  // Only the chosen plane's credential is tried. If it fails, its error is returned and the other
  // plane's token is not used in its place.
  auto credential = account_plane_io_from_host(host, io, state) ? person_plane_credential_from_host(host, io)
                                                                : vault_plane_credential_from_host(host, io, state);
  if (!credential) return kelo::err(credential.error());
  // The transport is built from the credential's own URL, which keeps the token and the server it
  // goes to paired in one AccountPlane.
  auto built = http_transport::build_transport(credential->endpoint_url);
  if (!built) return kelo::err(SyncDeviceError::Transport);
  return AccountPlane{std::move(*credential), std::move(*built)};
}

// ---- requests ------------------------------------------------------------------

SyncDeviceError to_sync_device_error(const DeviceMgmtError& e) noexcept {
  switch (e.kind) {
    case DeviceMgmtErrorKind::Unauthorized: return SyncDeviceError::Unauthenticated;
    case DeviceMgmtErrorKind::NotFound: return SyncDeviceError::DeviceNotFound;
    case DeviceMgmtErrorKind::Transport:
    case DeviceMgmtErrorKind::Unexpected: return SyncDeviceError::Transport;
  }
  return SyncDeviceError::Transport;
}

// None means the body is not a device list, which list_devices turns into Unexpected. An empty
// list is a valid answer and must not be confused with it.
std::optional<std::vector<DeviceEntry>> decode_devices(std::span<const std::uint8_t> body) {
  auto v = parse_whole(body);
  if (!v) return std::nullopt;
  auto m = members_of(*v);
  if (!m) return std::nullopt;
  std::vector<DeviceEntry> out;
  const auto* list = member(*m, "devices");
  // A missing member counts as no devices, while a member that is not an array refuses the body.
  if (list == nullptr) return out;
  const auto* arr = list->as_array();
  if (arr == nullptr) return std::nullopt;
  out.reserve(arr->size());
  for (const auto& e : *arr) {
    auto entry = decode_entry(e);
    if (!entry) return std::nullopt;
    out.push_back(std::move(*entry));
  }
  // Compares the id texts byte by byte, so 0a comes before 0b and digits before letters. Entries
  // with equal ids are both kept, in the order the server sent them.
  std::stable_sort(out.begin(), out.end(),
                   [](const DeviceEntry& a, const DeviceEntry& b) { return a.device_id_hex < b.device_id_hex; });
  return out;
}

std::optional<AccountStatusView> decode_account_status(std::span<const std::uint8_t> body) {
  auto v = parse_whole(body);
  if (!v) return std::nullopt;
  auto m = members_of(*v);
  if (!m) return std::nullopt;
  AccountStatusView view;
  const auto* frozen = member(*m, "frozen");
  // Pairs each mandatory number with the address of its field, so a new number needs one more row.
  // The addresses point into the local view, which therefore must stay in place until the loop
  // ends.
  std::pair<std::string_view, std::uint64_t*> required[] = {{"stored_bytes", &view.stored_bytes},
                                                            {"device_count", &view.device_count},
                                                            {"quota_bytes", &view.quota_bytes},
                                                            {"max_devices", &view.max_devices}};
  for (auto& [key, field] : required) {
    auto n = u64_of(member(*m, key));
    if (!n) return std::nullopt;
    *field = *n;
  }
  if (frozen == nullptr || frozen->as_bool() == nullptr) return std::nullopt;
  view.frozen = *frozen->as_bool();
  if (!bool_or(member(*m, "person"), false, view.person)) return std::nullopt;
  // Optional: when absent the field keeps its default, but a value that is present and not a
  // non-negative integer refuses the whole view.
  if (const auto* count = member(*m, "vault_count")) {
    auto n = u64_of(count);
    if (!n) return std::nullopt;
    view.vault_count = *n;
  }
  return view;
}

kelo::Result<std::vector<DeviceEntry>, DeviceMgmtError> list_devices(const SyncTransport& t, std::string_view token) {
  auto r = t.request(HttpMethod::Get, "/auth/devices", {}, token);
  // No status exists when the exchange itself failed, so this must come before the status is read.
  // The transport's own error is kept.
  if (!r) return kelo::err(DeviceMgmtError{DeviceMgmtErrorKind::Transport, r.error()});
  if (r->status == 401) return kelo::err(mgmt(DeviceMgmtErrorKind::Unauthorized));
  if (r->status != 200) return kelo::err(mgmt(DeviceMgmtErrorKind::Unexpected));
  auto list = decode_devices(r->body);
  if (!list) return kelo::err(mgmt(DeviceMgmtErrorKind::Unexpected));
  return std::move(*list);
}

// The path decides what is done to the device; the body is the same for approve and revoke. The
// answer's body is not read, as the status alone decides.
kelo::Result<void, DeviceMgmtError> device_action(const SyncTransport& t, std::string_view path,
                                                  std::string_view token, const DeviceId16& device) {
  const std::string body = device_id_body(device);
  auto r = t.request(HttpMethod::Post, path, bytes_of(body), token);
  if (!r) return kelo::err(DeviceMgmtError{DeviceMgmtErrorKind::Transport, r.error()});
  if (r->status == 200) return {};
  if (r->status == 401) return kelo::err(mgmt(DeviceMgmtErrorKind::Unauthorized));
  // Told apart from other statuses here because the request names one device, which the server may
  // not know.
  if (r->status == 404) return kelo::err(mgmt(DeviceMgmtErrorKind::NotFound));
  return kelo::err(mgmt(DeviceMgmtErrorKind::Unexpected));
}

// Gives no reason for a failure: no connection, a refused token and an unreadable body all end as
// none.
std::optional<AccountStatusView> request_account_status(const SyncTransport& t, std::string_view token) {
  auto r = t.request(HttpMethod::Get, "/account/status", {}, token);
  if (!r || r->status != 200) return std::nullopt;
  return decode_account_status(r->body);
}

std::optional<std::string> head_fingerprint_of_hex(std::string_view text) {
  // 64 digits are the 32 bytes of a head id; a shorter or longer text is refused before decoding.
  if (text.size() != 64) return std::nullopt;
  auto id = kelo::hex::decode_ci<32>(text);
  if (!id) return std::nullopt;
  return protocol::vault_head::head_fingerprint(*id);
}

// ---- commands ------------------------------------------------------------------

kelo::Result<std::vector<DeviceEntry>, SyncDeviceError> list_devices_from_host(const CommandEnv& env) {
  auto plane = account_plane_transport_from_host(env.host, env.io, env.state);
  if (!plane) return kelo::err(plane.error());
  // Copied out first, because the plane is moved into the task below and is no longer usable here
  // afterwards.
  const auto current = plane->credential.device_id_hex;
  auto list = on_blocking_pool<std::vector<DeviceEntry>>(
      env, [plane = std::move(*plane)] { return list_devices(*plane.transport, plane.credential.token.view()); });
  if (!list) return list;
  // Replaces whatever the server claimed with this machine's own view. Without a known id every
  // entry becomes false. The comparison is by exact text, so letter case counts.
  for (auto& e : *list) e.is_current = current && *current == e.device_id_hex;
  return list;
}

kelo::Result<void, SyncDeviceError> remove_device_from_host(const CommandEnv& env, std::string_view device_id_hex) {
  return device_command(env, device_id_hex, kRevokePath);
}

kelo::Result<void, SyncDeviceError> approve_device_from_host(const CommandEnv& env, std::string_view device_id_hex) {
  auto done = device_command(env, device_id_hex, kApprovePath);
  // Begun after the server has accepted the approval, so a failed one leaves the hold untouched.
  if (done) verify_hold().begin(env.host.now_unix_millis());
  return done;
}

std::optional<AccountStatusView> account_status_from_host(const CommandEnv& env) {
  auto plane = account_plane_transport_from_host(env.host, env.io, env.state);
  if (!plane) return std::nullopt;
  // Bypasses on_blocking_pool, which expects a task returning a Result; this one returns an
  // optional, and a task that died ends as none too.
  auto joined = env.runtime.run_blocking([plane = std::move(*plane)] {
    return request_account_status(*plane.transport, plane.credential.token.view());
  });
  if (!joined) return std::nullopt;
  return std::move(*joined);
}

kelo::Result<std::optional<std::string>, SyncDeviceError> head_fingerprint_from_host(const CommandEnv& env) {
  const auto root = active_root(env.host, env.state);
  if (!root) return kelo::err(SyncDeviceError::Internal);
  auto record = state::read_sync_state(env.io, *root);
  if (!record) return kelo::err(SyncDeviceError::Internal);
  // A vault with no recorded versions is a success without a fingerprint, and the check is needed
  // because back() on an empty log is undefined.
  if (record->vv_log.empty()) return std::optional<std::string>();
  // The last log entry is the one shown. If its id is not 64 hex digits, the caller gets the same
  // empty success as for an empty log.
  return head_fingerprint_of_hex(record->vv_log.back().head_id_hex);
}

}  // namespace devices

}  // namespace kelo_core::plugins::sync
