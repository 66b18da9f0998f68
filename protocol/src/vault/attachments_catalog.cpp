/*
 * Turns the catalog of attachment metadata into an encrypted blob and back. Writing goes from the
 * map to canonical JSON, through a trial decode, into the singleton envelope; reading opens the
 * envelope and runs the strict parser over the plaintext. Writer and parser have to change
 * together, because the encoder refuses text that its own parser would not read. The protocol
 * version comes either from the caller or from the blob's magic.
 */
#include "protocol/vault/attachments_catalog.hpp"

#include <string_view>

#include "format_bytes.hpp"
#include "kelo/zeroizing.hpp"
#include "json/json_string.hpp"
#include "protocol/crypto/blob_envelope.hpp"
#include "protocol/crypto/labels.hpp"
#include "protocol/json/canonical_json.hpp"
#include "protocol/text/nfc.hpp"

namespace protocol::attachments_catalog {
namespace env = protocol::blob_envelope;
namespace cj = protocol::canonical_json;

namespace {

// decode_attachments_catalog repeats these two magics as literals, so a change here has to be made
// there as well.
constexpr env::Magic kMagicV0_1 = env::make_magic("KLC1");
constexpr env::Magic kMagicV0_2 = env::make_magic("KLC5");
constexpr std::uint8_t kFormat = 0x00;

// Two errors are mapped by name; the rest are cast, so their numbers have to agree in both enums.
AttachmentsCatalogError from_envelope(env::EnvelopeError e) {
  switch (e) {
    case env::EnvelopeError::PlaintextTooLarge: return AttachmentsCatalogError::TooLarge;
    case env::EnvelopeError::Csprng: return AttachmentsCatalogError::Csprng;
    default: return static_cast<AttachmentsCatalogError>(static_cast<std::uint8_t>(e));
  }
}

// The strict reader. Every method returns false on any deviation from the
// writer's form; the caller then reports Malformed.
class Parser {
 public:
  explicit Parser(std::span<const std::uint8_t> in) : in_(in) {}

  bool at_end() const { return pos_ == in_.size(); }
  bool peek(std::uint8_t c) const { return pos_ < in_.size() && in_[pos_] == c; }
  // Moves on only on a match, so a failed eat leaves the position for the next alternative. It
  // does not skip whitespace, which means {"a": 1} is refused at the space.
  bool eat(std::uint8_t c) {
    if (!peek(c)) return false;
    ++pos_;
    return true;
  }

  bool parse_string(std::string& out) {
    out.clear();
    const auto n = json_string::read(in_.subspan(pos_), out, json_string::RawControl::Keep);
    if (!n) return false;
    pos_ += *n;
    return true;
  }

  // Unsigned decimal that fits 64 bits; a leading zero only for 0 itself.
  bool parse_uint(std::uint64_t& out) {
    const std::size_t start = pos_;
    std::uint64_t v = 0;
    while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') {
      const std::uint64_t d = in_[pos_] - '0';
      // Tests before multiplying, so v never wraps. With v at 1844674407370955161 a last digit of
      // 5 gives UINT64_MAX and passes; a 6 lowers the limit to 1844674407370955160 and is refused.
      if (v > (UINT64_MAX - d) / 10) return false;
      v = v * 10 + d;
      ++pos_;
    }
    const std::size_t len = pos_ - start;
    if (len == 0) return false;
    if (len > 1 && in_[start] == '0') return false;
    out = v;
    return true;
  }

  // Steps over the value of an unknown field, so an entry from a writer with more fields can still
  // be read. It is as narrow as the rest of the parser: -1 is refused at the minus sign, and 1.5
  // reads as 1 and then fails in the caller at the dot.
  bool skip_value(std::size_t depth) {
    if (pos_ >= in_.size()) return false;
    const std::uint8_t c = in_[pos_];
    if (c == '"') {
      std::string ignored;
      return parse_string(ignored);
    }
    if (c >= '0' && c <= '9') {
      std::uint64_t ignored;
      return parse_uint(ignored);
    }
    if (c == '[' || c == '{') {
      // Bounds the recursion, and with it the stack. An entry's fields come in with depth 2, so a
      // container there counts as level 3 and one nested in it as level 4.
      if (depth + 1 > kMaxDepth) return false;
      const bool object = c == '{';
      const std::uint8_t close = object ? '}' : ']';
      ++pos_;
      if (eat(close)) return true;
      while (true) {
        if (object) {
          std::string key;
          if (!parse_string(key) || !eat(':')) return false;
        }
        // After a comma a value must follow, so [1,] fails here at the bracket.
        if (!skip_value(depth + 1)) return false;
        if (eat(close)) return true;
        if (!eat(',')) return false;
      }
    }
    for (std::string_view word : {"true", "false", "null"}) {
      if (in_.size() - pos_ >= word.size() &&
          std::equal(word.begin(), word.end(), in_.begin() + static_cast<std::ptrdiff_t>(pos_))) {
        pos_ += word.size();
        return true;
      }
    }
    return false;
  }

  // One entry's "{...}" (depth 2: inside the catalog object).
  bool parse_entry(AttachmentMeta& m) {
    if (!eat('{')) return false;
    if (peek('}')) return false;  // an entry with no fields
    // These four fields are required, and the writer emits them for tombstones too, with empty
    // strings where there is nothing to say. The other known fields keep their defaults when
    // absent.
    bool has_type = false, has_created = false, has_name = false, has_size = false;
    std::string name;
    while (true) {
      if (!parse_string(name) || !eat(':')) return false;
      bool ok = true;
      if (name == "content_type") {
        ok = parse_string(m.content_type);
        has_type = true;
      } else if (name == "filename") {
        ok = parse_string(m.filename);
        has_name = true;
      } else if (name == "created_at") {
        ok = parse_uint(m.created_at);
        has_created = true;
      } else if (name == "size") {
        ok = parse_uint(m.size);
        has_size = true;
      } else if (name == "version") {
        ok = parse_uint(m.version);
      } else if (name == "deleted_at") {
        // Only a number is accepted: a null here fails parse_uint and with it the whole catalog.
        std::uint64_t v = 0;
        ok = parse_uint(v);
        m.deleted_at = v;
      } else if (name == "updated_at") {
        std::uint64_t v = 0;
        ok = parse_uint(v);
        m.updated_at = v;
      } else if (name == "scope") {
        if (peek('"')) {
          std::string s;
          ok = parse_string(s);
          m.scope = s == "chat" ? Scope::Chat : Scope::Note;
        } else {
          ok = skip_value(2);
        }
      } else if (name == "folder") {
        // A folder that is not a string is stepped over and leaves the default, as with scope
        // above.
        ok = peek('"') ? parse_string(m.folder) : skip_value(2);
      } else {
        ok = skip_value(2);
      }
      if (!ok) return false;
      if (eat('}')) break;
      if (!eat(',')) return false;
    }
    return has_type && has_created && has_name && has_size;
  }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

void push_field_name(std::vector<std::uint8_t>& out, std::string_view name, bool first) {
  if (!first) out.push_back(',');
  cj::push_json_string(out, name);
  out.push_back(':');
}

}  // namespace

// Keeps only created_at and moves the version on by one, so a live entry at version 0 becomes a
// tombstone at version 1. Filename, content type, folder and updated_at go back to their defaults.
AttachmentMeta AttachmentMeta::into_tombstone(std::uint64_t when) && {
  AttachmentMeta t;
  t.created_at = created_at;
  t.deleted_at = when;
  t.version = version + 1;
  return t;
}

// Writes field names in alphabetical order, without whitespace, and brings strings to NFC.
// Optional fields are left out, not written as null, when they are unset, empty or zero: an entry
// without a folder has no folder key. Entries follow the map's own order.
std::vector<std::uint8_t> canonical_json_encode(const AttachmentsCatalog& catalog) {
  std::vector<std::uint8_t> out;
  out.reserve(96 * catalog.size() + 2);
  out.push_back('{');
  bool first_entry = true;
  for (const auto& [id, m] : catalog) {
    if (!first_entry) out.push_back(',');
    first_entry = false;
    cj::push_json_string(out, protocol::nfc(id));
    out.push_back(':');
    out.push_back('{');
    push_field_name(out, "content_type", true);
    cj::push_json_string(out, protocol::nfc(m.content_type));
    push_field_name(out, "created_at", false);
    cj::push_json_uint64(out, m.created_at);
    if (m.deleted_at) {
      push_field_name(out, "deleted_at", false);
      cj::push_json_uint64(out, *m.deleted_at);
    }
    push_field_name(out, "filename", false);
    cj::push_json_string(out, protocol::nfc(m.filename));
    if (!m.folder.empty()) {
      push_field_name(out, "folder", false);
      cj::push_json_string(out, protocol::nfc(m.folder));
    }
    if (m.scope == Scope::Chat) {
      push_field_name(out, "scope", false);
      cj::push_json_string(out, "chat");
    }
    push_field_name(out, "size", false);
    cj::push_json_uint64(out, m.size);
    if (m.updated_at) {
      push_field_name(out, "updated_at", false);
      cj::push_json_uint64(out, *m.updated_at);
    }
    if (m.version != 0) {
      push_field_name(out, "version", false);
      cj::push_json_uint64(out, m.version);
    }
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

kelo::Result<AttachmentsCatalog, AttachmentsCatalogError> canonical_json_decode(
    std::span<const std::uint8_t> json) {
  const auto bad = kelo::err(AttachmentsCatalogError::Malformed);
  Parser p(json);
  AttachmentsCatalog catalog;
  if (!p.eat('{')) return bad;
  // The empty catalog is exactly {}, and a byte after it makes the document Malformed.
  if (p.eat('}')) return p.at_end() ? kelo::Result<AttachmentsCatalog, AttachmentsCatalogError>(catalog) : bad;
  std::string id;
  while (true) {
    if (!p.parse_string(id) || !p.eat(':')) return bad;
    // Made anew for each entry, so a folder or deleted_at missing here is not inherited from the
    // entry before.
    AttachmentMeta m;
    if (!p.parse_entry(m)) return bad;
    if (!catalog.emplace(id, std::move(m)).second) return bad;  // a repeated id voids the document
    if (p.eat('}')) break;
    if (!p.eat(',')) return bad;
  }
  if (!p.at_end()) return bad;
  return catalog;
}

kelo::Result<std::vector<std::uint8_t>, AttachmentsCatalogError> encode_attachments_catalog_versioned(
    aead::AadVersion version, std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id,
    const AttachmentsCatalog& catalog) {
  const auto json = canonical_json_encode(catalog);
  if (json.size() > kPlaintextCap) return kelo::err(AttachmentsCatalogError::TooLarge);
  // A text the reader refuses (a string that is not UTF-8, two ids equal in
  // NFC) would read as an empty catalog on every device.
  if (!canonical_json_decode(json)) return kelo::err(AttachmentsCatalogError::Malformed);
  auto out = env::encode_singleton_versioned(version, key, kMagicV0_1, kMagicV0_2, kFormat,
                                             protocol::labels::AAD_ATTACHMENTS_CATALOG, vault_id, kPlaintextCap, json);
  if (!out) return kelo::err(from_envelope(out.error()));
  return std::move(*out);
}

// Envelope failures come back as translated codes; a plaintext that opens but does not parse comes
// back as Malformed.
kelo::Result<AttachmentsCatalog, AttachmentsCatalogError> decode_attachments_catalog_versioned(
    aead::AadVersion version, std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id,
    std::span<const std::uint8_t> blob) {
  auto plain =
      env::decode_singleton_versioned(version, key, kMagicV0_1, kMagicV0_2, kFormat,
                                      protocol::labels::AAD_ATTACHMENTS_CATALOG, vault_id, kPlaintextCap, blob);
  if (!plain) return kelo::err(from_envelope(plain.error()));
  return canonical_json_decode(*plain);  // the wiping buffer is released after parsing
}

kelo::Result<AttachmentsCatalog, AttachmentsCatalogError> decode_attachments_catalog(
    std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id,
    std::span<const std::uint8_t> blob) {
  namespace fb = protocol::format_bytes;
  if (fb::has_magic(blob, "KLC5"))
    return decode_attachments_catalog_versioned(aead::AadVersion::V0_2, key, vault_id, blob);
  if (fb::has_magic(blob, "KLC1"))
    return decode_attachments_catalog_versioned(aead::AadVersion::V0_1, key, vault_id, blob);
  // Neither magic fits, so the length picks the error: 33 bytes gives TooShort, 34 gives
  // MagicMismatch.
  return kelo::err(blob.size() > 33 ? AttachmentsCatalogError::MagicMismatch : AttachmentsCatalogError::TooShort);
}

// An absent blob and one that fails to open or parse look the same to the caller. Code that has to
// tell them apart calls decode_attachments_catalog instead.
AttachmentsCatalog read_or_empty(std::span<const std::uint8_t, 32> key,
                                 const protocol::types::AccountNumberHash& vault_id,
                                 std::optional<std::span<const std::uint8_t>> blob) {
  if (!blob) return {};
  auto c = decode_attachments_catalog(key, vault_id, *blob);
  return c ? std::move(*c) : AttachmentsCatalog{};
}

AttachmentsCatalog read_or_empty_versioned(aead::AadVersion version, std::span<const std::uint8_t, 32> key,
                                           const protocol::types::AccountNumberHash& vault_id,
                                           std::optional<std::span<const std::uint8_t>> blob) {
  if (!blob) return {};
  auto c = decode_attachments_catalog_versioned(version, key, vault_id, *blob);
  return c ? std::move(*c) : AttachmentsCatalog{};
}

void wipe_attachments_catalog(AttachmentsCatalog& catalog) noexcept {
  // A key is const inside the map: each entry is taken out to wipe it.
  while (!catalog.empty()) {
    // extract hands over the map's own node, so the wipe reaches the stored strings and not a
    // copy. Each round shrinks the map, which is empty at the end.
    auto node = catalog.extract(catalog.begin());
    kelo::wipe_string(node.key());
    kelo::wipe_string(node.mapped().content_type);
    kelo::wipe_string(node.mapped().filename);
    kelo::wipe_string(node.mapped().folder);
  }
}

std::string_view to_string(AttachmentsCatalogError e) noexcept {
  return KELO_ENUM_NAMES(AttachmentsCatalogError, KELO_ATTACHMENTS_CATALOG_ERROR_KINDS).name(e, "TooShort");
}

}  // namespace protocol::attachments_catalog
