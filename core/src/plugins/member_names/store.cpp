/*
 * Keeps the member names of a vault in one sealed file that is read and rewritten as a whole. A
 * set first brings the typed name to its canonical form, then reads the map, signs the caller's
 * own entry at the next version and writes everything back; a clear takes the same path with a
 * tombstone and an empty name. That sequence takes no lock itself, so callers must hold the mutex
 * from write_mutex() around it. Names are refused strictly when typed but only patched when shown,
 * since a stored one may come from a peer.
 */
#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelo/command_error.hpp"
#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "kelo/utf8.hpp"
#include "kelo_core/member_names.hpp"
#include "kelo_core/text.hpp"
#include "singleton.hpp"

namespace kelo_core::plugins::member_names {

namespace {

namespace blob = protocol::member_names_blob;
constexpr std::string_view kTarget = "kelo_core::plugins::member_names::store";

MemberNamesError error(MemberNamesErrorKind k) { return MemberNamesError{k}; }

// What may never sit inside a name: it would rewrite the text around the
// name wherever a peer's name is shown.
bool unshowable(char32_t c) noexcept {
  // This covers the C0 controls, tab and newline included, DEL and the C1 controls. The tests
  // after it cover line and paragraph separators, directional marks, embeddings and overrides, and
  // isolates. The zero-width joiner U+200D is in none of the ranges, so joined emoji pass.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0x2028 || c == 0x2029) return true;
  if (c == 0x061C || c == 0x200E || c == 0x200F) return true;
  if (c >= 0x202A && c <= 0x202E) return true;
  return c >= 0x2066 && c <= 0x2069;
}

// White_Space trimmed at both ends of valid UTF-8.
std::string_view trim_white_space(std::string_view s) {
  // The start values are crossed on purpose: text that is all white space never moves them, so
  // begin stays past end and the result is empty. For " ab " begin becomes 1 and end 3, which
  // gives "ab"; white space between letters stays.
  std::size_t begin = s.size(), end = 0;
  for (std::size_t at = 0; at < s.size();) {
    const auto d = kelo::utf8::decode_one(s.substr(at));
    if (!kelo::utf8::is_white_space(d.cp)) {
      begin = std::min(begin, at);
      end = at + d.len;
    }
    at += d.len;
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view{};
}

}  // namespace

std::string_view to_string(MemberNamesErrorKind kind) noexcept {
  return KELO_ENUM_NAMES(MemberNamesErrorKind, KELO_MEMBER_NAMES_ERROR_KINDS).name(kind, "Codec");
}

nlohmann::json to_json_value(const MemberNamesError& e) {
  // This kind alone carries the byte limit, so the message can state it; the other kinds go
  // through io_detail.
  if (e.kind == MemberNamesErrorKind::NameTooLong)
    return kelo::command_error_json(to_string(e.kind), nlohmann::json{{"max", kMaxNameBytes}});
  return kind_error_json(to_string(e.kind), io_detail(e));
}

std::mutex& write_mutex() {
  // The mutex is never freed, so a thread that is still writing while static objects are destroyed
  // at exit does not lock a dead mutex.
  static auto* mu = new std::mutex;
  return *mu;
}

kelo::Result<MemberNamesMap, MemberNamesError> read_member_names_in_dir(const kelo_format::VaultIo& io,
                                                                        const std::filesystem::path& vault_root,
                                                                        const group_tier::GroupTier& key) {
  // Key, vault id and epoch must be the same three that write_member_names_in_dir sealed with, or
  // the decode fails.
  auto opened = singleton::open_newest_and_sweep(io, vault_root / kNamesFileName, [&](const kelo_format::Bytes& b) {
    return blob::decode_member_names_blob(key.key.span(), key.vault_id, key.key_epoch, b);
  });
  if (opened) return std::move(*opened);
  const auto& why = opened.error();
  // A missing file is the one failure that means "no names yet". Treating an undecryptable file
  // the same way would let the next set write back a map holding just the caller's entry and lose
  // everyone else's.
  if (why.is_missing()) return MemberNamesMap{};
  if (why.is_io()) return kelo::err(MemberNamesError::io_failure(why.io_kind()));
  kelo::log::warn(kTarget, "vault.member-names exists but no copy could be decrypted; refusing to treat it as empty",
                  {{"event", "member_names_undecryptable"}});
  return kelo::err(error(MemberNamesErrorKind::StoreUnreadable));
}

kelo::Result<void, MemberNamesError> write_member_names_in_dir(const kelo_format::VaultIo& io,
                                                               const std::filesystem::path& vault_root,
                                                               const group_tier::GroupTier& key,
                                                               const MemberNamesMap& map) {
  // Sealing comes before the write, so a codec failure leaves the stored file as it was.
  auto sealed = blob::encode_member_names_blob(key.key.span(), key.vault_id, key.key_epoch, map);
  if (!sealed) return kelo::err(error(MemberNamesErrorKind::Codec));
  if (auto w = io.write(vault_root / kNamesFileName, std::move(*sealed), kelo_format::WriteOptions::vault_file()); !w)
    return kelo::err(MemberNamesError::io_failure(w.error()));
  return {};
}

kelo::Result<std::string, MemberNamesError> canonical_name(std::string_view typed) {
  if (!kelo::utf8::is_valid(typed)) return kelo::err(error(MemberNamesErrorKind::NameInvalid));
  // Composing comes before the size check because it changes the length: "e" followed by U+0301
  // takes three bytes, the composed letter two. The limit counts UTF-8 bytes, not characters. The
  // trimmed name is a view into this string, hence the copy on return.
  const std::string composed = text::nfc(typed);
  const std::string_view name = trim_white_space(composed);
  if (name.empty()) return kelo::err(error(MemberNamesErrorKind::NameEmpty));
  if (name.size() > kMaxNameBytes) return kelo::err(error(MemberNamesErrorKind::NameTooLong));
  // Trimming has already run, so a tab before "Ann" is simply dropped, while a tab inside the name
  // is refused here.
  for (std::string_view rest = name; !rest.empty();) {
    const auto d = kelo::utf8::decode_one(rest);
    if (unshowable(d.cp)) return kelo::err(error(MemberNamesErrorKind::NameInvalid));
    rest.remove_prefix(d.len);
  }
  return std::string(name);
}

std::string display_name(std::string_view stored) {
  std::string out;
  out.reserve(stored.size());
  for (std::string_view rest = stored; !rest.empty();) {
    const auto d = kelo::utf8::decode_one(rest);
    // A stored name can no longer be refused, so each bad piece becomes one U+FFFD and the rest
    // stays readable. A one-byte control grows to three bytes, so the reserve above is a hint and
    // not a bound.
    if (!d.valid || unshowable(d.cp)) {
      kelo::utf8::append(out, U'\uFFFD');
    } else {
      out.append(rest.substr(0, d.len));
    }
    rest.remove_prefix(d.len);
  }
  return out;
}

std::uint64_t next_version(const MemberNamesMap& map, std::string_view person_id_text) {
  auto it = map.find(std::string(person_id_text));
  // Tombstones are found here too, so the count goes on after a clear: set gives 1, clear 2, the
  // next set 3.
  if (it == map.end()) return 1;
  // The top value stays where it is; adding one would wrap to 0 and make the newest entry look
  // like the oldest.
  if (it->second.version == std::numeric_limits<std::uint64_t>::max()) return it->second.version;
  return it->second.version + 1;
}

// This text is the map's key. Lookup and insert must both use it, since another spelling would
// miss the own entry and start again at version 1.
std::string person_id_hex(const PersonId& id) { return kelo::hex::encode_lower(id); }

namespace {

// Reads the map, signs the own entry at the next version over what was
// read, and writes the whole map back.
kelo::Result<MemberNamesMap, MemberNamesError> write_own_entry(const kelo_format::VaultIo& io,
                                                               const std::filesystem::path& vault_root,
                                                               const group_tier::GroupTier& key,
                                                               const PersonKeyPair& person, const PersonId& person_id,
                                                               bool tombstone, std::string_view name,
                                                               rng::RandomSource& rng) {
  // A failed read ends the call before anything is signed or written, which keeps an unreadable
  // store from being replaced.
  auto map = read_member_names_in_dir(io, vault_root, key);
  if (!map) return kelo::err(map.error());
  const std::string own = person_id_hex(person_id);
  auto entry = blob::sign_member_name(person, person_id, next_version(*map, own), tombstone, name, rng);
  if (!entry) return kelo::err(error(MemberNamesErrorKind::Codec));
  (*map)[own] = std::move(*entry);
  if (auto w = write_member_names_in_dir(io, vault_root, key, *map); !w) return kelo::err(w.error());
  // The caller gets the map just written and need not read the file again.
  return std::move(*map);
}

}  // namespace

kelo::Result<MemberNamesMap, MemberNamesError> set_my_name_in_dir(const kelo_format::VaultIo& io,
                                                                  const std::filesystem::path& vault_root,
                                                                  const group_tier::GroupTier& key,
                                                                  const PersonKeyPair& person,
                                                                  const PersonId& person_id, std::string_view name,
                                                                  rng::RandomSource& rng) {
  // Doing this first means a bad name costs no file access, and the signature covers the canonical
  // form, not the typed one.
  auto canonical = canonical_name(name);
  if (!canonical) return kelo::err(canonical.error());
  return write_own_entry(io, vault_root, key, person, person_id, false, *canonical, rng);
}

kelo::Result<MemberNamesMap, MemberNamesError> clear_my_name_in_dir(const kelo_format::VaultIo& io,
                                                                    const std::filesystem::path& vault_root,
                                                                    const group_tier::GroupTier& key,
                                                                    const PersonKeyPair& person,
                                                                    const PersonId& person_id,
                                                                    rng::RandomSource& rng) {
  // The empty name goes straight to the writer because canonical_name would refuse it as
  // NameEmpty.
  return write_own_entry(io, vault_root, key, person, person_id, true, "", rng);
}

}  // namespace kelo_core::plugins::member_names
