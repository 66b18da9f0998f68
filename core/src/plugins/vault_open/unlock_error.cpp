/*
 * Gives unlock errors, status errors and vault summaries their outward names and JSON. An unlock
 * error is built through a factory that fills in the details of its kind, and to_json_value later
 * reads just those details back, so a factory and its switch case must change together. Vault
 * summaries go another way: to_json_text joins their text piece by piece from small serialised
 * values.
 */
#include "kelo_core/vault_open.hpp"

#include <nlohmann/json.hpp>

#include "kelo/command_error.hpp"

namespace kelo_core::plugins::vault_unlock {

using kelo_format::IoFailureKind;

std::string_view to_string(VaultUnlockErrorKind kind) noexcept {
  return KELO_ENUM_NAMES(VaultUnlockErrorKind, KELO_VAULT_UNLOCK_ERROR_KINDS).name(kind, "JoinFailure");
}

VaultUnlockError::VaultUnlockError(VaultUnlockErrorKind kind) noexcept : kind_(kind) {}

VaultUnlockError VaultUnlockError::io_error(IoFailureKind io) noexcept {
  VaultUnlockError e(VaultUnlockErrorKind::IoError);
  e.io_ = io;
  return e;
}

VaultUnlockError VaultUnlockError::kdf_memory_exceeds_host_capability(
    std::uint32_t required_mib, std::uint32_t available_mib) noexcept {
  VaultUnlockError e(VaultUnlockErrorKind::KdfMemoryExceedsHostCapability);
  e.required_mib_ = required_mib;
  e.available_mib_ = available_mib;
  return e;
}

std::string_view to_string(const VaultUnlockError& e) noexcept { return to_string(e.kind()); }

nlohmann::json to_json_value(const VaultUnlockError& e) {
  switch (e.kind()) {
    case VaultUnlockErrorKind::IoError:
      return kelo::command_error_json(to_string(e), nlohmann::json(e.io_kind()));
    case VaultUnlockErrorKind::KdfMemoryExceedsHostCapability:
      return kelo::command_error_json(
          to_string(e), nlohmann::json{{"available_mib", e.available_mib()},
                                       {"required_mib", e.required_mib()}});
    // Kinds without details carry just their name. A new kind that has details needs its own case,
    // or they are dropped here without notice.
    default:
      return kelo::command_error_json(to_string(e));
  }
}

void to_json(nlohmann::json& j, const VaultUnlockError& e) { j = to_json_value(e); }

std::string_view to_string(const VaultStatusError&) noexcept { return "IoError"; }

void to_json(nlohmann::json& j, const VaultStatusError& e) {
  j = kelo::command_error_json(to_string(e), nlohmann::json(e.io));
}

std::string_view to_string(VaultSummaryStatus s) noexcept {
  return s == VaultSummaryStatus::Exists ? "Exists" : "Corrupted";
}

void to_json(nlohmann::json& j, VaultSummaryStatus s) {
  j = nlohmann::json{{"kind", std::string(to_string(s))}};
}

// Joined by hand, so the fields come out in the order written here, whereas a plain nlohmann
// object would sort its keys. Every piece must therefore be valid JSON by itself, and the commas
// belong to the literals.
std::string to_json_text(const VaultSummary& s) {
  // A label is shown, not trusted: invalid UTF-8 is replaced, never thrown on.
  auto opt_text = [](const std::optional<std::string>& t) {
    // An absent text becomes null while an empty one stays a quoted empty string, so a reader can
    // tell the two apart.
    return t ? nlohmann::json(*t).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
             : std::string("null");
  };
  std::string out = "{\"id\":" + nlohmann::json(s.id.to_string()).dump();
  out += ",\"status\":" + nlohmann::json(s.status).dump();
  out += ",\"label\":" + opt_text(s.label);
  out += ",\"icon\":" + opt_text(s.icon);
  out += ",\"last_unlock\":" + (s.last_unlock ? std::to_string(*s.last_unlock) : "null");
  out += ",\"published\":" + std::string(s.published ? "true" : "false");
  out += ",\"label_unavailable\":" + std::string(s.label_unavailable ? "true" : "false");
  out += "}";
  return out;
}

}  // namespace kelo_core::plugins::vault_unlock
