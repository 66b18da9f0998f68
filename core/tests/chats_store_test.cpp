// The assistant's saved conversations on real files: a conversation's whole
// life, the title rule, the payload check and the size limit, run once on
// the vault's own files and once on a member's private record; the
// attachment references; and the commands' routing and JSON.
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "kelo_core/chats.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "kelo/runtime/runtime.hpp"
#include "plugins/chats/store.hpp"
#include "kelo_core/plugins/memory/person_ai.hpp"
#include "testkit/temp_dir.hpp"
#include "person_ai_fixtures.hpp"
#include "unlock_fixtures.hpp"

namespace chats_store_test {

namespace {

namespace fs = std::filesystem;
namespace chats = kelo_core::plugins::chats;
namespace pai = kelo_core::plugins::memory::person_ai;
using kelo_format::IoFailureKind;
using MK = chats::ChatsMutateErrorKind;
using RK = chats::ChatsReadErrorKind;
using nlohmann::json;
using person_ai_fixtures::CountingHooks;
using person_ai_fixtures::fixture;
using person_ai_fixtures::id16;
using person_ai_fixtures::person;

// Picks two things in the constructor below: which fixture metadata is written and which key the
// slot holds. It is also the parameter of the Conversations suite.
enum class Where { Vault, Private };

// One vault on disk with its slot: an owner's (root key) or a member's
// (group key only, the person signed in with a profile).
class Store {
 public:
  // Leaves a vault on disk, unlocked, with a person signed in. With with_profile false the session
  // is still installed but carries no profile key, the state in which a member's private record
  // cannot be opened.
  explicit Store(Where where, bool with_profile = true) {
    root = kelo_core::paths::vault_root_for_id_from_base(tmp.path() / "data", vault_id);
    fs::create_directories(root);
    // The metadata and the keys below have to come from the same fixture pair: ntv6 goes with the
    // group key, ntv5 with the root key.
    const auto& meta = where == Where::Private ? fixture().ntv6 : fixture().ntv5;
    EXPECT_TRUE(io.write(root / "vault.meta", meta, kelo_format::WriteOptions::vault_file()));
    kelo_core::UnlockedVault v;
    v.items_key = kelo_core::Key32(fixture().items_key);
    v.binding_id = fixture().binding_id;
    if (where == Where::Vault) v.root_key.emplace(fixture().root_key);
    if (where == Where::Private) v.group_key.emplace(fixture().group_key);
    EXPECT_TRUE(state.set_unlocked_locking_others(vault_id, std::move(v), state.lock_ticket()));
    kelo_core::PersonSessionInstall install;
    install.key_pair = kelo_core::copy_key_pair(person());
    install.person_id = id16(0x61);
    if (with_profile) install.profile = kelo_core::PersonProfile{id16(0x62), kelo_core::Key32(profile_key)};
    EXPECT_TRUE(state.install_person_session_if_generation(std::move(install), state.person_session_generation()));
  }

  kelo_core::CommandEnv env() { return {rt, state, host, io, hooks, nullptr}; }

  // The optional strings are taken by value because the call receives views into them; the
  // parameters live until the call returns, so the views stay valid.
  kelo::Result<std::string, chats::ChatsMutateError> create(const std::string& payload,
                                                            std::optional<std::string> requested = std::nullopt,
                                                            std::optional<std::string> note = std::nullopt,
                                                            std::optional<std::string> folder = std::nullopt) {
    // Each changing helper moves the fake clock on by one millisecond first, so two changes made
    // through them don't share a time. The reading helpers leave the clock alone.
    host.advance_millis(1);
    auto view = [](const std::optional<std::string>& s) {
      return s ? std::optional<std::string_view>(*s) : std::nullopt;
    };
    return chats::chats_create_from_host(env(), payload, view(requested), view(note), view(folder));
  }
  kelo::Result<void, chats::ChatsMutateError> append(const std::string& id, const std::string& payload) {
    host.advance_millis(1);
    return chats::chats_append_turn_from_host(env(), id, payload);
  }
  kelo::Result<void, chats::ChatsMutateError> rename(const std::string& id, const std::string& title) {
    host.advance_millis(1);
    return chats::chats_rename_from_host(env(), id, title);
  }
  kelo::Result<void, chats::ChatsMutateError> remove(const std::string& id) {
    host.advance_millis(1);
    return chats::chats_delete_from_host(env(), id);
  }
  std::vector<chats::ConversationListRow> list() {
    auto rows = chats::chats_list_from_host(env());
    // ASSERT_ macros return without a value and so can't be used in this function. A failed read
    // is recorded as a test failure here and an empty list goes back to the caller.
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<chats::ConversationListRow>{};
  }

  // Runs `op` on the store files wherever they live.
  template <class Op>
  auto on(Op&& op) {
    // Both branches hand op the same interface type, so one lambda serves both stores. A private
    // record is opened for this one call and closed on return, so op has to return values, not
    // references into the store.
    if (!pai::person_ai_is_private(state)) return op(static_cast<const kelo_format::VaultIo&>(io));
    auto store = pai::open_for_active(io, root, state);
    EXPECT_TRUE(store.has_value());
    return op(static_cast<const kelo_format::VaultIo&>(**store));
  }
  // Reads the stored catalog itself and not the list the commands give. Deleted conversations
  // still have their entry here, which is how the tests can look at their version and deletion
  // time.
  chats::ChatsCatalog catalog() {
    return on([&](const kelo_format::VaultIo& v) {
      auto seal = chats::seal_from_slot_for_read(state, v, root);
      EXPECT_TRUE(seal);
      auto c = chats::read_catalog_in_dir(v, root, *seal);
      EXPECT_TRUE(c);
      return c ? *c : chats::ChatsCatalog{};
    });
  }
  // Any failed read gives an empty optional, not just a missing file. In private mode the path is
  // looked up inside the record, so this says nothing about plain files on disk.
  std::optional<kelo_format::Bytes> file(const std::string& rel) {
    return on([&](const kelo_format::VaultIo& v) -> std::optional<kelo_format::Bytes> {
      auto b = v.read(root / rel);
      if (!b) return std::nullopt;
      return *b;
    });
  }
  // Takes a file away behind the catalog's back: the entry still counts the conversation as live
  // while its content is gone.
  void remove_file(const std::string& rel) {
    on([&](const kelo_format::VaultIo& v) {
      EXPECT_TRUE(v.remove_file(root / rel));
      return 0;
    });
  }

  kelo_core::VaultId vault_id = kelo_core::VaultId::mint();
  // Declaration order matters from here on: the host takes its folder from tmp, and io needs rt.
  // Destruction runs backwards, so io goes before rt, and the folder outlives everything declared
  // after it.
  testkit::TempDir tmp;
  kelo_core::testing::FakeHost host{tmp.path() / "data"};
  // Exists for the effect of its initializer, which runs right after host is built and before the
  // constructor body. Every store thus starts at the same fixed time.
  bool clock_set = [this] {
    host.set_now_millis(1'700'000'000'000);
    return true;
  }();
  fs::path root;
  kelo::runtime::Runtime rt{{.workers = 1, .blocking = 2}};
  kelo_format::StdVaultIo io{rt};
  kelo_core::VaultRuntimeState state;
  CountingHooks hooks;
  // Filled by its initializer because the constructor body already copies it into the profile.
  std::array<std::uint8_t, 32> profile_key = [] {
    std::array<std::uint8_t, 32> k{};
    k.fill(0x5A);
    return k;
  }();
};

// Numbers the turns from t0 and gives each the role user. The JSON library sorts object keys, so
// the same texts give the same bytes and tests can compare payloads as strings: "a" becomes
// {"turns":[{"id":"t0","role":"user","text":"a"}]}.
std::string turns(std::initializer_list<std::string> texts) {
  json t = json::array();
  int n = 0;
  for (const auto& s : texts) t.push_back({{"id", "t" + std::to_string(n++)}, {"role", "user"}, {"text", s}});
  return json({{"turns", t}}).dump();
}

// Works for read and mutate errors alike, as both kinds have an Io value. On an unexpected success
// the EXPECT has already failed the test, and Io merely fills the return.
template <class T, class E>
decltype(E::kind) kind(const kelo::Result<T, E>& r) {
  EXPECT_FALSE(r.has_value());
  return r ? decltype(E::kind)::Io : r.error().kind;
}

// Thirty-two lower-case hex characters. The leading 0 also matters: it sorts this id ahead of the
// one made of e's in the pending list test.
const std::string kId = "0190a0b0c0d07000800000000000abcd";

class Conversations : public ::testing::TestWithParam<Where> {};

// Versions count real changes: create gives 1, the two appends 2 and 3, the rename 4 and the
// deletion 5. A repeated create or a second deletion succeeds without adding to that.
TEST_P(Conversations, OneConversationFromCreationToItsSecondDeletion) {
  Store s(GetParam());
  EXPECT_TRUE(s.list().empty());
  // With nothing stored yet, a missing catalog reads as an empty one: the answer is a missing
  // conversation, not an I/O error.
  EXPECT_EQ(kind(chats::chats_read_from_host(s.env(), kId)), RK::ConversationNotFound);

  ASSERT_EQ(*s.create(turns({"Hello there"}), kId, "note-1", "Work/Plans"), kId);
  EXPECT_EQ(s.catalog().at(kId).version, 1u);
  // A live id asked for again is answered as it is; nothing changes.
  EXPECT_EQ(*s.create(turns({"Other"}), kId), kId);
  EXPECT_EQ(s.catalog().at(kId).version, 1u);

  ASSERT_TRUE(s.append(kId, turns({"Hello there", "Hi"})));
  EXPECT_EQ(s.catalog().at(kId).version, 2u);
  ASSERT_TRUE(s.append(kId, turns({"Hello there", "Hi", "Bye"})));
  EXPECT_EQ(s.catalog().at(kId).version, 3u);
  // Despite its name, append takes the whole list of turns and replaces what was stored. Were the
  // payloads joined, "Hello there" would come back three times.
  EXPECT_EQ(*chats::chats_read_from_host(s.env(), kId), turns({"Hello there", "Hi", "Bye"}));
  ASSERT_TRUE(s.rename(kId, "  Plans  "));
  const auto renamed = s.catalog().at(kId);
  EXPECT_EQ(renamed.version, 4u);
  // A title given by hand is kept as typed, outer spaces included; the rule that derives titles
  // from the first turn plays no part in a rename.
  EXPECT_EQ(renamed.title, "  Plans  ");
  EXPECT_EQ(renamed.folder, "Work/Plans");
  EXPECT_EQ(renamed.note_id, "note-1");
  const auto rows = s.list();
  ASSERT_EQ(rows.size(), 1u);
  // The two times are taken from the catalog, while keys, order and the rest are spelled out, so a
  // renamed or reordered field fails here.
  EXPECT_EQ(chats::conversation_list_json(rows),
            R"([{"id":")" + kId + R"(","created_at":)" + std::to_string(renamed.created_at) +
                R"(,"folder":"Work/Plans","note_id":"note-1","title":"  Plans  ","updated_at":)" +
                std::to_string(renamed.updated_at) + R"(,"version":4}])");

  ASSERT_TRUE(s.remove(kId));
  const auto gone = s.catalog().at(kId);
  EXPECT_EQ(gone.version, 5u);
  // Deleting removes the content file but keeps the catalog entry, marked with a deletion time
  // equal to its last update. That remaining entry is what lets later calls tell a deleted id from
  // a free one.
  EXPECT_EQ(gone.deleted_at, gone.updated_at);
  EXPECT_FALSE(s.file("chats/" + kId));
  const auto pending = s.file("pending-chats-tombstones");
  ASSERT_TRUE(pending);
  const std::string line(pending->begin(), pending->end());
  // One pending line is the 32-character id, a space, 48 more characters and a newline: 82 bytes
  // in all. The pending list test below cuts its text at that same 82.
  ASSERT_EQ(line.size(), 32u + 1 + 48 + 1);
  EXPECT_EQ(line.substr(0, 33), kId + " ");

  const int bumps = s.hooks.bumps;
  // One bump for each change that took place: the create, two appends, the rename and the
  // deletion. The create that found a live id adds none.
  EXPECT_EQ(bumps, 5);
  ASSERT_TRUE(s.remove(kId));
  EXPECT_EQ(s.catalog().at(kId).version, 5u);
  // The whole line is compared, so a second deletion that wrote the entry afresh with a different
  // second part would fail, as would one that added another line.
  EXPECT_EQ(s.file("pending-chats-tombstones"), pending);
  EXPECT_TRUE(s.list().empty());
  EXPECT_EQ(kind(chats::chats_read_from_host(s.env(), kId)), RK::ConversationNotFound);
  // A deleted conversation is neither revived nor reported as made.
  EXPECT_EQ(kind(s.create(turns({"Again"}), kId)), MK::ConversationNotFound);
  EXPECT_EQ(kind(s.append(kId, turns({"x"}))), MK::ConversationNotFound);
  EXPECT_EQ(kind(s.rename(kId, "x")), MK::ConversationNotFound);
  EXPECT_EQ(s.catalog().at(kId).version, 5u);
  EXPECT_EQ(s.hooks.bumps, bumps);
  // Differs from kId in its last character and was never created. Deleting an unknown id is an
  // error, whereas deleting an already deleted one succeeds.
  EXPECT_EQ(kind(s.remove("0190a0b0c0d07000800000000000abce")), MK::ConversationNotFound);
}

TEST_P(Conversations, TitlesComeFromTheFirstTurnsText) {
  Store s(GetParam());
  // Line breaks are dropped before the cut to 48 characters. In the case with 47 b's, cutting
  // first would keep two newlines and 46 b's; dropping first leaves 47 b's and the c. Turns
  // without a usable text give an empty title, and the payload is still accepted.
  const struct {
    std::string payload;
    std::string title;
  } cases[] = {
      {turns({"two\r\nwords"}), "twowords"},
      {turns({std::string(60, 'a')}), std::string(48, 'a')},
      // Scalars, not bytes: 50 two-byte letters give 48 of them.
      {turns({[] {
         std::string e;
         for (int i = 0; i < 50; ++i) e += "\xc3\xa9";
         return e;
       }()}),
       [] {
         std::string e;
         for (int i = 0; i < 48; ++i) e += "\xc3\xa9";
         return e;
       }()},
      {turns({"\n\n" + std::string(47, 'b') + "\r\ncd"}), std::string(47, 'b') + "c"},
      {R"({"turns":[]})", ""},
      {R"({"turns":"not a list"})", ""},
      {R"({"turns":[{"id":"a","text":7}]})", ""},
      {R"({"turns":[{"id":"a"}]})", ""},
      {R"({"turns":[3]})", ""},
  };
  for (const auto& c : cases) {
    // Checked twice: on the rule alone, then on the title the catalog stores. No id is requested,
    // so each case makes a new conversation instead of finding the one before it.
    EXPECT_EQ(chats::derive_title(c.payload), c.title) << c.payload;
    auto id = s.create(c.payload);
    ASSERT_TRUE(id) << c.payload;
    EXPECT_EQ(s.catalog().at(*id).title, c.title) << c.payload;
  }
}

TEST_P(Conversations, PayloadsThatAreNoTurnObjectAreRefusedFirst) {
  Store s(GetParam());
  const std::string bad[] = {"[]", R"({"turn":[]})", "7", R"({"turns":[]} x)", "{", R"("turns")", ""};
  // The conversation has to exist, or the refused appends below could be put down to an unknown id
  // instead of the payload.
  ASSERT_TRUE(s.create(turns({"a"}), kId));
  for (const auto& p : bad) {
    EXPECT_EQ(kind(s.create(p)), MK::InvalidTurnPayload) << p;
    EXPECT_EQ(kind(s.append(kId, p)), MK::InvalidTurnPayload) << p;
  }
  // The key has to be present, but its value may be anything, null included. White space around
  // the object is accepted too, while the trailing x in the list above is not.
  EXPECT_TRUE(s.create(" {\"turns\":null} \n"));
  // The check comes before the keys: a locked vault still says so.
  s.state.take(s.vault_id);
  EXPECT_EQ(kind(s.create("[]")), MK::InvalidTurnPayload);
  EXPECT_EQ(kind(s.append(kId, "[]")), MK::InvalidTurnPayload);
  // A sound payload gets past the check and then meets the missing slot, which shows that the two
  // refusals above came from the payload.
  EXPECT_EQ(kind(s.create(turns({"a"}))), MK::SlotNotUnlocked);
  EXPECT_EQ(kind(chats::chats_list_from_host(s.env())), RK::SlotNotUnlocked);
}

TEST(ConversationPayloads, TheCheckAgreesWithTheJsonReader) {
  // A hundred thousand nested arrays are valid JSON. A check that called itself once per level
  // could run out of stack here, so nesting must not cost call depth.
  const std::string deep = R"({"turns":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  const std::string inputs[] = {
      R"({"turns":[]})", R"({"tur\u006es":1})", R"({"turns":-0.5e+3,"x":[true,false,null,{}],"y":"\ud83d\ude00"})",
      deep, "\t{\"turns\" : [ 1 , 2 ] }\r\n", R"({"a":{"turns":1}})", R"({"turns":"\ud800"})",
      R"({"turns":"\udc00x"})", R"({"turns":01})", R"({"turns":[1,]})", "{\"turns\":\"\x01\"}",
      "{\"turns\":\"\xff\"}", R"({"turns":1,})", R"({"turns" 1})", R"({"turns":1}{})", R"({"turns":.5})",
      R"({"turns":1.})", R"({"turns":1e})", R"({"turns":tru})", R"({"turns":"\x"})", R"({"turns":"a)", "{\"turns\":\"\xc3\xa9\"}",
      R"({"turns":-})", R"({"turns":[{"a":1},{"b":[2]}]})", R"({"turns":{"x":}})", "{} ", " ", R"({"turns":"\u12"})",
  };
  for (const auto& p : inputs) {
    // With exceptions turned off, bad input comes back as a discarded value, so one expression
    // covers good and bad inputs.
    const auto j = json::parse(p, nullptr, false);
    const bool want = !j.is_discarded() && j.is_object() && j.contains("turns");
    // The message is cut to 80 characters because the deep case is over 200,000 long.
    EXPECT_EQ(chats::validate_turn_payload(p).has_value(), want) << p.substr(0, 80);
  }
}

// Runs each TEST_P twice; the lambda supplies the suffix seen in test names and filters, such as
// VaultFiles.
INSTANTIATE_TEST_SUITE_P(OnBothStores, Conversations, ::testing::Values(Where::Vault, Where::Private),
                         [](const auto& info) { return info.param == Where::Vault ? "VaultFiles" : "PrivateRecord"; });

// A JSON object of exactly `size` bytes.
std::string payload_of_size(std::size_t size) {
  std::string p = R"({"turns":[],"pad":")";
  // The opening text is 19 bytes and the closing quote and brace are 2, so the padding is size
  // minus 21. A size below 21 would wrap round, as the subtraction is unsigned.
  p.append(size - p.size() - 2, 'x');
  p += "\"}";
  return p;
}

TEST(ConversationLimits, SixteenMebibytesAreStoredAndOneByteMoreIsRefused) {
  Store s(Where::Vault);
  ASSERT_TRUE(s.create(turns({"a"}), kId));
  const auto before = s.file("vault.chats");
  EXPECT_EQ(kind(s.append(kId, payload_of_size(16u * 1024 * 1024 + 1))), MK::PayloadTooLarge);
  EXPECT_EQ(kind(s.create(payload_of_size(16u * 1024 * 1024 + 1))), MK::PayloadTooLarge);
  // Both refusals leave the catalog byte for byte as it was, so the size is checked before
  // anything is recorded.
  EXPECT_EQ(s.file("vault.chats"), before);
  // The limit is inclusive: 16,777,216 bytes go in, 16,777,217 do not.
  ASSERT_TRUE(s.append(kId, payload_of_size(16u * 1024 * 1024)));
  EXPECT_EQ(chats::chats_read_from_host(s.env(), kId)->size(), 16u * 1024 * 1024);
}

TEST(ConversationLimits, OnThePrivateRecordTheRecordsOwnLimitComesFirst) {
  // The record holds its files as hex: half its 16 MiB is what fits.
  Store s(Where::Private);
  ASSERT_TRUE(s.create(turns({"a"}), kId));
  const auto before = s.file("vault.chats");
  // One byte over the payload limit gets the payload's own error here as well, so that check still
  // runs ahead of the record's.
  EXPECT_EQ(kind(s.append(kId, payload_of_size(16u * 1024 * 1024 + 1))), MK::PayloadTooLarge);
  // Nine MiB pass the payload check but take 18 MiB as hex, more than the record holds. The
  // failure then shows up as an I/O error, not as PayloadTooLarge.
  const auto big = s.append(kId, payload_of_size(9u * 1024 * 1024));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), chats::ChatsMutateError::io_error(IoFailureKind::Other));
  EXPECT_EQ(s.file("vault.chats"), before);
  // The failed append has to leave the earlier content readable, not just the catalog unchanged.
  EXPECT_EQ(*chats::chats_read_from_host(s.env(), kId), turns({"a"}));
}

TEST(ConversationFiles, AFileRemovedByHandReadsAsNotFoundAndAppendWritesItAgain) {
  Store s(Where::Vault);
  ASSERT_TRUE(s.create(turns({"a"}), kId));
  s.remove_file("chats/" + kId);
  // The catalog still lists the conversation as live, so the error is about the file: Io with
  // NotFound, not ConversationNotFound.
  EXPECT_EQ(chats::chats_read_from_host(s.env(), kId).error(), chats::ChatsReadError::io_error(IoFailureKind::NotFound));
  // Append needs the catalog entry but not the old content, which is why it can restore a lost
  // file.
  ASSERT_TRUE(s.append(kId, turns({"a", "b"})));
  EXPECT_EQ(*chats::chats_read_from_host(s.env(), kId), turns({"a", "b"}));
}

TEST(ConversationDeletions, ThePendingListIsReadLenientlyAndNeverRewrittenUnread) {
  Store s(Where::Vault);
  const std::string other = std::string(32, 'e') + " " + std::string(48, '1');
  // Three lines: a good pair followed by a third piece, an id one character short, and a single
  // word. Just the first is usable, and it loses its extra piece when the list is rewritten.
  const std::string lines = other + " extra\n" + std::string(31, 'a') + " " + std::string(48, '2') + "\nBAD\n";
  testkit::put_file(s.root / "pending-chats-tombstones", lines);
  ASSERT_TRUE(s.create(turns({"a"}), kId));
  ASSERT_TRUE(s.remove(kId));
  const auto rewritten = s.file("pending-chats-tombstones");
  ASSERT_TRUE(rewritten);
  const std::string text(rewritten->begin(), rewritten->end());
  // The malformed lines went, the third piece with them; the order is sorted.
  ASSERT_EQ(text.size(), 2u * (32 + 1 + 48 + 1));
  EXPECT_EQ(text.substr(0, 33), kId + " ");
  // Offset 82 is where the second line starts. The id beginning with 0 sorts ahead of the e's, so
  // the older entry comes second although it was in the file first.
  EXPECT_EQ(text.substr(82), other + "\n");

  // A list that is not UTF-8 is left as it is; the deletion still succeeds.
  const std::string broken = "\xff\xfe not text\n";
  testkit::put_file(s.root / "pending-chats-tombstones", broken);
  auto second = s.create(turns({"b"}));
  ASSERT_TRUE(second);
  ASSERT_TRUE(s.remove(*second));
  const auto kept = s.file("pending-chats-tombstones");
  EXPECT_EQ(std::string(kept->begin(), kept->end()), broken);
  // To a reader, the undecodable list is an empty one and not an error. The bytes compared above
  // show that the second deletion added no line to it.
  EXPECT_TRUE(chats::read_pending_chats_tombstones(s.io, s.root).empty());
}

TEST(ConversationRouting, APrivateVaultWithoutAProfileCannotOpenItsRecord) {
  Store s(Where::Private, false);
  // The slot is unlocked, so the answer is not SlotNotUnlocked: it is the record that can't be
  // opened.
  EXPECT_EQ(kind(chats::chats_list_from_host(s.env())), RK::CatalogUnreadable);
  EXPECT_EQ(kind(chats::chats_read_from_host(s.env(), kId)), RK::CatalogUnreadable);
  EXPECT_EQ(kind(s.create(turns({"a"}))), MK::CatalogUnreadable);
  // The write lock was released: a second change gets as far again.
  EXPECT_EQ(kind(s.rename(kId, "x")), MK::CatalogUnreadable);
  EXPECT_EQ(kind(s.remove(kId)), MK::CatalogUnreadable);
  // Neither refused change falls back to the vault's own files, nor leaves a half-made record
  // behind.
  EXPECT_FALSE(fs::exists(s.root / "vault.chats"));
  EXPECT_FALSE(fs::exists(s.root / "vault.person-ai"));
}

TEST(ConversationRouting, ReadsInAPrivateVaultDoNotWaitForTheWriteLock) {
  Store s(Where::Private);
  ASSERT_TRUE(s.create(turns({"a"}), kId));
  auto held = pai::lock_write();
  // The launch policy is needed: a deferred task would not start until get, and wait_for would
  // report deferred instead of ready. Separate threads also let this one keep the lock while the
  // reads run.
  auto listed = std::async(std::launch::async, [&] { return chats::chats_list_from_host(s.env()); });
  auto read = std::async(std::launch::async, [&] { return chats::chats_read_from_host(s.env(), kId); });
  // A generous bound: a read that waited for the lock would never end here.
  ASSERT_EQ(listed.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  ASSERT_EQ(read.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_EQ(listed.get()->size(), 1u);
  EXPECT_EQ(*read.get(), turns({"a"}));
  // A change waits for it, and goes ahead once it is released.
  auto renamed = std::async(std::launch::async, [&] { return s.rename(kId, "later"); });
  // The release has to come before get; with the lock still held by this thread, the rename could
  // not finish and get would wait for it forever.
  held.unlock();
  EXPECT_TRUE(renamed.get());
  EXPECT_EQ(s.catalog().at(kId).title, "later");
}

TEST(ConversationRouting, AMembersConversationsNeverReachTheVaultsFiles) {
  Store s(Where::Private);
  ASSERT_TRUE(s.create(turns({"secret"}), kId));
  // Asks the real file system on purpose. The file helper would look inside the private record,
  // where these names do exist.
  EXPECT_FALSE(fs::exists(s.root / "vault.chats"));
  EXPECT_FALSE(fs::exists(s.root / "chats"));
  EXPECT_TRUE(fs::exists(s.root / "vault.person-ai"));
  EXPECT_EQ(s.list().size(), 1u);
}

TEST(ConversationErrors, TheJsonThePageReceives) {
  // This kind is sent without a detail member, whereas Io below carries one naming the I/O
  // failure.
  EXPECT_EQ(chats::to_json_value(chats::ChatsReadError(RK::ConversationNotFound)).dump(),
            R"({"kind":"ConversationNotFound"})");
  EXPECT_EQ(chats::to_json_value(chats::ChatsMutateError::io_error(IoFailureKind::NoSpace)).dump(),
            R"({"detail":{"io_error_kind":"NoSpace"},"kind":"Io"})");
  const std::pair<MK, std::string_view> names[] = {
      {MK::SlotNotUnlocked, "SlotNotUnlocked"},   {MK::InvalidVaultMeta, "InvalidVaultMeta"},
      {MK::Io, "Io"},                             {MK::CatalogUnreadable, "CatalogUnreadable"},
      {MK::ConversationNotFound, "ConversationNotFound"}, {MK::InvalidTurnPayload, "InvalidTurnPayload"},
      {MK::PayloadTooLarge, "PayloadTooLarge"},   {MK::RandomnessUnavailable, "RandomnessUnavailable"}};
  for (const auto& [k, name] : names) EXPECT_EQ(chats::to_string(k), name);
  // An empty list is an empty array, not null.
  EXPECT_EQ(chats::conversation_list_json({}), "[]");
}

// ---- attachment references

std::string attachment(char c) { return std::string(64, c); }

TEST(ConversationReferences, LiveConversationsMentionEachIdOnce) {
  for (const Where where : {Where::Vault, Where::Private}) {
    Store s(where);
    const auto a = attachment('a'), b = attachment('b'), c = attachment('c'), d = attachment('d');
    // The first id stands here twice and once more in the next conversation, yet the result holds
    // it once. Sixty-four capital E's are no id, since the scan takes lower-case hex alone.
    ASSERT_TRUE(s.create(turns({"see ![x](kelo://" + a + ") and " + a + ", upper " + std::string(64, 'E')}), kId));
    // The third id is followed directly by a 0, which makes a run of 65 hex characters. A run has
    // to be exactly 64 long, so it is not cut down to an id.
    ASSERT_TRUE(s.create(turns({"and " + a + " with " + b + "; glued " + c + "0"})));
    auto third = s.create(turns({"gone " + d}));
    ASSERT_TRUE(third);
    ASSERT_TRUE(s.remove(*third));
    auto ids = chats::referenced_attachment_ids_with_dir(s.io, s.root, s.state);
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, (std::set<std::string>{a, b}));

    // A live conversation whose file is missing fails the whole scan.
    s.remove_file("chats/" + kId);
    // Failing beats returning a shorter set: a caller that took the partial answer as complete
    // would treat the attachments of the unreadable conversation as unreferenced.
    auto failed = chats::referenced_attachment_ids_with_dir(s.io, s.root, s.state);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), chats::ChatsReadError::io_error(IoFailureKind::NotFound));
  }
}

TEST(ConversationReferences, TheCleanUpsScanFailsForALiveConversationWhoseFileIsMissing) {
  Store s(Where::Vault);
  ASSERT_TRUE(s.create(turns({"see " + attachment('a')}), kId));
  auto gone = s.create(turns({"see " + attachment('b')}));
  ASSERT_TRUE(gone);
  ASSERT_TRUE(s.remove(*gone));
  kelo_core::plugins::chats::VaultConversationReferences refs;
  // This scan works from key material copied out of the slot instead of the runtime state, so it
  // takes a different way in than the test above.
  const auto material = s.state.peek_unlocked_attachment_material();
  ASSERT_TRUE(material);
  auto found = refs.referenced_attachment_ids_with_dir(s.io, s.root, *material);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, (std::set<std::string>{attachment('a')}));
  s.remove_file("chats/" + kId);
  auto failed = refs.referenced_attachment_ids_with_dir(s.io, s.root, *material);
  ASSERT_FALSE(failed);
  // The error here is plain text, and it does not pass on which I/O failure lay behind it.
  EXPECT_EQ(failed.error(), "ConversationUnreadable");
}

TEST(ConversationReferences, HexRunsSplitAtEveryOtherCharacter) {
  // Capitals separate just as the dash and the x do. The three separators in a row, -CD, yield no
  // empty runs between them.
  EXPECT_EQ(chats::hex_runs("ab-CD12x34"), (std::vector<std::string_view>{"ab", "12", "34"}));
  EXPECT_TRUE(chats::hex_runs("").empty());
}

}  // namespace

}  // namespace chats_store_test
