// Vault creation end to end over a data directory on disk: begin, commit and
// the ordinary unlock for an owner vault (with and without the account
// record's membership field) and a vault of the signed-in person, the files
// and their modes, the refusals of both commands, and the test for a
// directory that already holds a vault.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "creation_rig.hpp"
#include "kelo/hex.hpp"
#include "kelo_core/device_binding.hpp"
#include "kelo_core/vault_recover.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "protocol/account/account_number.hpp"
#include "protocol/identity/group_roster.hpp"
#include "protocol/prefs/codec.hpp"
#include "protocol/vault/attachments_catalog.hpp"
#include "protocol/vault/vault_meta_ntv7.hpp"
#include "protocol/vault/vault_meta_ntv8.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"
#include "kelo_core/plugins/account/store.hpp"

namespace vault_creation_test {
namespace {

namespace fs = std::filesystem;
namespace vc = kelo_core::plugins::vault_creation;
using creation_rig::CreationRig;
using kelo_core::SlotKind;
using kelo_core::VaultId;
using unlock_fixtures::Bytes;

// 22 characters, above the minimum of 12 that BeginRefusals pins down.
const std::string kNewPassword = "a long enough password";

// Returns 0 when the path cannot be read, so a missing file fails the mode checks instead of
// passing them. The mask drops the file type but keeps the setuid, setgid and sticky bits, so a
// stray one also fails.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

Bytes file_bytes(const fs::path& p) {
  const auto text = testkit::read_text(p);
  return Bytes(text.begin(), text.end());
}

// Joins the words with single spaces, the form the recovery job takes. Call it only for an owner
// vault: a person vault has no phrase to dereference.
std::string phrase_text(const vc::BeginResult& begun) {
  std::string out;
  for (const auto& w : *begun.phrase) out += (out.empty() ? "" : " ") + std::string(w.view());
  return out;
}

// The directory is private and so are the three files in it.
void expect_private_vault(const fs::path& dir) {
  EXPECT_EQ(mode_of(dir), 0700u);
  for (const char* name : {"vault.meta", "vault.prefs", "vault.attachments"}) EXPECT_EQ(mode_of(dir / name), 0600u) << name;
}

// vault.prefs holds the default record and vault.attachments the empty
// catalog, both under the new vault's singleton keys and bound to the
// account-number hash in the header.
void expect_eager_singletons(const fs::path& dir, const kelo_core::SharedSingletonKey& tier,
                             const protocol::types::AccountNumberHash& hash) {
  constexpr auto v0_2 = protocol::aead::AadVersion::V0_2;
  // Both file keys come from the same tier key and differ only by purpose. The tier key is the
  // root key for an owner vault and the group key for a person's vault, so the caller has to pass
  // the right one.
  const auto prefs_key = tier.derive(v0_2, protocol::subkey::VaultPurpose::PrefsKey);
  const auto prefs = file_bytes(dir / "vault.prefs");
  auto view = protocol::prefs::codec::decode_prefs_blob_versioned(v0_2, prefs_key.span(), hash, prefs);
  ASSERT_TRUE(view);
  EXPECT_EQ(*view, protocol::prefs::PrefsView{});
  const auto catalog_key = tier.derive(v0_2, protocol::subkey::VaultPurpose::AttachmentsCatalogKey);
  auto catalog = protocol::attachments_catalog::decode_attachments_catalog_versioned(
      v0_2, catalog_key.span(), hash, file_bytes(dir / "vault.attachments"));
  ASSERT_TRUE(catalog);
  EXPECT_TRUE(catalog->empty());
}

// ---- owner vaults -------------------------------------------------------------

// The one test at the fixed production cost: the stored parameters, the
// phrase shown by begin opening the recovery side, the password unlocking.
TEST(VaultCreation, OwnerVaultAtProductionCostBeginCommitUnlock) {
  CreationRig rig;
  rig.services.account = &rig.nb;  // the account record lists the vault
  auto begun = rig.begin(kNewPassword, true);
  ASSERT_TRUE(begun) << vc::to_string(begun.error().kind);
  ASSERT_TRUE(begun->phrase);
  EXPECT_EQ(begun->phrase->size(), 24u);
  const auto number = protocol::account_number::parse_account_number(begun->account_number);
  ASSERT_TRUE(number);
  // Parsing and rendering again must give the same text, so begin already returns the number in
  // its display spelling.
  EXPECT_EQ(begun->account_number, number->display);
  EXPECT_TRUE(kelo::Uuid::parse(begun->session_token));
  // The pending session holds one of the store's places until the commit takes it, which is why
  // the count is 0 afterwards.
  EXPECT_EQ(rig.sessions.reserved(), 1u);

  auto committed = rig.commit(begun->session_token);
  ASSERT_TRUE(committed) << vc::to_string(committed.error().kind);
  ASSERT_TRUE(*committed);
  EXPECT_EQ(rig.sessions.reserved(), 0u);
  const fs::path dir = rig.root(**committed);
  const Bytes meta = rig.read(dir / "vault.meta");
  // The attached account service is what makes this header the longer one. Byte 5 carries the flag
  // that says so, after the four-byte mark "NTV5" and one more byte.
  ASSERT_EQ(meta.size(), vc::kOwnerMetaWithMembershipLen);
  EXPECT_EQ(std::string(meta.begin(), meta.begin() + 4), "NTV5");
  EXPECT_EQ(meta[5], protocol::vault_meta_v0_2::kFlagMembership);
  auto core = protocol::vault_meta_v0_2::parse_vault_meta_v0_2(meta);
  ASSERT_TRUE(core);
  EXPECT_EQ(core->kdf_params, vc::NEW_VAULT_KDF_PARAMS);
  EXPECT_EQ(core->account_number_hash, number->hash);
  EXPECT_EQ(rig.nb.count("ensure_vault_membership"), 1u);
  expect_private_vault(dir);
  EXPECT_EQ(rig.state.slot_kind(**committed), SlotKind::Empty);  // commit does not unlock

  // Uses only the committed bytes and the phrase shown by begin, so success proves that the two
  // belong together. The recovered root key then opens both singleton files.
  auto recovered = kelo_core::plugins::vault_recover::recover_phrase_job(meta, kelo::SecretString(phrase_text(*begun)));
  ASSERT_TRUE(recovered);
  expect_eager_singletons(dir, kelo_core::SharedSingletonKey(kelo_core::SingletonTier::Owner, recovered->root_key.span()),
                          core->account_number_hash);

  rig.nb.account = kelo_core::testing::FakeUnlockNeighbours::Mode::Absent;  // keep vault.meta as committed
  ASSERT_TRUE(rig.unlock_password(kNewPassword, **committed));
  EXPECT_EQ(rig.state.active_vault_id(), **committed);
  // The password and the phrase are two ways to the same root key; this compares the results.
  auto unlocked = rig.state.peek_unlocked_root_key_clone();
  ASSERT_TRUE(unlocked);
  EXPECT_TRUE(std::equal(unlocked->begin(), unlocked->end(), recovered->root_key.begin()));
}

TEST(VaultCreation, OwnerVaultWithoutMembershipIs345Bytes) {
  using Mode = kelo_core::testing::FakeUnlockNeighbours::Mode;
  // There are two ways to have no membership: no account service at all, or one whose record
  // cannot be read. Neither may stop the creation; both give the shorter header with a zero flag
  // byte. In the first row the mode plays no part, as the service is not attached.
  struct Row {
    const char* name;
    bool account_service;
    Mode account;
  };
  for (const Row& row : {Row{"no account record", false, Mode::Success}, Row{"unreadable record", true, Mode::Failure}}) {
    CreationRig rig;
    if (row.account_service) rig.services.account = &rig.nb;
    rig.nb.account = row.account;
    auto begun = rig.begin(kNewPassword);
    ASSERT_TRUE(begun) << row.name;
    auto committed = rig.commit(begun->session_token);
    ASSERT_TRUE(committed && *committed) << row.name;
    const fs::path dir = rig.root(**committed);
    const Bytes meta = rig.read(dir / "vault.meta");
    ASSERT_EQ(meta.size(), vc::kOwnerMetaLen) << row.name;
    EXPECT_EQ(meta[5], 0) << row.name;
    auto core = protocol::vault_meta_v0_2::parse_vault_meta_v0_2(meta);
    ASSERT_TRUE(core) << row.name;
    // An owner vault has to carry a filled recovery side even without membership. In a person's
    // vault the same fields are all zero.
    EXPECT_NE(core->recovery_salt, kelo_core::Id16{}) << row.name;
    EXPECT_NE(core->recovery_wrapped_root_key, protocol::vault_meta::Sealed64{}) << row.name;
    expect_private_vault(dir);

    rig.nb.account = Mode::Absent;
    ASSERT_TRUE(rig.unlock_password(kNewPassword, **committed)) << row.name;
    EXPECT_EQ(rig.state.active_vault_id(), **committed) << row.name;
  }
}

// ---- a vault of the signed-in person --------------------------------------------

TEST(VaultCreation, PersonVaultIsNtv8WithAOneOwnerRosterThatVerifies) {
  CreationRig rig;
  const auto pair = unlock_fixtures::person_pair(unlock_fixtures::kPhrase);
  const kelo_core::Id16 person_id = unlock_fixtures::filled<16>(0x61);
  kelo_core::PersonSessionInstall install;
  // The session takes ownership of a clone, because the test needs the original pair at the end to
  // verify the roster signature.
  install.key_pair = std::make_unique<protocol::person_key::PersonKeyPair>(pair.clone());
  install.person_id = person_id;
  // The install only succeeds if the generation is still the one read here, so it is read right at
  // the call.
  ASSERT_TRUE(rig.state.install_person_session_if_generation(std::move(install), rig.state.person_session_generation()));
  // The status names the person in lower-case hex and has to match the id installed in the session
  // above.
  rig.person.status = vc::PersonStatus{"enrolled", true, kelo::hex::encode_lower(person_id)};
  rig.services.person = &rig.person;
  // A fixed id, so that the binding row can be looked up by name at the end of the test.
  const kelo_core::plugins::device_binding::DeviceId device = unlock_fixtures::filled<16>(0x71);
  rig.services.claim.durable_device_id = [&](const auto&, const auto&, const auto&) { return device; };

  auto begun = rig.begin(kNewPassword);
  ASSERT_TRUE(begun);
  // A person's vault has no recovery phrase, and its account number follows from the person id
  // instead of being new for each vault. The JSON still has the key, with an explicit null.
  EXPECT_FALSE(begun->phrase);
  EXPECT_EQ(begun->account_number, protocol::account_number::account_number_from_person_id(person_id).display);
  EXPECT_NE(std::string(vc::to_json_text(*begun).view()).find("\"phrase\":null,"), std::string::npos);
  auto committed = rig.commit(begun->session_token);
  ASSERT_TRUE(committed && *committed);
  const fs::path dir = rig.root(**committed);
  expect_private_vault(dir);

  const Bytes meta = rig.read(dir / "vault.meta");
  auto parsed = protocol::vault_meta_ntv8::parse_vault_meta_ntv8(meta);
  ASSERT_TRUE(parsed);
  // The recovery side is all zeros, since there is no phrase that could open it.
  EXPECT_EQ(parsed->meta.recovery_salt, kelo_core::Id16{});
  EXPECT_EQ(parsed->meta.recovery_nonce, protocol::vault_meta::Nonce24{});
  EXPECT_EQ(parsed->meta.recovery_wrapped_root_key, protocol::vault_meta::Sealed64{});
  EXPECT_EQ(parsed->group_key_epoch, 1u);

  rig.nb.account = kelo_core::testing::FakeUnlockNeighbours::Mode::Absent;
  ASSERT_TRUE(rig.unlock_password(kNewPassword, **committed));
  auto material = rig.state.peek_unlocked_shared_singleton_key();
  ASSERT_TRUE(material);
  // For this vault the singleton key material is the group key and not the root key. The roster,
  // the two eager files and the device bindings below are all opened from it.
  ASSERT_EQ(material->tier(), kelo_core::SingletonTier::Group);
  const protocol::subkey::GroupKey group(material->key());
  const auto& hash = parsed->meta.account_number_hash;
  // Opening needs the group key, the account-number hash and the epoch to match those used at
  // sealing; the epoch is the 1 checked in the header above.
  auto opened = protocol::person_invite::open_group_roster(group, hash.span(), 1, parsed->sealed_group_roster);
  ASSERT_TRUE(opened);
  // With no device keys given, the roster has to verify against the owner's person key alone.
  const std::vector<protocol::device_key::DevicePublicHalf> no_devices;
  auto roster = protocol::person_invite::verify_group_roster(pair.public_half(), no_devices, *opened, hash.span());
  ASSERT_TRUE(roster);
  ASSERT_EQ(roster->members.size(), 1u);
  const auto& owner = roster->members[0];
  EXPECT_EQ(owner.fingerprint_hex, kelo::hex::encode_lower(pair.fingerprint()));
  EXPECT_EQ(owner.person_id_hex, kelo::hex::encode_lower(person_id));
  EXPECT_EQ(owner.role, protocol::person_invite::GroupRosterRole::Owner);
  EXPECT_EQ(owner.state, protocol::person_invite::GroupMemberState::Live);
  EXPECT_EQ(roster->group_key_epoch, 1u);
  EXPECT_EQ(roster->owner_fingerprint_hex, owner.fingerprint_hex);
  expect_eager_singletons(dir, material->clone(), hash);

  // This device claimed its row while the vault was created.
  auto tier = kelo_core::plugins::device_binding::resolve_bindings_from_group_key(rig.disk, dir, material->key());
  ASSERT_TRUE(tier);
  auto rows = kelo_core::plugins::device_binding::read_device_bindings_in_dir(rig.disk, dir, *tier);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->contains(kelo::hex::encode_lower(device)));
}

// ---- refusals -----------------------------------------------------------------------

TEST(VaultCreation, BeginRefusals) {
  struct Row {
    const char* name;
    // Two levels of "nothing": an empty outer optional attaches no service, while an empty inner
    // one attaches a service whose status cannot be read. Only the first can lead to an owner
    // vault.
    std::optional<std::optional<vc::PersonStatus>> status;  // outer none: no person service
    bool marker;
    std::string password;
    std::optional<vc::AppErrorKind> error;
  };
  const vc::PersonStatus locked{"enrolled", false, std::string(32, 'a')};
  // The status says unlocked, but no row installs a person session, so the key pair is absent and
  // begin must still refuse.
  const vc::PersonStatus no_key_pair{"enrolled", true, std::string(32, 'a')};
  // The rows fix the order of the checks and the length rule. A marker with the password "short"
  // reports PersonLocked, so the person check comes first. Length counts characters and not bytes:
  // "elevenchars" has 11 and is refused, while twelve "é" pass as 12 characters although UTF-8
  // stores them in 24 bytes.
  const Row rows[] = {
      {"no person, no marker: an owner vault", std::nullopt, false, kNewPassword, std::nullopt},
      {"marker without a person account", std::nullopt, true, kNewPassword, vc::AppErrorKind::PersonLocked},
      {"status unreadable", std::make_optional(std::optional<vc::PersonStatus>()), false, kNewPassword, vc::AppErrorKind::PersonLocked},
      {"identity locked", locked, false, kNewPassword, vc::AppErrorKind::PersonLocked},
      {"no key pair in the session", no_key_pair, false, kNewPassword, vc::AppErrorKind::PersonLocked},
      {"person check before the password", std::nullopt, true, "short", vc::AppErrorKind::PersonLocked},
      {"eleven characters", std::nullopt, false, "elevenchars", vc::AppErrorKind::WeakNewPassword},
      {"twelve non-ASCII characters", std::nullopt, false, "éééééééééééé", std::nullopt},
  };
  for (const Row& row : rows) {
    CreationRig rig;
    if (row.status) {
      rig.person.status = *row.status;
      rig.services.person = &rig.person;
    }
    // The marker is an empty file: its presence alone turns the answer from an owner vault into a
    // refusal.
    if (row.marker) testkit::put_file(rig.tmp / "config" / vc::kPersonIdentityMarker, "");
    auto begun = rig.begin(row.password);
    if (!row.error) {
      ASSERT_TRUE(begun) << row.name;
      EXPECT_EQ(begun->phrase->size(), 24u) << row.name;
      continue;
    }
    ASSERT_FALSE(begun) << row.name;
    EXPECT_EQ(begun.error().kind, *row.error) << row.name;
    // A refused begin must give its place back, or four refusals would block further creations.
    EXPECT_EQ(rig.sessions.reserved(), 0u) << row.name;
    EXPECT_FALSE(fs::exists(rig.tmp / "data" / "vaults")) << row.name << ": nothing written";
  }
}

TEST(VaultCreation, CommitRefusalsKeepTheSessionCommittable) {
  CreationRig rig;
  auto begun = rig.begin(kNewPassword);
  ASSERT_TRUE(begun);
  const std::string token = begun->session_token;
  // Read before any commit, since a successful one removes the session and with it the way to ask
  // for its id.
  const VaultId reserved = *rig.sessions.peek_vault_id(*vc::parse_session_token(token));

  // Malformed text and a well-formed but unknown token get the same answer.
  EXPECT_EQ(rig.commit("not a token").error().kind, vc::AppErrorKind::SessionNotFound);
  EXPECT_EQ(rig.commit("0190f5a0-0000-4000-8000-0000000000ff").error().kind, vc::AppErrorKind::SessionNotFound);
  {
    // Holds the permit that an unlock would hold. The block ends its lifetime, so the commits
    // below are refused for their own reasons and not for this one.
    auto held = rig.state.auth_permit().try_acquire();
    EXPECT_EQ(rig.commit(token).error().kind, vc::AppErrorKind::VaultBusyAuth);
  }
  // Directories that already hold a vault.
  struct Row {
    const char* name;
    const char* file;
  };
  for (const Row& row : {Row{"meta", "vault.meta"}, Row{"staged meta", "vault.meta.incoming"},
                         Row{"staged prefs", "vault.prefs.tmp"}, Row{"a note", "notes/n.kln"}}) {
    const VaultId target = *VaultId::parse("0190f5a0-0000-7000-8000-0000000000c1");
    // Empties the directory so that each row is refused because of its own file and not one left
    // by the row before.
    fs::remove_all(rig.root(target));
    testkit::put_file(rig.root(target) / row.file, "x");
    auto refused = rig.commit(token, target.to_string());
    ASSERT_FALSE(refused) << row.name;
    EXPECT_EQ(refused.error().kind, vc::AppErrorKind::VaultArtifactsPresent) << row.name;
    // The same token is used in every round, so each refusal has to put the session back for the
    // next one to reach the directory check.
    EXPECT_EQ(rig.sessions.reserved(), 1u) << row.name << ": the session is back";
  }
  // A failed write of vault.meta puts the session back as well.
  kelo_format::testing::FaultyVaultIo faulty(rig.disk);
  // Only the next write fails. The environment is built by hand to pass this VaultIo with the
  // rig's other parts, and the later rig.commit uses the plain disk again.
  faulty.fail_next(kelo_format::testing::Op::Write, kelo_format::IoFailureKind::NoSpace);
  const kelo_core::CommandEnv faulty_env{rig.rt, rig.state, rig.host, faulty, rig.hooks};
  auto no_space = vc::commit(faulty_env, {rig.sessions, token, std::nullopt, &rig.services});
  ASSERT_FALSE(no_space);
  EXPECT_EQ(no_space.error(), vc::AppError::io_failure(kelo_format::IoFailureKind::NoSpace));
  EXPECT_FALSE(fs::exists(rig.root(reserved) / "vault.meta"));

  // A malformed vaultId falls back to the reserved id; once committed the
  // token is gone.
  auto committed = rig.commit(token, "not-a-vault-id");
  // This retry goes to the directory where the write just failed, so that failure must have left
  // nothing the directory check counts, such as vault.meta.incoming. Otherwise the session would
  // be back but could not be committed there.
  ASSERT_TRUE(committed && *committed);
  EXPECT_EQ(**committed, reserved);
  EXPECT_TRUE(fs::exists(rig.root(reserved) / "vault.meta"));
  EXPECT_EQ(rig.commit(token).error().kind, vc::AppErrorKind::SessionNotFound);
}

TEST(VaultCreation, CommitIntoAGivenIdAndAfterExpiry) {
  CreationRig rig;
  auto first = rig.begin(kNewPassword);
  auto second = rig.begin(kNewPassword);
  ASSERT_TRUE(first && second);
  // Two owner vaults begun with the same password still get their own number and phrase, so
  // neither is derived from the password.
  EXPECT_NE(first->account_number, second->account_number);
  EXPECT_NE(phrase_text(*first), phrase_text(*second));

  // A well-formed id from the caller wins over the one reserved at begin.
  const VaultId given = *VaultId::parse("0190f5a0-0000-7000-8000-0000000000d1");
  auto committed = rig.commit(first->session_token, given.to_string());
  ASSERT_TRUE(committed && *committed);
  EXPECT_EQ(**committed, given);
  expect_private_vault(rig.root(given));

  // One millisecond past the lifetime. Only the second session is left to evict, as the first was
  // consumed by its commit, and its tombstone turns the answer into SessionExpired instead of
  // SessionNotFound.
  rig.host.advance_millis(vc::kSessionLifetimeMs + 1);
  EXPECT_EQ(rig.sessions.evict_expired(rig.host.monotonic_millis()), 1u);
  EXPECT_EQ(rig.commit(second->session_token).error().kind, vc::AppErrorKind::SessionExpired);
}

// Another writer's vault.prefs (between the artefact check and the eager
// write) is never replaced; vault.meta stays written and the commit holds.
TEST(VaultCreation, EagerWritesNeverReplaceAFile) {
  CreationRig rig;
  const VaultId id = *VaultId::parse("0190f5a0-0000-7000-8000-0000000000e1");
  // Builds the session and commits it through the inner function, which does not look for existing
  // files first. That makes it possible to put vault.prefs in place beforehand, as another writer
  // would in that gap.
  auto session = vc::build_session(id, unlock_fixtures::sv(kNewPassword), unlock_fixtures::kTestKdf);
  ASSERT_TRUE(session);
  testkit::put_file(rig.root(id) / "vault.prefs", "someone else's");
  auto done = vc::commit_with_vault_path(rig.disk, rig.root(id) / "vault.meta", std::move(*session), std::nullopt,
                                         rig.host.now_unix_millis());
  ASSERT_TRUE(done);
  // Two layers: the outer result says the commit worked, the inner value is empty.
  EXPECT_FALSE(*done);  // an owner vault: nothing to claim
  EXPECT_EQ(testkit::read_text(rig.root(id) / "vault.prefs"), "someone else's");
  EXPECT_EQ(rig.read(rig.root(id) / "vault.meta").size(), vc::kOwnerMetaLen);
  // Leaving vault.prefs alone must not stop the write of the catalog that goes with it.
  EXPECT_TRUE(fs::exists(rig.root(id) / "vault.attachments"));
}

TEST(VaultCreation, ArtifactsPresent) {
  struct Row {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    bool present;
  };
  // What counts depends on the place: in notes the .kln file does and a .txt does not, while in
  // attachments any file does. Leftover .tmp files count as well. Directories do not, even one
  // named vault.meta.
  const Row rows[] = {
      {"empty", {}, {}, false},
      {"only an empty notes directory", {}, {"notes"}, false},
      {"a note", {"notes/a.kln"}, {}, true},
      {"something else in notes", {"notes/a.txt"}, {}, false},
      {"any file in attachments", {"attachments/blob"}, {}, true},
      {"a snapshot", {"snapshots/a.kln"}, {}, true},
      {"vault.attachments.tmp", {"vault.attachments.tmp"}, {}, true},
      {"vault.meta as a directory", {}, {"vault.meta"}, false},
  };
  for (const Row& row : rows) {
    testkit::TempDir tmp;
    for (const auto& d : row.dirs) fs::create_directories(tmp / d);
    for (const auto& f : row.files) testkit::put_file(tmp / f, "x");
    auto present = vc::vault_artifacts_present(tmp.path());
    ASSERT_TRUE(present) << row.name;
    EXPECT_EQ(*present, row.present) << row.name;
  }
  testkit::TempDir tmp;
  // A directory that does not exist is an ordinary "no vault here" and not an error; an error
  // result would fail this comparison.
  EXPECT_EQ(vc::vault_artifacts_present(tmp / "missing"), false);
}

TEST(VaultCreation, ErrorJson) {
  // Keys come out in alphabetical order because nlohmann::json sorts its objects by default, so
  // "detail" stands before "kind". The detail is an object for a protocol error, a plain string
  // for an I/O failure and absent for a kind that carries nothing.
  EXPECT_EQ(vc::to_json_value(vc::AppError::from_protocol(protocol::ProtocolError::Csprng)).dump(),
            R"({"detail":{"kind":"Csprng"},"kind":"Protocol"})");
  EXPECT_EQ(vc::to_json_value(vc::AppError::io_failure(kelo_format::IoFailureKind::NoSpace)).dump(),
            R"({"detail":"NoSpace","kind":"Io"})");
  EXPECT_EQ(vc::to_json_value(vc::AppErrorKind::VaultBusyAuth).dump(), R"({"kind":"VaultBusyAuth"})");
}

}  // namespace
}  // namespace vault_creation_test
