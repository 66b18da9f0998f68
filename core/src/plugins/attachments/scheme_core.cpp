/*
 * Takes an attachment id out of a URI, decrypts that attachment and shapes it as a scheme response
 * or a text preview. extract_id only finds the candidate text; whether it is a well-formed id is
 * settled in decode_attachment_plaintext, which build_response and read_attachment_text both go
 * through. That step reads vault.meta, the catalog and the blob file in this order, as each
 * supplies what the next needs. Failures travel as PlaintextError, and status_of makes them status
 * codes.
 */
#include "kelo_core/attachments.hpp"

#include <cassert>
#include <cstdlib>

#include "kelo/log/log.hpp"
#include "kelo/utf8.hpp"
#include "kelo_core/plugins/attachments/catalog.hpp"
#include "protocol/vault/attachment_blob.hpp"
#include "plugins/attachments/scheme_core.hpp"

namespace kelo_core::plugins::attachments {

namespace {

// A view, not a copy: the text must outlive its use.
std::span<const std::uint8_t> scheme_text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

int status_of(PlaintextError e) noexcept {
  switch (e) {
    case PlaintextError::NotFound: return 404;
    case PlaintextError::Refused: return 403;
    case PlaintextError::Internal: return 500;
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when one is added.
  return 500;
}

std::optional<std::string> extract_id(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view rest = uri.substr(colon + 1);
  // Cut off before the host is split out, so a slash, colon or @ inside a query or fragment is not
  // taken for part of the address.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::optional<std::string_view> host;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    // Without a slash the path is empty; substr would throw if given npos as its start.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.starts_with('[')) {
      // A bracketed host holds colons of its own, so it is cut at the bracket and not at a port.
      // With no closing bracket, npos + 1 wraps to 0 and the host becomes empty.
      authority = authority.substr(0, authority.find(']') + 1);
    } else if (const auto port = authority.rfind(':'); port != std::string_view::npos) {
      authority = authority.substr(0, port);
    }
    host = authority;
  }
  // The path, from its last piece backwards.
  std::size_t end = rest.size();
  // Trailing slashes give empty pieces and are stepped over: in "/abc/" the first round sees an
  // empty piece after the last slash, the second finds "abc". The end > 0 test keeps end - 1 from
  // wrapping.
  while (end > 0) {
    const auto slash = rest.rfind('/', end - 1);
    const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    const auto piece = rest.substr(start, end - start);
    if (!piece.empty()) {
      // A last piece of "localhost" stops the walk; earlier pieces are not tried and the host
      // decides.
      if (piece != "localhost") return std::string(piece);
      break;
    }
    if (slash == std::string_view::npos) break;
    end = slash;
  }
  if (!host) return std::nullopt;
  std::string_view name = *host;
  constexpr std::string_view kSuffix = ".localhost";
  // A bare ".localhost" is left empty here and gives no id below.
  if (name.size() >= kSuffix.size() && name.ends_with(kSuffix)) name.remove_suffix(kSuffix.size());
  if (name.empty() || name == "localhost") return std::nullopt;
  return std::string(name);
}

kelo::Result<kelo::SecretBytes, PlaintextError> decode_attachment_plaintext(const kelo_format::VaultIo& io,
                                                                            const std::filesystem::path& vault_dir,
                                                                            const ServeKeys& keys,
                                                                            std::string_view id) {
  // Comes first because the id is later joined into a file path; one that does not decode never
  // gets that far.
  const auto id_bytes = hex_decode_id(id);
  if (!id_bytes) return kelo::err(PlaintextError::Refused);
  const auto meta = read_account_number_hash(io, vault_dir / kMetaFile);
  if (!meta) return kelo::err(PlaintextError::Internal);
  const auto generation = generation_of(*meta);

  std::string content_type;
  {
    auto catalog_key = catalog_key_for(keys.key, generation);
    auto stored = io.read(vault_dir / kCatalogFile);
    // A failed catalog read is passed on as an absent blob, so the lookup below ends in NotFound,
    // not Internal.
    std::optional<std::span<const std::uint8_t>> blob;
    if (stored) blob = std::span<const std::uint8_t>(*stored);
    auto catalog = protocol::attachments_catalog::read_or_empty_versioned(generation, catalog_key.span(),
                                                                          meta->account_number_hash, blob);
    const auto entry = catalog.find(std::string(id));
    const bool found = entry != catalog.end();
    // Copied out before the wipe, which must run on the found and not-found paths alike, hence the
    // flag instead of an early return.
    if (found) content_type = entry->second.content_type;
    protocol::attachments_catalog::wipe_attachments_catalog(catalog);
    if (!found) return kelo::err(PlaintextError::NotFound);
  }

  const auto sealed = io.read(vault_dir / kAttachmentsDir / std::string(id));
  if (!sealed) {
    if (sealed.error() == IoFailureKind::NotFound) return kelo::err(PlaintextError::NotFound);
    kelo::log::error(kSchemeLogTarget, "attachment preview blob read failed",
                     {{"stage", "read_attachment_blob_read"},
                      {"io_failure_kind", kelo::log::Debug{std::string(kelo_format::to_string(sealed.error()))}}});
    return kelo::err(PlaintextError::Internal);
  }
  // The content type is the catalog's, not a sniffed one: it goes into the decoding together with
  // the id and the binding id.
  auto plain = protocol::attachment_blob::decode_attachment_blob(*sealed, *id_bytes, scheme_text_bytes(content_type),
                                                                 keys.items_key.span(), keys.binding_id);
  if (!plain) return kelo::err(PlaintextError::Refused);
  return std::move(*plain);
}

SchemeResponse canned(int status) {
  SchemeResponse response;
  response.status = status;
  response.headers = {{"Content-Type", std::string(kOctetStream)}, {"Content-Length", "0"}};
  return response;
}

SchemeResponse build_response(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir,
                              const ServeKeys& keys, std::string_view id) {
  auto plain = decode_attachment_plaintext(io, vault_dir, keys, id);
  if (!plain) {
    switch (plain.error()) {
      case PlaintextError::NotFound:
        kelo::log::debug(kSchemeLogTarget, "", {{"stage", "scheme_lookup"}, {"status", 404}});
        break;
      case PlaintextError::Refused:
        kelo::log::debug(kSchemeLogTarget, "", {{"stage", "scheme_decode"}, {"status", 403}});
        break;
      case PlaintextError::Internal: break;
    }
    return canned(status_of(plain.error()));
  }
  // Sniffed from the decrypted bytes, so the type served can differ from the catalog's. The view
  // does not point into the plaintext and stays valid after the clear below.
  const auto content_type = sniff_or_octet_stream(*plain);
  SchemeResponse response;
  response.status = 200;
  response.body.assign(plain->begin(), plain->end());
  // The body now has its own copy; emptying the source at once avoids holding the plaintext twice
  // while the headers are built.
  plain->clear();
  plain->shrink_to_fit();
  kelo::log::debug(kSchemeLogTarget, "attachment:// served",
                   {{"stage", "scheme_serve"}, {"status", 200}, {"content_type", content_type}});
  response.headers = {{"Content-Type", std::string(content_type)},
                      {"Content-Length", std::to_string(response.body.size())},
                      {"Access-Control-Allow-Origin", std::string(kPageOrigin)},
                      {"X-Content-Type-Options", "nosniff"}};
  // SVG can carry script, so this type alone gets a content policy as well.
  if (content_type == "image/svg+xml") response.headers.emplace_back("Content-Security-Policy", kSvgContentPolicy);
  return response;
}

kelo::Result<AttachmentText, PlaintextError> read_attachment_text(const kelo_format::VaultIo& io,
                                                                  const std::filesystem::path& vault_dir,
                                                                  const ServeKeys& keys, std::string_view id) {
  auto plain = decode_attachment_plaintext(io, vault_dir, keys, id);
  if (!plain) return kelo::err(plain.error());
  AttachmentText out;
  // Content of exactly the cap is complete; one byte more counts as truncated.
  out.truncated = plain->size() > kTextPreviewCap;
  const std::size_t take = std::min(plain->size(), kTextPreviewCap);
  // The cut is made by bytes and can fall inside a multi-byte character, which a strict decoder
  // would reject.
  out.text = kelo::utf8::decode_lossy(std::string_view(reinterpret_cast<const char*>(plain->data()), take));
  return out;
}

}  // namespace kelo_core::plugins::attachments
