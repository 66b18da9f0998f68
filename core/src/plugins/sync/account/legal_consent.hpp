// The record behind the beta-terms commands of the sync door:
// "legal-consent.json" in the app config directory, one optional version
// string, written two-space indented without a trailing line feed, 0600.
//
// Thread safety: stateless; the functions call VaultIo inline.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelo_core/sync_account.hpp"

namespace kelo_core::plugins::sync::legal_consent {

inline constexpr std::string_view kLegalConsentFileName = "legal-consent.json";

struct LegalConsent {
  std::optional<std::string> beta_terms_version;
  friend bool operator==(const LegalConsent&, const LegalConsent&) = default;
};

// The app config directory's file, after creating the directory; Io(Other)
// without one.
kelo::Result<std::filesystem::path, LegalConsentError> legal_consent_path_from_host(const HostCtx& host,
                                                                                    const kelo_format::VaultIo& io);
// An object, or an array holding one; other keys are skipped, the version
// key twice is refused, null or absent is no version.
std::optional<LegalConsent> decode_legal_consent(std::span<const std::uint8_t> bytes);
std::string encode_legal_consent(const LegalConsent& record);
// No file: the empty record.
kelo::Result<LegalConsent, LegalConsentError> read_legal_consent(const kelo_format::VaultIo& io,
                                                                 const std::filesystem::path& path);

}  // namespace kelo_core::plugins::sync::legal_consent
