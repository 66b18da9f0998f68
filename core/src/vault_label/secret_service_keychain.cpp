// The label keychain over the freedesktop Secret Service, through the core's
// no-prompt, encrypted-session client.
#include <string>

#include "kelo/log/log.hpp"
#include "kelo_core/vault_label.hpp"
#include "secret_service/client.hpp"

namespace kelo_core::vault_label {

namespace {

namespace ss = kelo_core::secret_service;

constexpr std::string_view kKeychainTarget = "kelo_core::vault_label::keychain";

LabelError keychain_error(LabelErrorKind k) { return LabelError{k}; }

// These log fields carry the operation and the reason but not the entry name, which for a vault
// key is the vault's id.
void warn_failed(std::string_view op, std::string_view reason) {
  kelo::log::warn(kKeychainTarget, "vault-label Secret Service operation failed",
                  {{"stage", "vault_label_key"}, {"op", op}, {"reason", reason}});
}

void info_operation(std::string_view op, bool ok) {
  kelo::log::info(kKeychainTarget, "vault-label Secret Service operation",
                  {{"stage", "vault_label_key"}, {"op", op}, {"result", ok ? "ok" : "refused"}});
}

// False when no Secret Service can be used; the WARN is logged here.
bool open(ss::Connection& c) {
  // Each keychain operation opens its own connection, so a service that appears or goes away
  // between calls is noticed by the next one.
  auto opened = c.open();
  if (opened) return true;
  kelo::log::warn(kKeychainTarget,
                  "no Secret Service on this session bus; no label key can be stored or read (the "
                  "picker falls back to the neutral label)",
                  {{"stage", "vault_label_key"}, {"op", "connect"}, {"reason", opened.error()}});
  return false;
}

// Service and entry name together identify an item. Store, search and delete all build their
// attributes here; if one of them differed, stored keys would no longer be found.
ss::Attributes attributes_for(std::string_view name) {
  return ss::Attributes{std::string(label_key_service()), std::string(name)};
}

}  // namespace

// Three outcomes must stay apart: a secret, an empty optional for no matching item, and an error.
// get_or_create_entry_key() creates a new key on the empty optional, so a failure reported that
// way would lead to a stored key being replaced.
LabelResult<std::optional<kelo::SecretBytes>> SecretServiceKeychain::get(std::string_view name) const {
  ss::Connection c;
  if (!open(c)) return kelo::err(keychain_error(LabelErrorKind::KeychainUnavailable));
  auto items = ss::search(c.service(), attributes_for(name));
  if (!items) {
    warn_failed("search", items.error());
    return kelo::err(keychain_error(LabelErrorKind::Backend));
  }
  const auto matches = ss::first_unlocked(*items);
  // An unlocked match is used even when other matches are locked; the locked case matters only if
  // there is none.
  if (matches.first_unlocked != nullptr) {
    auto secret = ss::read_secret(matches.first_unlocked);
    if (!secret) {
      warn_failed("get_secret", secret.error());
      return kelo::err(keychain_error(LabelErrorKind::Backend));
    }
    return std::optional<kelo::SecretBytes>(std::move(*secret));
  }
  if (matches.any_locked) {
    kelo::log::warn(kKeychainTarget,
                    "the Secret Service holds this label key but its collection is locked; the picker "
                    "falls back to the neutral label for this launch",
                    {{"stage", "vault_label_key"}, {"event", "label_key_locked"}});
    // An error, not an empty optional: the key exists but cannot be read now, and must not be
    // taken for missing.
    return kelo::err(keychain_error(LabelErrorKind::Backend));
  }
  // Reached only when the search worked and found neither an unlocked nor a locked match.
  return std::optional<kelo::SecretBytes>();
}

LabelResult<void> SecretServiceKeychain::store(std::string_view name, std::span<const std::uint8_t> secret) const {
  ss::Connection c;
  if (!open(c)) {
    info_operation("store", false);
    return kelo::err(keychain_error(LabelErrorKind::KeychainUnavailable));
  }
  auto stored = ss::store_item(c.service(), attributes_for(name), kItemLabel, secret);
  if (!stored) {
    // A locked collection gets its own warning, but the caller sees the same Backend error as for
    // other failed writes. KeychainUnavailable is kept for a failed connection, which
    // keychain_status_with() relies on when it decides whether to retry.
    if (stored.error().locked_collection)
      kelo::log::warn(kKeychainTarget,
                      "the default collection is locked; refusing to write the label key rather than "
                      "prompting in front of a locked screen",
                      {{"stage", "vault_label_key"}, {"op", "store"}, {"reason", "locked"}});
    else
      warn_failed(stored.error().op, stored.error().reason);
    info_operation("store", false);
    return kelo::err(keychain_error(LabelErrorKind::Backend));
  }
  info_operation("store", true);
  return {};
}

// Works on everything the search returns, not just the first match, so duplicate items under one
// name go together.
LabelResult<void> SecretServiceKeychain::remove(std::string_view name) const {
  ss::Connection c;
  if (!open(c)) {
    info_operation("delete", false);
    return kelo::err(keychain_error(LabelErrorKind::KeychainUnavailable));
  }
  auto items = ss::search(c.service(), attributes_for(name));
  if (!items) {
    warn_failed("search", items.error());
    info_operation("delete", false);
    return kelo::err(keychain_error(LabelErrorKind::Backend));
  }
  const auto failures = ss::delete_items(*items);
  // Each failure is logged by itself, then one summary line gives the result. If one of three
  // items cannot be deleted, there is one warning, the summary says refused, and the caller gets
  // Backend.
  for (const auto& reason : failures) warn_failed("delete", reason);
  info_operation("delete", failures.empty());
  if (!failures.empty()) return kelo::err(keychain_error(LabelErrorKind::Backend));
  return {};
}

}  // namespace kelo_core::vault_label
