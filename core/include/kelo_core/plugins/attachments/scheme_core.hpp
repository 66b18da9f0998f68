// The window-free core of the attachment: URI scheme, through which the
// application's own windows show attachments: which id a URI names, the one
// decryption every in-process reader of attachment content goes through, the
// HTTP answer, and the text preview.
//
// Every call reads vault.meta, the catalog and the blob afresh and forgets
// the keys it derived; nothing is cached and no lock is taken.
//
// SVG is answered with a sandboxing content policy (a document served here
// could otherwise run script that reads every other attachment), and only the
// application's page origin may read an answer across origins.
//
// Thread safety: synchronous and stateless; blocking file reads (call on the
// blocking pool or from the scheme handler's task).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelo/zeroizing.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core::plugins::attachments {

inline constexpr std::string_view kSchemeLogTarget = "kelo_core::plugins::attachments::scheme_core";
// The origin of the application's pages (the shell's page scheme).
inline constexpr std::string_view kPageOrigin = "kelo-app://localhost";
inline constexpr std::string_view kSvgContentPolicy = "sandbox; default-src 'none'; style-src 'unsafe-inline'";
inline constexpr std::size_t kTextPreviewCap = 2097152;

// The key material decryption needs, copied out of the Unlocked slot; wiped
// when dropped.
struct ServeKeys {
  SharedSingletonKey key;  // group key (tier group) or root key
  Key32 items_key;
  Id16 binding_id{};

  static ServeKeys from(const AttachmentMaterial& material) {
    return {material.key.clone(), copy_key(material.items_key), material.binding_id};
  }
};

enum class PlaintextError : std::uint8_t { NotFound = 0, Refused = 1, Internal = 2 };
// 404, 403, 500.
int status_of(PlaintextError e) noexcept;

struct SchemeResponse {
  int status = 500;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::vector<std::uint8_t> body;
};

// The id a URI names, unvalidated: the last non-empty path piece other than
// "localhost", else the host without a ".localhost" suffix unless empty or
// "localhost". The query and fragment never count.
std::optional<std::string> extract_id(std::string_view uri);

// The attachment's plaintext. Refused: a malformed id or a blob that does
// not open; NotFound: no catalog entry (a missing or unopenable catalog
// included) or no blob file; Internal: vault.meta unreadable or unparseable,
// or a blob file that cannot be read (logged at ERROR).
kelo::Result<kelo::SecretBytes, PlaintextError> decode_attachment_plaintext(const kelo_format::VaultIo& io,
                                                                            const std::filesystem::path& vault_dir,
                                                                            const ServeKeys& keys,
                                                                            std::string_view id);

// 200 with the sniffed type, or the canned answer of the failure's status.
SchemeResponse build_response(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir,
                              const ServeKeys& keys, std::string_view id);

// An empty application/octet-stream answer of `status`.
SchemeResponse canned(int status);
inline SchemeResponse bad_request() { return canned(400); }
inline SchemeResponse forbidden() { return canned(403); }
inline SchemeResponse server_error() { return canned(500); }

struct AttachmentText {
  std::string text;  // the first 2 MiB, invalid UTF-8 replaced by U+FFFD
  bool truncated = false;
};
kelo::Result<AttachmentText, PlaintextError> read_attachment_text(const kelo_format::VaultIo& io,
                                                                  const std::filesystem::path& vault_dir,
                                                                  const ServeKeys& keys, std::string_view id);

}  // namespace kelo_core::plugins::attachments
