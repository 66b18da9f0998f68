// `vault.dictionary`: sealed by the vault.meta generation, merged with what
// the file holds on every write, never replaced when it does not open, and
// never sealed into a directory that is not the unlocked vault's.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "kelo_core/spell_dictionary.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "protocol/crypto/subkey.hpp"
#include "protocol/records/dictionary_blob.hpp"
#include "testkit/temp_dir.hpp"
#include "unlock_fixtures.hpp"

namespace dictionary_file_test {

namespace {

namespace fs = std::filesystem;
using kelo_core::plugins::spell_dictionary::DictionaryError;
using kelo_core::plugins::spell_dictionary::PersonalDictionaryData;
using Bytes = std::vector<std::uint8_t>;
using Strings = std::vector<std::string>;

// Drives the write and read paths of the spelling dictionary against real files in a temporary
// directory. A test lays out a vault directory with make_vault and fills the runtime state with
// unlock, then calls persist_dictionary_with_dir and checks the outcome through words_on_disk or
// the raw bytes. The two set-up steps are separate, so a test can hold a directory whose vault is
// locked or is not the unlocked one. Keys and vault.meta images come from one shared fixture;
// directory and state are new for each test.
const unlock_fixtures::Vault& vault_fixture() {
  static const unlock_fixtures::Vault v;
  return v;
}

// n must be a single digit: it is the last character of a 36-character id, and the parse result is
// dereferenced without a check.
kelo_core::VaultId vault_id(int n) {
  return *kelo_core::VaultId::parse("0190f3a0-0000-7000-8000-00000000000" + std::to_string(n));
}

PersonalDictionaryData personal(Strings words, std::uint64_t at = 1) {
  PersonalDictionaryData d;
  for (const auto& w : words) d.add_personal(w, at);
  return d;
}

class DictionaryFile : public ::testing::Test {
 protected:
  fs::path root(int n = 1) const { return tmp.path() / vault_id(n).to_string(); }
  fs::path file(int n = 1) const { return root(n) / "vault.dictionary"; }
  void make_vault(int n, const Bytes& meta) {
    fs::create_directories(root(n));
    put(root(n) / "vault.meta", meta);
  }
  // The stream is a temporary, closed at the end of the statement, so the next statement can read
  // the bytes back.
  static void put(const fs::path& p, const Bytes& b) {
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  static std::optional<Bytes> get(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  // A failed assertion here returns from this helper only; the calling test goes on.
  void unlock(int n) {
    kelo_core::UnlockedVault v;
    v.items_key = kelo_core::Key32(vault_fixture().items_key);
    v.root_key.emplace(vault_fixture().root_key);
    ASSERT_TRUE(state.set_unlocked_locking_others(vault_id(n), std::move(v), state.lock_ticket()));
  }
  // A failed read becomes a marker word, so it cannot pass for an empty dictionary, which gives an
  // empty list.
  Strings words_on_disk(int n = 1) {
    auto d = kelo_core::plugins::spell_dictionary::read_dictionary_for_hydration(state, io, root(n));
    return d ? d->personal_words : Strings{"<unreadable>"};
  }

  testkit::TempDir tmp;
  // Declared before io, which is built from it: members are constructed in this order and
  // destroyed in reverse.
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{2, 4}};
  kelo_format::StdVaultIo io{rt};
  kelo_core::VaultRuntimeState state;
};

}  // namespace

TEST_F(DictionaryFile, SealedByTheMetaGenerationAndMergedOnWrite) {
  const auto& v = vault_fixture();
  struct Case {
    const char* name;
    const Bytes* meta;
    const char* magic;
  };
  const Case cases[] = {{"KLV1", &v.klv1, "KLD1"}, {"NTV5", &v.ntv5, "KLD5"}, {"NTV8", &v.ntv8, "KLD5"}};
  unlock(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each generation starts with no dictionary, so the merge below sees only words sealed under
    // the same vault.meta. The unlocked state is kept across the loop.
    fs::remove_all(root());
    make_vault(1, *c.meta);
    EXPECT_EQ(words_on_disk(), Strings{});  // no file: empty
    ASSERT_TRUE(kelo_core::plugins::spell_dictionary::persist_dictionary_with_dir(state, io, root(), personal({"Quokka"})));
    const auto blob = get(file());
    ASSERT_TRUE(blob);
    EXPECT_EQ(std::string(blob->begin(), blob->begin() + 4), c.magic);
    EXPECT_EQ((*blob)[5], protocol::dictionary_blob::kFormatCurrent);
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second writer's words join the file's; nothing is lost.
    ASSERT_TRUE(kelo_core::plugins::spell_dictionary::persist_dictionary_with_dir(state, io, root(), personal({"Bilby", "\xc3\x9c" "ber"})));
    // The words come back in byte order: the first byte of the last word is 0xC3, above any ASCII
    // letter. The literal is split because "b" and "e" would otherwise be read as part of the hex
    // escape.
    EXPECT_EQ(words_on_disk(), (Strings{"Bilby", "Quokka", "\xc3\x9c" "ber"}));
  }
}

TEST_F(DictionaryFile, AnEmptyResultIsNoFile) {
  make_vault(1, vault_fixture().ntv5);
  unlock(1);
  // The write reports success although it creates nothing.
  ASSERT_TRUE(kelo_core::plugins::spell_dictionary::persist_dictionary_with_dir(state, io, root(), PersonalDictionaryData{}));
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(DictionaryFile, RefusalsKeepTheFile) {
  make_vault(1, vault_fixture().ntv5);
  make_vault(2, vault_fixture().ntv5);
  // These two checks must stay ahead of unlock(1): they show that a locked vault refuses both the
  // write and the read.
  EXPECT_EQ(kelo_core::plugins::spell_dictionary::persist_dictionary_with_dir(state, io, root(), personal({"a"})).error(),
            DictionaryError::SlotNotUnlocked);
  EXPECT_FALSE(kelo_core::plugins::spell_dictionary::read_dictionary_for_hydration(state, io, root()));
  unlock(1);

  // Sealed under another vault's key: unreadable, so never replaced.
  const kelo_core::SharedSingletonKey other(kelo_core::SingletonTier::Owner, unlock_fixtures::filled<32>(0x77));
  const auto key = other.derive(protocol::aead::AadVersion::V0_2, protocol::subkey::VaultPurpose::PersonalDictionaryKey);
  // The account hash is the vault's own, and version and purpose fit its vault.meta, so the key is
  // what sets this blob apart.
  const auto hash = *protocol::vault_meta_v0_2::parse_vault_meta_any(vault_fixture().ntv5);
  const auto payload = *personal({"Keep"}).try_encode();
  const Bytes foreign = *protocol::dictionary_blob::encode_dictionary_blob_versioned(
      protocol::aead::AadVersion::V0_2, key.span(), hash.account_number_hash, payload);
  put(file(), foreign);
  {
    kelo_core::testing::LogCapture log;
    EXPECT_EQ(kelo_core::plugins::spell_dictionary::persist_dictionary_with_dir(state, io, root(), personal({"a"})).error(),
              DictionaryError::DictionaryUnreadable);
    EXPECT_EQ(get(file()), foreign);
    EXPECT_FALSE(kelo_core::plugins::spell_dictionary::read_dictionary_for_hydration(state, io, root()));
    ASSERT_FALSE(log.lines->empty());
    EXPECT_NE(log.lines->front().find(R"(event="dictionary_undecryptable")"), std::string::npos);
  }

  // Another vault's directory while vault 1 is unlocked.
  {
    // Directory 2 has a valid vault.meta, so the refusal comes from the target and not from its
    // contents.
    kelo_core::testing::LogCapture log;
    EXPECT_EQ(kelo_core::plugins::spell_dictionary::persist_dictionary_with_dir(state, io, root(2), personal({"a"})).error(),
              DictionaryError::SlotNotUnlocked);
    EXPECT_FALSE(fs::exists(file(2)));
    ASSERT_EQ(log.lines->size(), 1u);
    EXPECT_NE(log.lines->front().find(R"(reason="vault_target_mismatch")"), std::string::npos);
  }

  // vault.meta of another kind.
  put(root() / "vault.meta", Bytes{'N', 'T', 'V'});
  // The foreign dictionary is still in place, so this error instead of DictionaryUnreadable shows
  // that vault.meta is judged first.
  EXPECT_EQ(kelo_core::plugins::spell_dictionary::persist_dictionary_with_dir(state, io, root(), personal({"a"})).error(),
            DictionaryError::InvalidVaultMeta);
  EXPECT_EQ(get(file()), foreign);
}

}  // namespace dictionary_file_test
