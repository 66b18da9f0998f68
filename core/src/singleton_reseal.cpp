// Resealing one singleton blob from a source tier to a new group key.
#include <utility>

#include "kelo_core/singleton_reseal.hpp"
#include "protocol/crypto/aead.hpp"
#include "protocol/crypto/blob_envelope.hpp"
#include "protocol/prefs/codec.hpp"
#include "protocol/records/dictionary_blob.hpp"
#include "protocol/records/graph_layout_blob.hpp"
#include "protocol/records/search_blob.hpp"
#include "protocol/records/themes_blob.hpp"
#include "protocol/records/vault_indices_blob.hpp"
#include "protocol/records/workspace_blob.hpp"
#include "protocol/vault/attachments_catalog.hpp"

namespace kelo_core::plugins::vault_migrate::b2b {

namespace b2b_reseal {
namespace {

using protocol::types::AccountNumberHash;
using Key = std::span<const std::uint8_t, 32>;
using Blob = std::span<const std::uint8_t>;
using Opened = kelo::Result<kelo::SecretBytes, protocol::blob_envelope::EnvelopeError>;
using Sealed = kelo::Result<std::vector<std::uint8_t>, protocol::blob_envelope::EnvelopeError>;
// The one version passed to every versioned codec here, for opening and sealing alike, so a reseal
// changes the key and not the version.
constexpr auto kV2 = protocol::aead::AadVersion::V0_2;

// The kinds whose content is opaque bytes: one opener and one sealer each.
struct ByteCodec {
  // The name is the lookup key in reseal_shared_singleton and must match the singleton's name
  // exactly.
  std::string_view name;
  Opened (*open)(Key, const AccountNumberHash&, Blob);
  Sealed (*seal)(Key, const AccountNumberHash&, Blob);
};
// Codecs that already have the plain three-argument shape are listed directly. The themes codec
// also wants a version, so captureless lambdas, which convert to function pointers, supply it.
// Prefs, attachments and dictionary are absent because they have reseal functions of their own.
constexpr ByteCodec kByteCodecs[] = {
    {"vault.search", protocol::search_blob::decode_search_index_blob, protocol::search_blob::encode_search_index_blob},
    {"vault.workspace", protocol::workspace_blob::decode_workspace_blob, protocol::workspace_blob::encode_workspace_blob},
    {"vault.indices", protocol::vault_indices_blob::decode_vault_indices_blob,
     protocol::vault_indices_blob::encode_vault_indices_blob},
    {"vault.themes",
     [](Key k, const AccountNumberHash& h, Blob b) { return protocol::themes_blob::decode_themes_blob_versioned(kV2, k, h, b); },
     [](Key k, const AccountNumberHash& h, Blob p) { return protocol::themes_blob::encode_themes_blob_versioned(kV2, k, h, p); }},
    {"vault.graph", protocol::graph_layout_blob::decode_graph_layout_blob,
     protocol::graph_layout_blob::encode_graph_layout_blob},
};

// Each kind's own plaintext bound, as its codec enforces it.
constexpr std::pair<std::string_view, std::size_t> kPlaintextCaps[] = {
    {"vault.prefs", protocol::prefs::codec::kMaxPlaintextLen},
    {"vault.search", protocol::search_blob::kPlaintextCap},
    {"vault.attachments", protocol::attachments_catalog::kPlaintextCap},
    {"vault.workspace", protocol::workspace_blob::kPlaintextCap},
    {"vault.dictionary", protocol::dictionary_blob::kPlaintextCap},
    {"vault.indices", protocol::vault_indices_blob::kPlaintextCap},
    {"vault.themes", protocol::themes_blob::kPlaintextCap},
    {"vault.graph", protocol::graph_layout_blob::kPlaintextCap},
};

// Position of the payload format byte within the sealed blob; it is read from the blob itself, not
// from the decrypted content.
constexpr std::size_t kDictionaryFormatOffset = 5;
constexpr std::uint8_t kDictionaryFormatLegacy = 1;

// Opening and sealing failures share this one error, so the envelope's own error detail does not
// reach the caller.
B2bResult<kelo_format::Bytes> crypto_failed() { return kelo::err(B2bMigrationError::Crypto); }

// Opens with the source key and seals the same bytes under the target key. The account hash is the
// same on both sides, so the result stays bound to the account it was opened for. The plaintext
// stays in a SecretBytes and its content is not interpreted.
B2bResult<kelo_format::Bytes> reseal_bytes(const ByteCodec& codec, Blob blob, Key from, Key to,
                                           const AccountNumberHash& hash) {
  auto plain = codec.open(from, hash, blob);
  if (!plain) return crypto_failed();
  auto sealed = codec.seal(to, hash, Blob(*plain));
  if (!sealed) return crypto_failed();
  return std::move(*sealed);
}

// Works like reseal_bytes, but must also carry the payload format over, because the decrypted
// bytes alone do not tell the sealer which encoding they use. A blob whose byte 5 is 1 is sealed
// as format 1 again; anything else gets the current format. The size test comes first, so byte 5
// is read only from blobs of at least six bytes.
B2bResult<kelo_format::Bytes> reseal_dictionary(Blob blob, Key from, Key to, const AccountNumberHash& hash) {
  namespace dict = protocol::dictionary_blob;
  auto plain = dict::decode_dictionary_blob_versioned(kV2, from, hash, blob);
  if (!plain) return crypto_failed();
  // The older payload encoding stays readable only under its own format byte.
  const std::uint8_t format =
      blob.size() > kDictionaryFormatOffset && blob[kDictionaryFormatOffset] == kDictionaryFormatLegacy
          ? kDictionaryFormatLegacy
          : dict::kFormatCurrent;
  auto sealed = dict::encode_dictionary_blob_versioned_with_format(kV2, to, hash, Blob(*plain), format);
  if (!sealed) return crypto_failed();
  return std::move(*sealed);
}

// Prefs have no byte-level codec here: the blob is decoded into a view and encoded again from it,
// so the new plaintext is whatever the encoder writes for that view.
B2bResult<kelo_format::Bytes> reseal_prefs(Blob blob, Key from, Key to, const AccountNumberHash& hash) {
  auto view = protocol::prefs::codec::decode_prefs_blob_versioned(kV2, from, hash, blob);
  if (!view) return crypto_failed();
  auto sealed = protocol::prefs::codec::encode_prefs_blob_versioned(kV2, to, hash, *view);
  // Wiped after encoding, which still reads the view, and before the result is tested, so a failed
  // seal leaves no decoded prefs behind either.
  protocol::prefs::wipe_prefs_view(*view);
  if (!sealed) return crypto_failed();
  return std::move(*sealed);
}

// Follows the same decode, encode, wipe order as reseal_prefs, with the catalog as the decoded
// form. An early return between encoding and wiping would leave the decrypted catalog in memory.
B2bResult<kelo_format::Bytes> reseal_catalog(Blob blob, Key from, Key to, const AccountNumberHash& hash) {
  namespace cat = protocol::attachments_catalog;
  auto catalog = cat::decode_attachments_catalog_versioned(kV2, from, hash, blob);
  if (!catalog) return crypto_failed();
  auto sealed = cat::encode_attachments_catalog_versioned(kV2, to, hash, *catalog);
  cat::wipe_attachments_catalog(*catalog);
  if (!sealed) return crypto_failed();
  return std::move(*sealed);
}

}  // namespace
}  // namespace b2b_reseal

std::string_view to_string(B2bMigrationError e) noexcept {
  switch (e) {
    case B2bMigrationError::AlreadyMigrated: return "AlreadyMigrated";
    case B2bMigrationError::InvalidData: return "InvalidData";
    case B2bMigrationError::Crypto: return "Crypto";
    case B2bMigrationError::Randomness: return "Randomness";
    case B2bMigrationError::Io: return "Io";
  }
  // Reached only by a value outside the listed enumerators, which a cast can produce.
  return "InvalidData";
}

// The name must match exactly. The pointer refers to an entry of the shared table, so the caller
// does not own it, and null means the kind cannot be resealed.
const ResealableSingleton* find_resealable(std::string_view name) noexcept {
  for (const auto& s : RESEALABLE_SINGLETONS)
    if (s.name == name) return &s;
  return nullptr;
}

// The table holds plaintext bounds, so the envelope header and commitment lengths are added to get
// a blob length. An unknown name gives 0, which callers must read as "no such kind" and not as a
// real limit.
std::size_t max_singleton_blob_len(std::string_view name) noexcept {
  for (const auto& [kind, cap] : b2b_reseal::kPlaintextCaps)
    if (kind == name)
      return protocol::blob_envelope::ENVELOPE_HEADER_LEN + cap + protocol::aead::COMMITMENT_LEN;
  return 0;
}

// Resolves the name, derives one subkey per side, then hands over to the reseal function for that
// kind. For "vault.search" from the Owner tier, the old key comes from owner_source, the new one
// from target, and the byte codec table does the rest. A new kind needs an entry in
// RESEALABLE_SINGLETONS and a codec or branch here, plus a plaintext cap for
// max_singleton_blob_len.
B2bResult<kelo_format::Bytes> reseal_shared_singleton(std::string_view name, std::span<const std::uint8_t> blob,
                                                      SourceTier tier, KeySpan32 source_key, KeySpan32 target_group_key,
                                                      const protocol::types::AccountNumberHash& account_number_hash) {
  namespace br = b2b_reseal;
  const ResealableSingleton* kind = find_resealable(name);
  // Unknown names are turned away before any key is derived.
  if (!kind) return kelo::err(B2bMigrationError::InvalidData);
  // The tier decides how source_key is understood: as the owner's key for Owner, as a group key
  // for any other value. A wrong tier derives a different subkey, and opening the blob then fails
  // as Crypto.
  const Key32 from = tier == SourceTier::Owner
                         ? protocol::subkey::derive_subkey_v0_2(source_key, kind->owner_source)
                         : protocol::subkey::derive_group_subkey_v0_2(protocol::subkey::GroupKey(source_key),
                                                                      kind->group_source);
  // The target is always derived as a group subkey, whatever the source tier was.
  const Key32 to =
      protocol::subkey::derive_group_subkey_v0_2(protocol::subkey::GroupKey(target_group_key), kind->target);
  // These three kinds need more than a byte copy, so they are matched by name before the table is
  // searched.
  if (name == "vault.prefs") return br::reseal_prefs(blob, from.span(), to.span(), account_number_hash);
  if (name == "vault.attachments") return br::reseal_catalog(blob, from.span(), to.span(), account_number_hash);
  if (name == "vault.dictionary") return br::reseal_dictionary(blob, from.span(), to.span(), account_number_hash);
  for (const auto& codec : br::kByteCodecs)
    if (codec.name == name) return br::reseal_bytes(codec, blob, from.span(), to.span(), account_number_hash);
  // Reached when a name is listed as resealable but has neither a branch above nor a codec entry.
  return kelo::err(B2bMigrationError::InvalidData);
}

}  // namespace kelo_core::plugins::vault_migrate::b2b
