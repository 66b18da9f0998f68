/*
 * Keeps the list of accounts, each an id with its vault ids, in one encrypted record and fits it
 * to the vaults found on disk. A load scans the disk, opens the record with the keychain key and
 * reconciles the two; without a readable record it builds one account from the scan.
 * ensure_vault_membership changes the record: under two mutexes it loads, picks an account for the
 * vault and writes the whole list back, and the load's Origin decides whether it may. The stamp
 * functions stand apart: they seal an id into vault.meta bytes and touch no file.
 */
#include "kelo_core/account.hpp"

#include <algorithm>
#include <set>

#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "kelo/rng.hpp"
#include "account/key.hpp"
#include "kelo_core/vault_label.hpp"
#include "protocol/crypto/aead.hpp"
#include "protocol/crypto/labels.hpp"
#include "protocol/json/json_tree.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"
#include "kelo_core/plugins/account/store.hpp"

namespace kelo_core::account {

namespace {

constexpr std::string_view kTarget = "kelo_core::account::store";
constexpr std::string_view kMagic = "KLAC";
constexpr std::uint8_t kVersion = 0x01;
// The magic fills bytes 0 to 3, the version byte 4, the nonce 5 to 28 and the ciphertext the rest.
// open_record and seal_record share these offsets.
constexpr std::size_t kAccountNonceOffset = 5;
constexpr std::size_t kCipherOffset = 29;
// Unknown members may nest; a record is never deeper than this.
constexpr std::size_t kMaxDepth = 64;

using kelo_format::IoFailureKind;
namespace jt = protocol::json_tree;

AccountStoreError kind(AccountStoreErrorKind k) { return AccountStoreError{k}; }

std::span<const std::uint8_t> aad() { return protocol::labels::bytes_of(protocol::labels::AAD_ACCOUNT_RECORD); }

template <std::size_t N>
bool fill_random(std::span<std::uint8_t, N> out) {
  rng::OsRng os;
  return static_cast<bool>(os.try_fill_bytes(out));
}

// The one member `key` of an object; nothing when it is there twice.
const jt::JsonValue* member(const jt::JsonValue::Object& object, std::string_view key, bool& twice) {
  const jt::JsonValue* found = nullptr;
  for (const auto& m : object) {
    if (m.key != key) continue;
    // On a repeated key the last value is still returned and only `twice` is raised, so callers
    // must test the flag before they use the pointer. It is never cleared here, so one test after
    // several lookups covers them all.
    if (found != nullptr) twice = true;
    found = &m.value;
  }
  return found;
}

std::optional<Account> read_account(const jt::JsonValue& value) {
  const auto* object = value.as_object();
  if (object == nullptr) return std::nullopt;
  bool twice = false;
  const auto* id = member(*object, "account_id", twice);
  const auto* vaults = member(*object, "vaults", twice);
  if (twice || id == nullptr || vaults == nullptr || id->as_string() == nullptr || vaults->as_array() == nullptr)
    return std::nullopt;
  // Expects exactly what hex() writes: 32 lowercase digits for the 16 bytes.
  auto bytes = kelo::hex::decode_lower<16>(*id->as_string());
  if (!bytes) return std::nullopt;
  Account account{*bytes, {}};
  for (const auto& v : *vaults->as_array()) {
    if (v.as_string() == nullptr) return std::nullopt;
    auto parsed = VaultId::parse(*v.as_string());
    if (!parsed) return std::nullopt;
    account.vaults.push_back(*parsed);
  }
  return account;
}

std::optional<std::vector<Account>> read_plaintext(std::string_view text) {
  jt::JsonParser parser(text, kMaxDepth, true);
  auto value = parser.parse_value();
  if (!value) return std::nullopt;
  parser.skip_whitespace();
  // Whitespace may follow the object, but any other trailing text rejects the record.
  if (!parser.at_end() || value->as_object() == nullptr) return std::nullopt;
  bool twice = false;
  const auto* version = member(*value->as_object(), "version", twice);
  const auto* accounts = member(*value->as_object(), "accounts", twice);
  if (twice || version == nullptr || accounts == nullptr || accounts->as_array() == nullptr) return std::nullopt;
  const auto* v = version->as_integer();
  // Only the integer 1 passes, the number write_plaintext puts at the end; -1 or 2 makes the whole
  // record unreadable.
  if (v == nullptr || v->negative || v->magnitude != 1) return std::nullopt;
  std::vector<Account> out;
  for (const auto& a : *accounts->as_array()) {
    auto account = read_account(a);
    // One bad account rejects the whole list. Skipping it would drop its vaults without notice at
    // the next write.
    if (!account) return std::nullopt;
    out.push_back(std::move(*account));
  }
  return out;
}

// The JSON is assembled by hand with no escaping, which holds because the only values are hex
// digits and vault ids. One account with two vaults gives
// {"accounts":[{"account_id":"..","vaults":["..",".."]}],"version":1}.
kelo::SecretString write_plaintext(const std::vector<Account>& accounts) {
  kelo::SecretString out;
  out.append(R"({"accounts":[)");
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    if (i != 0) out.append(",");
    out.append(R"({"account_id":")");
    out.append(hex(accounts[i].account_id));
    out.append(R"(","vaults":[)");
    for (std::size_t j = 0; j < accounts[i].vaults.size(); ++j) {
      if (j != 0) out.append(",");
      out.append("\"" + accounts[i].vaults[j].to_string() + "\"");
    }
    out.append("]}");
  }
  out.append(R"(],"version":1})");
  return out;
}

// When the random source fails, `ok` is false and the id must not be used; both callers turn that
// into Backend.
AccountId fresh_id_or_zero(bool& ok) {
  AccountId id{};
  ok = fill_random(std::span<std::uint8_t, 16>(id));
  return id;
}

}  // namespace

std::string_view to_string(AccountStoreErrorKind kind) noexcept {
  return KELO_ENUM_NAMES(AccountStoreErrorKind, KELO_ACCOUNT_STORE_ERROR_KINDS).name(kind, "Backend");
}

std::mutex& membership_mutex() {
  // Allocated once and never freed, so the mutex stays valid for threads that still run while
  // statics are destroyed at exit.
  static auto* mu = new std::mutex;
  return *mu;
}

std::filesystem::path account_path(const std::filesystem::path& config_dir) { return config_dir / kAccountFileName; }

std::string hex(const AccountId& id) { return kelo::hex::encode_lower(id); }

std::optional<std::vector<Account>> open_record(std::span<const std::uint8_t, 32> key,
                                                std::span<const std::uint8_t> file) {
  // The length check comes first because the reads after it index the file without checks of their
  // own. A short file, a foreign header, a failed decryption and malformed JSON all give the same
  // empty result, which the load treats as unreadable.
  if (file.size() < kMinRecordLen) return std::nullopt;
  if (!std::equal(kMagic.begin(), kMagic.end(), file.begin()) || file[4] != kVersion) return std::nullopt;
  auto plain = protocol::aead::aead_open_ctx(key, file.subspan<kAccountNonceOffset, 24>(), file.subspan(kCipherOffset), aad());
  if (!plain) return std::nullopt;
  return read_plaintext(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
}

// The caller supplies the nonce and must never repeat one under the same key, which is not
// rotated. write_account draws a new one for each write.
StoreResult<std::vector<std::uint8_t>> seal_record(std::span<const std::uint8_t, 32> key,
                                                   const std::vector<Account>& accounts,
                                                   std::span<const std::uint8_t, 24> nonce) {
  const auto plain = write_plaintext(accounts);
  auto sealed = protocol::aead::aead_seal_ctx(key, nonce, plain.bytes(), aad());
  if (!sealed) return kelo::err(kind(AccountStoreErrorKind::Backend));
  std::vector<std::uint8_t> out(kCipherOffset + sealed->size());
  std::copy(kMagic.begin(), kMagic.end(), out.begin());
  out[4] = kVersion;
  std::copy(nonce.begin(), nonce.end(), out.begin() + kAccountNonceOffset);
  std::copy(sealed->begin(), sealed->end(), out.begin() + kCipherOffset);
  return out;
}

// Puts every vault found into a single account under a new random id. Two calls on the same scan
// therefore give different ids, and the id lasts only once the result is written.
StoreResult<std::vector<Account>> build_from_scan(const std::vector<vault_registry::DiscoveredVault>& discovered) {
  if (discovered.empty()) return std::vector<Account>{};
  bool ok = false;
  Account account{fresh_id_or_zero(ok), {}};
  if (!ok) return kelo::err(kind(AccountStoreErrorKind::Backend));
  for (const auto& d : discovered) account.vaults.push_back(d.id);
  return std::vector<Account>{std::move(account)};
}

// Drops vaults no longer on disk, then accounts left empty, and gives unlisted vaults to the first
// remaining account. With A{1,2} and B{3} recorded and 2 and 4 on disk, A shrinks to {2}, B goes,
// and 4 joins A: the result is A{2,4}. The order matters, since an emptied account must not be the
// one that takes the orphans.
StoreResult<std::vector<Account>> reconcile(std::vector<Account> accounts,
                                            const std::vector<vault_registry::DiscoveredVault>& discovered) {
  std::set<VaultId> on_disk;
  for (const auto& d : discovered) on_disk.insert(d.id);
  std::set<VaultId> listed;
  for (auto& a : accounts) {
    std::erase_if(a.vaults, [&](const VaultId& id) { return !on_disk.contains(id); });
    listed.insert(a.vaults.begin(), a.vaults.end());
  }
  std::erase_if(accounts, [](const Account& a) { return a.vaults.empty(); });
  std::vector<VaultId> orphans;
  for (const auto& d : discovered)
    if (!listed.contains(d.id)) orphans.push_back(d.id);
  if (orphans.empty()) return accounts;
  // No account survived, so every vault found is an orphan and a new account takes them all.
  if (accounts.empty()) return build_from_scan(discovered);
  accounts.front().vaults.insert(accounts.front().vaults.end(), orphans.begin(), orphans.end());
  return accounts;
}

// Entries never unlocked are skipped, and with no others the result is empty. Times 5, 7, 7 pick
// the third entry.
std::optional<VaultId> most_recent_vault(const std::vector<vault_registry::RegistryEntry>& entries) {
  std::optional<VaultId> best;
  std::uint64_t best_time = 0;
  for (const auto& e : entries) {
    if (!e.last_unlock) continue;
    // Equal times: the later entry wins.
    if (!best || *e.last_unlock >= best_time) {
      best = e.id;
      best_time = *e.last_unlock;
    }
  }
  return best;
}

// A sole account takes the new vault. Among several, the one holding the most recently unlocked
// vault does. With no account, or when no account lists that vault, the id is a new one that
// matches no entry, and the caller must add an account for it.
StoreResult<AccountId> account_id_for_new_vault(const std::vector<Account>& accounts,
                                                const std::optional<VaultId>& most_recent) {
  if (accounts.size() == 1) return accounts.front().account_id;
  if (most_recent && !accounts.empty()) {
    for (const auto& a : accounts)
      if (std::find(a.vaults.begin(), a.vaults.end(), *most_recent) != a.vaults.end()) return a.account_id;
  }
  bool ok = false;
  auto id = fresh_id_or_zero(ok);
  if (!ok) return kelo::err(kind(AccountStoreErrorKind::Backend));
  return id;
}

StoreResult<LoadedAccount> load_account_tracked(const kelo_format::VaultIo& io,
                                                const std::filesystem::path& data_dir,
                                                const std::filesystem::path& config_dir,
                                                const vault_label::LabelKeychain& keychain) {
  const auto discovered = vault_registry::discover_vaults(data_dir);
  // With no vaults on disk the result is empty, and neither the record nor the keychain is
  // touched.
  if (discovered.empty()) return LoadedAccount{{}, Origin::Fresh};
  bool unreadable = false;
  auto bytes = io.read(account_path(config_dir));
  if (!bytes && bytes.error() != IoFailureKind::NotFound)
    return kelo::err(AccountStoreError::io_failure(bytes.error()));
  if (bytes) {
    auto key = existing_key(keychain);
    if (!key) {
      // An unavailable keychain says nothing about the record, so the load succeeds with an empty
      // list instead of rebuilding one.
      if (key.error().kind == AccountStoreErrorKind::KeychainUnavailable) return LoadedAccount{{}, Origin::Fresh};
      if (key.error().kind != AccountStoreErrorKind::KeyMissing) return kelo::err(key.error());
      // The record exists but its key is gone. Remembering this separates the case from a record
      // that was never written.
      unreadable = true;
    } else if (auto accounts = open_record(key->span(), *bytes)) {
      auto reconciled = reconcile(std::move(*accounts), discovered);
      if (!reconciled) return kelo::err(reconciled.error());
      return LoadedAccount{std::move(*reconciled), Origin::Loaded};
    } else {
      unreadable = true;
    }
  }
  // Absent or unreadable: the list comes from the scan, unless the keychain
  // went away in the meantime.
  if (auto again = existing_key(keychain); !again && again.error().kind == AccountStoreErrorKind::KeychainUnavailable)
    return LoadedAccount{{}, Origin::Fresh};
  auto built = build_from_scan(discovered);
  if (!built) return kelo::err(built.error());
  // Rebuilt warns the caller that a record is on disk which could not be read and that the ids in
  // this list are newly made. Fresh means no such record was found.
  return LoadedAccount{std::move(*built), unreadable ? Origin::Rebuilt : Origin::Fresh};
}

StoreResult<std::vector<Account>> load_account(const kelo_format::VaultIo& io, const std::filesystem::path& data_dir,
                                               const std::filesystem::path& config_dir,
                                               const vault_label::LabelKeychain& keychain) {
  auto loaded = load_account_tracked(io, data_dir, config_dir, keychain);
  if (!loaded) return kelo::err(loaded.error());
  return std::move(loaded->accounts);
}

StoreResult<void> write_account(const kelo_format::VaultIo& io, const std::filesystem::path& config_dir,
                                const vault_label::LabelKeychain& keychain, const std::vector<Account>& accounts) {
  // The first write creates the key here; loads use existing_key and never create one.
  auto key = get_or_create_key(keychain);
  if (!key) return kelo::err(key.error());
  std::array<std::uint8_t, 24> nonce{};
  if (!fill_random(std::span<std::uint8_t, 24>(nonce))) return kelo::err(kind(AccountStoreErrorKind::Backend));
  auto sealed = seal_record(key->span(), accounts, nonce);
  if (!sealed) return kelo::err(sealed.error());
  if (auto w = io.write(account_path(config_dir), std::move(*sealed), kelo_format::WriteOptions::vault_file()); !w)
    return kelo::err(AccountStoreError::io_failure(w.error()));
  kelo::log::info(kTarget, "", {{"event", "account_record_written"}});
  return {};
}

StoreResult<AccountId> ensure_vault_membership(const kelo_format::VaultIo& io, const std::filesystem::path& data_dir,
                                               const std::filesystem::path& config_dir,
                                               const vault_label::LabelKeychain& keychain, const VaultId& vault) {
  // Held from load to write, so two callers cannot both start from the same list and lose one
  // another's vault. Code that needs both mutexes must take this one first, as here, or the two
  // can deadlock.
  std::lock_guard membership(membership_mutex());
  // Held to the write, so hiding names cannot erase the record in between
  // and see it written again.
  std::lock_guard names(vault_label::names_switch_mutex());
  auto hidden = vault_label::read_hide_vault_names(io, config_dir / vault_label::kHideFlagFileName);
  // As in the account listing, an unreadable flag counts as hidden, so no record is written while
  // the setting is unknown.
  if (!hidden || *hidden) return kelo::err(kind(AccountStoreErrorKind::NamesHidden));

  auto loaded = load_account_tracked(io, data_dir, config_dir, keychain);
  if (!loaded) return kelo::err(loaded.error());
  const auto registry = vault_registry::load_or_rebuild_registry(data_dir);
  const auto recent = most_recent_vault(registry.entries);

  auto& accounts = loaded->accounts;
  for (const auto& a : accounts) {
    if (std::find(a.vaults.begin(), a.vaults.end(), vault) == a.vaults.end()) continue;
    // Returning the id would hand out one made up for this call, and writing it would replace a
    // record that may become readable again.
    if (loaded->origin == Origin::Rebuilt) return kelo::err(kind(AccountStoreErrorKind::RecordUnreadable));
    // A scan-built id exists only in memory. Without this write the next load would draw another,
    // and the id returned here would match nothing.
    if (loaded->origin == Origin::Fresh) {
      if (auto w = write_account(io, config_dir, keychain, accounts); !w) return kelo::err(w.error());
    }
    return a.account_id;
  }
  // The same refusal for a vault the scan did not list, placed before any id is chosen.
  if (loaded->origin == Origin::Rebuilt) return kelo::err(kind(AccountStoreErrorKind::RecordUnreadable));
  auto id = account_id_for_new_vault(accounts, recent);
  if (!id) return kelo::err(id.error());
  auto owner = std::find_if(accounts.begin(), accounts.end(), [&](const Account& a) { return a.account_id == *id; });
  // The id belongs to an existing account, or is a new one that needs its own entry. Either way
  // the write below stores the whole list, including what reconcile changed.
  if (owner != accounts.end()) {
    owner->vaults.push_back(vault);
  } else {
    accounts.push_back(Account{*id, {vault}});
  }
  if (auto w = write_account(io, config_dir, keychain, accounts); !w) return kelo::err(w.error());
  return *id;
}

// --- vault.meta stamping ------------------------------------------------------

namespace {

namespace vm = protocol::vault_meta_v0_2;

enum class Field { Membership, PersonBinding };

// Seals `value` into one optional field of a V0_2 vault.meta and returns the new bytes. Whatever
// prevents that, from another version or a parse failure to a random source that fails, returns
// the input bytes unchanged and reports no error, so a caller learns whether a stamp was made only
// by comparing.
std::vector<std::uint8_t> stamp(Field field, std::span<const std::uint8_t, 32> root_key,
                                std::span<const std::uint8_t, 16> value,
                                std::span<const std::uint8_t, 16> account_number_hash,
                                std::span<const std::uint8_t> meta) {
  const std::vector<std::uint8_t> unchanged(meta.begin(), meta.end());
  if (vm::has_b2b_tail(meta) || !vm::parse_vault_meta_any(meta)) return unchanged;
  if (vm::meta_version_of(meta) != vm::MetaVersion::V0_2) return unchanged;
  auto parsed = vm::parse_vault_meta_v0_2(meta);
  if (!parsed) return unchanged;
  std::array<std::uint8_t, 24> nonce{};
  if (!fill_random(std::span<std::uint8_t, 24>(nonce))) return unchanged;
  if (field == Field::Membership) {
    // A field already present is never replaced, so stamping twice keeps the first value, even
    // when the second call brings another id. The person binding below follows the same rule.
    if (parsed->membership) return unchanged;
    auto sealed = vm::seal_membership_raw(root_key, value, account_number_hash, nonce);
    if (!sealed) return unchanged;
    parsed->membership = std::move(*sealed);
  } else {
    if (parsed->person_binding) return unchanged;
    auto sealed = vm::seal_person_binding_raw(root_key, value, account_number_hash, nonce);
    if (!sealed) return unchanged;
    parsed->person_binding = *sealed;
  }
  return vm::serialize_vault_meta_v0_2(*parsed);
}

}  // namespace

std::vector<std::uint8_t> stamp_membership_field(std::span<const std::uint8_t, 32> root_key,
                                                 const AccountId& account_id,
                                                 std::span<const std::uint8_t, 16> account_number_hash,
                                                 std::span<const std::uint8_t> meta) {
  return stamp(Field::Membership, root_key, account_id, account_number_hash, meta);
}

std::vector<std::uint8_t> stamp_person_binding_field(std::span<const std::uint8_t, 32> root_key,
                                                     const std::array<std::uint8_t, 16>& person_id,
                                                     std::span<const std::uint8_t, 16> account_number_hash,
                                                     std::span<const std::uint8_t> meta) {
  return stamp(Field::PersonBinding, root_key, person_id, account_number_hash, meta);
}

}  // namespace kelo_core::account
