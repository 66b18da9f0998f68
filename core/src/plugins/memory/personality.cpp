// The standing directives: one sealed file "vault.personality" in an
// ordinary vault, the field personality_hex of the person's record in a
// member's shared vault.
#include <set>

#include <nlohmann/json.hpp>

#include "kelo/json_wipe.hpp"
#include "kelo_core/plugins/memory/person_ai.hpp"
#include "plugins/memory/store.hpp"
#include "protocol/records/agent_personality_blob.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"

namespace kelo_core::plugins::memory {

namespace fs = std::filesystem;
using kelo::err;
using kelo_format::IoFailureKind;
using MK = MemoryMutateErrorKind;
using RK = MemoryReadErrorKind;
using PJson = nlohmann::json;

// The ordered JSON type keeps insertion order, so the text has a fixed shape:
// {"directives":[{"text":"Be brief","updated_at":5}]}. The tree is wiped here, but the returned
// string still holds the directives and is the caller's to wipe.
std::string personality_json(const PersonalityView& view) {
  nlohmann::ordered_json dirs = nlohmann::ordered_json::array();
  for (const auto& d : view.directives) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["text"] = d.text;
    o["updated_at"] = d.updated_at;
    dirs.push_back(std::move(o));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["directives"] = std::move(dirs);
  std::string text = out.dump();
  kelo::wipe_json_strings(out);
  return text;
}

// Strict reader for the text personality_json writes. A repeated key within one object, nesting
// past the limit, or a missing "directives" array gives nullopt, while an empty array gives a
// valid empty view. Extra keys are ignored.
std::optional<PersonalityView> parse_personality(std::string_view json) {
  bool refused = false;
  // Holds the keys of each object still open, innermost last, so "text" may occur once in every
  // directive but not twice in the same one.
  std::vector<std::set<std::string>> seen;
  auto cb = [&](int depth, PJson::parse_event_t ev, PJson& parsed) {
    if (depth > 8) refused = true;
    if (ev == PJson::parse_event_t::object_start) seen.emplace_back();
    if (ev == PJson::parse_event_t::object_end && !seen.empty()) seen.pop_back();
    if (ev == PJson::parse_event_t::key && !seen.empty() && parsed.is_string() &&
        !seen.back().insert(parsed.get_ref<const std::string&>()).second)
      refused = true;
    return !refused;
  };
  PJson j = PJson::parse(json.begin(), json.end(), cb, false);
  std::optional<PersonalityView> out;
  if (!refused && !j.is_discarded() && j.is_object()) {
    auto d = j.find("directives");
    if (d != j.end() && d->is_array()) {
      PersonalityView view;
      bool ok = true;
      for (const auto& e : *d) {
        if (!e.is_object()) {
          ok = false;
          break;
        }
        auto t = e.find("text");
        auto u = e.find("updated_at");
        // updated_at must be an unsigned integer; -1, 1.5 and "5" are refused. One bad entry
        // rejects the whole list, so a caller never gets a shortened one that a later save would
        // make permanent.
        if (t == e.end() || !t->is_string() || u == e.end() || !u->is_number_unsigned()) {
          ok = false;
          break;
        }
        view.directives.push_back({t->get<std::string>(), u->get<std::uint64_t>()});
      }
      if (ok) out = std::move(view);
    }
  }
  // The view owns copies of the texts, so the parsed tree is wiped separately, for refused input
  // as well.
  if (!j.is_discarded()) kelo::wipe_json_strings(j);
  return out;
}

// Reports the first problem found, with the count before the texts. Exactly kMaxDirectives entries
// and exactly kMaxTextChars characters are still allowed, and an empty list passes, since the
// writers use it to clear the personality. The length is tested before the scan, so the scan sees
// only texts within the limit.
kelo::Result<void, MemoryMutateError> validate_personality_directives(
    const std::vector<PersonalityDirective>& directives) {
  if (directives.size() > kMaxDirectives) return err(MemoryMutateError(MK::PayloadTooLarge));
  for (const auto& d : directives) {
    if (memory_text_chars(d.text) > kMaxTextChars) return err(MemoryMutateError(MK::TextTooLong));
    if (!injection_scan_clean(d.text)) return err(MemoryMutateError(MK::ScanRejected));
  }
  return {};
}

kelo::Result<PersonalityView, MemoryReadError> personality_read_with_dir(const VaultRuntimeState& state,
                                                                         const kelo_format::VaultIo& io,
                                                                         const fs::path& dir) {
  auto seal = seal_from_slot_for_read(state, io, dir);
  if (!seal) return err(seal.error());
  // The plaintext cap plus room for what sealing adds, so the largest permitted personality still
  // fits.
  constexpr std::size_t kMax = protocol::agent_personality_blob::kPlaintextCap + kMaxSealedOverhead;
  auto blob = read_at_most(io, dir / kPersonalityFile, kMax);
  if (!blob) {
    // No file simply means that no directives were saved; the writer deletes the file when the
    // list is empty. Other read failures are reported, so that they do not look like an empty
    // personality.
    if (blob.error() == IoFailureKind::NotFound) return PersonalityView{};
    return err(MemoryReadError::io_error(blob.error()));
  }
  if (blob->size() > kMax) return err(MemoryReadError(RK::PersonalityUnreadable));
  // Version, key and vault id come from the same seal, matching what personality_write_with_dir
  // used when it encoded the blob.
  auto plain = protocol::agent_personality_blob::decode_agent_personality_blob_versioned(
      seal->version, seal->personality_key.span(), seal->vault_id, *blob);
  if (!plain) return err(MemoryReadError(RK::PersonalityUnreadable));
  auto view = parse_personality(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  if (!view) return err(MemoryReadError(RK::PersonalityUnreadable));
  return std::move(*view);
}

// Reads the directives out of the person's shared record. A missing profile, a record that is
// absent or unusable, and a record without a personality all give an empty view. Errors are kept
// for the meta file and for a personality that is present but does not parse.
kelo::Result<PersonalityView, MemoryReadError> personality_read_private(const VaultRuntimeState& state,
                                                                        const kelo_format::VaultIo& io,
                                                                        const fs::path& dir) {
  auto profile = state.clone_person_profile();
  if (!profile) return PersonalityView{};
  auto meta = read_at_most(io, dir / "vault.meta", kMaxMetaBytes);
  if (!meta) return err(MemoryReadError::io_error(meta.error()));
  auto parsed = protocol::vault_meta_v0_2::parse_vault_meta_any(*meta);
  if (!parsed || meta->size() > kMaxMetaBytes) return err(MemoryReadError(RK::PersonalityUnreadable));
  auto read = person_ai::read_person_ai_state(io, dir, profile->profile_id, profile->profile_key.span(),
                                              parsed->account_number_hash);
  if (read.outcome != person_ai::CacheRead::Record) return PersonalityView{};
  auto bytes = read.state.personality();
  if (!bytes) return PersonalityView{};
  auto view = parse_personality(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  // The parsed view has its own copies, so the decoded bytes are cleared before the result is
  // tested, which covers the error return too.
  kelo::secure_wipe(bytes->data(), bytes->size());
  if (!view) return err(MemoryReadError(RK::PersonalityUnreadable));
  return std::move(*view);
}

// Replaces the full list of directives; there is no merging with what is stored. The lock is taken
// first and held until return, so the file change and the hook call are not interleaved with
// another writer using the same lock.
kelo::Result<void, MemoryMutateError> personality_write_with_dir(const VaultRuntimeState& state,
                                                                 const kelo_format::VaultIo& io, const fs::path& dir,
                                                                 const std::vector<PersonalityDirective>& directives,
                                                                 VaultLifecycleHooks& hooks) {
  auto lock = lock_write();
  if (auto ok = validate_personality_directives(directives); !ok) return ok;
  auto seal = seal_from_slot(state, io, dir);
  if (!seal) return err(seal.error());
  const fs::path target = dir / kPersonalityFile;
  if (directives.empty()) {
    auto removed = io.remove_file(target);
    // A file that is already gone counts as cleared, so saving an empty list twice succeeds both
    // times.
    if (!removed && removed.error() != IoFailureKind::NotFound) return err(MemoryMutateError::io_error(removed.error()));
  } else {
    std::string json = personality_json(PersonalityView{directives});
    auto blob = protocol::agent_personality_blob::encode_agent_personality_blob_versioned(
        seal->version, seal->personality_key.span(), seal->vault_id,
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
    // The plaintext is wiped as soon as the sealed blob exists or has failed, before either branch
    // returns.
    kelo::wipe_string(json);
    if (!blob) {
      // Only a random generator failure gets its own error; other envelope errors are reported as
      // a payload that is too large.
      return err(MemoryMutateError(blob.error() == protocol::blob_envelope::EnvelopeError::Csprng
                                       ? MK::RandomnessUnavailable
                                       : MK::PayloadTooLarge));
    }
    auto written = io.write(target, std::move(*blob), kelo_format::WriteOptions::vault_file());
    if (!written) return err(MemoryMutateError::io_error(written.error()));
  }
  // Reached only after the file was written or removed, so a failed save does not signal a local
  // change.
  hooks.bump_local_change();
  return {};
}

// The personality shares its record with the private files, so this loads the record, changes the
// one field and writes everything back. Validation needs no shared state and runs before the lock.
kelo::Result<void, MemoryMutateError> personality_write_private(const VaultRuntimeState& state,
                                                                const kelo_format::VaultIo& io, const fs::path& dir,
                                                                const std::vector<PersonalityDirective>& directives,
                                                                VaultLifecycleHooks& hooks) {
  if (auto ok = validate_personality_directives(directives); !ok) return ok;
  // Held from before the load until after the write. Without it, two callers could load the same
  // record and the later write would drop the earlier change.
  auto lock = person_ai::lock_write();
  auto profile = state.clone_person_profile();
  // The read path shows an empty view without a profile, but a write has no key to seal with and
  // must fail.
  if (!profile) return err(MemoryMutateError(MK::SlotNotUnlocked));
  auto meta = read_at_most(io, dir / "vault.meta", kMaxMetaBytes);
  if (!meta) return err(MemoryMutateError::io_error(meta.error()));
  auto parsed = protocol::vault_meta_v0_2::parse_vault_meta_any(*meta);
  if (!parsed || meta->size() > kMaxMetaBytes) return err(MemoryMutateError(MK::InvalidVaultMeta));
  auto read = person_ai::read_person_ai_state(io, dir, profile->profile_id, profile->profile_key.span(),
                                              parsed->account_number_hash);
  // Writing on from an unreadable record would replace its files with an empty set. A record that
  // does not exist yet is fine: the default state becomes the first one.
  if (read.outcome == person_ai::CacheRead::Unreadable) return err(MemoryMutateError(MK::CatalogUnreadable));
  person_ai::PersonAiState record = std::move(read.state);
  if (directives.empty()) {
    // Removes the field instead of storing an empty list; personality_read_private returns an
    // empty view for a record without it.
    record.set_personality(std::nullopt);
  } else {
    std::string json = personality_json(PersonalityView{directives});
    record.set_personality(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
    kelo::wipe_string(json);
  }
  if (!person_ai::write_person_ai_state(io, dir, profile->profile_id, profile->profile_key.span(),
                                        parsed->account_number_hash, record))
    return err(MemoryMutateError::io_error(IoFailureKind::Other));
  hooks.bump_local_change();
  return {};
}

}  // namespace kelo_core::plugins::memory
