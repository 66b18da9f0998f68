// Reconciliation of two vault.meta copies, the catalog and theme map merges
// and the chat turn merge.
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "plugins/sync/cycle/conflict.hpp"

namespace conflict_merge_test {

namespace {

namespace cf = kelo_core::plugins::sync::conflict;
using cf::ConflictError;
using protocol::vault_meta::VaultMeta;
using json = nlohmann::json;

// ---- vault.meta ---------------------------------------------------------------

VaultMeta meta() {
  // Each array gets its own fill byte, so a merge that copied a field from the wrong place would
  // give a copy that compares unequal.
  VaultMeta m;
  m.account_number_hash.bytes.fill(1);
  m.password_salt.fill(2);
  m.password_nonce.fill(3);
  m.password_wrapped_root_key.fill(4);
  m.recovery_salt.fill(5);
  m.recovery_nonce.fill(6);
  m.recovery_wrapped_root_key.fill(7);
  m.items_key_id.fill(8);
  m.items_key_nonce.fill(9);
  m.wrapped_items_key.fill(10);
  m.kdf_params = {65536, 3, 1, 0x13};
  return m;
}

// A merge is refused when the copies disagree on the vault id, the recovery wrap or the items
// wrap. The cases that change two groups at once pin the order of the checks: id first, then
// recovery, then items. The KDF parameters count with the items wrap, so a change to them alone is
// refused too.
TEST(VaultMetaMerge, Mismatches) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because none of the lambdas below captures anything.
    void (*change)(VaultMeta&);
    ConflictError error;
  };
  const Case cases[] = {
      {"vault id", [](VaultMeta& m) { m.account_number_hash.bytes[0] ^= 1; }, ConflictError::VaultIdMismatch},
      {"id before recovery", [](VaultMeta& m) { m.account_number_hash.bytes[0] ^= 1; m.recovery_salt[0] ^= 1; },
       ConflictError::VaultIdMismatch},
      {"recovery nonce", [](VaultMeta& m) { m.recovery_nonce[3] ^= 1; }, ConflictError::RecoveryWrapMismatch},
      {"recovery before items", [](VaultMeta& m) { m.recovery_wrapped_root_key[0] ^= 1; m.items_key_id[0] ^= 1; },
       ConflictError::RecoveryWrapMismatch},
      {"memory parameter alone", [](VaultMeta& m) { m.kdf_params.memory_kib *= 2; },
       ConflictError::ItemsWrapMismatch},
      {"parallelism", [](VaultMeta& m) { m.kdf_params.parallelism = 4; }, ConflictError::ItemsWrapMismatch},
      {"sealed items key", [](VaultMeta& m) { m.wrapped_items_key[63] ^= 1; }, ConflictError::ItemsWrapMismatch},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that one case's change does not carry over into the next.
    VaultMeta pulled = meta();
    c.change(pulled);
    // The preference only settles differences the merge may resolve; a mismatch has to be refused
    // whichever copy is preferred.
    for (bool prefer : {false, true}) {
      auto r = cf::merge_vault_meta(meta(), pulled, prefer);
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
  EXPECT_EQ(cf::to_string(ConflictError::ItemsWrapMismatch), "ItemsWrapMismatch");
}

TEST(VaultMetaMerge, PasswordWrapAndSections) {
  const VaultMeta local = meta();
  for (bool prefer : {false, true}) EXPECT_EQ(*cf::merge_vault_meta(local, local, prefer), local);

  // The pulled copy differs only in what may differ: the password wrap and the two optional
  // sections. Its KDF parameters stay as they were, since a change there would end in
  // ItemsWrapMismatch.
  VaultMeta pulled = meta();
  pulled.password_salt.fill(20);
  pulled.password_nonce.fill(30);
  pulled.password_wrapped_root_key.fill(40);
  pulled.membership = protocol::vault_meta::MembershipSection{};
  pulled.membership->roster = protocol::vault_meta::SealedRoster{{1, 2, 3}, {}};
  pulled.person_binding = protocol::vault_meta::PersonBindingSection{};
  pulled.person_binding->sealed.fill(9);

  // Dereferenced without a check, as the copies agree on id, recovery and items and the merge must
  // therefore succeed.
  const VaultMeta keep = *cf::merge_vault_meta(local, pulled, false);
  EXPECT_EQ(keep, local);

  const VaultMeta take = *cf::merge_vault_meta(local, pulled, true);
  // The three password fields have to move together: a wrapped key opens only with the salt and
  // nonce it was sealed under.
  EXPECT_EQ(take.password_salt, pulled.password_salt);
  EXPECT_EQ(take.password_nonce, pulled.password_nonce);
  EXPECT_EQ(take.password_wrapped_root_key, pulled.password_wrapped_root_key);
  EXPECT_EQ(take.person_binding, pulled.person_binding);  // rides with the preferred copy
  EXPECT_FALSE(take.membership);                          // always the local copy's

  // The reverse case: the local copy has a membership section and the pulled one has none.
  // Preferring the pulled copy must not drop it.
  VaultMeta with_membership = local;
  with_membership.membership = protocol::vault_meta::MembershipSection{};
  with_membership.membership->nonce.fill(7);
  EXPECT_EQ(cf::merge_vault_meta(with_membership, meta(), true)->membership, with_membership.membership);
}

// ---- catalogs and themes ----------------------------------------------------

using kelo_core::plugins::chats::ConversationEntry;
using kelo_core::plugins::memory::MemoryEntryRow;
using kelo_core::plugins::themes::ThemeEntry;
using protocol::attachments_catalog::AttachmentMeta;

// Which of two records of one key the merge keeps, both argument orders.
template <class R>
const R& winner(const R& a, const R& b) {
  // Both maps use the same key, so the merge cannot keep both records and has to choose.
  const std::map<std::string, R> ma{{"k", a}}, mb{{"k", b}};
  std::map<std::string, R> ab, ba;
  // Only the branch for R is compiled; the other calls would not accept maps of R. Any type not
  // named here ends in the theme merge.
  if constexpr (std::is_same_v<R, ConversationEntry>) {
    ab = cf::merge_chats_catalog(ma, mb), ba = cf::merge_chats_catalog(mb, ma);
  } else if constexpr (std::is_same_v<R, MemoryEntryRow>) {
    ab = cf::merge_memory_catalog(ma, mb), ba = cf::merge_memory_catalog(mb, ma);
  } else if constexpr (std::is_same_v<R, AttachmentMeta>) {
    ab = cf::merge_attachments_catalog(ma, mb), ba = cf::merge_attachments_catalog(mb, ma);
  } else {
    ab = cf::merge_custom_themes(ma, mb), ba = cf::merge_custom_themes(mb, ma);
  }
  // Every use of this helper also checks that swapping the arguments changes nothing.
  EXPECT_EQ(ab, ba);
  // Returns one of the arguments themselves, not a copy, which is why callers compare addresses.
  // Equal records would give the first, so the two must differ for the answer to mean anything.
  return ab.at("k") == a ? a : b;
}

TEST(CatalogMerge, Orders) {
  ConversationEntry live{5, std::nullopt, 1, 1, "t", {}, {}};
  ConversationEntry tomb{4, 9, 1, 1, "t", {}, {}};
  EXPECT_EQ(&winner(live, tomb), &live);  // a higher version beats a tombstone
  tomb.version = 5;
  EXPECT_EQ(&winner(live, tomb), &tomb);  // equal versions: the tombstone
  {
    // Here a has created_at 5 and updated_at 1, b has 4 and 7. The win for a shows that 5 against
    // 4 settles it before 1 against 7 is looked at.
    ConversationEntry a{1, 9, 5, 1, "t", {}, {}}, b{1, 9, 4, 7, "t", {}, {}};
    EXPECT_EQ(&winner(a, b), &a);  // tombstones: created_at before updated_at
  }
  {
    // Both have updated_at 3, so title "b" beats "a" although a's created_at is 9 against 1. With
    // the titles made equal below, that 9 decides for a.
    ConversationEntry a{1, {}, 9, 3, "a", {}, {}}, b{1, {}, 1, 3, "b", {}, {}};
    EXPECT_EQ(&winner(a, b), &b);  // live: updated_at, then title, then created_at
    b.title = "a";
    EXPECT_EQ(&winner(a, b), &a);
    // Two records equal in all but the folder: the one that has a folder wins.
    ConversationEntry c = a, d = a;
    d.folder = "f";
    EXPECT_EQ(&winner(c, d), &d);
  }
  {
    MemoryEntryRow a{1, {}, 1, 1, false, {}}, b{1, {}, 1, 1, true, {}};
    EXPECT_EQ(&winner(a, b), &b);  // quarantined wins
    MemoryEntryRow c{1, {}, 1, 1, false, "agent"};
    EXPECT_EQ(&winner(a, c), &c);  // an origin beats none
  }
  {
    AttachmentMeta a, b;
    a.version = b.version = 1;
    a.created_at = 10;
    // With no updated_at, a's effective time is its created_at, 10; b's is its updated_at, also
    // 10. The tie falls to created_at, 10 against 3.
    b.created_at = 3;
    b.updated_at = 10;
    EXPECT_EQ(&winner(a, b), &a);  // effective times tie; created_at decides before updated_at
    b.created_at = 10;
    EXPECT_EQ(&winner(a, b), &b);  // then the present updated_at
    AttachmentMeta c = a, d = a;
    d.scope = protocol::attachments_catalog::Scope::Chat;
    EXPECT_EQ(&winner(c, d), &d);
  }
  {
    // Palettes compare entry by entry: "#001" beats "#000" at "bg", and a's extra "fg" entry does
    // not help it.
    ThemeEntry a{1, {}, 1, 5, {{"bg", "#000"}, {"fg", "#fff"}}, }, b{1, {}, 1, 5, {{"bg", "#001"}}};
    EXPECT_EQ(&winner(a, b), &b);  // first differing palette entry
    ThemeEntry c{1, {}, 1, 5, {{"bg", "#001"}, {"fg", "#000"}}};
    EXPECT_EQ(&winner(b, c), &c);  // the longer palette extending the other
  }
}

TEST(CatalogMerge, Maps) {
  using Themes = kelo_core::plugins::themes::ThemeMap;
  // "dark" is in both maps, and version 2 must beat version 1 despite the larger 9 in b's entry.
  // "gone" is a tombstone found only in a and has to survive the merge, as does "light", found
  // only in b.
  const Themes a{{"dark", {2, {}, 1, 2, {{"bg", "#000"}}}}, {"gone", {3, 9, 1, 1, {}}}};
  const Themes b{{"dark", {1, {}, 1, 9, {{"bg", "#111"}}}}, {"light", {1, {}, 1, 1, {{"bg", "#fff"}}}}};
  EXPECT_TRUE(cf::merge_custom_themes({}, {}).empty());
  EXPECT_EQ(cf::merge_custom_themes({}, a), a);
  EXPECT_EQ(cf::merge_custom_themes(a, a), a);
  const Themes want{{"dark", a.at("dark")}, {"gone", a.at("gone")}, {"light", b.at("light")}};
  EXPECT_EQ(cf::merge_custom_themes(a, b), want);
  EXPECT_EQ(cf::merge_custom_themes(b, a), want);
}

// Checks on random catalogs that the merge gives one result for any order, any grouping and any
// repetition, so copies that exchange catalogs in different orders still end up equal.
TEST(CatalogMerge, SeededOrderIndependence) {
  // The fixed seed makes a failing run repeatable.
  std::mt19937_64 rng(18113);
  auto pick = [&](int n) { return static_cast<std::uint64_t>(std::uniform_int_distribution<int>(0, n - 1)(rng)); };
  auto record = [&] {
    // Numbers are only 0 or 1 and titles only "a" or "b", so ties are frequent and the late
    // tie-breakers get exercised. Braced initialisation evaluates left to right, which keeps the
    // order of the draws fixed.
    ConversationEntry e{pick(2), pick(2) ? std::optional<std::uint64_t>(pick(2)) : std::nullopt, pick(2), pick(2),
                        pick(2) ? "a" : "b", {}, {}};
    // Gives three states, unset, empty and "n", so that an unset id and an empty one are also
    // compared with each other.
    if (pick(2)) e.note_id = pick(2) ? "n" : "";
    if (pick(2)) e.folder = "f";
    return e;
  };
  auto catalog = [&] {
    kelo_core::plugins::chats::ChatsCatalog c;
    // Each key is present about half the time, which yields keys held by one side only and empty
    // catalogs as well.
    for (const char* k : {"c1", "c2", "c3"})
      if (pick(2)) c[k] = record();
    return c;
  };
  for (int i = 0; i < 500; ++i) {
    const auto a = catalog(), b = catalog(), c = catalog();
    const auto ab = cf::merge_chats_catalog(a, b);
    ASSERT_EQ(ab, cf::merge_chats_catalog(b, a));
    EXPECT_EQ(cf::merge_chats_catalog(ab, c), cf::merge_chats_catalog(a, cf::merge_chats_catalog(b, c)));
    // Merging in a catalog that is already absorbed must change nothing.
    EXPECT_EQ(cf::merge_chats_catalog(ab, a), ab);
  }
}

// ---- chat turns -----------------------------------------------------------------

using Ids = std::vector<std::string>;

TEST(ChatTurns, IdLists) {
  struct Case {
    Ids a, b, want;
  };
  // A shared beginning is kept as it stands, and only what follows is merged by id, with an id
  // found in both lists kept once: {p, q} and {q, r} give p, q, r.
  const Case cases[] = {
      {{"a", "b"}, {"a", "b"}, {"a", "b"}},
      {{"a", "b", "c"}, {"a", "b"}, {"a", "b", "c"}},
      {{"a", "x1", "x3"}, {"a", "x2"}, {"a", "x1", "x2", "x3"}},  // tails interleave by id
      {{"a", "q", "r"}, {"a", "q", "s"}, {"a", "q", "r", "s"}},
      {{"p", "q"}, {"q", "r"}, {"p", "q", "r"}},  // no common first id
      {{}, {"a"}, {"a"}},
      {{"b"}, {"a", "c"}, {"a", "b", "c"}},
  };
  for (const Case& c : cases) EXPECT_EQ(cf::merge_chats_turns(c.a, c.b), c.want);
}

TEST(ChatTurns, Content) {
  auto turn = [](const char* summary) { return summary ? json::parse(summary) : json::object(); };
  struct Case {
    const char* name;
    json a, b, want;
  };
  // Only "applied" and "rejected" count as outcomes, and "applied" wins from either side. The
  // first turn is the base: its other fields stay, such as "n":1 in the first case, and a whole
  // summary is taken from the second only when the first has none and the second's outcome counts.
  const Case cases[] = {
      {"rejected then applied", json::parse(R"({"id":"t","agentSummary":{"outcome":"rejected","n":1}})"),
       json::parse(R"({"id":"t","agentSummary":{"outcome":"applied"}})"),
       json::parse(R"({"id":"t","agentSummary":{"outcome":"applied","n":1}})")},
      {"applied then rejected", json::parse(R"({"id":"t","agentSummary":{"outcome":"applied"}})"),
       json::parse(R"({"id":"t","agentSummary":{"outcome":"rejected"}})"),
       json::parse(R"({"id":"t","agentSummary":{"outcome":"applied"}})")},
      {"uncounted outcome replaced", json::parse(R"({"id":"t","agentSummary":{"outcome":"pending"}})"),
       json::parse(R"({"id":"t","agentSummary":{"outcome":"rejected"}})"),
       json::parse(R"({"id":"t","agentSummary":{"outcome":"rejected"}})")},
      {"summary taken from the second", json::parse(R"({"id":"t","text":"hi"})"),
       json::parse(R"({"id":"t","agentSummary":{"outcome":"applied","x":2}})"),
       json::parse(R"({"id":"t","text":"hi","agentSummary":{"outcome":"applied","x":2}})")},
      {"uncounted second summary not taken", json::parse(R"({"id":"t"})"),
       json::parse(R"({"id":"t","agentSummary":{"outcome":"maybe"}})"), json::parse(R"({"id":"t"})")},
      {"no outcomes: the first", turn(R"({"id":"t","v":1})"), turn(R"({"id":"t","v":2})"), turn(R"({"id":"t","v":1})")},
  };
  for (const Case& c : cases) EXPECT_EQ(cf::merge_turn_content(c.a, c.b), c.want) << c.name;
}

TEST(ChatTurns, Assembly) {
  // "a" is in both maps with different outcomes, "b" only in the first and "c" only in the second,
  // so both the merge of a turn and the plain hand-over from either side are covered.
  std::map<std::string, json> first{{"a", json::parse(R"({"id":"a","agentSummary":{"outcome":"rejected"}})")},
                                    {"b", json::parse(R"({"id":"b","mine":true})")}};
  std::map<std::string, json> second{{"a", json::parse(R"({"id":"a","agentSummary":{"outcome":"applied"}})")},
                                     {"c", json::parse(R"({"id":"c"})")}};
  // "a" twice in the merged order: the repeat is skipped, never a null turn.
  const auto turns = cf::assemble_turns({"a", "b", "c", "a"}, first, second);
  // Fatal, because the checks below index the first three turns.
  ASSERT_EQ(turns.size(), 3u);
  EXPECT_EQ(turns[0]["agentSummary"]["outcome"], "applied");
  EXPECT_EQ(turns[1], json::parse(R"({"id":"b","mine":true})"));
  EXPECT_EQ(turns[2], json::parse(R"({"id":"c"})"));
  // Assembling uses up both maps: callers must not expect to find the turns there afterwards.
  EXPECT_TRUE(first.empty() && second.empty());
}

}  // namespace

}  // namespace conflict_merge_test
