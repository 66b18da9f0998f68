// An owner vault on disk for the migration tests: the test-cost NTV5
// vault.meta, and singleton files sealed and opened through the slot's own
// key tier (SharedSingletonKey), independently of the resealing code.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "kelo_core/vault_migrate.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "protocol/prefs/codec.hpp"
#include "protocol/records/dictionary_blob.hpp"
#include "protocol/records/graph_layout_blob.hpp"
#include "protocol/records/search_blob.hpp"
#include "protocol/records/themes_blob.hpp"
#include "protocol/records/vault_indices_blob.hpp"
#include "protocol/records/workspace_blob.hpp"
#include "protocol/vault/attachments_catalog.hpp"
#include "testkit/temp_dir.hpp"
#include "unlock_fixtures.hpp"

namespace b2b_rig {

namespace fs = std::filesystem;
using kelo_core::SharedSingletonKey;
using kelo_core::SingletonTier;
using protocol::subkey::VaultPurpose;
using unlock_fixtures::Bytes;

// Both sealing and opening derive their key with this one version, so a blob written by seal_as
// meets the same key in open_as.
inline constexpr auto kV2 = protocol::aead::AadVersion::V0_2;

// Which key of the slot's tier each file is sealed under.
inline const std::map<std::string, VaultPurpose, std::less<>> kPurposeOf = {
    {"vault.prefs", VaultPurpose::PrefsKey},          {"vault.search", VaultPurpose::SearchIndexKey},
    {"vault.attachments", VaultPurpose::AttachmentsCatalogKey}, {"vault.workspace", VaultPurpose::SessionStateKey},
    {"vault.dictionary", VaultPurpose::PersonalDictionaryKey}, {"vault.indices", VaultPurpose::VaultIndicesKey},
    {"vault.themes", VaultPurpose::CustomThemesKey},   {"vault.graph", VaultPurpose::GraphLayoutKey},
};

// Parsed once, on the first call, and handed out by reference for the rest of the run. It comes
// from the fixture's own NTV5 in every case: a test that gives put_owner_vault another meta still
// gets singletons bound to this hash.
inline const protocol::types::AccountNumberHash& hash() {
  static const auto h = protocol::vault_meta_v0_2::parse_vault_meta_any(unlock_fixtures::vault().ntv5)->account_number_hash;
  return h;
}

// The owner tier starts from the fixture's root key, while group_tier takes its key from the
// caller, so a test can check which of the two a resealed file opens under.
inline SharedSingletonKey owner_tier() { return SharedSingletonKey(SingletonTier::Owner, unlock_fixtures::vault().root_key); }
inline SharedSingletonKey group_tier(kelo_core::KeySpan32 group_key) {
  return SharedSingletonKey(SingletonTier::Group, group_key);
}

// A view, not a copy: the characters must outlive the span. The calls below use it only as an
// argument while `text` is still alive.
inline std::span<const std::uint8_t> sv(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The file `name` holding `text` (prefs: the default record; attachments: a
// catalog with one entry named `text`), sealed under the tier.
inline Bytes seal_as(std::string_view name, const SharedSingletonKey& tier, std::string_view text,
                     std::uint8_t dictionary_format = protocol::dictionary_blob::kFormatCurrent) {
  // The lookup is not checked, so `name` must be one of the eight keys of kPurposeOf. For
  // "vault.search" the key is derived for SearchIndexKey.
  const auto key = tier.derive(kV2, kPurposeOf.find(name)->second);
  const auto& h = hash();
  // `text` is dropped here; open_as answers "prefs" for this record instead.
  if (name == "vault.prefs") return *protocol::prefs::codec::encode_prefs_blob_versioned(kV2, key.span(), h, {});
  if (name == "vault.attachments") {
    // The text becomes the key of the entry, which is what open_as hands back. The file name is a
    // fixed filler that is not read again.
    protocol::attachments_catalog::AttachmentsCatalog c;
    c[std::string(text)].filename = "a.png";
    return *protocol::attachments_catalog::encode_attachments_catalog_versioned(kV2, key.span(), h, c);
  }
  // The one file for which `dictionary_format` counts. A test can pass another format to write an
  // older or newer dictionary; open_as names no format when it decodes.
  if (name == "vault.dictionary")
    return *protocol::dictionary_blob::encode_dictionary_blob_versioned_with_format(kV2, key.span(), h, sv(text),
                                                                                   dictionary_format);
  // This codec, like those for workspace, indices and graph, takes no version argument; for them
  // kV2 enters only through the derived key.
  if (name == "vault.search") return *protocol::search_blob::encode_search_index_blob(key.span(), h, sv(text));
  if (name == "vault.workspace") return *protocol::workspace_blob::encode_workspace_blob(key.span(), h, sv(text));
  if (name == "vault.indices") return *protocol::vault_indices_blob::encode_vault_indices_blob(key.span(), h, sv(text));
  if (name == "vault.themes") return *protocol::themes_blob::encode_themes_blob_versioned(kV2, key.span(), h, sv(text));
  // Reached by elimination, with no test of the name: "vault.graph" is the only key left. A ninth
  // entry in kPurposeOf needs its own branch here and in open_as, or it would be handled as a
  // graph layout.
  return *protocol::graph_layout_blob::encode_graph_layout_blob(key.span(), h, sv(text));
}

// What seal_as put in, when the blob opens under the tier (prefs: "prefs"
// for the default record).
inline std::optional<std::string> open_as(std::string_view name, const SharedSingletonKey& tier,
                                          std::span<const std::uint8_t> blob) {
  // Must mirror the derivation in seal_as, and the same rule holds for `name`.
  const auto key = tier.derive(kV2, kPurposeOf.find(name)->second);
  const auto& h = hash();
  // Turns a decoder's result into text: a failed decode gives nullopt, while a blob that opens to
  // nothing gives an empty string, so the two stay distinct.
  const auto text = [](const auto& r) -> std::optional<std::string> {
    if (!r) return std::nullopt;
    return std::string(r->begin(), r->end());
  };
  if (name == "vault.prefs") {
    auto v = protocol::prefs::codec::decode_prefs_blob_versioned(kV2, key.span(), h, blob);
    // A blob that opens but holds anything other than the default record also gives nullopt, so
    // nullopt alone does not prove that the key was wrong.
    if (!v || !(*v == protocol::prefs::PrefsView{})) return std::nullopt;
    return "prefs";
  }
  if (name == "vault.attachments") {
    auto c = protocol::attachments_catalog::decode_attachments_catalog_versioned(kV2, key.span(), h, blob);
    // Exactly one entry is expected, as seal_as writes it; an empty or larger catalog counts as
    // not matching.
    if (!c || c->size() != 1) return std::nullopt;
    return c->begin()->first;
  }
  if (name == "vault.dictionary")
    return text(protocol::dictionary_blob::decode_dictionary_blob_versioned(kV2, key.span(), h, blob));
  if (name == "vault.search") return text(protocol::search_blob::decode_search_index_blob(key.span(), h, blob));
  if (name == "vault.workspace") return text(protocol::workspace_blob::decode_workspace_blob(key.span(), h, blob));
  if (name == "vault.indices") return text(protocol::vault_indices_blob::decode_vault_indices_blob(key.span(), h, blob));
  if (name == "vault.themes") return text(protocol::themes_blob::decode_themes_blob_versioned(kV2, key.span(), h, blob));
  return text(protocol::graph_layout_blob::decode_graph_layout_blob(key.span(), h, blob));
}

// The content each file of a fully populated vault holds.
inline std::string content_of(std::string_view name) { return "content of " + std::string(name); }
// What open_as should return for a file written by put_owner_vault: "content of vault.search" for
// the search file, but "prefs" for the preferences, whose text seal_as ignores.
inline std::string expected_open(std::string_view name) {
  return name == "vault.prefs" ? "prefs" : content_of(name);
}

// Writes vault.meta (default: the owner NTV5) and the named singletons,
// sealed under the owner tier.
inline void put_owner_vault(const fs::path& root, const std::set<std::string>& singletons,
                            const Bytes& meta = unlock_fixtures::vault().ntv5) {
  // The meta bytes go to disk unchanged and are not parsed, so a test may pass a meta of another
  // kind.
  testkit::put_file(root / "vault.meta", std::string(meta.begin(), meta.end()));
  for (const auto& name : singletons) {
    const auto blob = seal_as(name, owner_tier(), content_of(name));
    testkit::put_file(root / name, std::string(blob.begin(), blob.end()));
  }
}

// Taken from the migration's own list rather than from kPurposeOf. A name added there joins the
// fully populated vault at once, and then needs an entry in kPurposeOf before seal_as can look it
// up.
inline std::set<std::string> all_singletons() {
  std::set<std::string> out;
  for (const auto& s : kelo_core::plugins::vault_migrate::b2b::RESEALABLE_SINGLETONS) out.emplace(s.name);
  return out;
}

// Converting each char to an unsigned byte keeps its bit pattern, so a char of -1 comes back as
// 255 and the result can be compared with a sealed blob.
inline Bytes read_bytes(const fs::path& p) {
  const auto t = testkit::read_text(p);
  return Bytes(t.begin(), t.end());
}

// Every file name in the directory ending in ".b2btmp" or the journal.
inline std::set<std::string> leftovers(const fs::path& root) {
  // An empty set means the migration cleaned up after itself. Only the top level of `root` is
  // looked at, and a missing directory throws.
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(root)) {
    const auto n = e.path().filename().string();
    if (n.ends_with(".b2btmp") || n == ".b2b-migration-journal") out.insert(n);
  }
  return out;
}

}  // namespace b2b_rig
