// Import sources: opening a second vault read-only beside the active one
// with its password or recovery phrase, the refusals, the time-to-live
// sweep, listing and reading its notes, and carrying its dictionary words
// and attachments into the active vault through stand-ins for the spell
// checker and the attachment store.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kelo/hex.hpp"
#include "kelo_core/attachments.hpp"
#include "kelo_core/vault_unlock.hpp"
#include "kelo_format/note_id.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "protocol/account/phrase.hpp"
#include "protocol/records/dictionary_blob.hpp"
#include "protocol/vault/attachment_blob.hpp"
#include "protocol/vault/blob.hpp"
#include "unlock_rig.hpp"
#include "plugins/attachments/import.hpp"

namespace import_source_test {
namespace {

namespace fs = std::filesystem;
namespace is = kelo_core::plugins::vault_unlock::import_source;
namespace vu = kelo_core::plugins::vault_unlock;
namespace catalog = protocol::attachments_catalog;
using kelo_core::SlotKind;
using kelo_core::VaultId;
using kelo_format::IoFailureKind;
using kelo_format::testing::FaultyVaultIo;
using kelo_format::testing::Op;
using unlock_fixtures::Bytes;
using unlock_fixtures::kPassword;
using unlock_fixtures::vault;
using unlock_rig::kVaultA;
using unlock_rig::kVaultB;
using unlock_rig::key_of;
using unlock_rig::LogCapture;
using unlock_rig::open_slot;
using E = vu::VaultUnlockErrorKind;
using RK = is::ImportSourceReadErrorKind;
using AK = is::ImportSourceAttachmentErrorKind;

// The doubled space and the capital letter are deliberate: ntv5_with_recovery normalises the
// phrase before deriving its key, while the tests hand this raw text to the open call. The phrase
// row passes only if opening applies the same normalisation.
const std::string kRecovery = "Legal  Winner thank year wave sausage worth useful legal winner thank yellow";
// A third id, used where one source is already open from vault B and another vault tries to join
// it.
const VaultId kVaultC = *VaultId::parse("0190f5a0-0000-7000-8000-00000000000c");
// The account hash bound into the sealed dictionary and catalog blobs. Despite the name it also
// decodes vault A's catalog in LandsInTheActiveVaultsStore, where both vaults are given the same
// NTV5 header.
const auto kSourceHash = protocol::types::AccountNumberHash{unlock_fixtures::filled<16>(0x40)};


// NTV5 with the recovery side sealed for real under kRecovery.
Bytes ntv5_with_recovery() {
  // Starts from the fixture's sealed header fields; the recovery wrap is replaced below. The salt,
  // nonce and KDF parameters used for the new wrap are read from this same object, so the
  // serialized header carries the inputs an opener needs to repeat the derivation.
  auto m = vault().sealed_core(protocol::aead::AadVersion::V0_2, false);
  const auto normalized = protocol::phrase::normalize_user_phrase(kRecovery);
  auto wrap = protocol::kdf::derive_recovery_wrap_key_from_normalized_v0_2(
      unlock_fixtures::sv(std::string(normalized.view())), m.account_number_hash, m.recovery_salt, m.kdf_params);
  // Seals the fixture's root key, so opening by phrase and opening by password must end with the
  // same root key. The associated data covers the KDF parameters: changing them in m after this
  // step would make the wrap fail to open.
  auto sealed = protocol::aead::aead_seal_ctx(wrap->span(), m.recovery_nonce, vault().root_key,
                                              protocol::aead::aad_recovery_wrap_v0_2(m.kdf_params));
  std::copy(sealed->begin(), sealed->end(), m.recovery_wrapped_root_key.begin());
  return protocol::vault_meta_v0_2::serialize_vault_meta_v0_2(m);
}

// Adds to the shared rig what an import needs: an active vault, a way to open a second one, and
// sealed notes. The helpers default to vault B, so a test names a vault only when it means another
// one.
struct SourceRig : unlock_rig::Rig {

  // Vault A is the open one; vault B lies beside it.
  void open_active() { open_slot(state, kVaultA); }
  // Called without arguments this opens vault B with the right password. To try a phrase alone,
  // pass std::nullopt as the password; leaving the argument out would send both credentials, which
  // is refused.
  vu::UnlockResult<void> open_source(std::optional<std::string> password = kPassword,
                                     std::optional<std::string> phrase = std::nullopt, const VaultId& id = kVaultB) {
    // Keeps an absent credential apart from an empty one: std::nullopt stays std::nullopt and is
    // not turned into an empty secret, because the open call chooses its path by which credential
    // is present.
    auto secret = [](const std::optional<std::string>& s) {
      return s ? std::optional<kelo::SecretString>(kelo::SecretString(*s)) : std::nullopt;
    };
    return is::import_source_open(env(), id.to_string(), secret(password), secret(phrase));
  }
  // The note is sealed under the fixture's items key and binding id whichever vault is named;
  // vault_id picks the folder only. The id goes into both the file name and the sealed blob, so
  // the two agree.
  void put_note(const kelo_format::NoteId& id, std::string_view md, const VaultId& vault_id = kVaultB) {
    const std::span<const std::uint8_t> text(reinterpret_cast<const std::uint8_t*>(md.data()), md.size());
    put(root(vault_id) / "notes" / id.file_name(),
        *protocol::blob::encode_new_note(vault().items_key, vault().binding_id, id.bytes(), text));
  }
};

// Each row must reach the same root key and items key, whether from the older header, the NTV5
// header or the recovery phrase, and must leave vault A as the active vault.
TEST(ImportSourceOpen, PasswordOrPhraseOpensTheSourceBesideTheActiveVault) {
  struct Row {
    const char* name;
    Bytes meta;
    std::optional<std::string> password, phrase;
  };
  const Row rows[] = {
      {"password KLV1", vault().klv1, kPassword, std::nullopt},
      {"password NTV5", vault().ntv5, kPassword, std::nullopt},
      {"recovery phrase", ntv5_with_recovery(), std::nullopt, kRecovery},
  };
  for (const auto& row : rows) {
    SourceRig rig;
    rig.open_active();
    rig.put_meta(row.meta, kVaultB);
    // Set before opening, because the opening time is taken from this clock and is compared with
    // 4242 below. The expiry sweep counts from that value.
    rig.host.set_monotonic_millis(4242);
    LogCapture log;
    ASSERT_TRUE(rig.open_source(row.password, row.phrase)) << row.name;
    EXPECT_EQ(log.count_event("import_source_opened"), 1u) << row.name;
    EXPECT_EQ(rig.state.slot_kind(kVaultB), SlotKind::ImportSource);
    EXPECT_EQ(rig.state.active_vault_id(), kVaultA);
    // The material is lent to the callback by reference, so everything the checks need is copied
    // out inside it. The keys go through copy_key, and the tuple's order is what the std::get
    // indexes below rely on.
    const auto copied = is::with_keys(rig.state, kVaultB, [](const kelo_core::ImportSourceMaterial& m) {
      return std::make_tuple(m.root, kelo_core::copy_key(m.root_key), kelo_core::copy_key(m.items_key),
                             m.binding_id, m.opened_at_ms);
    });
    ASSERT_TRUE(copied) << row.name;
    EXPECT_EQ(std::get<0>(*copied), rig.root(kVaultB));
    EXPECT_TRUE(unlock_rig::same(std::get<1>(*copied), vault().root_key)) << row.name;
    EXPECT_TRUE(unlock_rig::same(std::get<2>(*copied), vault().items_key)) << row.name;
    EXPECT_EQ(std::get<3>(*copied), vault().binding_id);
    EXPECT_EQ(std::get<4>(*copied), 4242u);
    // An unlocked vault is not an import source, so with_keys gives no result for vault A. The
    // expectation looks at the returned wrapper, not at the callback's 0, which would otherwise
    // count as a success.
    EXPECT_FALSE(is::with_keys(rig.state, kVaultA, [](const kelo_core::ImportSourceMaterial&) { return 0; }));
  }
}

// Each row breaks one thing in a setup that would otherwise open, then checks the error, the log,
// the slot kinds and the permit. A refusal that installed a slot or kept the permit would block
// later unlocks.
TEST(ImportSourceOpen, RefusalsLeaveTheSlotMapAsItWas) {
  struct Row {
    const char* name;
    // Runs after vault A is open and vault B's header is written, so it can undo or replace
    // either. Empty when the row varies just the arguments.
    std::function<void(SourceRig&)> arrange;
    std::string id_text;
    std::optional<std::string> password, phrase;
    vu::VaultUnlockError want;
    const char* log_line;  // empty: nothing logged
  };
  const auto b = kVaultB.to_string();
  // Rows that share an error kind differ in cause: both credentials, no credential, a wrong
  // password and a wrong phrase all give InvalidCredentialOrVault with no log line, so a caller
  // cannot tell them apart from the result.
  const Row rows[] = {
      {"nothing unlocked", [](SourceRig& r) { r.state.take(kVaultA); }, b, kPassword, std::nullopt,
       E::NoActiveVaultToImportInto, "nothing is unlocked to import into"},
      {"the active vault", {}, kVaultA.to_string(), kPassword, std::nullopt, E::VaultAlreadyUnlocked,
       "that vault is the one currently unlocked"},
      {"malformed id", {}, "0190F5A0-0000-7000-8000-00000000000B", kPassword, std::nullopt, E::VaultNotFound, ""},
      {"both credentials", {}, b, kPassword, kRecovery, E::InvalidCredentialOrVault, ""},
      {"no credential", {}, b, std::nullopt, std::nullopt, E::InvalidCredentialOrVault, ""},
      {"no vault.meta", [](SourceRig& r) { fs::remove(r.root(kVaultB) / "vault.meta"); }, b, kPassword,
       std::nullopt, vu::VaultUnlockError::io_error(IoFailureKind::NotFound), "source vault.meta read failed"},
      {"damaged vault.meta", [](SourceRig& r) { r.put_meta(Bytes{'K', 'L', 'V', '1'}, kVaultB); }, b, kPassword,
       std::nullopt, E::InvalidVaultMeta, "source vault.meta parse rejected"},
      {"group generation with a password", [](SourceRig& r) { r.put_meta(vault().ntv6, kVaultB); }, b, kPassword,
       std::nullopt, E::VaultUpgradedUnsupported, ""},
      {"wrong password", {}, b, "not the password", std::nullopt, E::InvalidCredentialOrVault, ""},
      {"wrong phrase", {}, b, std::nullopt, "abandon abandon", E::InvalidCredentialOrVault, ""},
      {"permit held", {}, b, kPassword, std::nullopt, E::UnlockInProgress, "another auth op in flight"},
      {"recovering slot",
       [](SourceRig& r) {
         // Needs a current lock ticket from the state. ASSERT_TRUE inside a lambda returns from
         // the lambda and not from the test, so a failed install is reported here and the row
         // still runs on.
         ASSERT_TRUE(r.state.install_recovering(kVaultB, {key_of(5), key_of(6), {}, 0}, r.state.lock_ticket()));
       },
       b, kPassword, std::nullopt, E::VaultRecoveryInProgress, ""},
  };
  for (const auto& row : rows) {
    SourceRig rig;
    rig.open_active();
    // The header accepts the password as well as the phrase, so the wrong-password and
    // wrong-phrase rows both fail on the credential and not on a missing wrap.
    rig.put_meta(ntv5_with_recovery(), kVaultB);
    if (row.arrange) row.arrange(rig);
    // Holds the auth permit across the call for one row, chosen by its name; renaming that row
    // means changing this comparison too. For the others held stays empty.
    auto held = std::string_view(row.name) == "permit held" ? rig.state.auth_permit().try_acquire() : std::nullopt;
    // Taken after arrange, since some rows change the slots on purpose. The recovering row, for
    // instance, must still show vault B as recovering afterwards, not as empty.
    const auto kinds_before = std::make_pair(rig.state.slot_kind(kVaultA), rig.state.slot_kind(kVaultB));
    LogCapture log;
    // Calls the open function directly and not through open_source, because the id is passed as
    // text and one row needs text that does not parse as a VaultId.
    auto result = is::import_source_open(
        rig.env(), row.id_text, row.password ? std::optional(kelo::SecretString(*row.password)) : std::nullopt,
        row.phrase ? std::optional(kelo::SecretString(*row.phrase)) : std::nullopt);
    ASSERT_FALSE(result) << row.name;
    EXPECT_EQ(result.error(), row.want) << row.name;
    // An empty log_line switches the check round: its first character is the terminating zero, so
    // the test counts lines containing \"import source\" and wants 0. Any other row wants its own
    // line exactly once.
    EXPECT_EQ(log.count(*row.log_line ? row.log_line : "import source"), *row.log_line ? 1u : 0u) << row.name;
    EXPECT_EQ(std::make_pair(rig.state.slot_kind(kVaultA), rig.state.slot_kind(kVaultB)), kinds_before) << row.name;
    // Must come before the next check, or the row that holds the permit itself would find it taken
    // and fail for the wrong reason.
    held.reset();
    // The permit is free again.
    EXPECT_TRUE(rig.state.auth_permit().try_acquire()) << row.name;
  }
}

// The same error kind comes from two places, told apart by the log: reopening vault B finds it
// already a source, while vault C is turned away at the write because another vault holds the
// place. Vault C's slot must stay empty after that.
TEST(ImportSourceOpen, OneSourceAtATime) {
  SourceRig rig;
  rig.open_active();
  rig.put_meta(vault().ntv5, kVaultB);
  rig.put_meta(vault().ntv5, kVaultC);
  ASSERT_TRUE(rig.open_source());
  LogCapture log;
  EXPECT_EQ(rig.open_source().error(), E::VaultOpenAsImportSource);
  EXPECT_EQ(log.count("already open as an import source"), 1u);
  EXPECT_EQ(rig.open_source(kPassword, std::nullopt, kVaultC).error(), E::VaultOpenAsImportSource);
  EXPECT_EQ(log.count("refused at the write: another vault is already open as a source"), 1u);
  EXPECT_EQ(rig.state.slot_kind(kVaultB), SlotKind::ImportSource);
  EXPECT_EQ(rig.state.slot_kind(kVaultC), SlotKind::Empty);
  // Unlocking the open source's vault is refused while it is a source.
  EXPECT_EQ(rig.unlock_password(kPassword, kVaultB).error(), E::VaultOpenAsImportSource);
}

// Locks the session as soon as the source's vault.meta has been read, that
// is while its keys are being derived.
class LockingIo : public FaultyVaultIo {
 public:
  // Holds a plain pointer to the state, so the state must outlive this object. The pointer also
  // lets the const read below change the state it points at.
  LockingIo(const kelo_format::VaultIo& inner, kelo_core::VaultRuntimeState& state)
      : FaultyVaultIo(inner), state_(&state) {}
  // Reads first and locks second, so the opener gets a complete header and carries on with its
  // work; the lock then shows up when it tries to install the result. It fires for any file named
  // vault.meta, whatever the folder.
  kelo_format::IoResult<Bytes> read(const fs::path& path) const override {
    auto out = FaultyVaultIo::read(path);
    if (path.filename() == "vault.meta") (void)state_->take_for_lock();
    return out;
  }

 private:
  kelo_core::VaultRuntimeState* state_;
};

// The keys are derived while the session is being locked. If the result were installed without
// looking again, a source would be open beside no active vault, and its keys would stay in memory
// after the lock.
TEST(ImportSourceOpen, ALockDuringTheDerivationWins) {
  SourceRig rig;
  rig.open_active();
  rig.put_meta(vault().ntv5, kVaultB);
  LockingIo locking(rig.disk, rig.state);
  rig.io = &locking;
  LogCapture log;
  EXPECT_EQ(rig.open_source().error(), E::NoActiveVaultToImportInto);
  // The error kind is the same as when nothing was unlocked at the start, so this log line is what
  // proves that the later check refused.
  EXPECT_EQ(log.count("the target vault was locked while this source was being opened"), 1u);
  EXPECT_EQ(rig.state.slot_kind(kVaultB), SlotKind::Empty);
}

// The limit is 30 * 60 * 1000 = 1,800,000 ms and the boundary is inclusive: at 1,799,999 ms the
// source is still open, and at exactly 1,800,000 ms the sweep drops it.
TEST(ImportSourceExpiry, DroppedThirtyMinutesAfterOpening) {
  SourceRig rig;
  rig.open_active();
  // An extracted backup: its staging copy goes with it.
  const auto staged = rig.tmp / "data" / "import-staging" / "extract-1";
  rig.put(staged / "vault.meta", vault().ntv5);
  rig.host.set_monotonic_millis(1'000'000);
  // Opens from a given folder in place of the vault's usual root. Here that folder is under
  // import-staging, which is what makes the sweep delete it along with the slot.
  ASSERT_TRUE(is::open_at_root(rig.env(), staged, kVaultB, is::SourceCredential{is::SourcePassword{kelo::SecretString(kPassword)}}));

  rig.host.set_monotonic_millis(1'000'000 + 1'799'999);
  is::sweep_expired(rig.state, rig.host);
  EXPECT_EQ(rig.state.slot_kind(kVaultB), SlotKind::ImportSource);
  // Reads do not extend it.
  EXPECT_TRUE(is::list_note_ids(rig.state, rig.disk, kVaultB));
  rig.host.set_monotonic_millis(1'000'000 + 1'800'000);
  LogCapture log;
  is::sweep_expired(rig.state, rig.host);
  // The sweep has three effects that belong together: one log event, an empty slot and the staging
  // folder gone. The active vault is not touched.
  EXPECT_EQ(log.count_event("import_source_expired"), 1u);
  EXPECT_EQ(rig.state.slot_kind(kVaultB), SlotKind::Empty);
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_EQ(rig.state.active_vault_id(), kVaultA);

  // close leaves a staging copy to the sweep; closing what is not open is silent.
  rig.put(staged / "vault.meta", vault().ntv5);
  // Possible again because the sweep emptied vault B's slot; with the source still open this would
  // be refused. The folder had to be written anew, since the sweep removed it.
  ASSERT_TRUE(is::open_at_root(rig.env(), staged, kVaultB, is::SourceCredential{is::SourcePassword{kelo::SecretString(kPassword)}}));
  is::import_source_close(rig.state, kVaultB.to_string());
  EXPECT_TRUE(fs::exists(staged));
  // Three closes that must log nothing: vault B already closed, vault A which is active but not a
  // source, and text that is no id. The last check shows that closing a source by vault A's id
  // does not lock the active vault.
  LogCapture quiet;
  is::import_source_close(rig.state, kVaultB.to_string());
  is::import_source_close(rig.state, kVaultA.to_string());
  is::import_source_close(rig.state, "garbage");
  EXPECT_EQ(quiet.count("import_source_closed"), 0u);
  EXPECT_EQ(rig.state.slot_kind(kVaultA), SlotKind::Unlocked);
}

TEST(ImportSourceNotes, ListAndReadOnlyWhileOpen) {
  SourceRig rig;
  rig.open_active();
  rig.put_meta(vault().ntv5, kVaultB);
  ASSERT_TRUE(rig.open_source());
  // Before any note is put into the source, the answer is an empty list and not an error.
  EXPECT_EQ(*is::import_source_list_notes(rig.state, rig.disk, kVaultB.to_string()), std::vector<std::string>{});

  // n1 has the higher id and is written first, so the expected order below comes from sorting and
  // not from the order of writing.
  const auto n1 = *kelo_format::NoteId::parse("0190f5a0-0000-7000-8000-000000000002");
  const auto n2 = *kelo_format::NoteId::parse("0190f5a0-0000-7000-8000-000000000001");
  rig.put_note(n1, "# One\nbody");
  rig.put_note(n2, "# Two");
  const auto notes = rig.root(kVaultB) / "notes";
  const std::string v4 = "0190f5a0-0000-4000-8000-000000000003";
  testkit::put_file(notes / (v4 + ".kln"), "x");  // listed whatever its version
  // This and the next three entries must be left out of the list: an upper-case id, an unfinished
  // .tmp file, a wrong extension, and a directory whose name looks like a note.
  testkit::put_file(notes / "0190F5A0-0000-7000-8000-000000000004.kln", "x");
  testkit::put_file(notes / (n1.to_string() + ".kln.tmp"), "x");
  testkit::put_file(notes / (n1.to_string() + ".txt"), "x");
  fs::create_directories(notes / "0190f5a0-0000-7000-8000-000000000005.kln");
  // A note sealed under another vault's keys.
  const auto foreign = *kelo_format::NoteId::parse("0190f5a0-0000-7000-8000-000000000006");
  const std::string_view md = "elsewhere";
  // The binding id and note id are the right ones and only the key differs, so the failure on
  // reading comes from decryption. Listing goes by file names and still shows the note.
  rig.put(notes / foreign.file_name(),
          *protocol::blob::encode_new_note(unlock_fixtures::filled<32>(0x77), vault().binding_id, foreign.bytes(),
                                           std::span(reinterpret_cast<const std::uint8_t*>(md.data()), md.size())));

  // Sorted by id text: v4 comes first because its third group 4000 sorts before 7000, then the
  // endings 01, 02 and 06.
  EXPECT_EQ(*is::import_source_list_notes(rig.state, rig.disk, kVaultB.to_string()),
            (std::vector<std::string>{v4, n2.to_string(), n1.to_string(), foreign.to_string()}));
  auto read = [&](std::string_view id) { return is::import_source_read_note(rig.env(), kVaultB.to_string(), id); };
  EXPECT_EQ(read(n1.to_string())->view(), "# One\nbody");
  // The listing accepts this id but reading does not, and the id is judged before the file: the
  // file exists, yet the error is InvalidNoteId and not CannotDecrypt.
  EXPECT_EQ(read(v4).error().kind, RK::InvalidNoteId);
  EXPECT_EQ(read("0190f5a0-0000-7000-8000-0000000000ff").error().kind, RK::NoteNotFound);
  EXPECT_EQ(read(foreign.to_string()).error().kind, RK::CannotDecrypt);

  // Wraps the rig's disk and fails the next directory read. It is passed straight to the listing
  // call, so the rig's own io stays as it was for the reads that follow.
  FaultyVaultIo faulty(rig.disk);
  faulty.fail_next(Op::ReadDir, IoFailureKind::PermissionDenied);
  {
    LogCapture log;
    const auto listed = is::import_source_list_notes(rig.state, faulty, kVaultB.to_string());
    // The JSON object writes its keys in sorted order, hence detail before kind. Errors without a
    // detail carry kind alone, as SessionClosed does below.
    EXPECT_EQ(is::to_json_value(listed.error()).dump(), R"({"detail":"PermissionDenied","kind":"Io"})");
    EXPECT_EQ(log.count("source notes directory listing failed"), 1u);
  }

  is::import_source_close(rig.state, kVaultB.to_string());
  EXPECT_EQ(is::to_json_value(read(n1.to_string()).error()).dump(), R"({"kind":"SessionClosed"})");
  EXPECT_EQ(is::import_source_list_notes(rig.state, rig.disk, kVaultB.to_string()).error().kind, RK::SessionClosed);
  // Text that is no vault id is answered like a source that is not open, so callers have one case
  // to handle.
  EXPECT_EQ(is::import_source_list_notes(rig.state, rig.disk, "garbage").error().kind, RK::SessionClosed);
}

// ---- dictionary and attachments -------------------------------------------------------------------

class FakeSpell : public is::SpellDictionaryTarget {
 public:
  // Cleared by a test to act as a dictionary that has not been loaded yet; a merge must then
  // refuse, since it has no words to merge into.
  bool hydrated = true;
  is::PersonalDictionaryData data;
  std::vector<is::PersonalDictionaryData> persisted;
  bool is_hydrated() const override { return hydrated; }
  std::optional<is::PersonalDictionaryData> current_personal() const override { return data; }
  // Records the data without taking it over, while commit_personal replaces data. Keeping the two
  // steps apart lets a test see a write that was made and a new state that was adopted.
  bool persist_dictionary_with_dir(kelo_core::VaultRuntimeState&, const fs::path&,
                                   const is::PersonalDictionaryData& d) override {
    persisted.push_back(d);
    return true;
  }
  bool commit_personal(is::PersonalDictionaryData d) override {
    data = std::move(d);
    return true;
  }
};

// Stands in for the active vault's attachment store. It keeps each import for inspection, answers
// with a fixed target id of 64 letters e, and can be told to refuse.
class FakeAttachments : public is::AttachmentImportTarget {
 public:
  struct Imported {
    std::string filename;
    Bytes content;
    std::optional<std::uint64_t> created_at;
    std::optional<catalog::Scope> scope;
  };
  std::vector<Imported> imports;
  // When set, it is the error text of the import. The caller is expected to pass it on inside
  // TargetRefused, so the tests fill it with JSON.
  std::optional<std::string> refusal;
  kelo::Result<is::ImportedAttachment, std::string> attachment_import_with_dir_ext(
      const kelo_core::HostCtx&, const kelo_format::VaultIo&, const fs::path&,
      const is::ResealedAttachment& attachment) override {
    // Binds the members by position, so reordering them in ResealedAttachment would change what
    // each name means here.
    const auto& [filename, content, created_at, scope] = attachment;
    if (refusal) return kelo::err(*refusal);
    // Compares content alone, not names, and must run before the push_back below; otherwise the
    // entry just added would match itself and each import would count as a duplicate.
    const bool seen = std::any_of(imports.begin(), imports.end(), [&](const Imported& i) {
      return std::equal(i.content.begin(), i.content.end(), content.begin(), content.end());
    });
    imports.push_back({std::string(filename), Bytes(content.begin(), content.end()), created_at, scope});
    return is::ImportedAttachment{std::string(64, 'e'), seen};
  }
};

void put_source_dictionary(SourceRig& rig, const std::vector<std::string>& personal,
                           const std::vector<std::string>& ignored = {}) {
  is::PersonalDictionaryData d;
  for (const auto& w : personal) d.add_personal(w, 1);
  for (const auto& w : ignored) d.add_ignore(w, 1);
  // The dictionary is sealed under a subkey of the source's root key, made for this one purpose. A
  // merge therefore depends on the root key recovered when the source was opened.
  const auto key = protocol::subkey::derive_subkey_v0_2(vault().root_key,
                                                        protocol::subkey::VaultPurpose::PersonalDictionaryKey);
  rig.put(rig.root(kVaultB) / "vault.dictionary",
          *protocol::dictionary_blob::encode_dictionary_blob_versioned(protocol::aead::AadVersion::V0_2, key.span(),
                                                                       kSourceHash, *d.try_encode()));
}

// Counts how many words were read from the source and how many were new to the active vault. Words
// are compared without regard to case, both with the known words and with each other.
TEST(ImportSourceDictionary, MergesNewWordsIntoTheActiveVault) {
  struct Row {
    const char* name;
    std::vector<std::string> source;  // empty: no vault.dictionary
    std::vector<std::string> active;
    std::vector<std::string> active_ignored;
    // In the order added, read. {1, 3} means three words were read and one joined. Stored byte
    // order puts KELO (E is 0x45) before Kelo (e is 0x65), and both before kelo, so KELO is the
    // spelling kept.
    is::DictionaryMerge want;
    std::vector<std::string> want_words;
  };
  const Row rows[] = {
      {"no source dictionary", {}, {"kelo"}, {}, {0, 0}, {"kelo"}},
      {"case variants of a known word", {"Kelo", "KELO", "kelo"}, {"kelo"}, {}, {0, 3}, {"kelo"}},
      // The first in the source's stored (byte) order wins, with its own case.
      {"case variants, none known", {"Kelo", "KELO", "kelo"}, {}, {}, {1, 3}, {"KELO"}},
      {"ignored words still join", {"vault"}, {}, {"vault"}, {1, 1}, {"vault"}},
  };
  for (const auto& row : rows) {
    SourceRig rig;
    rig.open_active();
    rig.put_meta(vault().ntv5, kVaultB);
    // A row without source words writes no file at all, so it covers a missing dictionary and not
    // an empty one. That must succeed with {0, 0}.
    if (!row.source.empty()) put_source_dictionary(rig, row.source);
    ASSERT_TRUE(rig.open_source());
    FakeSpell spell;
    for (const auto& w : row.active) spell.data.add_personal(w, 1);
    for (const auto& w : row.active_ignored) spell.data.add_ignore(w, 1);
    const auto merged = is::import_source_merge_dictionary(rig.env(), spell, kVaultB.to_string());
    ASSERT_TRUE(merged) << row.name;
    EXPECT_EQ(*merged, row.want) << row.name;
    EXPECT_EQ(spell.data.personal_words, row.want_words) << row.name;
    // Written whenever the source had words, even with nothing new.
    EXPECT_EQ(spell.persisted.size(), row.source.empty() ? 0u : 1u) << row.name;
  }
  EXPECT_EQ(is::to_json_text(is::DictionaryMerge{2, 5}), R"({"added":2,"read":5})");
}

// The steps build on one another: each leaves the rig as the next one needs it, so their order
// matters.
TEST(ImportSourceDictionary, Refusals) {
  SourceRig rig;
  rig.open_active();
  rig.put_meta(vault().ntv5, kVaultB);
  put_source_dictionary(rig, {"kelo"});
  FakeSpell spell;
  auto merge = [&] { return is::import_source_merge_dictionary(rig.env(), spell, kVaultB.to_string()); };
  EXPECT_EQ(merge().error(), is::ImportSourceDictionaryError::SessionClosed);
  ASSERT_TRUE(rig.open_source());

  // With the target not hydrated the merge must stop before writing, or the merged words would
  // replace a dictionary that had not been read yet.
  spell.hydrated = false;
  EXPECT_EQ(merge().error(), is::ImportSourceDictionaryError::Unreadable);
  EXPECT_TRUE(spell.persisted.empty());
  spell.hydrated = true;

  auto damaged = rig.read(rig.root(kVaultB) / "vault.dictionary");
  // One flipped bit in the last byte is enough for the sealed blob to fail authentication.
  damaged.back() ^= 0x01;
  rig.put(rig.root(kVaultB) / "vault.dictionary", damaged);
  EXPECT_EQ(merge().error(), is::ImportSourceDictionaryError::Unreadable);

  // The header is damaged after the source was opened, so this error shows that the merge reads
  // vault.meta again. The dictionary is still damaged too, which means the header is judged first.
  rig.put_meta(Bytes{'K', 'L', 'V', '1'}, kVaultB);
  EXPECT_EQ(merge().error(), is::ImportSourceDictionaryError::InvalidSourceVaultMeta);
  EXPECT_EQ(is::to_json_value(is::ImportSourceDictionaryError::InvalidSourceVaultMeta).dump(),
            R"({"kind":"InvalidSourceVaultMeta"})");
  EXPECT_TRUE(spell.persisted.empty());
}

// Prepares a source holding one complete attachment and a catalog of three entries. The source is
// left closed, so each test opens it itself.
struct AttachmentRig : SourceRig {
  std::array<std::uint8_t, 32> id{};
  std::string id_hex;
  const std::string content = "%PDF-1.4 quarterly report";

  AttachmentRig() {
    open_active();
    put_meta(vault().ntv5, kVaultB);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
    // The id depends on both the root key and the content, so the same file has different ids in
    // vaults with different root keys. This is why an import yields a target id and does not reuse
    // the source's.
    id = protocol::attachment_blob::compute_attachment_id(vault().root_key, bytes);
    id_hex = kelo::hex::encode_lower(id);
    const std::string type = "application/pdf";
    put(root(kVaultB) / "attachments" / id_hex,
        *protocol::attachment_blob::encode_attachment_blob_v0_2(
            vault().items_key, vault().binding_id, id,
            std::span(reinterpret_cast<const std::uint8_t*>(type.data()), type.size()), bytes));
    catalog::AttachmentMeta live;
    live.content_type = type;
    live.created_at = 1700000000;
    live.filename = "report.pdf";
    live.scope = catalog::Scope::Chat;
    live.size = content.size();
    live.version = 1;
    // Works on a copy, because live is still needed for two entries of the catalog.
    catalog::AttachmentMeta gone = catalog::AttachmentMeta(live).into_tombstone(1700000500);
    // One live entry with its blob, one tombstone under the a's, and one live entry under the b's
    // whose blob was not written. The refusal rows address them by these ids.
    put_catalog({{id_hex, live}, {std::string(64, 'a'), gone}, {std::string(64, 'b'), live}});
  }
  // Replaces the whole catalog file. It can be called again to put a readable catalog back after a
  // test has damaged it.
  void put_catalog(const catalog::AttachmentsCatalog& entries) {
    const auto key = protocol::subkey::derive_subkey_v0_2(vault().root_key,
                                                          protocol::subkey::VaultPurpose::AttachmentsCatalogKey);
    put(root(kVaultB) / "vault.attachments",
        *catalog::encode_attachments_catalog_versioned(protocol::aead::AadVersion::V0_2, key.span(), kSourceHash,
                                                       entries));
  }
  auto reseal(is::AttachmentImportTarget& target, std::string_view attachment) {
    return is::import_source_reseal_attachment(env(), target, kVaultB.to_string(), attachment);
  }
};

TEST(ImportSourceAttachment, ResealsIntoTheActiveVault) {
  AttachmentRig rig;
  ASSERT_TRUE(rig.open_source());
  FakeAttachments target;
  const auto first = rig.reseal(target, rig.id_hex);
  ASSERT_TRUE(first);
  EXPECT_EQ(is::to_json_text(*first), R"({"target_id":")" + std::string(64, 'e') + R"(","deduplicated":false})");
  // A fatal check, because the lines below index the first element.
  ASSERT_EQ(target.imports.size(), 1u);
  EXPECT_EQ(target.imports[0].filename, "report.pdf");
  EXPECT_EQ(std::string(target.imports[0].content.begin(), target.imports[0].content.end()), rig.content);
  EXPECT_EQ(target.imports[0].created_at, 1700000000u);
  EXPECT_EQ(target.imports[0].scope, catalog::Scope::Chat);
  // The new attachment waits to be pushed; the duplicate adds nothing.
  EXPECT_EQ(rig.hooks.count("bump_local_change"), 1u);
  // The counter is a running total: it stays at 1 after the second call, so a deduplicated import
  // does not announce a local change.
  EXPECT_TRUE(rig.reseal(target, rig.id_hex)->deduplicated);
  EXPECT_EQ(rig.hooks.count("bump_local_change"), 1u);
}

TEST(ImportSourceAttachment, LandsInTheActiveVaultsStore) {
  AttachmentRig rig;
  // The same header as vault B's, so both vaults carry one account hash, and the catalog can be
  // decoded below with kSourceHash.
  rig.put_meta(vault().ntv5, kVaultA);
  ASSERT_TRUE(rig.open_source());
  kelo_core::plugins::attachments::CoreAttachmentImportTarget target(rig.rt, rig.state);
  const auto first = rig.reseal(target, rig.id_hex);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->deduplicated);
  // Sealed under the active vault's keys, with the source entry's name,
  // time and scope.
  const auto key = kelo_core::SharedSingletonKey(kelo_core::SingletonTier::Owner, key_of(2).span())
                       .derive(protocol::aead::AadVersion::V0_2, protocol::subkey::VaultPurpose::AttachmentsCatalogKey);
  const auto active = catalog::decode_attachments_catalog(key.span(), kSourceHash,
                                                          rig.read(rig.root(kVaultA) / "vault.attachments"));
  ASSERT_TRUE(active);
  // at throws when the entry is missing, so this also checks that the returned target id is the
  // key under which the catalog lists the attachment.
  const auto& entry = active->at(first->target_id);
  EXPECT_EQ(entry.filename, "report.pdf");
  EXPECT_EQ(entry.created_at, 1700000000u);
  EXPECT_EQ(entry.scope, catalog::Scope::Chat);
  EXPECT_EQ(entry.content_type, "application/pdf");
  EXPECT_TRUE(fs::exists(rig.root(kVaultA) / "attachments" / first->target_id));
  EXPECT_TRUE(rig.reseal(target, rig.id_hex)->deduplicated);
}

// Checks the exact JSON of each refusal, and that nothing reached the target.
TEST(ImportSourceAttachment, Refusals) {
  struct Row {
    const char* name;
    std::function<void(AttachmentRig&, FakeAttachments&)> arrange;
    std::function<std::string(const AttachmentRig&)> attachment;
    std::string want_json;
  };
  const auto own = [](const AttachmentRig& r) { return r.id_hex; };
  // Three different states give the same NotFound: a tombstone, an id the catalog lacks, and a
  // live entry whose blob is absent. A damaged catalog or blob has its own error, so damage is not
  // reported as absence.
  const Row rows[] = {
      {"tombstone", {}, [](const AttachmentRig&) { return std::string(64, 'a'); }, R"({"kind":"NotFound"})"},
      {"no catalog entry", {}, [](const AttachmentRig&) { return std::string(64, 'c'); }, R"({"kind":"NotFound"})"},
      {"live entry without its blob", {}, [](const AttachmentRig&) { return std::string(64, 'b'); },
       R"({"kind":"NotFound"})"},
      {"upper-case id", {}, [](const AttachmentRig& r) {
         std::string up = r.id_hex;
         // The cast to unsigned char is needed because toupper is undefined for negative values
         // other than EOF.
         for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return up;
       }, R"({"kind":"InvalidAttachmentId"})"},
      {"damaged catalog",
       [](AttachmentRig& r, FakeAttachments&) { testkit::put_file(r.root(kVaultB) / "vault.attachments", "KLC5junk"); },
       own, R"({"kind":"SourceCatalogUnreadable"})"},
      {"damaged blob",
       [](AttachmentRig& r, FakeAttachments&) {
         const auto p = r.root(kVaultB) / "attachments" / r.id_hex;
         auto b = r.read(p);
         b.back() ^= 0x01;
         r.put(p, b);
       },
       own, R"({"kind":"CannotDecrypt"})"},
      {"target refuses", [](AttachmentRig&, FakeAttachments& t) { t.refusal = R"({"kind":"Locked"})"; }, own,
       R"({"detail":{"reason":{"kind":"Locked"}},"kind":"TargetRefused"})"},
      {"source closed", [](AttachmentRig& r, FakeAttachments&) { is::close(r.state, kVaultB); }, own,
       R"({"kind":"SessionClosed"})"},
  };
  for (const auto& row : rows) {
    AttachmentRig rig;
    ASSERT_TRUE(rig.open_source());
    FakeAttachments target;
    // Runs after the source is open, so the damage hits files that are read at the time of the
    // import, and the last row can close the source.
    if (row.arrange) row.arrange(rig, target);
    const auto result = rig.reseal(target, row.attachment(rig));
    ASSERT_FALSE(result) << row.name;
    EXPECT_EQ(is::to_json_value(result.error()).dump(), row.want_json) << row.name;
    EXPECT_TRUE(target.imports.empty()) << row.name;
  }
  // A damaged catalog leaves the notes readable.
  AttachmentRig rig;
  ASSERT_TRUE(rig.open_source());
  testkit::put_file(rig.root(kVaultB) / "vault.attachments", "KLC5junk");
  EXPECT_TRUE(is::import_source_list_notes(rig.state, rig.disk, kVaultB.to_string()));
  FaultyVaultIo faulty(rig.disk);
  // The fault is tied to the blob's path, so the catalog can still be read and the error must come
  // from the blob itself. An unreadable file is reported as Io, unlike a missing one.
  faulty.fail_on(Op::Read, rig.root(kVaultB) / "attachments" / rig.id_hex, IoFailureKind::PermissionDenied);
  rig.io = &faulty;
  catalog::AttachmentMeta entry;
  entry.content_type = "application/pdf";
  // Puts a valid catalog back in place of the damaged one; without it the call would end at
  // SourceCatalogUnreadable and not reach the blob.
  rig.put_catalog({{rig.id_hex, entry}});
  FakeAttachments target;
  EXPECT_EQ(is::to_json_value(rig.reseal(target, rig.id_hex).error()).dump(), R"({"detail":"PermissionDenied","kind":"Io"})");
}

}  // namespace
}  // namespace import_source_test
