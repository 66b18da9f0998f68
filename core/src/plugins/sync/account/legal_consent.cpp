/*
 * Stores which version of the beta terms was accepted and answers whether a given version is the
 * stored one. Accepting encodes a fresh record and writes it over the file; asking reads the
 * candidates of that file and compares the version text exactly. Both first obtain the path, which
 * creates the config directory, so even the question can fail with an Io error. No state is kept
 * between calls.
 */
#include "plugins/sync/account/legal_consent.hpp"

#include <nlohmann/json.hpp>

#include "kelo/command_error.hpp"
#include "kelo_core/host.hpp"
#include "kelo_format/pretty_json.hpp"
#include "json_document.hpp"

namespace kelo_core::plugins::sync::legal_consent {

namespace {

using kelo_format::IoFailureKind;
using protocol::json_tree::JsonValue;

constexpr std::size_t kMaxDepth = 32;
constexpr std::string_view kKey = "beta_terms_version";

LegalConsentError io_error(IoFailureKind k) { return {LegalConsentErrorKind::Io, k}; }

std::optional<LegalConsent> from_object(const JsonValue::Object& obj) {
  LegalConsent r;
  bool seen = false;
  for (const auto& m : obj) {
    if (m.key != kKey) continue;
    // The scan runs to the end of the object so that a second version key is noticed. A null
    // counts as the first occurrence, so null followed by a string is refused too.
    if (seen) return std::nullopt;
    seen = true;
    if (m.value.is_null()) continue;
    const auto* s = m.value.as_string();
    if (s == nullptr) return std::nullopt;
    r.beta_terms_version = *s;
  }
  return r;
}

}  // namespace

// Only an Io error carries a detail, the kind of the failure; a Parse error is its name alone.
void to_json(nlohmann::json& j, const LegalConsentError& e) {
  if (e.kind == LegalConsentErrorKind::Parse) {
    j = kelo::command_error_json("Parse");
    return;
  }
  j = kelo::command_error_json("Io", nlohmann::json{{"io_error_kind", kelo_format::to_string(e.io)}});
}

kelo::Result<std::filesystem::path, LegalConsentError> legal_consent_path_from_host(const HostCtx& host,
                                                                                    const kelo_format::VaultIo& io) {
  auto dir = host.app_config_dir();
  if (!dir) return kelo::err(io_error(IoFailureKind::Other));
  if (auto made = io.create_dir_all(*dir); !made) return kelo::err(io_error(made.error()));
  return *dir / kLegalConsentFileName;
}

std::optional<LegalConsent> decode_legal_consent(std::span<const std::uint8_t> bytes) {
  auto v = json_document::parse_whole(bytes, kMaxDepth);
  if (!v) return std::nullopt;
  if (const auto* obj = v->as_object()) return from_object(*obj);
  // The array form holds the bare value, not an object: an array of one string is that version and
  // an array of one null is the empty record. An empty array, two elements or a nested object are
  // refused.
  if (const auto* arr = v->as_array(); arr != nullptr && arr->size() == 1) {
    const auto& only = (*arr)[0];
    if (only.is_null()) return LegalConsent{};
    if (const auto* s = only.as_string()) return LegalConsent{*s};
  }
  return std::nullopt;
}

std::string encode_legal_consent(const LegalConsent& record) {
  kelo_format::PrettyJsonWriter w;
  w.begin_object();
  w.key(kKey);
  // The key is written even without a version; a null pointer stands for the missing string.
  w.optional_string(record.beta_terms_version ? &*record.beta_terms_version : nullptr);
  w.end_object();
  return w.take();
}

kelo::Result<LegalConsent, LegalConsentError> read_legal_consent(const kelo_format::VaultIo& io,
                                                                 const std::filesystem::path& path) {
  auto candidates = io.read_candidates(path);
  if (!candidates) return kelo::err(io_error(candidates.error()));
  if (candidates->empty()) return LegalConsent{};
  // The first candidate that decodes wins, so one damaged copy does not hide a readable one. Parse
  // is reported only when none of them decodes.
  for (const auto& c : *candidates)
    if (auto record = decode_legal_consent(c)) return std::move(*record);
  return kelo::err(LegalConsentError{LegalConsentErrorKind::Parse, IoFailureKind::Other});
}

kelo::Result<void, LegalConsentError> accept_beta_terms_from_host(const HostCtx& host, const kelo_format::VaultIo& io,
                                                                  std::string_view version) {
  auto path = legal_consent_path_from_host(host, io);
  if (!path) return kelo::err(path.error());
  // Whatever was stored, readable or not, is replaced.
  LegalConsent record{std::string(version)};
  const std::string text = encode_legal_consent(record);
  auto written = io.write(*path, kelo_format::Bytes(text.begin(), text.end()), kelo_format::WriteOptions::vault_file());
  if (!written) return kelo::err(io_error(written.error()));
  return {};
}

kelo::Result<bool, LegalConsentError> beta_terms_accepted_from_host(const HostCtx& host,
                                                                    const kelo_format::VaultIo& io,
                                                                    std::string_view version) {
  auto path = legal_consent_path_from_host(host, io);
  if (!path) return kelo::err(path.error());
  auto record = read_legal_consent(io, *path);
  // A record that cannot be read answers false instead of an error, so the terms count as not
  // accepted. With "2" stored, asking for "3" is false as well, since versions are not ordered.
  return record && record->beta_terms_version && *record->beta_terms_version == version;
}

}  // namespace kelo_core::plugins::sync::legal_consent
