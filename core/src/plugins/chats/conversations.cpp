// The chats store's own half: keys, catalog and conversation files, the
// title, the payload check, and the list, read, create, append, rename and
// delete of one conversation.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "kelo/hex.hpp"
#include "kelo/json_wipe.hpp"
#include "kelo/rng.hpp"
#include "kelo/utf8.hpp"
#include "kelo/uuid.hpp"
#include "pending_pairs.hpp"
#include "plugins/chats/store.hpp"
#include "kelo_core/plugins/memory/person_ai.hpp"
#include "protocol/crypto/subkey.hpp"
#include "protocol/records/chats_blob.hpp"
#include "protocol/records/chats_catalog_blob.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"

namespace kelo_core::plugins::chats {

namespace fs = std::filesystem;
using kelo::err;
using kelo_format::IoFailureKind;
using protocol::blob_envelope::EnvelopeError;
using protocol::subkey::VaultPurpose;
using MK = ChatsMutateErrorKind;
using RK = ChatsReadErrorKind;
namespace person_ai = memory::person_ai;

namespace {

// 66 bytes in total, added to a plaintext limit when the size of a sealed file is checked.
constexpr std::size_t kSealedOverhead = 34 + 32;
// 4,194,304 bytes, the largest pending tombstone file that add_pending_chats_tombstone will
// extend.
constexpr std::size_t kMaxTombstoneBytes = 4u << 20;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string_view text_of(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Asks for one byte more than allowed, so the caller can tell a file that fits from one that is
// too long without loading all of it. A result larger than `max` means too long, and each caller
// has to make that comparison.
kelo_format::IoResult<kelo_format::Bytes> read_at_most(const kelo_format::VaultIo& io, const fs::path& path,
                                                       std::size_t max) {
  return io.read_prefix(path, static_cast<std::uint64_t>(max) + 1);
}

using person_ai::seal_error;
using person_ai::SealError;

// Derives two separate keys from one basis key, one per purpose, so conversation files and the
// catalog are not sealed under the same key. The version from the basis goes into the derivation
// and is kept in the seal, because encoding and decoding need it again.
kelo::Result<VaultSeal, SealError> derive_seal(const VaultRuntimeState& state, const kelo_format::VaultIo& io,
                                               const fs::path& dir) {
  auto basis = person_ai::seal_basis(state, io, dir);
  if (!basis) return err(basis.error());
  VaultSeal seal;
  seal.version = basis->version;
  seal.vault_id = basis->vault_id;
  // A view into basis->key, so `basis` has to stay alive until both keys are derived.
  const auto base = basis->key.span();
  seal.chats_key = protocol::subkey::derive_subkey_versioned(base, seal.version, VaultPurpose::ChatsKey);
  seal.catalog_key = protocol::subkey::derive_subkey_versioned(base, seal.version, VaultPurpose::ChatsCatalogKey);
  return seal;
}

// Carries a read failure over to the error type of a change. The kinds for changes are matched one
// to one, except that an unreadable conversation is reported as CatalogUnreadable. With no default
// case, a compiler can warn when a new read kind is not handled here.
ChatsMutateError mutate_of(const ChatsReadError& e) {
  switch (e.kind) {
    case RK::SlotNotUnlocked: return MK::SlotNotUnlocked;
    case RK::InvalidVaultMeta: return MK::InvalidVaultMeta;
    case RK::Io: return ChatsMutateError::io_error(e.io);
    case RK::ConversationNotFound: return MK::ConversationNotFound;
    case RK::CatalogUnreadable:
    case RK::ConversationUnreadable: break;
  }
  return MK::CatalogUnreadable;
}

// Joins the id as it stands, without a check. An id that comes from outside or from a catalog key
// has to pass hex_decode_16 first, or separators in it could lead out of the conversations
// directory.
fs::path conversation_path(const fs::path& dir, std::string_view id) { return dir / kConversationsDir / std::string(id); }

// A catalog that exists but cannot be opened stops the change. Going on with an empty one would
// make the next save replace every entry with just the new one.
kelo::Result<ChatsCatalog, ChatsMutateError> load_catalog_for_mutation(const kelo_format::VaultIo& io,
                                                                       const fs::path& dir, const VaultSeal& seal) {
  auto catalog = read_catalog_in_dir(io, dir, seal);
  if (!catalog) return err(mutate_of(catalog.error()));
  return std::move(*catalog);
}

// The entry under `id` while it is live.
ConversationEntry* live_entry(ChatsCatalog& catalog, std::string_view id) {
  auto it = catalog.find(std::string(id));
  if (it == catalog.end() || it->second.deleted_at) return nullptr;
  return &it->second;
}

// One pass over the text, no tree built: whether it is one JSON value (RFC
// 8259, UTF-8, lone surrogates refused as the JSON reader refuses them)
// with only white space around it, and whether that value is an object
// with a member "turns". Containers are tracked on a heap stack, so depth
// costs no call stack.
class TurnsShape {
 public:
  explicit TurnsShape(std::string_view t) : t_(t) {}

  // UTF-8 is checked once up front, which lets string() pass over non-ASCII bytes without looking
  // at them. The value of "turns" may be of any type: {"turns":1} passes, while [] and
  // {"turns":[]}x do not.
  bool holds_turns() {
    if (!kelo::utf8::is_valid(t_)) return false;
    skip_ws();
    if (at_ >= t_.size() || t_[at_] != '{') return false;
    if (!value()) return false;
    skip_ws();
    return at_ == t_.size() && turns_;
  }

 private:
  // Reads one whole value from the current position. The outer loop starts a value, the inner loop
  // handles what follows it. For {"a":[1]} the object is pushed and its key read, the array is
  // pushed, 1 is read, then ] and } pop both and the empty stack ends the parse.
  bool value() {
    // Each entry: true for an object, false for an array.
    std::vector<bool> open;
    for (;;) {
      skip_ws();
      if (at_ >= t_.size()) return false;
      const char c = t_[at_];
      if (c == '{' || c == '[') {
        ++at_;
        open.push_back(c == '{');
        skip_ws();
        // An empty container is a finished value, so it is popped at once and control falls to the
        // inner loop. Without this, [] would fail because ] cannot start a value.
        if (at_ < t_.size() && t_[at_] == (c == '{' ? '}' : ']')) {
          ++at_;
          open.pop_back();
        } else if (c == '{') {
          // After the key and its colon the outer loop goes round again to read the member's
          // value. An array has no key and goes round directly.
          if (!member_key(open.size())) return false;
          continue;
        } else {
          continue;
        }
      } else if (c == '"') {
        if (!string(nullptr)) return false;
      } else if (c == 't') {
        if (!word("true")) return false;
      } else if (c == 'f') {
        if (!word("false")) return false;
      } else if (c == 'n') {
        if (!word("null")) return false;
      } else if (!number()) {
        return false;
      }
      // After a value: a separator, or the end of its containers.
      for (;;) {
        // The stack is empty only when the outermost value has just ended. What comes after it is
        // for holds_turns to judge.
        if (open.empty()) return true;
        skip_ws();
        if (at_ >= t_.size()) return false;
        const char d = t_[at_];
        if (d == ',') {
          ++at_;
          // In an object a comma must be followed by another key, so {"a":1,} is refused here. The
          // break then returns to the outer loop for the next value.
          if (open.back() && !member_key(open.size())) return false;
          break;
        }
        // The closing character has to match the innermost open container, so [1} is refused.
        if (d != (open.back() ? '}' : ']')) return false;
        ++at_;
        open.pop_back();
      }
    }
  }

  // `"key" :`, noting a "turns" of the top-level object.
  bool member_key(std::size_t depth) {
    skip_ws();
    if (at_ >= t_.size() || t_[at_] != '"') return false;
    std::string key;
    if (!string(depth == 1 ? &key : nullptr)) return false;
    if (depth == 1 && key == "turns") turns_ = true;
    skip_ws();
    if (at_ >= t_.size() || t_[at_] != ':') return false;
    ++at_;
    return true;
  }

  // Expects the position to be on the opening quote and leaves it just past the closing one. With
  // a null `out` the text is checked but not kept. Text that ends before the closing quote is
  // refused.
  bool string(std::string* out) {
    ++at_;
    while (at_ < t_.size()) {
      // Unsigned on purpose: where char is signed, the bytes of non-ASCII characters would be
      // negative and fail the control character test below.
      const auto c = static_cast<unsigned char>(t_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        if (out) out->push_back(static_cast<char>(c));
        ++at_;
        continue;
      }
      if (++at_ >= t_.size()) return false;
      const char e = t_[at_++];
      switch (e) {
        case '"': case '\\': case '/': if (out) out->push_back(e); break;
        case 'b': case 'f': case 'n': case 'r': case 't': if (out) out->push_back('?'); break;
        case 'u': {
          auto unit = hex4();
          if (!unit) return false;
          char32_t cp = *unit;
          // A low surrogate is valid only as the second half of a pair, which the next branch
          // consumes, so one met here stands alone.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (at_ + 1 >= t_.size() || t_[at_] != '\\' || t_[at_ + 1] != 'u') return false;
            at_ += 2;
            auto low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          if (out) {
            char buf[4];
            out->append(buf, kelo::utf8::encode(cp, buf));
          }
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  // Reads exactly four hex digits of either case, most significant first: 00e9 gives 0xE9. The
  // position may have moved when a bad digit is found, which does no harm because every caller
  // then gives up the whole parse.
  std::optional<char32_t> hex4() {
    if (at_ + 4 > t_.size()) return std::nullopt;
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = t_[at_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<char32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<char32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<char32_t>(c - 'A' + 10);
      else return std::nullopt;
    }
    return v;
  }

  // Needs at least one digit, which is what refuses "1.", "1e" and a lone minus sign.
  bool digits() {
    const std::size_t start = at_;
    while (at_ < t_.size() && t_[at_] >= '0' && t_[at_] <= '9') ++at_;
    return at_ > start;
  }

  // The caller has made sure there is a character at the current position.
  bool number() {
    if (t_[at_] == '-') ++at_;
    if (at_ >= t_.size()) return false;
    // A leading zero stands alone. In [01] the number ends after 0, and value() then refuses the 1
    // because it is neither a comma nor a closing bracket.
    if (t_[at_] == '0') {
      ++at_;
    } else if (!digits()) {
      return false;
    }
    if (at_ < t_.size() && t_[at_] == '.') {
      ++at_;
      if (!digits()) return false;
    }
    if (at_ < t_.size() && (t_[at_] == 'e' || t_[at_] == 'E')) {
      ++at_;
      if (at_ < t_.size() && (t_[at_] == '+' || t_[at_] == '-')) ++at_;
      if (!digits()) return false;
    }
    return true;
  }

  // Does not look at what follows the word: in [truex] the x is refused by value() as a bad
  // separator. substr shortens at the end of the text, so a cut-off word simply compares unequal.
  bool word(std::string_view w) {
    if (t_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }

  // Just the four characters JSON allows. isspace would also let through vertical tab and form
  // feed.
  void skip_ws() {
    while (at_ < t_.size() && (t_[at_] == ' ' || t_[at_] == '\t' || t_[at_] == '\n' || t_[at_] == '\r')) ++at_;
  }

  // A view, so the payload has to outlive this object.
  std::string_view t_;
  std::size_t at_ = 0;
  // Set once a top-level "turns" key is seen and not cleared again, so later members do not
  // matter.
  bool turns_ = false;
};

}  // namespace

// Guards each load, edit and save of the catalog, so that two changes cannot both start from the
// same state and lose one. The mutex is not recursive: code already holding it, such as the write
// helpers below, must not call this again.
std::unique_lock<std::mutex> lock_write() { return std::unique_lock<std::mutex>(write_mutex()); }

std::optional<std::array<std::uint8_t, 16>> hex_decode_16(std::string_view text) {
  return kelo::hex::decode_lower<16>(text);
}
std::optional<std::array<std::uint8_t, 24>> hex_decode_24(std::string_view text) {
  return kelo::hex::decode_lower<24>(text);
}

// Same derivation as seal_from_slot_for_read; the two differ only in the error type they report.
kelo::Result<VaultSeal, ChatsMutateError> seal_from_slot(const VaultRuntimeState& state,
                                                         const kelo_format::VaultIo& io, const fs::path& dir) {
  auto seal = derive_seal(state, io, dir);
  if (!seal) return err(seal_error<ChatsMutateError, MK>(seal.error()));
  return std::move(*seal);
}

kelo::Result<VaultSeal, ChatsReadError> seal_from_slot_for_read(const VaultRuntimeState& state,
                                                                const kelo_format::VaultIo& io, const fs::path& dir) {
  auto seal = derive_seal(state, io, dir);
  if (!seal) return err(seal_error<ChatsReadError, RK>(seal.error()));
  return std::move(*seal);
}

// Takes the "text" of the first turn, without line breaks and cut to kTitleChars code points. Any
// other shape of payload gives an empty title, not an error. Removed breaks are not replaced by a
// space: "a\nb" becomes "ab".
std::string derive_title(std::string_view payload) {
  // The last argument turns exceptions off, so bad JSON comes back as a discarded value.
  auto j = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
  if (j.is_discarded()) return {};
  std::string title;
  const nlohmann::json* text = nullptr;
  if (j.is_object()) {
    auto turns = j.find("turns");
    if (turns != j.end() && turns->is_array() && !turns->empty() && turns->front().is_object()) {
      auto t = turns->front().find("text");
      if (t != turns->front().end() && t->is_string()) text = &*t;
    }
  }
  if (text) {
    const std::string& s = text->get_ref<const std::string&>();
    std::size_t chars = 0;
    // Counts code points and not bytes, so the cut cannot fall inside a character. Line breaks are
    // stepped over without using up the limit.
    for (std::size_t i = 0; i < s.size() && chars < kTitleChars;) {
      const auto d = kelo::utf8::decode_one(std::string_view(s).substr(i));
      if (d.cp != U'\r' && d.cp != U'\n') {
        title.append(s, i, d.len);
        ++chars;
      }
      i += d.len;
    }
  }
  // The parsed tree holds a second copy of the conversation text. `text` points into it, so the
  // wipe has to come after the title is copied.
  kelo::wipe_json_strings(j);
  return title;
}

kelo::Result<void, ChatsMutateError> validate_turn_payload(std::string_view payload) {
  if (!TurnsShape(payload).holds_turns()) return err(ChatsMutateError(MK::InvalidTurnPayload));
  return {};
}

// Tries the candidates in the order given and returns the first that fits the size limit, opens
// and parses. No candidate at all means a vault without chats and gives an empty catalog;
// candidates of which none works are an error, so damage is not mistaken for emptiness.
kelo::Result<ChatsCatalog, ChatsReadError> read_catalog_in_dir(const kelo_format::VaultIo& io, const fs::path& dir,
                                                               const VaultSeal& seal) {
  auto candidates = io.read_candidates(dir / kCatalogFile);
  if (!candidates) return err(ChatsReadError::io_error(candidates.error()));
  if (candidates->empty()) return ChatsCatalog{};
  for (const auto& blob : *candidates) {
    // An oversized candidate is passed over like a damaged one, leaving the next its chance.
    if (blob.size() > kMaxCatalogBytes + kSealedOverhead) continue;
    auto plain = protocol::chats_catalog_blob::decode_chats_catalog_blob_versioned(
        seal.version, seal.catalog_key.span(), seal.vault_id, blob);
    if (!plain) continue;
    auto catalog = parse_catalog(text_of(*plain));
    if (catalog) return std::move(*catalog);
  }
  return err(ChatsReadError(RK::CatalogUnreadable));
}

kelo::Result<void, ChatsMutateError> write_catalog_in_dir(const kelo_format::VaultIo& io, const fs::path& dir,
                                                          const VaultSeal& seal, const ChatsCatalog& catalog) {
  const fs::path path = dir / kCatalogFile;
  // An empty catalog is stored as no file, matching how read_catalog_in_dir reads a missing one. A
  // file that is already absent counts as success.
  if (catalog.empty()) {
    auto removed = io.remove_file(path);
    if (!removed && removed.error() != IoFailureKind::NotFound) return err(ChatsMutateError::io_error(removed.error()));
    return {};
  }
  std::string json = serialise_catalog(catalog);
  // The limit applies to the plain JSON; the reader allows the same limit plus kSealedOverhead.
  if (json.size() > kMaxCatalogBytes) return err(ChatsMutateError(MK::PayloadTooLarge));
  auto blob = protocol::chats_catalog_blob::encode_chats_catalog_blob_versioned(seal.version, seal.catalog_key.span(),
                                                                                seal.vault_id, bytes_of(json));
  // Done before the result is looked at, so the plain JSON is wiped whether or not sealing worked.
  kelo::wipe_string(json);
  if (!blob) {
    if (blob.error() == EnvelopeError::Csprng) return err(ChatsMutateError(MK::RandomnessUnavailable));
    if (blob.error() == EnvelopeError::PlaintextTooLarge) return err(ChatsMutateError(MK::PayloadTooLarge));
    return err(ChatsMutateError(MK::CatalogUnreadable));
  }
  auto written = io.write(path, std::move(*blob), kelo_format::WriteOptions::vault_file());
  if (!written) return err(ChatsMutateError::io_error(written.error()));
  return {};
}

// The payload becomes the whole content of the file; nothing of an earlier version is read or
// merged. The caller holds the write lock and has already validated the payload.
kelo::Result<void, ChatsMutateError> write_conversation_file(const kelo_format::VaultIo& io, const fs::path& dir,
                                                             const VaultSeal& seal,
                                                             const std::array<std::uint8_t, 16>& id,
                                                             std::string_view payload) {
  if (payload.size() > kMaxConversationBytes) return err(ChatsMutateError(MK::PayloadTooLarge));
  auto blob = protocol::chats_blob::encode_chats_blob_versioned(seal.version, seal.chats_key.span(), seal.vault_id,
                                                                id, bytes_of(payload));
  if (!blob) {
    if (blob.error() == EnvelopeError::Csprng) return err(ChatsMutateError(MK::RandomnessUnavailable));
    if (blob.error() == EnvelopeError::PlaintextTooLarge) return err(ChatsMutateError(MK::PayloadTooLarge));
    return err(ChatsMutateError(MK::InvalidTurnPayload));
  }
  // Comes after sealing, so a payload that cannot be sealed leaves no new directory behind.
  if (auto made = io.create_dir_all(dir / kConversationsDir); !made) return err(ChatsMutateError::io_error(made.error()));
  auto written = io.write(conversation_path(dir, kelo::hex::encode_lower(id)), std::move(*blob),
                          kelo_format::WriteOptions::vault_file());
  if (!written) return err(ChatsMutateError::io_error(written.error()));
  return {};
}

// The id is decoded before it is used in a path, and its raw bytes are also passed to the decoder.
// A missing file is reported as an Io error, not as ConversationNotFound, which is left to callers
// that consult the catalog.
kelo::Result<kelo::SecretBytes, ChatsReadError> read_conversation_in_dir(const kelo_format::VaultIo& io,
                                                                         const fs::path& dir, const VaultSeal& seal,
                                                                         std::string_view id) {
  const auto raw = hex_decode_16(id);
  if (!raw) return err(ChatsReadError(RK::ConversationUnreadable));
  constexpr std::size_t kMax = kMaxConversationBytes + kSealedOverhead;
  auto blob = read_at_most(io, conversation_path(dir, id), kMax);
  if (!blob) return err(ChatsReadError::io_error(blob.error()));
  if (blob->size() > kMax) return err(ChatsReadError(RK::ConversationUnreadable));
  auto plain = protocol::chats_blob::decode_chats_blob_versioned(seal.version, seal.chats_key.span(), seal.vault_id,
                                                                 *raw, *blob);
  if (!plain) return err(ChatsReadError(RK::ConversationUnreadable));
  return std::move(*plain);
}

kelo::Result<std::vector<ConversationListRow>, ChatsReadError> chats_list_with_dir(const kelo_format::VaultIo& io,
                                                                                   const fs::path& dir,
                                                                                   const VaultRuntimeState& state) {
  auto seal = seal_from_slot_for_read(state, io, dir);
  if (!seal) return err(seal.error());
  auto catalog = read_catalog_in_dir(io, dir, *seal);
  if (!catalog) return err(catalog.error());
  std::vector<ConversationListRow> rows;
  for (auto& [id, e] : *catalog) {
    if (e.deleted_at) continue;
    // The strings are moved out, as this catalog is a local copy that is not used again. The id is
    // a map key and has to be copied.
    rows.push_back({id, e.created_at, e.deleted_at, std::move(e.folder), std::move(e.note_id), std::move(e.title),
                    e.updated_at, e.version});
  }
  // Most recently updated first; the stable sort keeps catalog order among equal times.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
  return rows;
}

kelo::Result<std::string, ChatsReadError> chats_read_with_dir(const kelo_format::VaultIo& io, const fs::path& dir,
                                                              const VaultRuntimeState& state, std::string_view id) {
  auto seal = seal_from_slot_for_read(state, io, dir);
  if (!seal) return err(seal.error());
  auto catalog = read_catalog_in_dir(io, dir, *seal);
  if (!catalog) return err(catalog.error());
  // The catalog decides what exists: a deleted conversation is not found even if its file is still
  // there.
  if (!live_entry(*catalog, id)) return err(ChatsReadError(RK::ConversationNotFound));
  auto plain = read_conversation_in_dir(io, dir, *seal, id);
  if (!plain) return err(plain.error());
  // Invalid UTF-8 is replaced instead of failing the read.
  return kelo::utf8::decode_lossy(text_of(*plain));
}

// Writes the conversation file first and the catalog second, so an entry is not saved before its
// content exists. Takes the lock before the catalog is loaded and keeps it to the end.
kelo::Result<std::string, ChatsMutateError> chats_create_with_dir(
    const kelo_format::VaultIo& io, const fs::path& dir, const VaultRuntimeState& state, VaultLifecycleHooks& hooks,
    std::uint64_t now, std::string_view payload, std::optional<std::string_view> folder,
    std::optional<std::string_view> note_id, std::optional<std::string_view> requested_id) {
  auto lock = lock_write();
  if (auto ok = validate_turn_payload(payload); !ok) return err(ok.error());
  auto seal = seal_from_slot(state, io, dir);
  if (!seal) return err(seal.error());
  auto catalog = load_catalog_for_mutation(io, dir, *seal);
  if (!catalog) return err(catalog.error());
  std::array<std::uint8_t, 16> id{};
  if (requested_id) {
    auto raw = hex_decode_16(*requested_id);
    if (!raw) return err(ChatsMutateError(MK::ConversationNotFound));
    // A live entry under the requested id makes the call a repeat: the id is returned and the new
    // payload, folder and note id are ignored. A caller can thus retry without making a second
    // conversation.
    if (auto it = catalog->find(std::string(*requested_id)); it != catalog->end()) {
      // A deleted conversation is never revived, nor reported as made.
      if (it->second.deleted_at) return err(ChatsMutateError(MK::ConversationNotFound));
      return std::string(*requested_id);
    }
    id = *raw;
  } else {
    kelo_core::rng::OsRng rng;
    // A version 7 UUID starts with the time, so ids generated later generally sort later.
    auto uuid = kelo::Uuid::new_v7(now, rng);
    if (!uuid) return err(ChatsMutateError(MK::RandomnessUnavailable));
    id = uuid->bytes;
  }
  const std::string id_hex = kelo::hex::encode_lower(id);
  ConversationEntry entry;
  entry.created_at = now;
  entry.updated_at = now;
  entry.version = 1;
  entry.title = derive_title(payload);
  if (folder) entry.folder = std::string(*folder);
  if (note_id) entry.note_id = std::string(*note_id);
  if (auto wrote = write_conversation_file(io, dir, *seal, id, payload); !wrote) return err(wrote.error());
  (*catalog)[id_hex] = std::move(entry);
  // Without its catalog entry the new file would be unreachable, so it is removed again. The
  // outcome of that removal is ignored because the write error is the one to report.
  if (auto written = write_catalog_in_dir(io, dir, *seal, *catalog); !written) {
    (void)io.remove_file(conversation_path(dir, id_hex));
    return err(written.error());
  }
  // Signalled only after both writes succeeded; the repeat path above changes nothing and does not
  // signal.
  hooks.bump_local_change();
  return id_hex;
}

// The payload replaces the stored file as a whole, so it has to carry the earlier turns as well as
// the new ones. Title, folder and note id stay as they are.
kelo::Result<void, ChatsMutateError> chats_append_turn_with_dir(const kelo_format::VaultIo& io, const fs::path& dir,
                                                                const VaultRuntimeState& state,
                                                                VaultLifecycleHooks& hooks, std::uint64_t now,
                                                                std::string_view id, std::string_view payload) {
  auto lock = lock_write();
  if (auto ok = validate_turn_payload(payload); !ok) return err(ok.error());
  auto seal = seal_from_slot(state, io, dir);
  if (!seal) return err(seal.error());
  auto catalog = load_catalog_for_mutation(io, dir, *seal);
  if (!catalog) return err(catalog.error());
  ConversationEntry* entry = live_entry(*catalog, id);
  if (!entry) return err(ChatsMutateError(MK::ConversationNotFound));
  // A catalog key need not be a valid id, and without the raw bytes there is neither a file name
  // nor anything to seal under.
  const auto raw = hex_decode_16(id);
  if (!raw) return err(ChatsMutateError(MK::ConversationNotFound));
  if (auto wrote = write_conversation_file(io, dir, *seal, *raw, payload); !wrote) return err(wrote.error());
  entry->updated_at = now;
  entry->version += 1;
  if (auto written = write_catalog_in_dir(io, dir, *seal, *catalog); !written) return err(written.error());
  hooks.bump_local_change();
  return {};
}

// Touches only the catalog, where the title lives. The title is stored as given, without the
// shortening derive_title applies.
kelo::Result<void, ChatsMutateError> chats_rename_with_dir(const kelo_format::VaultIo& io, const fs::path& dir,
                                                           const VaultRuntimeState& state, VaultLifecycleHooks& hooks,
                                                           std::uint64_t now, std::string_view id,
                                                           std::string_view title) {
  auto lock = lock_write();
  auto seal = seal_from_slot(state, io, dir);
  if (!seal) return err(seal.error());
  auto catalog = load_catalog_for_mutation(io, dir, *seal);
  if (!catalog) return err(catalog.error());
  ConversationEntry* entry = live_entry(*catalog, id);
  if (!entry) return err(ChatsMutateError(MK::ConversationNotFound));
  entry->title = std::string(title);
  entry->updated_at = now;
  entry->version += 1;
  if (auto written = write_catalog_in_dir(io, dir, *seal, *catalog); !written) return err(written.error());
  hooks.bump_local_change();
  return {};
}

// Best effort: it returns nothing, and the deletion goes ahead whether or not the pair was
// recorded. It reads, extends and rewrites the file, so the caller has to hold the write lock.
void add_pending_chats_tombstone(const kelo_format::VaultIo& io, const fs::path& dir,
                                 const std::array<std::uint8_t, 16>& id) {
  const fs::path path = pending_chats_tombstones_path(dir);
  std::vector<pending_pairs::Pair> pairs;
  auto bytes = read_at_most(io, path, kMaxTombstoneBytes);
  // Only a missing file counts as an empty list. If the file cannot be read, is too long or does
  // not parse, it is left alone, since rewriting it would drop the pairs it holds.
  if (!bytes && bytes.error() != IoFailureKind::NotFound) return;
  if (bytes) {
    if (bytes->size() > kMaxTombstoneBytes) return;
    auto parsed = pending_pairs::parse(*bytes, false);
    if (!parsed) return;
    pairs = std::move(*parsed);
  }
  // An id already listed keeps its first nonce, and the file is not rewritten.
  if (std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == id; })) return;
  pending_pairs::Nonce nonce{};
  kelo_core::rng::OsRng rng;
  if (!rng.try_fill_bytes(nonce)) return;
  pairs.emplace_back(id, nonce);
  const std::string text = pending_pairs::format(pairs);
  (void)io.write(path, kelo_format::Bytes(text.begin(), text.end()), kelo_format::WriteOptions::vault_file());
}

// Marks the entry deleted and saves that first, then records the tombstone and removes the file.
// If a later step fails, the conversation is already gone from lists and reads.
kelo::Result<void, ChatsMutateError> chats_delete_with_dir(const kelo_format::VaultIo& io, const fs::path& dir,
                                                           const VaultRuntimeState& state, VaultLifecycleHooks& hooks,
                                                           std::uint64_t now, std::string_view id) {
  auto lock = lock_write();
  auto seal = seal_from_slot(state, io, dir);
  if (!seal) return err(seal.error());
  auto catalog = load_catalog_for_mutation(io, dir, *seal);
  if (!catalog) return err(catalog.error());
  auto it = catalog->find(std::string(id));
  if (it == catalog->end()) return err(ChatsMutateError(MK::ConversationNotFound));
  // Deleting twice succeeds without a new time, version or change signal.
  if (it->second.deleted_at) return {};
  // The entry stays in the catalog as a mark, which is how chats_create_with_dir knows to refuse
  // the id later.
  it->second.deleted_at = now;
  it->second.updated_at = now;
  it->second.version += 1;
  if (auto written = write_catalog_in_dir(io, dir, *seal, *catalog); !written) return err(written.error());
  // A catalog key that is not an id is never turned into a path.
  const auto raw = hex_decode_16(id);
  // The catalog has changed even though there is no file to remove, so the change is still
  // signalled.
  if (!raw) {
    hooks.bump_local_change();
    return {};
  }
  // Recorded before the removal, so an error from the removal does not skip it.
  add_pending_chats_tombstone(io, dir, *raw);
  auto removed = io.remove_file(conversation_path(dir, id));
  if (!removed && removed.error() != IoFailureKind::NotFound) return err(ChatsMutateError::io_error(removed.error()));
  hooks.bump_local_change();
  return {};
}

// Splits out the longest possible runs of lower-case hex digits: "x=ab12 F0" gives "ab12" and "0".
// A run of 65 digits stays one run and is not cut to 64. The results are views into `text`, which
// has to outlive them.
std::vector<std::string_view> hex_runs(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  const auto lower_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  while (at < text.size()) {
    while (at < text.size() && !lower_hex(text[at])) ++at;
    const std::size_t start = at;
    while (at < text.size() && lower_hex(text[at])) ++at;
    if (at > start) out.push_back(text.substr(start, at - start));
  }
  return out;
}

// Looks only at live conversations. One that cannot be read fails the whole scan, because a
// partial set would make its attachments look unused.
kelo::Result<std::set<std::string>, ChatsReadError> referenced_attachment_ids_in_dir(const kelo_format::VaultIo& io,
                                                                                     const fs::path& dir,
                                                                                     const VaultRuntimeState& state) {
  auto seal = seal_from_slot_for_read(state, io, dir);
  if (!seal) return err(seal.error());
  auto catalog = read_catalog_in_dir(io, dir, *seal);
  if (!catalog) return err(catalog.error());
  std::set<std::string> ids;
  for (const auto& [id, e] : *catalog) {
    if (e.deleted_at) continue;
    auto plain = read_conversation_in_dir(io, dir, *seal, id);
    if (!plain) return err(plain.error());
    std::string text = kelo::utf8::decode_lossy(text_of(*plain));
    for (auto run : hex_runs(text))
      if (run.size() == 64) ids.emplace(run);
    // Comes after the loop because the runs point into this text; the set holds its own copies by
    // then.
    kelo::wipe_string(text);
  }
  return ids;
}

// Chooses between the vault's files and the person's record as on_store does for the commands, and
// like the other reads takes no lock. `store` has to live until the scan returns.
kelo::Result<std::set<std::string>, ChatsReadError> referenced_attachment_ids_with_dir(const kelo_format::VaultIo& io,
                                                                                       const fs::path& dir,
                                                                                       const VaultRuntimeState& state) {
  if (!person_ai::person_ai_is_private(state)) return referenced_attachment_ids_in_dir(io, dir, state);
  auto store = person_ai::open_for_active(io, dir, state);
  if (!store) return err(ChatsReadError(RK::CatalogUnreadable));
  return referenced_attachment_ids_in_dir(**store, dir, state);
}

}  // namespace kelo_core::plugins::chats
