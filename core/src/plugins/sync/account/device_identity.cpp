/*
 * Keeps the device key pair as an item in the desktop's Secret Service. The functions in imp do
 * the work, each over a connection of its own, and two thin classes offer them to callers: one as
 * the backend of load_or_create, one as the program-wide key store. load_or_create generates a
 * pair only after a load that succeeded and found nothing, so the line between "no item" and
 * "failed" must hold all the way up. The last part removes the sealed key file and its attempts
 * file from the config directory.
 */
#include "plugins/sync/account/device_identity.hpp"

#include <string>

#include "kelo/log/log.hpp"
#include "plugins/sync/account/authority.hpp"
#include "secret_service/client.hpp"

namespace kelo_core::plugins::sync::device_identity {

namespace {

namespace ss = kelo_core::secret_service;
namespace dk = protocol::device_key;

constexpr std::string_view kTarget = "kelo_core::plugins::sync::device_identity";
constexpr std::string_view kStage = "device_key_secret_service";

void warn_failed(std::string_view op, std::string_view reason) {
  kelo::log::warn(kTarget, "device-key Secret Service operation failed",
                  {{"stage", kStage}, {"op", op}, {"reason", reason}});
}

void info_operation(std::string_view op, std::string_view result) {
  kelo::log::info(kTarget, "device-key keychain operation",
                  {{"stage", "device_key_keychain"}, {"op", op}, {"result", result}});
}

// On false, load and store answer Unsupported, which the authority code reads as an absent key and
// not as a fault. destroy only logs it.
bool open(ss::Connection& c) {
  auto opened = c.open();
  if (opened) return true;
  kelo::log::warn(kTarget, "no Secret Service on this session bus; the device key has no OS store",
                  {{"stage", kStage}, {"op", "connect"}, {"reason", opened.error()}});
  return false;
}

// Search, store and delete all use this same pair. If it changed, items stored earlier would no
// longer be found, and load_or_create would generate a new key beside them.
ss::Attributes attributes() { return {std::string(device_key_service()), std::string(kItemUsername)}; }

class SecretServiceBackend final : public KeyBackend {
 public:
  kelo::Result<std::optional<DeviceKeyPair>, DeviceKeyError> load() const override { return imp::load(); }
  kelo::Result<void, DeviceKeyError> store(const DeviceKeyPair& pair) const override { return imp::store(pair); }
};

class SecretServiceStore final : public device_binding::DeviceKeyStore {
 public:
  kelo::Result<DeviceKeyPair, std::string> load_or_create() const override {
    // The qualification matters: a bare load_or_create() would find this member and call itself
    // without end.
    auto pair = device_identity::load_or_create();
    if (!pair) return kelo::err(std::string(to_string(pair.error())));
    return std::move(*pair);
  }
  device_binding::ProvenAtRest load_proven_at_rest(std::string_view site) const override {
    // Goes through this object's own load() and reduces the result to three states; the specific
    // error survives only in the log.
    auto state = authority::load_proven_at_rest(*this, site);
    if (auto* present = std::get_if<authority::KeyPresent>(&state))
      return device_binding::KeyAtRest{std::move(*present->pair)};
    if (std::holds_alternative<authority::KeyAbsent>(state)) return device_binding::KeyMissingAtRest{};
    return device_binding::KeyUnreadableAtRest{};
  }
  kelo::Result<std::optional<DeviceKeyPair>, DeviceKeyError> load() const override { return imp::load(); }
  void destroy() const override { imp::destroy(); }
};

}  // namespace

std::string_view to_string(DeviceKeyError e) noexcept {
  // A value outside the list is named "Backend".
  return KELO_ENUM_NAMES(DeviceKeyError, KELO_DEVICE_KEY_STORE_ERROR_KINDS).name(e, "Backend");
}

std::string_view device_key_service() noexcept { return KELO_DEVICE_KEY_SERVICE; }

namespace imp {

// Only a probe: the connection ends with the call, and later operations open their own.
kelo::Result<void, DeviceKeyError> connect() {
  ss::Connection c;
  if (!open(c)) return kelo::err(DeviceKeyError::Unsupported);
  return {};
}

kelo::Result<std::optional<DeviceKeyPair>, DeviceKeyError> load() {
  ss::Connection c;
  if (!open(c)) return kelo::err(DeviceKeyError::Unsupported);
  auto items = ss::search(c.service(), attributes());
  if (!items) {
    warn_failed("search", items.error());
    return kelo::err(DeviceKeyError::Backend);
  }
  // One unlocked match is enough, even when other matches are locked; the locked state counts only
  // if no item can be read.
  const auto matches = ss::first_unlocked(*items);
  if (matches.first_unlocked != nullptr) {
    auto secret = ss::read_secret(matches.first_unlocked);
    if (!secret) {
      warn_failed("get_secret", secret.error());
      return kelo::err(DeviceKeyError::Backend);
    }
    // Must come before the span below, whose fixed extent requires exactly that many bytes; a
    // shorter secret would be undefined behavior. Wrong length and undecodable content both give
    // Corrupt, while a failed call to the service gives Backend.
    if (secret->size() != dk::kSecretFormBytes) return kelo::err(DeviceKeyError::Corrupt);
    auto pair = DeviceKeyPair::from_plaintext_bytes(
        std::span<const std::uint8_t, dk::kSecretFormBytes>(secret->data(), dk::kSecretFormBytes));
    if (!pair) return kelo::err(DeviceKeyError::Corrupt);
    return std::optional<DeviceKeyPair>(std::move(*pair));
  }
  if (matches.any_locked) {
    // Never unlocked and never prompted for: this cycle signs as the person.
    kelo::log::warn(kTarget,
                    "the Secret Service holds a device key but its collection is locked; this cycle signs with "
                    "the person key",
                    {{"stage", kStage}, {"event", "device_key_locked"}});
    // Has to be an error. An empty result would tell load_or_create that no key exists, and it
    // would generate a second one while the first is merely locked.
    return kelo::err(DeviceKeyError::Backend);
  }
  // Neither an unlocked nor a locked match: the only outcome that lets load_or_create generate a
  // key.
  return std::optional<DeviceKeyPair>();
}

kelo::Result<void, DeviceKeyError> store(const DeviceKeyPair& pair) {
  ss::Connection c;
  if (!open(c)) {
    info_operation("store", "refused");
    return kelo::err(DeviceKeyError::Unsupported);
  }
  const auto plain = pair.to_plaintext_bytes();
  auto stored = ss::store_item(c.service(), attributes(), kItemLabel, std::span<const std::uint8_t>(plain));
  if (!stored) {
    // The error carries its own operation name, so the warning tells which step of storing failed.
    warn_failed(stored.error().op, stored.error().reason);
    info_operation("store", "refused");
    return kelo::err(DeviceKeyError::Backend);
  }
  info_operation("store", "ok");
  return {};
}

void destroy() {
  ss::Connection c;
  if (!open(c)) {
    info_operation("delete", "unavailable");
    return;
  }
  auto items = ss::search(c.service(), attributes());
  if (!items) {
    info_operation("delete", "refused");
    return;
  }
  // Receives the whole search result, not just the first unlocked item as in load, so duplicates
  // are included. Each failure gets its own warning, and a single one makes the outcome "refused".
  const auto failures = ss::delete_items(*items);
  for (const auto& reason : failures) warn_failed("delete", reason);
  info_operation("delete", failures.empty() ? "ok" : "refused");
}

}  // namespace imp

kelo::Result<DeviceKeyPair, DeviceKeyError> load_or_create(const KeyBackend& backend) {
  auto found = backend.load();
  // A locked, unreadable or damaged item must never be replaced by a new key.
  if (!found) return kelo::err(found.error());
  if (*found) return std::move(**found);
  auto fresh = DeviceKeyPair::generate();
  if (!fresh) return kelo::err(DeviceKeyError::Csprng);
  // Stored before it is returned, so no caller works with a key the store refused; such a key
  // would be gone at the next start.
  auto stored = backend.store(*fresh);
  // The unstored pair is wiped as `fresh` goes out of scope.
  if (!stored) return kelo::err(stored.error());
  return std::move(*fresh);
}

kelo::Result<DeviceKeyPair, DeviceKeyError> load_or_create() { return load_or_create(SecretServiceBackend{}); }

}  // namespace kelo_core::plugins::sync::device_identity

namespace kelo_core::plugins::device_binding {

// The store has no state of its own and lives until the program ends, so callers may keep the
// reference.
const DeviceKeyStore& secret_service_device_key_store() {
  static const sync::device_identity::SecretServiceStore store;
  return store;
}

}  // namespace kelo_core::plugins::device_binding

namespace kelo_core::plugins::sync::device_key_pin {

std::filesystem::path sealed_path(const std::filesystem::path& dir) { return dir / "device-key.sealed"; }
std::filesystem::path attempts_path(const std::filesystem::path& dir) { return dir / "device-key.attempts"; }

// True means the file is not there afterwards: it was missing already or has been removed. If its
// presence cannot be determined the answer is false, and no removal is tried.
bool remove_if_present(const kelo_format::VaultIo& io, const std::filesystem::path& path) {
  const auto present = io.exists(path);
  if (!present) return false;
  if (!*present) return true;
  return static_cast<bool>(io.remove_file(path));
}

bool wipe(const kelo_format::VaultIo& io, const std::filesystem::path& app_config_dir) {
  // Both removals run before their results are combined. Joined directly with &&, a failure on the
  // sealed file would leave the attempts file untouched.
  const bool sealed = remove_if_present(io, sealed_path(app_config_dir));
  const bool attempts = remove_if_present(io, attempts_path(app_config_dir));
  return sealed && attempts;
}

}  // namespace kelo_core::plugins::sync::device_key_pin
