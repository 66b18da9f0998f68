/*
 * Stores the sync endpoint settings in one file under the app's config directory and turns them,
 * and their errors, into JSON. Setting an endpoint checks the URL, reads the stored record,
 * decides whether the old invite code carries over, and writes a new record. Accepted URLs use
 * https, or http to a loopback host.
 */
#include "kelo_core/sync_state.hpp"

#include <nlohmann/json.hpp>

#include "kelo/command_error.hpp"
#include "kelo_core/host.hpp"

namespace kelo_core::plugins::sync::config {

using kelo_format::IoFailureKind;
using Kind = SyncConfigErrorKind;

std::string_view to_string(SyncConfigErrorKind kind) noexcept {
  return KELO_ENUM_NAMES(Kind, KELO_SYNC_CONFIG_ERROR_KINDS).name(kind, "Parse");
}

std::string_view to_string(const SyncConfigError& e) noexcept { return to_string(e.kind); }

// Only an Io error carries a detail, the underlying failure; the other kinds are written by name
// alone.
void to_json(nlohmann::json& j, const SyncConfigError& e) {
  j = e.kind == Kind::Io ? kelo::command_error_json(to_string(e), nlohmann::json(e.io))
                         : kelo::command_error_json(to_string(e));
}

SyncEndpointView SyncEndpointView::from(const SyncEndpointConfig& config) {
  return {config.endpoint_url, config.cert_pin_hex, config.endpoint_url && pin_source_for(*config.endpoint_url),
          config.invite_code};
}

namespace {
// An absent value becomes an explicit null, so the key is still present in the object.
nlohmann::json opt(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }
nlohmann::json pin_source(bool platform) {
  return platform ? nlohmann::json("platform_trust_store") : nlohmann::json(nullptr);
}
}  // namespace

void to_json(nlohmann::json& j, const SyncEndpointView& view) {
  j = nlohmann::json{{"endpoint_url", opt(view.endpoint_url)},
                     {"cert_pin_hex", opt(view.cert_pin_hex)},
                     {"pin_source", pin_source(view.platform_trust_store)},
                     {"invite_code", opt(view.invite_code)}};
}

void to_json(nlohmann::json& j, const SetEndpointOutcome& outcome) {
  j = nlohmann::json{{"fingerprint", opt(outcome.fingerprint)}, {"pin_source", pin_source(outcome.platform_trust_store)}};
}

std::filesystem::path config_file_in(const std::filesystem::path& dir) { return dir / kConfigFileName; }

// Creates nothing, unlike config_path_from_host, so a read does not make the directory.
ConfigResult<std::filesystem::path> config_path_for_read(const HostCtx& host) {
  auto dir = host.app_config_dir();
  if (!dir) return kelo::err(SyncConfigError::from_io(IoFailureKind::Other));
  return config_file_in(*dir);
}

ConfigResult<std::filesystem::path> config_path_from_host(const HostCtx& host, const kelo_format::VaultIo& io) {
  auto dir = host.app_config_dir();
  if (!dir) return kelo::err(SyncConfigError::from_io(IoFailureKind::Other));
  if (auto made = io.create_dir_all(*dir); !made) return kelo::err(SyncConfigError::from_io(made.error()));
  return config_file_in(*dir);
}

// Returns the first copy that decodes. No copies at all means nothing was configured and gives an
// empty record, while copies that all fail to decode give a Parse error, so a damaged file is not
// taken for an unset one.
ConfigResult<SyncEndpointConfig> read_config(const kelo_format::VaultIo& io, const std::filesystem::path& path) {
  auto copies = io.read_candidates(path);
  if (!copies) return kelo::err(SyncConfigError::from_io(copies.error()));
  if (copies->empty()) return SyncEndpointConfig{};
  for (const auto& copy : *copies)
    if (auto record = kelo_format::sync_config::decode_sync_config(copy)) return std::move(*record);
  return kelo::err(SyncConfigError::of(Kind::Parse));
}

ConfigResult<void> write_config(const kelo_format::VaultIo& io, const std::filesystem::path& path,
                                const SyncEndpointConfig& record) {
  auto text = kelo_format::sync_config::encode_sync_config(record);
  if (!text) return kelo::err(SyncConfigError::of(Kind::Parse));
  if (auto w = io.write(path, kelo_format::Bytes(text->begin(), text->end()), kelo_format::WriteOptions::vault_file());
      !w)
    return kelo::err(SyncConfigError::from_io(w.error()));
  return {};
}

ConfigResult<void> validate_endpoint_url(std::string_view url) {
  const auto invalid = kelo::err(SyncConfigError::of(Kind::InvalidUrl));
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0 || sep + 3 == url.size()) return invalid;
  const std::string_view scheme = url.substr(0, sep);
  const std::string_view rest = url.substr(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return invalid;

  std::string_view host;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return invalid;
    host = authority.substr(1, close - 1);
    // Only a port may follow the bracketed host, or "[::1]evil.example"
    // would pass for loopback while naming another host.
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && (after.front() != ':' ||
                           after.find_first_not_of("0123456789", 1) != std::string_view::npos))
      return invalid;
  } else {
    // An IPv6 address without brackets starting with a colon, such as "::1", ends up with an empty
    // host and is refused below.
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return invalid;

  // Schemes are compared in lower case only, so "HTTPS" is invalid; pin_source_for expects the
  // same spelling.
  if (scheme == "https") return {};
  if (scheme == "http") {
    if (host == "127.0.0.1" || host == "localhost" || (host == "::1" && authority.front() == '[')) return {};
    return kelo::err(SyncConfigError::of(Kind::InsecureScheme));
  }
  return invalid;
}

bool pin_source_for(std::string_view url) noexcept { return url.starts_with("https://"); }

// A supplied code wins, and a supplied empty one clears what was stored. With none supplied, the
// stored code is kept only if the URL is the same text, so it does not follow the user to another
// server; even an added trailing slash counts as a change.
std::optional<std::string> resolve_invite_code(const std::optional<std::string>& supplied,
                                               const std::optional<std::string>& stored_url,
                                               std::string_view new_url,
                                               const std::optional<std::string>& stored_code) {
  if (supplied) return supplied->empty() ? std::nullopt : supplied;
  if (stored_url && *stored_url == new_url) return stored_code;
  return std::nullopt;
}

ConfigResult<SetEndpointOutcome> set_endpoint(const std::optional<std::string>& endpoint_url,
                                              const std::optional<std::string>& /*cert_fingerprint*/,
                                              const std::optional<std::string>& invite_code, const HostCtx& host,
                                              const kelo_format::VaultIo& io) {
  auto path = config_path_from_host(host, io);
  if (!path) return kelo::err(path.error());
  // Clearing writes an empty record without reading the old one, so it works even when no stored
  // copy decodes.
  if (!endpoint_url) {
    if (auto w = write_config(io, *path, SyncEndpointConfig{}); !w) return kelo::err(w.error());
    return SetEndpointOutcome{};
  }
  // Checked before the stored record is read or replaced, so a refused URL leaves the old settings
  // in place.
  if (auto valid = validate_endpoint_url(*endpoint_url); !valid) return kelo::err(valid.error());
  auto stored = read_config(io, *path);
  if (!stored) return kelo::err(stored.error());
  // Started empty, so only the URL and the invite code set below are written.
  SyncEndpointConfig record;
  record.endpoint_url = *endpoint_url;
  record.invite_code = resolve_invite_code(invite_code, stored->endpoint_url, *endpoint_url, stored->invite_code);
  if (auto w = write_config(io, *path, record); !w) return kelo::err(w.error());
  return SetEndpointOutcome{std::nullopt, pin_source_for(*endpoint_url)};
}

}  // namespace kelo_core::plugins::sync::config
