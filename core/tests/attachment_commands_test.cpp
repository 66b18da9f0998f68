// The attachment commands as the desktop calls them: the text and content
// reads over the active vault, the import's OCR choice and change count, the
// note texts of the search index, and the OCR backlog's vault side. Every
// cache entry here is sealed with a key derived by the test itself, so a
// reader deriving another key (purpose or generation) finds nothing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "attachment_rig.hpp"
#include "kelo_core/attachments.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/prefs.hpp"
#include "kelo_core/plugins/attachments/text_cache.hpp"
#include "plugins/prefs/note_settings.hpp"
#include "kelo_core/plugins/attachments/catalog_io.hpp"

namespace attachment_commands_test {
namespace {

namespace att = kelo_core::plugins::attachments;
namespace tc = att::text_cache;
using attachment_rig::Rig;
using E = att::AttachmentReadError;

// Reduces the settings write to success or failure, so a caller can wrap it in ASSERT_TRUE. A
// write that failed unnoticed would leave the old OCR choice in force and make the later
// expectations fail for another reason.
bool set_ocr(const std::filesystem::path& root, const kelo_core::CommandEnv& env, bool enabled) {
  return kelo_core::plugins::prefs::note_settings::set_attachment_ocr_enabled_with_dir(root, env, enabled).has_value();
}

// Counts how often a command reports a local change; the other hooks keep what NoopHooks gives
// them.
struct CountingHooks : kelo_core::NoopHooks {
  int bumps = 0;
  void bump_local_change() override { ++bumps; }
};

struct DoorRig : Rig {
  using Rig::Rig;
  CountingHooks hooks;
  // Builds a new env from the rig's own members on each call. Bumps made through it show up in
  // rig.hooks, so the env refers to the rig and must not outlive it.
  kelo_core::CommandEnv env() { return {rt, state, host, disk, hooks}; }

  // Derives the key from the fixture vault's root key and the rig's generation, without asking the
  // session in state. Both cache() and cached() use it, so they agree with each other and check
  // the commands from outside.
  kelo_core::Key32 text_key() const {
    return kelo_core::SharedSingletonKey(kelo_core::SingletonTier::Owner, unlock_fixtures::vault().root_key)
        .derive(generation, protocol::subkey::VaultPurpose::ExtractedTextKey);
  }
  // The id must be valid hex, since the decoded value is dereferenced unchecked. A failing
  // ASSERT_TRUE in here returns from this helper only, and the calling test runs on.
  void cache(const std::string& id, tc::ExtractStatus status, std::string_view text) const {
    tc::ExtractedText record = tc::ExtractedText::finalize(text, tc::SourceFormat::Pdf);
    // Set after finalize, so a record can pair any status with any text, such as Failed with "x".
    record.status = status;
    ASSERT_TRUE(tc::write_extracted(disk, root(), text_key().span(), attachment_rig::kHash,
                                    *att::hex_decode_id(id), record));
  }
  // Looks at the entry on disk directly. The read command would not do for this, since it also
  // answers nothing for an Empty or Failed record that does exist.
  bool cached(const std::string& id) const {
    return tc::read_extracted(disk, root(), text_key().span(), attachment_rig::kHash, *att::hex_decode_id(id))
        .has_value();
  }
};

std::string json_of(E e) { return att::to_json_value(e).dump(); }

TEST(AttachmentReads, ExtractedTextIsTheCacheOfEitherGeneration) {
  // The flag picks the vault generation, which goes into the key derivation. The text is found in
  // both rounds only if the command derives its key for the generation of the vault at hand.
  for (const bool v0_2 : {false, true}) {
    DoorRig rig(v0_2);
    // No catalog entry is made for this id, so the answer comes from the cache alone.
    const std::string id(64, 'c');
    rig.cache(id, tc::ExtractStatus::Ok, "minutes");
    const auto read = rig.env();
    auto text = att::attachment_read_extracted_text(read, id);
    // The outer check is for an error, the inner one for a text; a missing entry would pass the
    // first and fail the second.
    ASSERT_TRUE(text && *text) << v0_2;
    EXPECT_EQ(att::extracted_text_json(**text), R"({"text":"minutes","source_format":"pdf","truncated":false})");
  }
}

TEST(AttachmentReads, ExtractedTextIsNothingOrAnError) {
  const std::string id(64, 'd');
  struct Row {
    const char* name;
    std::string id;
    void (*arrange)(DoorRig&, const std::string&);
  };
  // Each row must end in success without a text, not in an error. The upper-case row caches under
  // the lower-case form, so a reader that folded case would wrongly find "x". The failed record
  // holds a text as well, so it is the status that holds it back.
  const Row rows[] = {
      {"no entry", id, [](DoorRig&, const std::string&) {}},
      {"upper-case id", std::string(64, 'D'),
       [](DoorRig& rig, const std::string&) { rig.cache(std::string(64, 'd'), tc::ExtractStatus::Ok, "x"); }},
      {"empty record", id, [](DoorRig& rig, const std::string& i) { rig.cache(i, tc::ExtractStatus::Empty, ""); }},
      {"failed record", id, [](DoorRig& rig, const std::string& i) { rig.cache(i, tc::ExtractStatus::Failed, "x"); }},
      {"vault.meta unreadable", id,
       [](DoorRig& rig, const std::string& i) {
         // The entry itself is good, so the missing text can only be due to the damaged
         // vault.meta.
         rig.cache(i, tc::ExtractStatus::Ok, "x");
         testkit::put_file(rig.root() / "vault.meta", "damaged");
       }},
  };
  for (const auto& row : rows) {
    // A new rig for each row keeps one row's entry or damaged file out of the next.
    DoorRig rig;
    row.arrange(rig, row.id);
    const auto text = att::attachment_read_extracted_text(rig.env(), row.id);
    ASSERT_TRUE(text) << row.name;
    EXPECT_FALSE(*text) << row.name;
  }
  DoorRig rig;
  rig.cache(id, tc::ExtractStatus::Ok, "x");
  // The entry is in place here, yet a locked vault gives an error and not the empty answer of the
  // rows above, so a caller can tell the two apart.
  rig.lock();
  const auto locked = att::attachment_read_extracted_text(rig.env(), id);
  ASSERT_FALSE(locked);
  EXPECT_EQ(json_of(locked.error()), R"({"kind":"Locked"})");
}

TEST(AttachmentReads, TextContentAndSchemeAnswer) {
  DoorRig rig;
  attachment_rig::catalog::AttachmentsCatalog cat;
  const auto id = rig.add("hello there", "text/plain", cat);
  // add() records the entry only in cat; the commands read the stored catalog, so it has to be
  // written before the first read.
  rig.put_catalog(cat);

  auto text = att::attachment_read_text(rig.env(), id);
  ASSERT_TRUE(text);
  EXPECT_EQ(att::to_json_text(*text), R"({"text":"hello there","truncated":false})");
  const auto plain = att::attachment_plaintext(rig.env(), id);
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->begin(), plain->end()), "hello there");
  const auto served = att::attachment_scheme_answer(rig.env(), id);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);

  struct Row {
    std::string id;
    E error;
  };
  // 63 characters and upper-case hex are malformed ids and give Denied. 64 times 'e' is well
  // formed but not in the catalog, which gives NotFound. Both reads must agree on each row.
  const Row rows[] = {
      {std::string(63, 'a'), E::Denied}, {std::string(64, 'A'), E::Denied}, {std::string(64, 'e'), E::NotFound}};
  for (const auto& row : rows) {
    const auto read = att::attachment_read_text(rig.env(), row.id);
    ASSERT_FALSE(read) << row.id;
    EXPECT_EQ(read.error(), row.error) << row.id;
    const auto bytes = att::attachment_plaintext(rig.env(), row.id);
    ASSERT_FALSE(bytes) << row.id;
    EXPECT_EQ(bytes.error(), row.error) << row.id;
  }
  EXPECT_EQ(json_of(E::Denied), R"({"kind":"Denied"})");

  rig.lock();
  EXPECT_EQ(att::attachment_read_text(rig.env(), id).error(), E::Locked);
  EXPECT_EQ(att::attachment_plaintext(rig.env(), id).error(), E::Locked);
  EXPECT_EQ(att::attachment_scheme_answer(rig.env(), id).error(), E::Locked);
}

// The import's extractor as the vault's record asks, told apart by what
// each one notes down.
struct Extractors {
  std::vector<std::string> used;
  // Both callbacks capture this, so the Extractors object must outlive the import that uses the
  // request. They return no text, which the import has to accept without failing.
  att::ImportRequest request(std::string_view content, bool chat = false) {
    att::ImportRequest r;
    r.source.kind = att::ImportSource::Kind::Bytes;
    r.source.bytes.assign(content.begin(), content.end());
    r.source.filename = "notes.pdf";
    r.chat = chat;
    r.extract = [this](std::string_view, std::string_view, std::span<const std::uint8_t>) {
      used.push_back("full");
      return std::optional<tc::ExtractedText>();
    };
    r.extract_without_ocr = [this](std::string_view, std::string_view, std::span<const std::uint8_t>) {
      used.push_back("without_ocr");
      return std::optional<tc::ExtractedText>();
    };
    return r;
  }
};

TEST(AttachmentImportCommand, OcrFollowsTheVaultRecordAndOnlyNewContentCounts) {
  DoorRig rig;
  Extractors x;
  const auto first = att::attachment_import(rig.env(), x.request("%PDF-1.7 one"));
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->deduplicated);
  EXPECT_EQ(rig.hooks.bumps, 1);
  // The same bytes again: the stored attachment is reused, no change is reported and, as the list
  // of used extractors shows further down, nothing is extracted.
  const auto again = att::attachment_import(rig.env(), x.request("%PDF-1.7 one"));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->deduplicated);
  EXPECT_EQ(rig.hooks.bumps, 1);

  ASSERT_TRUE(set_ocr(rig.root(), rig.env(), false));
  const auto chat = att::attachment_import(rig.env(), x.request("%PDF-1.7 two", true));
  ASSERT_TRUE(chat);
  // The request's chat flag ends up as the scope of the catalog entry.
  EXPECT_EQ(rig.read_catalog().at(chat->id).scope, attachment_rig::catalog::Scope::Chat);

  // A record that does not open keeps OCR on.
  testkit::put_file(rig.root() / "vault.prefs", "KLP5 damaged");
  ASSERT_TRUE(att::attachment_import(rig.env(), x.request("%PDF-1.7 three")));
  // Four imports have succeeded but three extractions are noted: "one" with OCR on gives full, its
  // repeat gives none, "two" with OCR off gives without_ocr, and "three" with the damaged record
  // gives full.
  EXPECT_EQ(x.used, (std::vector<std::string>{"full", "without_ocr", "full"}));
  EXPECT_TRUE(att::attachment_ocr_enabled(rig.env(), rig.root()));

  rig.lock();
  const auto locked = att::attachment_import(rig.env(), x.request("%PDF-1.7 four"));
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind, att::AttachmentImportErrorKind::Locked);
  // One bump each for "one", "two" and "three". The repeated import, the change of the OCR setting
  // and the locked import add none.
  EXPECT_EQ(rig.hooks.bumps, 3);
}

TEST(NoteAttachmentTextsCommand, CachedTextsAndTheBackFill) {
  DoorRig rig;
  attachment_rig::catalog::AttachmentsCatalog cat;
  // Two linked attachments: this one gets a cache entry below, the other has none until for_note
  // fills it in.
  const auto cached = rig.add("%PDF-1.7 a", "application/pdf", cat);
  const auto fresh = rig.add("%PDF-1.7 b", "application/pdf", cat);
  rig.put_catalog(cat);
  rig.cache(cached, tc::ExtractStatus::Ok, "from the cache");
  const std::string note = "![[att:" + cached + "]] and ![[att:" + fresh + "]]";
  using Texts = std::vector<std::pair<std::string, std::string>>;

  // The cache-only read leaves out the attachment without an entry instead of extracting it or
  // failing.
  EXPECT_EQ(att::cached_note_attachment_texts(rig.state, rig.disk, rig.root(), note),
            (Texts{{cached, "from the cache"}}));

  auto pass = att::NoteAttachmentTexts::open(rig.state, rig.disk, rig.root());
  ASSERT_TRUE(pass);
  // Returns the content itself as the text, so the result shows where it came from: "%PDF-1.7 b"
  // was extracted, while "from the cache" in place of "%PDF-1.7 a" shows that the cached one was
  // not.
  const att::Extractor extract = [](std::string_view, std::string_view, std::span<const std::uint8_t> bytes) {
    return std::optional(tc::ExtractedText::finalize(std::string(bytes.begin(), bytes.end()), tc::SourceFormat::Pdf));
  };
  auto texts = pass->for_note(note, extract);
  // The order of the texts is not under test, so both lists are sorted before they are compared.
  std::sort(texts.begin(), texts.end());
  Texts expected{{cached, "from the cache"}, {fresh, "%PDF-1.7 b"}};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(texts, expected);
  // for_note does more than return the new text: it also stores it, so a later cache-only read can
  // find it.
  EXPECT_TRUE(rig.cached(fresh));

  // True only while the given vault is the one that is open: another vault's id fails, and so does
  // the right id once the vault is locked.
  EXPECT_TRUE(att::attachment_texts_current(rig.state, attachment_rig::kVault));
  const auto other = kelo_core::VaultId::parse("0190f5a0-0000-7000-8000-0000000000b8");
  EXPECT_FALSE(att::attachment_texts_current(rig.state, *other));
  rig.lock();
  EXPECT_FALSE(att::attachment_texts_current(rig.state, attachment_rig::kVault));
  // Both entries are still on disk, but without an open session neither the cached read nor a new
  // pass gives anything.
  EXPECT_FALSE(att::cached_note_attachment_texts(rig.state, rig.disk, rig.root(), note));
  EXPECT_FALSE(att::NoteAttachmentTexts::open(rig.state, rig.disk, rig.root()));
}

// One attachment for each case of the plan: the PDF is wanted and has no entry, the image is
// wanted but already has an Empty entry, and the text is of a type the filter turns down. Only the
// PDF is left waiting.
struct BacklogRig : DoorRig {
  std::string pdf, image, text;
  BacklogRig() {
    attachment_rig::catalog::AttachmentsCatalog cat;
    pdf = add("%PDF-1.7 scan", "application/pdf", cat);
    image = add("not really a png", "image/png", cat);
    text = add("plain words", "text/plain", cat);
    put_catalog(cat);
    cache(image, tc::ExtractStatus::Empty, "");  // tried before
  }
  std::optional<att::OcrBacklog> plan() {
    return att::ocr_backlog(env(), [](std::string_view type, std::string_view) { return type != "text/plain"; });
  }
};

// Builds an extractor that runs during first and asks stop() afterwards, so a lock made by during
// is already visible to stop(). The text is the content itself, and the status is overwritten last
// to play each outcome.
att::StoppableExtract extracting(tc::ExtractStatus status, std::function<void()> during = {}) {
  return [status, during](std::string_view, std::string_view, std::span<const std::uint8_t> bytes,
                          const std::function<bool()>& stop) -> std::optional<tc::ExtractedText> {
    if (during) during();
    if (stop()) return std::nullopt;
    auto record = tc::ExtractedText::finalize(std::string(bytes.begin(), bytes.end()), tc::SourceFormat::Pdf);
    record.status = status;
    return record;
  };
}

TEST(OcrBacklogCommand, WaitingItemsAreThoseWantedWithoutAnEntry) {
  BacklogRig rig;
  const auto run = rig.plan();
  ASSERT_TRUE(run);
  ASSERT_EQ(run->items.size(), 1u);
  EXPECT_EQ(run->items[0].id, rig.pdf);
  EXPECT_EQ(run->items[0].content_type, "application/pdf");

  // With OCR off there is no run at all, which differs from a run without items. Turning it on
  // again brings the run back.
  ASSERT_TRUE(set_ocr(rig.root(), rig.env(), false));
  EXPECT_FALSE(rig.plan());
  ASSERT_TRUE(set_ocr(rig.root(), rig.env(), true));
  EXPECT_TRUE(rig.plan());
  rig.lock();
  EXPECT_FALSE(rig.plan());
}

TEST(OcrBacklogCommand, OneStepCachesOrStops) {
  using S = att::BacklogStep;
  {
    BacklogRig rig;
    const auto run = *rig.plan();
    // An Unsupported result is passed over without leaving an entry, so the same item can still be
    // written by the next step.
    EXPECT_EQ(att::ocr_backlog_step(rig.env(), run, run.items[0], extracting(tc::ExtractStatus::Unsupported)),
              S::Passed);
    EXPECT_FALSE(rig.cached(rig.pdf));
    EXPECT_EQ(att::ocr_backlog_step(rig.env(), run, run.items[0], extracting(tc::ExtractStatus::Ok)), S::Written);
    const auto text = att::attachment_read_extracted_text(rig.env(), rig.pdf);
    ASSERT_TRUE(text && *text);
    EXPECT_EQ((*text)->text, "%PDF-1.7 scan");
    // An entry by now: never extracted twice.
    EXPECT_EQ(att::ocr_backlog_step(rig.env(), run, run.items[0], extracting(tc::ExtractStatus::Ok)), S::Passed);
  }
  {
    // Locked while the extraction runs: its result is dropped.
    BacklogRig rig;
    // Planned while the vault is open; the steps below reuse this run across a lock and an unlock.
    const auto run = *rig.plan();
    const auto locking = extracting(tc::ExtractStatus::Ok, [&] { rig.lock(); });
    EXPECT_EQ(att::ocr_backlog_step(rig.env(), run, run.items[0], locking), S::Locked);
    // Opens the session again for the step that follows; the check then shows that the locked step
    // left no entry behind.
    rig.open();
    EXPECT_FALSE(rig.cached(rig.pdf));
    // Locked, then unlocked again before the step: a new session, same vault.
    EXPECT_EQ(att::ocr_backlog_step(rig.env(), run, run.items[0], extracting(tc::ExtractStatus::Ok)), S::Written);
    // The item has an entry by now, but the answer is Locked and not Passed: the lock takes
    // precedence over the existing entry.
    rig.lock();
    EXPECT_EQ(att::ocr_backlog_step(rig.env(), run, run.items[0], extracting(tc::ExtractStatus::Ok)), S::Locked);
  }
  {
    // A run planned for another vault stops at once.
    BacklogRig rig;
    // Not const, because the vault id is replaced below while the items stay valid. Only the vault
    // can then be the reason for stopping.
    auto run = *rig.plan();
    run.vault = *kelo_core::VaultId::parse("0190f5a0-0000-7000-8000-0000000000b8");
    EXPECT_EQ(att::ocr_backlog_step(rig.env(), run, run.items[0], extracting(tc::ExtractStatus::Ok)),
              S::VaultSwitched);
    EXPECT_FALSE(rig.cached(rig.pdf));
  }
}

}  // namespace
}  // namespace attachment_commands_test
