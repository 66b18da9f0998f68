// A rebuild of the search index hands each note's text from the decoder to
// the tokeniser and on to the index without leaving a copy of it in freed
// memory.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "kelo_core/notes.hpp"
#include "kelo_core/search.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/note_id.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "plugins/notes/note_commands.hpp"
#include "protocol/vault/blob.hpp"
#include "protocol/vault/vault_meta.hpp"
#include "testkit/freed_memory.hpp"

namespace search_rebuild_wipe_test {

namespace {

namespace fs = std::filesystem;
namespace ssc = kelo_core::plugins::notes::search_sync_core;

// Verbatim in no folded, split or scanned form of the text: only a copy of
// the text itself holds it.
constexpr std::string_view kPhrase = "Kq7_Zx-40.Vw9 Ob3_Ny-18.Ru2 Hl5_Tc-63.Pe1";

class NoAttachments : public ssc::AttachmentDocs {
 public:
  std::vector<kelo_core::search::AttachmentDoc> for_note(std::string_view, std::string_view,
                                                         std::string_view) const override {
    return {};
  }
};

// From nothing on disk but the notes: every note is read, tokenised and
// taken by the index, its text and title kept only by the index and its
// dirty set.
TEST(SearchRebuildWipe, ARebuildLeavesNoCopyOfANotesText) {
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{2, 4}};
  kelo_format::testing::FakeVaultIo io;
  kelo_core::testing::FakeHost host;
  kelo_core::VaultRuntimeState state;
  const fs::path root = "/v";
  io.add_dir(root);
  io.add_dir(root / "notes");
  protocol::vault_meta::VaultMeta meta;
  meta.account_number_hash.bytes.fill(0x44);
  meta.kdf_params = {8192, 1, 1, 0x13};
  const auto core = protocol::vault_meta::serialize_vault_meta(meta);
  io.add_file(root / "vault.meta", kelo_format::Bytes(core.begin(), core.end()));
  std::array<std::uint8_t, 32> items{}, rk{};
  std::array<std::uint8_t, 16> binding{};
  items.fill(0x22);
  binding.fill(0x90);
  rk.fill(0x11);
  kelo_core::UnlockedVault v{.items_key = kelo_core::Key32(items), .meta_sha256 = {}, .binding_id = binding,
                             .unlocked_at_ms = 1, .root_key = kelo_core::Key32(rk), .group_key = std::nullopt};
  ASSERT_TRUE(
      state.set_unlocked_locking_others(kelo_core::VaultId::mint(), std::move(v), state.lock_ticket()).has_value());
  // In the text; in a heading, the title; in front matter, the title too.
  const std::string texts[] = {"# Note\nfirst line\n" + std::string(kPhrase) + " and more",
                               "# " + std::string(kPhrase) + "\nbody",
                               "---\ntitle: " + std::string(kPhrase) + "\n---\nbody"};
  for (int i = 0; i < 3; ++i) {
    const std::string& md = texts[i];
    const auto id = *kelo_format::NoteId::parse("0190a1b2-c3d4-7e5f-8a6b-00000000000" + std::to_string(i));
    const std::span<const std::uint8_t> text(reinterpret_cast<const std::uint8_t*>(md.data()), md.size());
    io.add_file(root / "notes" / id.file_name(), *protocol::blob::encode_new_note(items, binding, id.bytes(), text));
  }
  NoAttachments attachments;
  kelo_core::search::SearchIndexState s;
  const int leaks = testkit::freed_blocks_holding(kPhrase, [&] {
    ASSERT_TRUE(ssc::hydrate_search_index_core(rt, host, state, io, root, s, attachments).has_value());
  });
  EXPECT_EQ(s.dirty_snapshot().inputs.size(), 3u);
  EXPECT_EQ(leaks, 0);
}

}  // namespace

}  // namespace search_rebuild_wipe_test
