// The signature check of self-update packages: minisign's format, verified
// with Ed25519 over the BLAKE2b-512 hash of the package (the prehashed "ED"
// form), the key id of the signature matched against the trusted key, and
// the global signature over the signature and its trusted comment. A package
// counts only when its trusted comment also names exactly the version that
// was offered ("version:<v>"), so an older signed package cannot be passed
// off as a newer one.
//
// Thread safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace desktop::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// A public key file (an "untrusted comment:" line, then the base64 key
// line) or the bare key line; none when it is not a minisign Ed25519 key.
std::optional<PublicKey> parse_public_key(std::string_view text);

enum class VerifyError { Malformed, KeyMismatch, BadSignature, BadGlobalSignature, VersionMismatch };

// True when `signature_file` is a valid prehashed signature of `message` by
// `key`; with `version`, its trusted comment must also name that version.
std::optional<VerifyError> verify(const PublicKey& key, std::span<const std::uint8_t> message,
                                  std::string_view signature_file,
                                  std::optional<std::string_view> version = std::nullopt);

}  // namespace desktop::minisign
