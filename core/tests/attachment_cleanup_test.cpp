// Unused attachments: what the listing shows (grace period, references in
// notes, snapshots and conversations, the gates) and what the clean-up
// deletes, with its three safeguards (the note-write lock over scan and
// commit, the grace period, each id once).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "attachment_fakes.hpp"
#include "attachment_rig.hpp"
#include "creation_rig.hpp"
#include "kelo_core/attachments.hpp"
#include "kelo_core/device_binding.hpp"
#include "kelo_core/live.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/vault_unlock.hpp"
#include "kelo_core/plugins/vault_unlock/account_services.hpp"
#include "kelo_core/snapshot_store.hpp"
#include "kelo_core/testing/memory_keychain.hpp"
#include "kelo_core/testing/recording_hooks.hpp"
#include "protocol/vault/crdt_note_blob.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"
#include "plugins/attachments/library.hpp"
#include "plugins/live/live_commands.hpp"
#include "kelo_core/plugins/attachments/catalog_io.hpp"
#include "plugins/attachments/import.hpp"

namespace attachment_cleanup_test {
namespace {

namespace fs = std::filesystem;
namespace att = kelo_core::plugins::attachments;
using attachment_rig::Rig;
using K = att::CleanupErrorKind;
using kelo_format::NoteId;
using Scope = attachment_rig::catalog::Scope;

// In seconds, like the catalog's created_at. The host clock takes milliseconds, hence the factor
// of 1000 where it is set.
constexpr std::uint64_t kNow = 1'760'000'000;

// A vault with one attachment for each reason to keep or offer it: named by a note, a snapshot or
// a conversation, past or inside the grace period, chat-scoped, or deleted already. `cat` is the
// state the constructor wrote. Tests read the result of a clean-up with read_catalog(), because
// `cat` does not follow the disk.
struct CleanupRig : Rig {
  attachment_fakes::FakeSync sync;
  attachment_fakes::FakeConversations chats;
  attachment_rig::catalog::AttachmentsCatalog cat;
  std::string in_note, in_snapshot, in_chat, unused, young, chat_unused, tomb;
  NoteId note = *NoteId::parse("0190f5a0-0000-7000-8000-000000000001");

  // Adds the attachment and then backdates its entry in `cat`, by `age` seconds. This works
  // because the catalog reaches the disk later, with put_catalog.
  std::string aged(std::string_view content, std::uint64_t age) {
    auto id = add(content, "application/pdf", cat);
    cat[id].created_at = kNow - age;
    return id;
  }
  CleanupRig() {
    host.set_now_millis(kNow * 1000);
    in_note = aged("%PDF in note", 900'000);
    in_snapshot = aged("%PDF in snapshot", 900'000);
    in_chat = aged("%PDF in chat", 900'000);
    // The grace period is 604'800 seconds, 7 times 86'400 or seven days. At exactly that age an
    // attachment counts as unused; `young` is one second short and still protected.
    unused = aged("%PDF unused", 604'800);
    young = aged("%PDF young", 604'799);
    chat_unused = aged("%PDF chat unused", 900'000);
    cat[chat_unused].scope = Scope::Chat;
    tomb = aged("%PDF tomb", 900'000);
    // Built from a copy of the entry, which the resulting tombstone then replaces.
    cat[tomb] = attachment_rig::catalog::AttachmentMeta(cat[tomb]).into_tombstone(kNow - 10);
    put_catalog(cat);
    // The embed form the scan looks for, here naming one of the ids. Another id stands in the
    // snapshot of this same note alone, so ignoring snapshots would expose it.
    put_note(note, "see ![[att:" + in_note + "]]");
    put(root() / "snapshots" / kelo_core::snapshot_store::snapshot_filename(note.to_string(),
                                                                            "0190f5a0-0000-7000-8000-0000000000f1"),
        *protocol::blob::encode_new_note(attachment_rig::vault().items_key, attachment_rig::vault().binding_id,
                                         note.bytes(), attachment_rig::bytes_of("old ![[att:" + in_snapshot + "]]")));
    chats.ids = {in_chat};
  }
  kelo_core::plugins::live::LiveSessionRegistry sessions;
  // Built afresh for each call from the rig's own members, so what a test sets on the fakes
  // beforehand applies to the next call.
  att::CleanupNeighbours nb() { return {sync, chats, sessions}; }
  auto list() { return att::attachment_unused_list_with_dir(host, state, root(), disk, nb()); }
  auto clean(const std::vector<std::string>& ids) {
    return att::attachment_clean_unused_with_dir(host, state, root(), disk, nb(), ids);
  }
};

std::vector<std::string> ids_of(const std::vector<att::CatalogEntry>& rows) {
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  return ids;
}

// Applied to the expected ids and not to the listing, so the comparisons also require that the
// listing comes in ascending id order.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(AttachmentUnused, Listing) {
  CleanupRig rig;
  const auto rows = rig.list();
  ASSERT_TRUE(rows);
  // The other five are left out: three are referenced, one is a second too young and one is a
  // tombstone.
  EXPECT_EQ(ids_of(*rows), sorted({rig.unused, rig.chat_unused}));

  // Without the conversations, no chat attachment is offered (and what only
  // a conversation named shows as unused).
  rig.chats.fail = true;
  // The listing tolerates a failed conversation scan by withholding the chat-scoped entry.
  // `in_chat` is not chat-scoped, so it appears once its one reference cannot be seen. The
  // clean-up refuses in this state.
  EXPECT_EQ(ids_of(*rig.list()), sorted({rig.unused, rig.in_chat}));
  rig.chats.fail = false;

  // From here each gate is tripped by itself and put back before the next, so that one refusal
  // cannot hide another.
  rig.sync.corpus = att::CorpusState::NotProven;
  EXPECT_EQ(rig.list().error().kind, K::CorpusIncomplete);
  rig.sync.corpus = att::CorpusState::Proven;

  rig.put(rig.root() / "vault.meta", attachment_rig::vault().ntv6);
  EXPECT_EQ(rig.list().error().kind, K::ConversationsNotProvable);
  rig.put(rig.root() / "vault.meta", attachment_rig::vault().ntv5);

  testkit::put_file(rig.root() / "notes" / "0190f5a0-0000-7000-8000-000000000002.kln", "KL01 not a note");
  EXPECT_EQ(rig.list().error().kind, K::NoteScanFailed);
  rig.lock();
  // The unreadable note is still in place, yet the answer is Locked: the lock state is checked
  // before the notes are scanned.
  EXPECT_EQ(rig.list().error().kind, K::Locked);
}

TEST(AttachmentUnused, CleanUp) {
  CleanupRig rig;
  // Eight ids, seven of them distinct. The last is well-formed but not in the catalog, and counts
  // as skipped instead of failing the request.
  const std::vector<std::string> ids{rig.unused, rig.unused, rig.young, rig.in_note, rig.in_snapshot,
                                     rig.in_chat, rig.tomb,  std::string(64, 'e')};
  const auto report = rig.clean(ids);
  ASSERT_TRUE(report);
  // The repeated id once; the young one kept although unreferenced.
  EXPECT_EQ(*report, (att::CleanUnusedReport{1, 6, 11}));
  EXPECT_EQ(att::to_json_text(*report), R"({"deleted":1,"skipped":6,"bytes_reclaimed":11})");
  const auto cat = rig.read_catalog();
  // The catalog entry stays as a tombstone with a raised version while the blob file goes. The id
  // is also queued for sync, which must learn of the deletion.
  EXPECT_TRUE(cat.at(rig.unused).deleted_at);
  EXPECT_EQ(cat.at(rig.unused).version, 2u);
  EXPECT_FALSE(cat.at(rig.young).deleted_at);
  EXPECT_FALSE(fs::exists(rig.root() / "attachments" / rig.unused));
  EXPECT_TRUE(fs::exists(rig.root() / "attachments" / rig.young));
  EXPECT_EQ(rig.sync.queued, std::vector<std::string>{rig.unused});

  // Nothing requested: every gate still runs, nothing is written.
  const auto before = rig.read(rig.root() / "vault.attachments");
  kelo_core::testing::RecordingHooks hooks;
  // Goes through the host entry point, which takes the hooks, so the test can see that an empty
  // request announces no change. The unchanged catalog bytes show that it was not even resealed.
  ASSERT_EQ(*att::attachment_clean_unused_from_host(rig.host, rig.state, rig.disk, hooks, rig.nb(), {}),
            (att::CleanUnusedReport{}));
  EXPECT_EQ(hooks.count("bump_local_change"), 0u);
  EXPECT_EQ(rig.read(rig.root() / "vault.attachments"), before);

  // One malformed id refuses the whole request instead of being counted as skipped.
  EXPECT_EQ(rig.clean({"ABC"}).error().kind, K::InvalidId);
  rig.chats.fail = true;
  // Here a failed conversation scan is an error: going on would delete `in_chat`, whose one
  // reference is in a conversation.
  EXPECT_EQ(rig.clean({rig.in_chat}).error().kind, K::ConversationScanFailed);
  rig.chats.fail = false;
  rig.sync.corpus = att::CorpusState::NotProven;
  // The list of ids is empty, so this refusal comes from the gate and not from an attachment.
  EXPECT_EQ(rig.clean({}).error().kind, K::CorpusIncomplete);
  rig.sync.corpus = att::CorpusState::Proven;
  // One note that does not open: nothing is deleted on a partial scan.
  const auto bad = rig.root() / "notes" / "0190f5a0-0000-7000-8000-000000000002.kln";
  testkit::put_file(bad, "KL01 not a note");
  EXPECT_EQ(rig.clean({rig.young}).error().kind, K::NoteScanFailed);
  fs::remove(bad);
  rig.put(rig.root() / "vault.meta", attachment_rig::vault().ntv6);
  // The same vault.meta makes the listing answer ConversationsNotProvable; the clean-up reports it
  // as ConversationScanFailed.
  EXPECT_EQ(rig.clean({}).error().kind, K::ConversationScanFailed);
}

TEST(AttachmentUnused, NoNoteIsSavedBetweenScanAndCommit) {
  CleanupRig rig;
  std::atomic<bool> finished{false};
  // Takes the mutex a note save takes, before the cleaner starts, so that the clean-up finds a
  // save in progress.
  std::unique_lock held(kelo_core::plugins::notes::commands::notes_write_mutex());
  std::thread cleaner([&] {
    EXPECT_TRUE(rig.clean({rig.unused}));
    finished = true;
  });
  // Time enough for a clean-up that ignored the mutex to finish and set the flag.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // A save in progress holds the clean-up off: it embeds `unused` now.
  EXPECT_FALSE(finished.load());
  // Written while the mutex is still held. After the unlock the cleaner could scan first and
  // delete the attachment this text embeds.
  rig.put_note(rig.note, "now ![[att:" + rig.unused + "]]");
  held.unlock();
  cleaner.join();
  // The clean-up succeeded but deleted nothing, so its scan ran after it got the mutex. A scan
  // made before waiting would have missed the new embed.
  EXPECT_FALSE(rig.read_catalog().at(rig.unused).deleted_at);
  EXPECT_TRUE(fs::exists(rig.root() / "attachments" / rig.unused));
}

// An embed typed into an open note and not yet flushed keeps its
// attachment: the note file alone would call it unused.
TEST(AttachmentUnused, AnEmbedOnlyInAnOpenSessionsUnsavedTextIsAReference) {
  namespace live = kelo_core::plugins::live;
  namespace cn = kelo_core::plugins::notes::crdt_note;
  CleanupRig rig;
  // Live sessions hold notes of the change-history form.
  rig.put(rig.root() / "notes" / rig.note.file_name(),
          *protocol::crdt_note_blob::encode_crdt_note_blob(
              attachment_rig::vault().items_key, attachment_rig::vault().binding_id, rig.note.bytes(),
              *cn::encode_note_at_millis("see ![[att:" + rig.in_note + "]]",
                                         cn::device_actor(unlock_fixtures::filled<16>(7), 0), 1000)));
  // The session starts from the note file, which embeds `in_note` alone.
  const auto opened = live::commands::live_session_open_from_host(rig.host, rig.disk, rig.state, rig.sessions,
                                                                  rig.note.to_string());
  ASSERT_TRUE(opened) << live::commands::to_string(opened.error().kind);
  // Changes the text held by the session and leaves the note file as it was. The embed of
  // `in_note` is repeated so that it stays referenced and the listing below differs by `unused`
  // alone.
  ASSERT_TRUE(live::commands::patch_session(rig.sessions, {.note_id = rig.note.to_string(), .markdown = "see ![[att:" + rig.in_note + "]] and ![[att:" + rig.unused + "]]", .now_ms = 1}));
  EXPECT_EQ(ids_of(*rig.list()), std::vector<std::string>{rig.chat_unused});
  const auto report = rig.clean({rig.unused});
  ASSERT_TRUE(report);
  // Skipped, not failed: an id that turns out to be referenced is left alone and the request still
  // succeeds.
  EXPECT_EQ(*report, (att::CleanUnusedReport{0, 1, 0}));
  EXPECT_FALSE(rig.read_catalog().at(rig.unused).deleted_at);
  EXPECT_TRUE(fs::exists(rig.root() / "attachments" / rig.unused));
}

// Only a membership roster (or a group generation) says others' conversations
// may live where this device cannot scan them; the owner's own membership
// bit says nothing of the kind.
TEST(AttachmentUnused, OnlyARosterOrAGroupMakesConversationsPersonScoped) {
  namespace vm = protocol::vault_meta;
  CleanupRig rig;
  // Starts from the NTV5 meta and adds the chosen sections. A roster is part of the membership
  // section, so `roster` has no effect without `membership`.
  const auto with = [](bool membership, bool roster, bool binding) {
    auto m = *protocol::vault_meta_v0_2::parse_vault_meta_v0_2(attachment_rig::vault().ntv5);
    if (membership) {
      m.membership = vm::MembershipSection{unlock_fixtures::filled<24>(1), unlock_fixtures::filled<48>(2), std::nullopt};
      if (roster) m.membership->roster = vm::SealedRoster{attachment_rig::Bytes(40, 3), unlock_fixtures::filled<24>(4)};
    }
    if (binding) m.person_binding = vm::PersonBindingSection{unlock_fixtures::filled<24>(5), unlock_fixtures::filled<48>(6)};
    return protocol::vault_meta_v0_2::serialize_vault_meta_v0_2(m);
  };
  // By the row names, plain membership is flag 0x01, membership with a roster 0x02 in its place,
  // and a person binding adds 0x10. The answer turns on the roster: 0x11 is No and 0x12 is Yes.
  // The last row has a known magic but is cut short, and must give CannotTell, since No would let
  // a clean-up go ahead without knowing.
  struct Row {
    const char* name;
    attachment_rig::Bytes meta;
    att::PersonScoped want;
  } rows[] = {
      {"NTV5 flags 0x00", with(false, false, false), att::PersonScoped::No},
      {"NTV5 flags 0x01", with(true, false, false), att::PersonScoped::No},
      {"NTV5 flags 0x11", with(true, false, true), att::PersonScoped::No},
      {"NTV5 flags 0x02", with(true, true, false), att::PersonScoped::Yes},
      {"NTV5 flags 0x12", with(true, true, true), att::PersonScoped::Yes},
      {"NTV6", attachment_rig::vault().ntv6, att::PersonScoped::Yes},
      {"KLV1", attachment_rig::vault().klv1, att::PersonScoped::No},
      {"not a vault.meta", attachment_rig::Bytes{'N', 'T', 'V', '5', 2, 1}, att::PersonScoped::CannotTell},
  };
  for (const auto& row : rows) {
    rig.put(rig.root() / "vault.meta", row.meta);
    EXPECT_EQ(att::vault_conversations_may_be_person_scoped(rig.disk, rig.root()), row.want) << row.name;
  }
}

// A vault made by begin and commit while the keychain works carries the
// owner's membership; its unused attachments are listed and cleaned.
TEST(AttachmentUnused, AVaultMadeWithAWorkingKeychainCanBeCleaned) {
  const std::string password = "a long enough password";
  creation_rig::CreationRig rig;
  kelo_core::testing::MemoryKeychain keychain;
  kelo_core::plugins::device_binding::ClaimServices claims;
  kelo_core::plugins::vault_unlock::CoreAccountServices account(rig.disk, keychain, claims);
  // Set before begin and commit, so that the new vault is made with the working keychain and gets
  // its membership section.
  rig.services.account = &account;
  const auto begun = rig.begin(password);
  ASSERT_TRUE(begun);
  const auto committed = rig.commit(begun->session_token);
  // Two layers: the call must succeed and must also have yielded a vault, hence the double
  // dereference below.
  ASSERT_TRUE(committed && *committed);
  const auto vault = **committed;
  const auto dir = rig.root(vault);
  // Checks the premise: the flags byte holds the membership flag and no other. Without it the test
  // would pass without touching the case it is for.
  ASSERT_EQ(rig.read(dir / "vault.meta")[5], protocol::vault_meta_v0_2::kFlagMembership);
  rig.nb.account = kelo_core::testing::FakeUnlockNeighbours::Mode::Absent;  // keep vault.meta as committed
  ASSERT_TRUE(rig.unlock_password(password, vault));

  rig.host.set_now_millis(kNow * 1000);
  att::ImportSource source;
  source.kind = att::ImportSource::Kind::Bytes;
  const std::string content = "%PDF never embedded";
  source.bytes.assign(content.begin(), content.end());
  att::ImportOptions options;
  // Backdated beyond the grace period of 604'800 seconds. An import dated now would be kept for
  // its age and prove nothing about the membership.
  options.created_at = kNow - 900'000;
  const auto imported = att::attachment_import_with_dir_ext(rig.rt, rig.state, rig.disk, rig.host, dir,
                                                            std::move(source), options);
  ASSERT_TRUE(imported);

  attachment_fakes::FakeSync sync;
  attachment_fakes::FakeConversations chats;
  // An empty registry: no open note can hold a reference.
  const kelo_core::plugins::live::LiveSessionRegistry sessions;
  const att::CleanupNeighbours nb{sync, chats, sessions};
  const auto rows = att::attachment_unused_list_with_dir(rig.host, rig.state, dir, rig.disk, nb);
  // This would fail with ConversationsNotProvable if the owner's own membership counted as a sign
  // of other people's conversations.
  ASSERT_TRUE(rows) << att::to_string(rows.error().kind);
  EXPECT_EQ(ids_of(*rows), std::vector<std::string>{imported->id});
  const auto report = att::attachment_clean_unused_with_dir(rig.host, rig.state, dir, rig.disk, nb, {imported->id});
  ASSERT_TRUE(report) << att::to_string(report.error().kind);
  EXPECT_EQ(report->deleted, 1u);
  EXPECT_FALSE(fs::exists(dir / "attachments" / imported->id));
}

}  // namespace
}  // namespace attachment_cleanup_test
