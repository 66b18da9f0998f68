// A vault on disk for the attachment store's tests: the fixture vault.meta
// (NTV5 or KLV1), an Unlocked slot holding the fixture's keys, and helpers
// that seal attachment blobs, catalogs and notes as the store would.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelo/hex.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/plugins/attachments/catalog.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/note_id.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "protocol/vault/attachment_blob.hpp"
#include "protocol/vault/blob.hpp"
#include "testkit/temp_dir.hpp"
#include "unlock_fixtures.hpp"
#include "kelo_core/plugins/attachments/catalog_io.hpp"

namespace attachment_rig {

namespace fs = std::filesystem;
namespace catalog = protocol::attachments_catalog;
using unlock_fixtures::Bytes;
using unlock_fixtures::vault;

inline const kelo_core::VaultId kVault = *kelo_core::VaultId::parse("0190f5a0-0000-7000-8000-0000000000a7");
// Catalogs are sealed and opened with this same hash; the text-cache tests pass it for their
// entries too.
inline const protocol::types::AccountNumberHash kHash{unlock_fixtures::filled<16>(0x40)};

// Makes a view, not a copy: the string behind `s` has to outlive the span. Zero bytes count, since
// the length comes from the view.
inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Member order matters here. `disk` is built on `rt` and `host` on paths under `tmp`, and members
// are destroyed in reverse, so the directory goes after what was built on it.
struct Rig {
  testkit::TempDir tmp;
  kelo::runtime::Runtime rt{{2, 2}};
  kelo_format::StdVaultIo disk{rt};
  kelo_core::testing::FakeHost host{tmp / "data", tmp / "config"};
  kelo_core::VaultRuntimeState state;
  protocol::aead::AadVersion generation = protocol::aead::AadVersion::V0_2;

  // Blobs and catalogs are sealed for `generation`, so it is set together with the vault.meta that
  // goes on disk: V0_2 with the NTV5 fixture, V0_1 with KLV1.
  explicit Rig(bool v0_2 = true) {
    generation = v0_2 ? protocol::aead::AadVersion::V0_2 : protocol::aead::AadVersion::V0_1;
    fs::create_directories(tmp / "config");
    fs::create_directories(root() / "attachments");
    put(root() / "vault.meta", v0_2 ? vault().ntv5 : vault().klv1);
    open();
  }
  fs::path root() const { return kelo_core::paths::vault_root_for_id_from_base(tmp / "data", kVault); }
  // Kept apart from the constructor because ASSERT_TRUE returns from its function, which gtest
  // allows only where the return type is void. A failed assertion leaves open(), and the
  // constructor still finishes.
  void open() {
    kelo_core::UnlockedVault v;
    v.items_key = kelo_core::Key32(vault().items_key);
    v.root_key = kelo_core::Key32(vault().root_key);
    v.binding_id = vault().binding_id;
    ASSERT_TRUE(state.set_unlocked_locking_others(kVault, std::move(v), state.lock_ticket()));
  }
  void lock() { state.take_for_lock(); }

  // Writes through testkit and not through `disk`, so laying out fixtures adds no call to an I/O
  // wrapper that a test puts around `disk`.
  void put(const fs::path& path, const Bytes& bytes) const {
    testkit::put_file(path, std::string(bytes.begin(), bytes.end()));
  }
  Bytes read(const fs::path& path) const {
    const auto text = testkit::read_text(path);
    return {text.begin(), text.end()};
  }

  kelo_core::Key32 catalog_key() const {
    return kelo_core::SharedSingletonKey(kelo_core::SingletonTier::Owner, vault().root_key)
        .derive(generation, protocol::subkey::VaultPurpose::AttachmentsCatalogKey);
  }
  // `as` picks the version for both the key and the encoding, so the two can't drift apart. The
  // whole catalog file is replaced, so `entries` has to hold every entry the test still needs.
  void put_catalog(const catalog::AttachmentsCatalog& entries,
                   std::optional<protocol::aead::AadVersion> as = std::nullopt) const {
    const auto key = kelo_core::SharedSingletonKey(kelo_core::SingletonTier::Owner, vault().root_key)
                         .derive(as.value_or(generation), protocol::subkey::VaultPurpose::AttachmentsCatalogKey);
    put(root() / "vault.attachments",
        *catalog::encode_attachments_catalog_versioned(as.value_or(generation), key.span(), kHash, entries));
  }
  // Opens with the key for the rig's own `generation`, the one put_catalog uses when `as` is left
  // out.
  catalog::AttachmentsCatalog read_catalog() const {
    const auto key = catalog_key();
    return *catalog::decode_attachments_catalog(key.span(), kHash, read(root() / "vault.attachments"));
  }

  // Seals `content` as the store would and returns its id text.
  std::string put_blob(std::string_view content, std::string_view type) const {
    // The id comes from the root key and the content, not the type, so sealing the same content
    // again under another type overwrites the first file.
    const auto id = protocol::attachment_blob::compute_attachment_id(vault().root_key, bytes_of(content));
    const auto hex = kelo::hex::encode_lower(id);
    put(root() / "attachments" / hex,
        *protocol::attachment_blob::encode_attachment_blob_versioned(generation, vault().items_key,
                                                                     vault().binding_id, id, bytes_of(type),
                                                                     bytes_of(content)));
    return hex;
  }
  static catalog::AttachmentMeta entry(std::string_view type, std::uint64_t size, std::string_view name = "file") {
    catalog::AttachmentMeta m;
    m.content_type = std::string(type);
    m.created_at = 1'700'000'000;
    m.filename = std::string(name);
    m.size = size;
    m.version = 1;
    return m;
  }
  // An attachment sealed and catalogued; its id text.
  std::string add(std::string_view content, std::string_view type, catalog::AttachmentsCatalog& cat) const {
    // Only the map in memory gains the entry. A test whose code reads vault.attachments calls
    // put_catalog afterwards.
    auto id = put_blob(content, type);
    cat[id] = entry(type, content.size());
    return id;
  }

  void put_note(const kelo_format::NoteId& id, std::string_view markdown) const {
    put(root() / "notes" / id.file_name(),
        *protocol::blob::encode_new_note(vault().items_key, vault().binding_id, id.bytes(), bytes_of(markdown)));
  }
};

}  // namespace attachment_rig
