// Join QR codes (see sync.hpp).
#include <cctype>

#include <nlohmann/json.hpp>

#include "kelo/command_error.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/sync_account.hpp"
#include "kelo_core/text.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/account/devices.hpp"
#include "plugins/sync/account/enroll.hpp"
#include "plugins/sync/account/person_auth.hpp"
#include "protocol/account/account_number.hpp"

namespace kelo_core::plugins::sync::qr_join {

namespace {

using DK = QrJoinDecodeErrorKind;

// The magic runs straight into the version digits, and bars part the rest. A code written here
// reads KLQR3|a|endpoint|account number|pin or -|issue time in seconds.
constexpr std::string_view kMagic = "KLQR";
constexpr char kSep = '|';
// The version that encode writes. Decode also reads 1 and 2, so raising this number means widening
// decode's version range as well.
constexpr std::uint8_t kVersion = 3;

// Upper-case digits are refused, not folded, so an accepted text has exactly one spelling.
bool is_lower_hex(std::string_view text, std::size_t length) noexcept {
  if (text.size() != length) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A pin is 64 digits, or 32 bytes. Callers deal with a missing pin first, since an empty text
// fails here.
bool valid_pin(std::string_view pin) noexcept { return is_lower_hex(pin, 64); }

// An address a code may carry: what the endpoint setting itself accepts, so
// a scanned code cannot hand the UI a plain-HTTP remote server.
bool acceptable_endpoint(std::string_view url) {
  // Only the success of the validation counts. The url is carried on exactly as it was written.
  return !url.empty() && !kelo_core::text::has_control_character(url) && config::validate_endpoint_url(url).has_value();
}

// Decimal digits after an optional "+"; none for anything else or a value
// above `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) noexcept {
  // One sign at most: "++5" stops at the second plus, and a lone "+" leaves an empty text, which
  // is refused. Leading zeros pass, so "003" reads as 3.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so value never wraps. With max 255, after "25" a 6 gives (255 -
    // 6) / 10 = 24, and 25 is above it, so 256 is refused; a 5 gives 25, and 255 passes. It needs
    // max to be at least 9, or max - digit would wrap.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Empty fields are kept: n bars give n + 1 fields, so "a||" yields three. Decode relies on that
// exact count to refuse a stray bar. The views point into the caller's text and must not outlive
// it.
std::vector<std::string_view> split_fields(std::string_view rest) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto bar = rest.find(kSep);
    // On the last field bar is npos, and substr then takes all that remains.
    fields.push_back(rest.substr(0, bar));
    if (bar == std::string_view::npos) return fields;
    rest.remove_prefix(bar + 1);
  }
}

// The 0 is a filler. The version is reported only for UnsupportedVersion, which decode builds
// itself.
QrJoinDecodeError fail(DK kind) noexcept { return {kind, 0}; }

// The checked fields that both code layouts share. The target is left out because its place and
// its checks depend on the version and the kind.
struct Common {
  std::string endpoint_url;
  std::optional<std::string> pin;
  std::uint64_t issued_at = 0;
};

// Runs before the id is looked at, so a code with both a bad endpoint and a bad account number is
// reported as Malformed. The caller picks the fields by position, as they sit differently in
// version 1.
kelo::Result<Common, QrJoinDecodeError> common_checks(std::string_view address, std::string_view pin,
                                                      std::string_view issued) {
  if (!acceptable_endpoint(address)) return kelo::err(fail(DK::Malformed));
  Common out;
  out.endpoint_url = std::string(address);
  // A bare "-" stands for no pin. An empty field does not, and ends as InvalidCertPin.
  if (pin != "-") {
    if (!valid_pin(pin)) return kelo::err(fail(DK::InvalidCertPin));
    out.pin = std::string(pin);
  }
  // The whole 64-bit range is accepted here. Whether the time is recent is judged later, in
  // decode_join_qr_view.
  const auto at = parse_decimal(issued, UINT64_MAX);
  if (!at) return kelo::err(fail(DK::Malformed));
  out.issued_at = *at;
  return out;
}

// Checks nothing itself, so the target must already have passed the check of its kind.
QrJoinPayload payload_of(Common c, QrJoinTarget target) {
  return {std::move(target), std::move(c.endpoint_url), std::move(c.pin), c.issued_at};
}

std::string_view kind_name(QrJoinKind kind) noexcept {
  switch (kind) {
    case QrJoinKind::MemberVault: return "member_vault";
    case QrJoinKind::Person: return "person";
    case QrJoinKind::Account: break;
  }
  return "account";
}

// The key under which the view JSON carries the id. A reader has to look at "kind" first to know
// which key to expect.
std::string_view id_key(QrJoinKind kind) noexcept {
  switch (kind) {
    case QrJoinKind::MemberVault: return "account_hash_hex";
    case QrJoinKind::Person: return "person_id_hex";
    case QrJoinKind::Account: break;
  }
  return "account_number";
}

}  // namespace

std::string_view to_string(QrJoinDecodeErrorKind kind) noexcept {
  return KELO_ENUM_NAMES(QrJoinDecodeErrorKind, KELO_QR_JOIN_DECODE_ERROR_KINDS).name(kind, "Malformed");
}

void to_json(nlohmann::json& j, const QrJoinDecodeError& e) {
  j = e.kind == DK::UnsupportedVersion ? kelo::command_error_json(to_string(e.kind), e.version)
                                       : kelo::command_error_json(to_string(e.kind));
}

std::string_view to_string(DeviceJoinQrError e) noexcept {
  return KELO_ENUM_NAMES(DeviceJoinQrError, KELO_DEVICE_JOIN_QR_ERROR_KINDS).name(e, "Render");
}

void to_json(nlohmann::json& j, DeviceJoinQrError e) { j = kelo::command_error_json(to_string(e)); }

// The account builder, encode and decode all pass through here, so the account numbers they hand
// on are in the parser's canonical form.
std::optional<std::string> canonical_account(std::string_view text) {
  auto parsed = protocol::account_number::parse_account_number(text);
  if (!parsed) return std::nullopt;
  return std::move(parsed->canonical);
}

// Account hashes and person ids have the same shape, 32 digits or 16 bytes. Nothing in the text
// tells them apart, so the kind must travel with the id.
bool is_valid_account_hash(std::string_view text) noexcept { return is_lower_hex(text, 32); }
bool is_valid_person_id(std::string_view text) noexcept { return is_lower_hex(text, 32); }

// Checks the pin alone. The target and the endpoint are taken as given, so a payload built here
// can still be refused by encode.
kelo::Result<QrJoinPayload, QrJoinEncodeError> QrJoinPayload::with_target(std::string_view endpoint_url,
                                                                          QrJoinTarget target,
                                                                          std::optional<std::string> cert_pin_hex,
                                                                          std::uint64_t issued_at_secs) {
  if (cert_pin_hex && !valid_pin(*cert_pin_hex)) return kelo::err(QrJoinEncodeError::InvalidCertPin);
  return QrJoinPayload{std::move(target), std::string(endpoint_url), std::move(cert_pin_hex), issued_at_secs};
}

kelo::Result<QrJoinPayload, QrJoinEncodeError> QrJoinPayload::account(std::string_view endpoint_url,
                                                                      std::string_view account_number,
                                                                      std::optional<std::string> cert_pin_hex,
                                                                      std::uint64_t issued_at_secs) {
  auto canonical = canonical_account(account_number);
  if (!canonical) return kelo::err(QrJoinEncodeError::InvalidAccountNumber);
  return with_target(endpoint_url, {QrJoinKind::Account, std::move(*canonical)}, std::move(cert_pin_hex),
                     issued_at_secs);
}

// Surrounding space is forgiven, upper-case digits are not. No pin can be passed for this kind, so
// encode writes "-" for it.
kelo::Result<QrJoinPayload, QrJoinEncodeError> QrJoinPayload::member_vault(std::string_view endpoint_url,
                                                                           std::string_view account_hash_hex,
                                                                           std::uint64_t issued_at_secs) {
  const auto id = enroll::trim_unicode_space(account_hash_hex);
  if (!is_valid_account_hash(id)) return kelo::err(QrJoinEncodeError::InvalidAccountHash);
  return with_target(endpoint_url, {QrJoinKind::MemberVault, std::string(id)}, std::nullopt, issued_at_secs);
}

kelo::Result<QrJoinPayload, QrJoinEncodeError> QrJoinPayload::person(std::string_view endpoint_url,
                                                                     std::string_view person_id_hex,
                                                                     std::uint64_t issued_at_secs) {
  const auto id = enroll::trim_unicode_space(person_id_hex);
  if (!is_valid_person_id(id)) return kelo::err(QrJoinEncodeError::InvalidPersonId);
  return with_target(endpoint_url, {QrJoinKind::Person, std::string(id)}, std::nullopt, issued_at_secs);
}

// Checks every text field again, because with_target lets unchecked ids and endpoints into a
// payload.
kelo::Result<std::string, QrJoinEncodeError> QrJoinPayload::encode() const {
  char letter = 'a';
  std::string id = target.id;
  switch (target.kind) {
    case QrJoinKind::Account: {
      auto canonical = canonical_account(target.id);
      if (!canonical) return kelo::err(QrJoinEncodeError::InvalidAccountNumber);
      id = std::move(*canonical);
      break;
    }
    case QrJoinKind::MemberVault:
      if (!is_valid_account_hash(id)) return kelo::err(QrJoinEncodeError::InvalidAccountHash);
      letter = 'm';
      break;
    case QrJoinKind::Person:
      if (!is_valid_person_id(id)) return kelo::err(QrJoinEncodeError::InvalidPersonId);
      letter = 'p';
      break;
  }
  // A bar inside the endpoint would shift the fields after it: decode would count six instead of
  // five. It is tested ahead of the general endpoint check so that it keeps its own error.
  if (endpoint_url.find(kSep) != std::string::npos) return kelo::err(QrJoinEncodeError::EndpointContainsSeparator);
  // Nothing is written that decode would refuse.
  if (!acceptable_endpoint(endpoint_url)) return kelo::err(QrJoinEncodeError::InvalidEndpoint);
  if (cert_pin_hex && !valid_pin(*cert_pin_hex)) return kelo::err(QrJoinEncodeError::InvalidCertPin);
  std::string out;
  // The 100 covers the rest: one version digit, one letter, five bars, a pin of 64 and a time of
  // up to 20 digits make 91.
  out.reserve(kMagic.size() + endpoint_url.size() + id.size() + 100);
  out.append(kMagic).append(std::to_string(kVersion));
  out.push_back(kSep);
  out.push_back(letter);
  out.push_back(kSep);
  out.append(endpoint_url).push_back(kSep);
  out.append(id).push_back(kSep);
  out.append(cert_pin_hex ? *cert_pin_hex : "-").push_back(kSep);
  out.append(std::to_string(issued_at_secs));
  return out;
}

// Expects text without surrounding space; decode_join_qr_view trims it first. A text without the
// magic is told apart from a damaged code by its own error.
kelo::Result<QrJoinPayload, QrJoinDecodeError> QrJoinPayload::decode(std::string_view text) {
  if (!text.starts_with(kMagic)) return kelo::err(fail(DK::NotAQrJoinPayload));
  text.remove_prefix(kMagic.size());
  const auto bar = text.find(kSep);
  if (bar == std::string_view::npos) return kelo::err(fail(DK::Malformed));
  // The limit of 255 keeps the cast below lossless. A version of 256 is Malformed, while 4 is
  // reported as unsupported with its number.
  const auto version = parse_decimal(text.substr(0, bar), 255);
  if (!version) return kelo::err(fail(DK::Malformed));
  const auto v = static_cast<std::uint8_t>(*version);
  // Comes before the fields are split and counted, so a code of a later version with another
  // layout is reported by its version and not as Malformed.
  if (v < 1 || v > 3) return kelo::err(QrJoinDecodeError{DK::UnsupportedVersion, v});
  const auto fields = split_fields(text.substr(bar + 1));

  // Version 1 has no kind letter: endpoint, account number, pin, issue time. Its target is always
  // an account.
  if (v == 1) {
    if (fields.size() != 4) return kelo::err(fail(DK::Malformed));
    Common c;
    KELO_TRY(c, common_checks(fields[0], fields[2], fields[3]));
    auto canonical = canonical_account(fields[1]);
    if (!canonical) return kelo::err(fail(DK::InvalidAccountNumber));
    return payload_of(std::move(c), {QrJoinKind::Account, std::move(*canonical)});
  }

  // Versions 2 and 3 put the kind letter first: kind, endpoint, id, pin, issue time.
  if (fields.size() != 5) return kelo::err(fail(DK::Malformed));
  Common c;
  KELO_TRY(c, common_checks(fields[1], fields[3], fields[4]));
  const auto kind = fields[0];
  const auto id = fields[2];
  if (kind == "a") {
    auto canonical = canonical_account(id);
    if (!canonical) return kelo::err(fail(DK::InvalidAccountNumber));
    return payload_of(std::move(c), {QrJoinKind::Account, std::move(*canonical)});
  }
  if (kind == "m") {
    if (!is_valid_account_hash(id)) return kelo::err(fail(DK::InvalidAccountHash));
    return payload_of(std::move(c), {QrJoinKind::MemberVault, std::string(id)});
  }
  // Persons exist from version 3 on. A "p" in version 2, a bad person id and an unknown letter all
  // fall through to Malformed.
  if (kind == "p" && v == 3 && is_valid_person_id(id))
    return payload_of(std::move(c), {QrJoinKind::Person, std::string(id)});
  return kelo::err(fail(DK::Malformed));
}

std::string join_qr_view_json_text(const JoinQrView& view) {
  // The ordered type keeps the keys in the order they are set here; the plain json type would sort
  // them.
  nlohmann::ordered_json j;
  j["kind"] = kind_name(view.kind);
  j["endpoint_url"] = view.endpoint_url;
  j[std::string(id_key(view.kind))] = view.id;
  j["fresh"] = view.fresh;
  return j.dump();
}

// An old code is not an error: it comes back with fresh set to false, and the caller decides. The
// pin is not part of the view.
kelo::Result<JoinQrView, QrJoinDecodeError> decode_join_qr_view(std::string_view scanned, std::uint64_t now_secs) {
  QrJoinPayload p;
  KELO_TRY(p, QrJoinPayload::decode(enroll::trim_unicode_space(scanned)));
  const auto at = p.issued_at_secs;
  // Each comparison guards the unsigned subtraction beside it from wrapping. Issued at 1010 and
  // read at 1000, a code is 10 seconds ahead, which is held against the skew; the other way round,
  // 10 is held against the lifetime. Both limits are inclusive.
  const bool not_ahead = at <= now_secs || at - now_secs <= kJoinQrFutureSkewSecs;
  const bool not_stale = at >= now_secs || now_secs - at <= kJoinQrTtlSecs;
  return JoinQrView{p.target.kind, std::move(p.endpoint_url), std::move(p.target.id), not_ahead && not_stale};
}

kelo::Result<JoinQrView, QrJoinDecodeError> sync_decode_join_qr(const HostCtx& host, std::string_view scanned) {
  return decode_join_qr_view(scanned, host.now_unix_secs());
}

// No path, a failed read, no record and an empty id all end as NoIdentity. The id's shape is not
// checked here; QrJoinPayload::person does that.
kelo::Result<std::string, DeviceJoinQrError> person_join_id_from_host(const HostCtx& host,
                                                                      const kelo_format::VaultIo& io) {
  const auto path = person_auth::person_auth_path_for_read(host);
  if (!path) return kelo::err(DeviceJoinQrError::NoIdentity);
  auto record = person_auth::read_person_auth(io, *path);
  if (!record || !*record || (*record)->person_id_hex.empty()) return kelo::err(DeviceJoinQrError::NoIdentity);
  return std::move((*record)->person_id_hex);
}

kelo::Result<std::string, DeviceJoinQrError> member_join_account_hash_from_host(const CommandEnv& env) {
  if (!devices::account_plane_from_host(env.state)) return kelo::err(DeviceJoinQrError::NotAMemberVault);
  const auto root = paths::active_vault_root_io_from_host(env.host, env.state.active_vault_id());
  if (!root) return kelo::err(DeviceJoinQrError::VaultAccountUnknown);
  auto record = state::read_sync_state(env.io, *root);
  if (!record || !record->account_hash_hex || record->account_hash_hex->empty())
    return kelo::err(DeviceJoinQrError::VaultAccountUnknown);
  std::string hash = std::move(*record->account_hash_hex);
  // Only a full 32-digit hash is lowered, to suit the strict check in QrJoinPayload::member_vault.
  // Any other text is returned unchanged and refused there. The casts matter because isxdigit and
  // tolower are undefined for negative char values.
  bool hex = hash.size() == 32;
  for (const char c : hash) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
  if (hex)
    for (char& c : hash) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return hash;
}

}  // namespace kelo_core::plugins::sync::qr_join
