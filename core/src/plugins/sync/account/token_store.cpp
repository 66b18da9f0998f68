/*
 * Keeps a vault's token on disk as hex text and hands it out only together with an endpoint of
 * matching origin. Storing encodes the bytes into one line, and reading goes the other way, taking
 * the first copy that decodes. read_bound_token ties the parts together: it takes a token from the
 * token file or from the sync state, then lets endpoint_for_origin judge the state's recorded
 * origin, and a refusal there drops the token. Nothing is cached, so each call goes by the files
 * as they are.
 */
#include "plugins/sync/account/token_store.hpp"

#include "kelo/hex.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/net/http_transport.hpp"

namespace kelo_core::plugins::sync::token_store {

namespace {

using kelo_format::IoFailureKind;
namespace fs = std::filesystem;

constexpr char kDigits[] = "0123456789abcdef";

fs::path token_path(const fs::path& vault_dir) { return vault_dir / kSyncTokenFileName; }

}  // namespace

kelo::SecretString hex_secret(std::span<const std::uint8_t> bytes) {
  kelo::SecretString out;
  // Two digits per byte, reserved up front so the text need not move while it grows. 0xA7 picks
  // digit 10 and then digit 7, giving "a7".
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::optional<kelo::SecretBytes> decode_token_line(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.back() != '\n') return std::nullopt;
  // Only the last line feed is cut off: "a7\n" leaves "a7", one byte, while a carriage return or a
  // second line feed stays in the line and fails the hex test.
  const std::string_view line(reinterpret_cast<const char*>(bytes.data()), bytes.size() - 1);
  if (line.empty() || line.size() % 2 != 0 || !kelo::hex::is_ascii_hex_ci(line)) return std::nullopt;
  kelo::SecretBytes out;
  out.resize(line.size() / 2);
  if (!kelo::hex::detail::decode_into(line, out.data(), out.size(), false)) return std::nullopt;
  return out;
}

kelo_format::IoResult<std::optional<kelo::SecretBytes>> FileTokenStore::read(const kelo_format::VaultIo& io,
                                                                             const fs::path& vault_dir) {
  auto candidates = io.read_candidates(token_path(vault_dir));
  if (!candidates) {
    if (candidates.error() == IoFailureKind::NotFound) return std::optional<kelo::SecretBytes>();
    return kelo::err(candidates.error());
  }
  std::optional<kelo::SecretBytes> token;
  for (const auto& c : *candidates) {
    if (!token) token = decode_token_line(c);
  }
  // Each copy holds the token as readable hex, so the rejected ones are wiped along with the one
  // used.
  for (auto& c : *candidates) kelo::secure_wipe(c.data(), c.size());
  return token;
}

kelo_format::IoResult<void> FileTokenStore::store(const kelo_format::VaultIo& io, const fs::path& vault_dir,
                                                  std::span<const std::uint8_t> token) {
  kelo_format::Bytes text;
  text.reserve(token.size() * 2 + 1);
  for (auto b : token) {
    text.push_back(static_cast<std::uint8_t>(kDigits[b >> 4]));
    text.push_back(static_cast<std::uint8_t>(kDigits[b & 0x0f]));
  }
  // decode_token_line refuses a line without this line feed, so a file cut short does not pass for
  // a shorter token. An empty token leaves the line feed alone, which reads back as none.
  text.push_back('\n');
  return io.write(token_path(vault_dir), std::move(text), kelo_format::WriteOptions::vault_file());
}

kelo_format::IoResult<void> FileTokenStore::clear(const kelo_format::VaultIo& io, const fs::path& vault_dir) {
  auto removed = io.remove_file(token_path(vault_dir));
  if (!removed && removed.error() != IoFailureKind::NotFound) return kelo::err(removed.error());
  return {};
}

kelo::Result<std::string, SyncDeviceError> endpoint_for_origin(const HostCtx& host, const kelo_format::VaultIo& io,
                                                               const std::optional<std::string>& token_origin) {
  auto path = config::config_path_from_host(host, io);
  if (!path) return kelo::err(SyncDeviceError::Internal);
  auto record = config::read_config(io, *path);
  if (!record || !record->endpoint_url) return kelo::err(SyncDeviceError::NotConfigured);
  const std::string& url = *record->endpoint_url;
  const auto parsed = http_transport::parse_endpoint(url);
  // Plain http is accepted for a loopback host only, as a bearer token sent elsewhere that way
  // would cross the network unencrypted.
  if (!parsed || (parsed->scheme == "http" && !http_transport::is_loopback_host(parsed->host)))
    return kelo::err(SyncDeviceError::Transport);
  if (!token_origin || http_transport::endpoint_origin(url) != *token_origin)
    return kelo::err(SyncDeviceError::NotEnrolled);
  return url;
}

kelo::Result<BoundToken, SyncDeviceError> read_bound_token(const HostCtx& host, const kelo_format::VaultIo& io,
                                                           const fs::path& vault_dir, VaultBearer which) {
  kelo::SecretString token_hex;
  if (which == VaultBearer::SyncToken) {
    auto token = FileTokenStore::read(io, vault_dir);
    if (!token) return kelo::err(SyncDeviceError::Internal);
    if (!*token) return kelo::err(SyncDeviceError::NotEnrolled);
    token_hex = hex_secret(**token);
  }
  auto state = state::read_sync_state(io, vault_dir);
  if (!state) return kelo::err(SyncDeviceError::Internal);
  if (which == VaultBearer::OwnerMemberToken) {
    if (!state->owner_member_token_hex || state->owner_member_token_hex->empty())
      return kelo::err(SyncDeviceError::NotEnrolled);
    // Copied out here because the state's own string is wiped below.
    token_hex = kelo::SecretString(*state->owner_member_token_hex);
  }
  auto url = endpoint_for_origin(host, io, state->token_origin);
  // Wiped before the endpoint result is looked at, so the refusal path clears it too, as does a
  // call that asked for the sync token.
  if (state->owner_member_token_hex) kelo::wipe_string(*state->owner_member_token_hex);
  if (!url) return kelo::err(url.error());
  return BoundToken{std::move(token_hex), std::move(*url)};
}

}  // namespace kelo_core::plugins::sync::token_store
