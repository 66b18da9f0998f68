/*
 * Keeps a person's private chats, memories and personality in one sealed record at kCacheFile, and
 * serves it as if it were a small file tree. Reading goes from file bytes through the blob decoder
 * to strict JSON parsing into PersonAiState, and writing runs the same path backwards. PersonAiFs
 * holds the decoded state under mu_, answers path requests from it and reseals the whole record
 * after a change. open_for_active builds it from the unlocked slot, the vault's meta file and any
 * stored record. The slot helpers decide which key applies: the profile key for a private slot,
 * the root key otherwise.
 */
#include "kelo_core/plugins/memory/person_ai.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "kelo/hex.hpp"
#include "kelo/json_wipe.hpp"
#include "kelo/utf8.hpp"
#include "plugins/memory/store.hpp"
#include "protocol/records/person_profile_blob.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"

namespace kelo_core::plugins::memory::person_ai {

namespace fs = std::filesystem;
using kelo::err;
using kelo_format::Bytes;
using kelo_format::IoFailureKind;
using kelo_format::IoResult;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kMetaFile = "vault.meta";
// Bounds the nesting decode_person_ai_state accepts, so a deeply nested record is refused while it
// is being parsed.
constexpr int kMaxDepth = 16;

void wipe_json(Json& j) { kelo::wipe_json_strings(j); }


}  // namespace

// Returns nullopt both when no personality is stored and when the stored text is not valid hex, so
// a caller cannot tell these two apart.
std::optional<std::vector<std::uint8_t>> PersonAiState::personality() const {
  if (!personality_hex) return std::nullopt;
  return kelo::hex::decode_ci_vec(*personality_hex);
}

// nullopt removes the field, while an empty span stores an empty hex string, which still counts as
// present.
void PersonAiState::set_personality(std::optional<std::span<const std::uint8_t>> bytes) {
  if (!bytes) {
    personality_hex.reset();
    return;
  }
  personality_hex = kelo::hex::encode_lower(*bytes);
}

// Checks each value before it is written and returns nullopt on the first bad one, so no partial
// text reaches the caller. With v 1 and one file "chats/a" holding the bytes 0a ff, the result is
// {"v":1,"files":{"chats/a":"0aff"}}. Absent optional fields and an empty file map are left out.
std::optional<std::string> encode_person_ai_state(const PersonAiState& s) {
  // Built by hand: the values are hex and need no escaping, and a record of
  // many megabytes is then copied once instead of escaped byte by byte.
  auto hex_ok = [](const std::string& v) { return v.size() % 2 == 0 && kelo::hex::is_ascii_hex_ci(v); };
  // Only an estimate for reserve; the string still grows if it falls short. A file "chats/a" with
  // value "0aff" adds 7 + 4 + 8 = 19.
  std::size_t size = 16;
  if (s.personality_hex) {
    if (!hex_ok(*s.personality_hex)) return std::nullopt;
    size += s.personality_hex->size() + 20;
  }
  if (s.owner_identity_code && !kelo::utf8::is_valid(*s.owner_identity_code)) return std::nullopt;
  for (const auto& [k, v] : s.files) {
    if (!hex_ok(v) || !kelo::utf8::is_valid(k)) return std::nullopt;
    size += k.size() + v.size() + 8;
  }
  std::string out;
  out.reserve(size);
  out += "{\"v\":";
  out += std::to_string(s.v);
  if (s.personality_hex) {
    out += ",\"personality_hex\":\"";
    out += *s.personality_hex;
    out += '"';
  }
  if (!s.files.empty()) {
    out += ",\"files\":{";
    bool first = true;
    for (const auto& [k, v] : s.files) {
      if (!first) out += ',';
      first = false;
      // Keys are paths and may hold quotes or backslashes, so unlike the hex values they go
      // through the JSON escaper. The strict handler throws on invalid UTF-8, which the check at
      // the top has already ruled out.
      out += nlohmann::json(k).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
      out += ":\"";
      out += v;
      out += '"';
    }
    out += '}';
  }
  if (s.owner_identity_code) {
    out += ",\"owner_identity_code\":";
    out += nlohmann::json(*s.owner_identity_code).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  }
  out += '}';
  return out;
}

// Accepts a record only as a whole: one bad field gives nullopt and nothing is kept of the rest.
// Unknown keys are ignored. A null personality_hex or owner_identity_code counts as absent, but a
// null "files" is refused because it is not an object.
std::optional<PersonAiState> decode_person_ai_state(std::span<const std::uint8_t> plaintext) {
  // nlohmann keeps the last of two equal keys; the callback sees each key
  // as it is parsed, so a repeat (at any depth) refuses the record.
  bool refused = false;
  // One set of keys for each object now open. The same key may therefore appear in two different
  // objects, but not twice in one: {"a":1,"b":{"a":2}} passes and {"a":1,"a":2} is refused.
  std::vector<std::set<std::string>> seen;
  auto cb = [&](int depth, Json::parse_event_t ev, Json& parsed) {
    if (depth > kMaxDepth) refused = true;
    if (ev == Json::parse_event_t::object_start) seen.emplace_back();
    if (ev == Json::parse_event_t::object_end && !seen.empty()) seen.pop_back();
    if (ev == Json::parse_event_t::key && !seen.empty() && parsed.is_string()) {
      if (!seen.back().insert(parsed.get_ref<const std::string&>()).second) refused = true;
    }
    // Returning false only makes the parser drop the current element, so the refused flag is what
    // finally rejects the record and must be tested after the parse.
    return !refused;
  };
  // The last argument turns exceptions off, so malformed input gives a discarded value instead of
  // a throw.
  Json j = Json::parse(plaintext.begin(), plaintext.end(), cb, false);
  std::optional<PersonAiState> out;
  if (!refused && !j.is_discarded() && j.is_object()) {
    PersonAiState s;
    bool ok = true;
    const auto v = j.find("v");
    // The version must be the unsigned integer 1. The forms "1", 1.0 and -1 are refused, and so is
    // a record without the key.
    ok = v != j.end() && v->is_number_unsigned() && v->get<std::uint64_t>() == 1;
    if (ok) {
      if (auto p = j.find("personality_hex"); p != j.end() && !p->is_null()) {
        // Decoding here is only a check; the state keeps the hex text. An odd length or a stray
        // character therefore fails at load and not at some later read.
        ok = p->is_string() && kelo::hex::decode_ci_vec(p->get_ref<const std::string&>()).has_value();
        if (ok) s.personality_hex = p->get<std::string>();
      }
    }
    if (ok) {
      if (auto f = j.find("files"); f != j.end()) {
        ok = f->is_object();
        // When "files" is not an object the loop starts at its end and does nothing, and ok stays
        // false.
        for (auto it = ok ? f->begin() : f->end(); ok && it != f->end(); ++it) {
          ok = it->is_string() && kelo::hex::decode_ci_vec(it->get_ref<const std::string&>()).has_value();
          if (ok) s.files.emplace(it.key(), it->get<std::string>());
        }
      }
    }
    if (ok) {
      if (auto c = j.find("owner_identity_code"); c != j.end() && !c->is_null()) {
        ok = c->is_string();
        if (ok) s.owner_identity_code = c->get<std::string>();
      }
    }
    if (ok) out = std::move(s);
  }
  // The fields in s are copies, so the strings in the parsed tree must be wiped apart from them.
  // This also runs for records that were refused after parsing.
  if (!j.is_discarded()) wipe_json(j);
  return out;
}

// Expects a path relative to the vault root with '/' separators, as PersonAiFs::rel builds it. The
// bare names "chats" and "memories" do not match, because the prefixes include the slash; kind_of
// treats those as directories.
bool is_private_family_path(std::string_view rel) {
  if (rel == "vault.chats" || rel == "vault.agent-memory" || rel == "pending-chats-tombstones" ||
      rel == "pending-memory-tombstones")
    return true;
  return rel.starts_with("memories/") || rel.starts_with("chats/");
}

// Private means unlocked but without a root key; a locked slot gives false. The guard must outlive
// the use of u, which points into the guarded slot.
bool person_ai_is_private(const VaultRuntimeState& state) {
  auto guard = state.slot_read_active();
  const auto* u = guard->unlocked();
  return u != nullptr && !u->root_key;
}

// True for either kind of unlocked slot: one with a root key, or one with only a person's profile.
bool ai_slot_unlocked(const VaultRuntimeState& state) {
  if (auto root = state.peek_unlocked_root_key_and_hash_clone()) return true;
  return person_ai_is_private(state);
}

// The private case is decided first and never falls through to the root key: a private slot
// without a profile gives nullopt. The key is moved out of a local clone, so the slot keeps its
// own.
std::optional<kelo::SecretArray<32>> seal_key_from_slot(const VaultRuntimeState& state) {
  if (person_ai_is_private(state)) {
    auto profile = state.clone_person_profile();
    if (!profile) return std::nullopt;
    return std::move(profile->profile_key);
  }
  auto root = state.peek_unlocked_root_key_and_hash_clone();
  if (!root) return std::nullopt;
  return std::move(root->root_key);
}

// Gathers what sealing needs: the key, the format version and the vault id. The key is looked up
// first, so a locked slot reports NoKey without touching the disk.
kelo::Result<SealBasis, SealError> seal_basis(const VaultRuntimeState& state, const kelo_format::VaultIo& io,
                                              const fs::path& dir) {
  auto key = seal_key_from_slot(state);
  if (!key) return err(SealError{SealFailure::NoKey});
  // Asks for one byte more than allowed, so that an oversized file shows up as too long instead of
  // being cut to a size that looks valid.
  auto meta = io.read_prefix(dir / "vault.meta", static_cast<std::uint64_t>(kMaxMetaBytes) + 1);
  if (!meta) return err(SealError{SealFailure::Io, meta.error()});
  // The lower bound of 4 must be checked before the magic is taken, since the view below reads
  // exactly four bytes.
  if (meta->size() < 4 || meta->size() > kMaxMetaBytes) return err(SealError{SealFailure::Meta});
  const std::string_view magic(reinterpret_cast<const char*>(meta->data()), 4);
  if (magic != "KLV1" && magic != "NTV5" && magic != "NTV6" && magic != "NTV7" && magic != "NTV8")
    return err(SealError{SealFailure::Meta});
  auto parsed = protocol::vault_meta_v0_2::parse_vault_meta_any(*meta);
  if (!parsed) return err(SealError{SealFailure::Meta});
  SealBasis basis;
  basis.key = std::move(*key);
  // The magic picks the version: a vault starting with "KLV1" seals with V0_1, and the four NTV
  // forms seal with V0_2.
  basis.version = magic == "KLV1" ? protocol::aead::AadVersion::V0_1 : protocol::aead::AadVersion::V0_2;
  basis.vault_id = parsed->account_number_hash;
  return basis;
}

std::unique_lock<std::mutex> lock_write() {
  // Created on first use and never deleted, so it stays valid for code that runs during program
  // exit. It is not recursive: a thread that already holds the returned lock must not call this
  // again.
  static auto* mutex = new std::mutex;
  return std::unique_lock<std::mutex>(*mutex);
}

// Separates "no record yet" from "a record that cannot be used". Only NotFound gives NoCache;
// other read errors, an oversized file, a failed unseal and bad JSON all give Unreadable. Callers
// rely on this to avoid replacing a record they could not read with an empty one.
StateRead read_person_ai_state(const kelo_format::VaultIo& io, const fs::path& root, const Id16& profile_id,
                               std::span<const std::uint8_t, 32> profile_key,
                               const protocol::types::AccountNumberHash& vault_id) {
  constexpr std::size_t kMax = kMaxRecordBytes + kMaxSealedOverhead;
  auto bytes = read_at_most(io, root / kCacheFile, kMax);
  if (!bytes) return {bytes.error() == IoFailureKind::NotFound ? CacheRead::NoCache : CacheRead::Unreadable, {}};
  if (bytes->size() > kMax) return {CacheRead::Unreadable, {}};
  auto plain = protocol::person_profile_blob::decode_person_profile_blob(profile_key, profile_id, vault_id, *bytes);
  if (!plain) return {CacheRead::Unreadable, {}};
  auto state = decode_person_ai_state(*plain);
  if (!state) return {CacheRead::Unreadable, {}};
  return {CacheRead::Record, std::move(*state)};
}

// Replaces the whole record, so state must hold everything that is to be kept. Returns false if
// encoding, sealing or writing fails.
bool write_person_ai_state(const kelo_format::VaultIo& io, const fs::path& root, const Id16& profile_id,
                           std::span<const std::uint8_t, 32> profile_key,
                           const protocol::types::AccountNumberHash& vault_id, const PersonAiState& state) {
  auto encoded = encode_person_ai_state(state);
  if (!encoded) return false;
  std::string json = std::move(*encoded);
  const auto* p = reinterpret_cast<const std::uint8_t*>(json.data());
  auto blob = protocol::person_profile_blob::encode_person_profile_blob(profile_key, profile_id, vault_id,
                                                                        std::span<const std::uint8_t>(p, json.size()));
  // Wiped before the blob is tested, so the plaintext is cleared on the failure path too.
  kelo::wipe_string(json);
  if (!blob) return false;
  return io.write(root / kCacheFile, std::move(*blob), kelo_format::WriteOptions::vault_file()).has_value();
}

PersonAiFs::PersonAiFs(const kelo_format::VaultIo& vault_io, fs::path root, Id16 profile_id,
                       kelo::SecretArray<32> profile_key, protocol::types::AccountNumberHash vault_id,
                       PersonAiState state)
    : vault_io_(vault_io),
      root_(std::move(root)),
      profile_id_(profile_id),
      profile_key_(std::move(profile_key)),
      vault_id_(vault_id),
      state_(std::move(state)) {}

// Compares path components and not characters, so with root /data/v the path /data/v2/chats is
// outside, while /data/v/chats/a gives "chats/a". The root itself gives an empty string, which
// differs from nullopt for a path outside.
std::optional<std::string> PersonAiFs::rel(const fs::path& path) const {
  auto r = root_.begin();
  auto p = path.begin();
  for (; r != root_.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *p != *r) return std::nullopt;
  }
  std::string out;
  for (; p != path.end(); ++p) {
    if (p->empty()) continue;
    if (!out.empty()) out.push_back('/');
    out += kelo::utf8::decode_lossy(p->string());
  }
  // Where '\' is not a path separator it can sit inside one component. Map keys and the family
  // test use '/' only.
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Sorts a path into the classes that decide how each operation treats it. For Outside, rel_out is
// left as it was; in the other cases it holds the map key. The root and names such as
// "vault.personality" fall into Other.
PersonAiFs::Kind PersonAiFs::kind_of(const fs::path& path, std::string& rel_out) const {
  auto r = rel(path);
  if (!r) return Kind::Outside;
  rel_out = std::move(*r);
  if (rel_out == kMetaFile) return Kind::Meta;
  if (rel_out == "chats" || rel_out == "memories") return Kind::Dir;
  if (is_private_family_path(rel_out)) return Kind::Private;
  return Kind::Other;
}

// Copies under the lock so that sealing and disk work can run without holding mu_.
PersonAiState PersonAiFs::snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

IoResult<void> PersonAiFs::persist() const {
  PersonAiState copy = snapshot();
  const bool ok = write_person_ai_state(vault_io_, root_, profile_id_, profile_key_.span(), vault_id_, copy);
  // The copy holds private content of its own, so its file values are wiped here and state_ stays
  // untouched.
  for (auto& [k, v] : copy.files) kelo::wipe_string(v);
  if (!ok) return err(IoFailureKind::Other);
  return {};
}

// Meta comes from the real vault, private paths from memory. Directories, outside paths and
// unknown names give Other and not NotFound, so a caller can tell a refused path from a missing
// file.
IoResult<Bytes> PersonAiFs::read(const fs::path& path) const {
  std::string r;
  switch (kind_of(path, r)) {
    case Kind::Meta: return vault_io_.read(path);
    case Kind::Private: {
      std::string hex;
      {
        // The lock covers only the lookup and the copy; decoding works on the local hex text,
        // which is wiped afterwards.
        std::lock_guard lock(mu_);
        auto it = state_.files.find(r);
        if (it == state_.files.end()) return err(IoFailureKind::NotFound);
        hex = it->second;
      }
      auto bytes = kelo::hex::decode_ci_vec(hex);
      kelo::wipe_string(hex);
      if (!bytes) return err(IoFailureKind::Other);
      return std::move(*bytes);
    }
    default: return err(IoFailureKind::Other);
  }
}

IoResult<Bytes> PersonAiFs::read_prefix(const fs::path& path, std::uint64_t max_len) const {
  std::string r;
  if (kind_of(path, r) == Kind::Meta) return vault_io_.read_prefix(path, max_len);
  auto bytes = read(path);
  // A private file is decoded in full and then cut: five stored bytes with max_len 3 give the
  // first three. A shorter file comes back whole, without an error.
  if (bytes && bytes->size() > max_len) bytes->resize(static_cast<std::size_t>(max_len));
  return bytes;
}

// Creates or replaces one entry, then rewrites the record. The caller's options are ignored,
// because the record is written with its own in write_person_ai_state.
IoResult<void> PersonAiFs::write(const fs::path& path, Bytes bytes, kelo_format::WriteOptions) const {
  std::string r;
  if (kind_of(path, r) != Kind::Private) return err(IoFailureKind::Other);
  {
    // This scope must end before persist, which takes mu_ again through snapshot.
    std::lock_guard lock(mu_);
    state_.files[r] = kelo::hex::encode_lower(bytes);
  }
  return persist();
}

IoResult<void> PersonAiFs::remove_file(const fs::path& path) const {
  std::string r;
  if (kind_of(path, r) != Kind::Private) return err(IoFailureKind::Other);
  {
    std::lock_guard lock(mu_);
    // A missing entry returns before persist, so nothing is written to disk for it.
    if (state_.files.erase(r) == 0) return err(IoFailureKind::NotFound);
  }
  return persist();
}

IoResult<void> PersonAiFs::remove_dir_all(const fs::path& path) const {
  std::string r;
  const Kind k = kind_of(path, r);
  if (k == Kind::Outside) return err(IoFailureKind::Other);
  {
    std::lock_guard lock(mu_);
    // The added slash keeps siblings apart: removing "chats/a" drops "chats/a" and "chats/a/x" but
    // leaves "chats/ab". Finding no match is not an error.
    const std::string prefix = r + "/";
    for (auto it = state_.files.begin(); it != state_.files.end();) {
      if (it->first == r || it->first.starts_with(prefix)) {
        it = state_.files.erase(it);
      } else {
        ++it;
      }
    }
  }
  return persist();
}

// Directories exist only as prefixes of file keys, so there is nothing to store and success needs
// no write.
IoResult<void> PersonAiFs::create_dir_all(const fs::path& path) const {
  std::string r;
  const Kind k = kind_of(path, r);
  if (k == Kind::Private || k == Kind::Dir) return {};
  return err(IoFailureKind::Other);
}

// Lists only "chats" and "memories", and gives an empty list when they hold nothing. With the keys
// "chats/a" and "chats/b/c", listing "chats" returns just "a"; deeper entries are skipped, not
// shown as folders.
IoResult<std::vector<kelo_format::DirEntry>> PersonAiFs::read_dir(const fs::path& path) const {
  std::string r;
  const Kind k = kind_of(path, r);
  if (k == Kind::Outside) return err(IoFailureKind::Other);
  if (k != Kind::Dir) return err(IoFailureKind::NotFound);
  const std::string prefix = r + "/";
  std::vector<std::string> names;
  {
    std::lock_guard lock(mu_);
    // The map is sorted, so the keys sharing the prefix stand together and the walk can stop at
    // the first one without it.
    for (auto it = state_.files.lower_bound(prefix); it != state_.files.end() && it->first.starts_with(prefix); ++it) {
      std::string_view rest = std::string_view(it->first).substr(prefix.size());
      if (rest.empty() || rest.find('/') != std::string_view::npos) continue;
      names.emplace_back(rest);
    }
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::vector<kelo_format::DirEntry> out;
  for (auto& n : names) out.push_back({std::move(n), false});
  return out;
}

// Unlike read, this also answers for paths outside the root, by asking the underlying store. A
// directory exists only while at least one key lies under it, although is_dir says true for it
// even when empty.
IoResult<bool> PersonAiFs::exists(const fs::path& path) const {
  std::string r;
  switch (kind_of(path, r)) {
    case Kind::Outside:
    case Kind::Meta: return vault_io_.exists(path);
    case Kind::Private: {
      std::lock_guard lock(mu_);
      return state_.files.contains(r);
    }
    case Kind::Dir: {
      std::lock_guard lock(mu_);
      const std::string prefix = r + "/";
      auto it = state_.files.lower_bound(prefix);
      return it != state_.files.end() && it->first.starts_with(prefix);
    }
    case Kind::Other: break;
  }
  return err(IoFailureKind::Other);
}

IoResult<bool> PersonAiFs::is_dir(const fs::path& path) const {
  std::string r;
  switch (kind_of(path, r)) {
    case Kind::Outside: return err(IoFailureKind::Other);
    case Kind::Meta: return vault_io_.is_dir(path);
    case Kind::Dir: return true;
    default: return false;
  }
}

// Both ends must be private paths. An existing target is overwritten, and a missing source returns
// NotFound with the target unchanged.
IoResult<void> PersonAiFs::rename(const fs::path& from, const fs::path& to) const {
  std::string a, b;
  if (kind_of(from, a) != Kind::Private || kind_of(to, b) != Kind::Private) return err(IoFailureKind::Other);
  {
    std::lock_guard lock(mu_);
    // The entry is taken out before the target is assigned, so renaming a path to itself keeps its
    // content.
    auto node = state_.files.extract(a);
    if (node.empty()) return err(IoFailureKind::NotFound);
    state_.files[b] = std::move(node.mapped());
  }
  return persist();
}

// Returns nullopt when there is no profile or when the meta file or the record cannot be used.
std::optional<std::unique_ptr<PersonAiFs>> open_for_active(const kelo_format::VaultIo& io, const fs::path& root,
                                                           const VaultRuntimeState& state) {
  auto profile = state.clone_person_profile();
  if (!profile) return std::nullopt;
  auto meta_bytes = read_at_most(io, root / kMetaFile, kMaxMetaBytes);
  if (!meta_bytes || meta_bytes->size() > kMaxMetaBytes) return std::nullopt;
  auto meta = protocol::vault_meta_v0_2::parse_vault_meta_any(*meta_bytes);
  if (!meta) return std::nullopt;
  const auto vault_id = meta->account_number_hash;
  auto read = read_person_ai_state(io, root, profile->profile_id, profile->profile_key.span(), vault_id);
  // NoCache passes and starts with an empty state. Unreadable must stop here, because the first
  // change would otherwise write that empty state over the existing record.
  if (read.outcome == CacheRead::Unreadable) return std::nullopt;
  return std::make_unique<PersonAiFs>(io, root, profile->profile_id, std::move(profile->profile_key), vault_id,
                                      std::move(read.state));
}

}  // namespace kelo_core::plugins::memory::person_ai
