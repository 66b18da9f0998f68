// A temporary unlocked vault for the live co-editing tests: note files of
// CRDT notes on disk, the vault state with its keys, a registry, and hooks
// that record the search upkeep.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelo/runtime/runtime.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/live.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/note_id.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "protocol/vault/crdt_note_blob.hpp"
#include "testkit/temp_dir.hpp"
#include "plugins/live/live_commands.hpp"

namespace live_fixture {

namespace fs = std::filesystem;
namespace live = kelo_core::plugins::live;
namespace cn = kelo_core::plugins::notes::crdt_note;
using Bytes = std::vector<std::uint8_t>;
using kelo_format::NoteId;

// The two ids differ in their last digit alone, so a blob sealed for one note and opened as the
// other is refused for its id and nothing else.
inline const NoteId kNoteA = *NoteId::parse("0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b");
inline const NoteId kNoteB = *NoteId::parse("0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2c");
constexpr std::uint64_t kNow = 1'750'000'000'000;

// Sixteen bytes of one value: a test names a device or actor by a single number, and two numbers
// give two different ids.
inline live::Id16 filled(std::uint8_t b) {
  live::Id16 id{};
  id.fill(b);
  return id;
}

// Every override appends to one log, so a test can check the order of calls across different hooks
// and not just how often each came.
struct SearchHooks : kelo_core::NoopHooks {
  std::vector<std::string> log;  // "upsert id|title|body", "remove id", "bump", "attachments id"
  void search_upsert(std::string_view id, std::string_view title, std::string_view body) override {
    log.push_back("upsert " + std::string(id) + "|" + std::string(title) + "|" + std::string(body));
  }
  void search_remove(std::string_view id) override { log.push_back("remove " + std::string(id)); }
  void bump_local_change() override { log.push_back("bump"); }
  void index_note_attachments(kelo_core::VaultRuntimeState&, std::string_view id, std::string_view,
                              std::string_view) override {
    log.push_back("attachments " + std::string(id));
  }
};

// Members are built in the order they are declared and destroyed in reverse: disk is built from
// rt, io from disk and host from dir's path, so each must stay below what it uses.
struct LiveVault {
  testkit::TempDir dir;
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{2, 2}};
  kelo_format::StdVaultIo disk{rt};
  kelo_format::testing::FaultyVaultIo io{disk};
  kelo_core::testing::FakeHost host{dir.path()};
  kelo_core::VaultRuntimeState state;
  SearchHooks hooks;
  live::LiveSessionRegistry registry;
  kelo_core::VaultId id = kelo_core::VaultId::mint();
  std::array<std::uint8_t, 32> items{};
  std::array<std::uint8_t, 16> binding{};
  fs::path root, notes;

  LiveVault() {
    // Both are filled before unlock() copies them into the state; blob_of seals with the same two,
    // so the commands can open what put_note wrote.
    items.fill(0x31);
    binding.fill(0x72);
    root = kelo_core::paths::vault_root_for_id_from_base(dir.path(), id);
    notes = root / "notes";
    fs::create_directories(notes);
    host.set_now_millis(kNow);
    unlock();
  }
  // ASSERT_TRUE returns from the function it stands in, so it needs a void one and could not stand
  // in the constructor itself.
  void unlock() {
    std::array<std::uint8_t, 32> rk{};
    kelo_core::UnlockedVault v{.items_key = kelo_core::Key32(items), .meta_sha256 = {}, .binding_id = binding,
                               .unlocked_at_ms = 1, .root_key = kelo_core::Key32(rk), .group_key = std::nullopt};
    ASSERT_TRUE(state.set_unlocked_locking_others(id, std::move(v), state.lock_ticket()).has_value());
  }
  // The same key, binding and note id that blob_of seals with; a blob opens only when all three
  // match.
  cn::BlobContext ctx(const NoteId& n) const { return {items, binding, n.bytes()}; }
  Bytes blob_of(const NoteId& n, std::string_view md, std::uint8_t actor = 0xaa) const {
    // The creating actor and the time 1000 are fixed, so two calls with the same text give
    // documents with the same first change. That shared history is what lets a change made in one
    // session apply in another. Pass another `actor` than 0xaa and the two no longer share it.
    return *protocol::crdt_note_blob::encode_crdt_note_blob(
        items, binding, n.bytes(), *cn::encode_note_at_millis(md, cn::device_actor(filled(actor), 0), 1000));
  }
  fs::path path_of(const NoteId& n) const { return notes / n.file_name(); }
  void put_note(const NoteId& n, std::string_view md) const {
    const Bytes b = blob_of(n, md);
    // The size is passed along because sealed bytes may hold zeros, at which a plain C string
    // would end.
    testkit::put_file(path_of(n), std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  std::string file_text(const NoteId& n) const {
    const std::string raw = testkit::read_text(path_of(n));
    auto doc = cn::open_note_doc(Bytes(raw.begin(), raw.end()), ctx(n));
    // A blob that does not open gives a marker text, so the caller's comparison fails and shows
    // it. The text is copied out because `doc` ends here.
    return doc ? std::string(doc->text()->view()) : "<unreadable>";
  }
  // A session straight from a blob, as the open command builds it.
  live::LiveSession session(const NoteId& n, std::string_view md, std::uint8_t actor) const {
    return *live::LiveSession::open_from_blob(blob_of(n, md), {.vault_id = id.to_string(), .note_id = n.to_string(), .note_id_bytes = n.bytes(), .actor_id = filled(actor), .items_key = items, .header_id = binding});
  }

  // Unlike session(), which touches neither disk nor registry, these wrappers run the host
  // commands on the note's file and the registry.
  auto open(const NoteId& n) { return live::commands::live_session_open_from_host(host, io, state, registry, n.to_string()); }
  auto close(const NoteId& n) {
    return live::commands::live_session_close_from_host(host, io, state, hooks, registry, n.to_string());
  }
  auto patch(const NoteId& n, std::string_view md) {
    return live::commands::live_session_patch_frontmatter_from_host(host, io, state, hooks, registry, n.to_string(), md,
                                                                    std::nullopt, std::nullopt);
  }
  auto flush(const NoteId& n) {
    return live::commands::flush_session(host, io, state, hooks, registry, n.to_string());
  }
};

}  // namespace live_fixture
