// The journal codec, publication with verification, and the unlock's resume.
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "kelo/big_endian.hpp"
#include "kelo/utf8.hpp"
#include "kelo_core/vault_migrate.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"

namespace kelo_core::plugins::vault_migrate::b2b {

namespace b2b_journal {
namespace {

namespace fs = std::filesystem;
using E = B2bMigrationError;

constexpr std::string_view kMagic = "B2BJ";
// The only generation a migration starts from.
constexpr std::string_view kMetaMagic = "NTV5";
// The most that the one-byte name length can hold.
constexpr std::size_t kMaxNameLen = 255;
constexpr std::size_t kDigestLen = 32;
constexpr std::size_t kOffVersion = 4;
constexpr std::size_t kOffMetaLen = 5;
constexpr std::size_t kOffCount = 9;

// Publishes one entry (or only verifies it when its staged file is gone).
B2bResult<void> publish_entry(const kelo_format::VaultIo& io, const fs::path& root, const JournalEntry& entry) {
  const fs::path live = root / entry.name;
  const fs::path staged = staged_path(live);
  auto present = io.exists(staged);
  if (!present) return kelo::err(E::Io);
  // Can be repeated after a stop at any step: until the staged file is removed it is simply
  // published again, and once it is gone the live file must already have the recorded digest.
  if (*present) {
    auto bytes = io.read(staged);
    if (!bytes) return kelo::err(E::Io);
    // Checked before the live file is touched, so a damaged staged file never replaces it.
    if (sha256_of(*bytes) != entry.sha256) return kelo::err(E::InvalidData);
    if (!io.write(live, std::move(*bytes), kelo_format::WriteOptions::vault_file())) return kelo::err(E::Io);
    if (!io.remove_file(staged)) return kelo::err(E::Io);
  }
  // Reads the live file back, so success rests on what is stored and not on the write's own
  // answer.
  auto published = io.read(live);
  if (!published) return kelo::err(E::Io);
  if (sha256_of(*published) != entry.sha256) return kelo::err(E::InvalidData);
  return {};
}

// Best effort: a file that is missing or cannot be removed is passed over.
void remove_staged_leftovers(const kelo_format::VaultIo& io, const fs::path& root) {
  for (const auto& s : RESEALABLE_SINGLETONS) (void)io.remove_file(staged_path(root / s.name));
}

}  // namespace
}  // namespace b2b_journal

namespace bj = b2b_journal;

// Appends to the file name instead of adding a path component, so the staged file lies beside the
// live one.
std::filesystem::path staged_path(const std::filesystem::path& live) {
  std::filesystem::path out = live;
  out += ".b2btmp";
  return out;
}

std::filesystem::path journal_path(const std::filesystem::path& root) { return root / ".b2b-migration-journal"; }

Digest32 sha256_of(std::span<const std::uint8_t> bytes) {
  Digest32 out{};
  crypto_hash_sha256(out.data(), bytes.data(), bytes.size());
  return out;
}

// Refuses whatever decode_journal would refuse for its size, names or vault.meta, so a journal
// that was written can be read back at the resume.
B2bResult<kelo_format::Bytes> encode_journal(const Journal& journal) {
  // The entry count has to fit its 16-bit field, and the embedded vault.meta must parse, since the
  // resume writes it out as it stands.
  if (journal.meta.size() > kMaxJournalLen || journal.entries.size() > 0xFFFFu ||
      !protocol::vault_meta_v0_2::parse_vault_meta_ntv6(journal.meta))
    return kelo::err(B2bMigrationError::InvalidData);
  std::size_t total = kJournalHeaderLen + journal.meta.size();
  for (const auto& e : journal.entries) {
    if (e.name.size() > bj::kMaxNameLen || !kelo::utf8::is_valid(std::string_view(e.name)))
      return kelo::err(B2bMigrationError::InvalidData);
    // A 10-byte name adds 1 + 10 + 32 = 43 bytes.
    total += 1 + e.name.size() + bj::kDigestLen;
  }
  if (total > kMaxJournalLen) return kelo::err(B2bMigrationError::InvalidData);
  kelo_format::Bytes out;
  out.reserve(total);
  out.insert(out.end(), bj::kMagic.begin(), bj::kMagic.end());
  out.push_back(kJournalVersion);
  kelo::bytes::append_be32(out, static_cast<std::uint32_t>(journal.meta.size()));
  kelo::bytes::append_be16(out, static_cast<std::uint16_t>(journal.entries.size()));
  out.insert(out.end(), journal.meta.begin(), journal.meta.end());
  for (const auto& e : journal.entries) {
    out.push_back(static_cast<std::uint8_t>(e.name.size()));
    out.insert(out.end(), e.name.begin(), e.name.end());
    out.insert(out.end(), e.sha256.begin(), e.sha256.end());
  }
  return out;
}

// Strict: each length is checked against what is left before it is used, and the entries must end
// exactly at the end of the input.
B2bResult<Journal> decode_journal(std::span<const std::uint8_t> b) {
  const auto bad = kelo::err(B2bMigrationError::InvalidData);
  // The size test comes first, so the fixed header fields can be read without further checks.
  if (b.size() < kJournalHeaderLen || b.size() > kMaxJournalLen || std::memcmp(b.data(), bj::kMagic.data(), 4) != 0 ||
      b[bj::kOffVersion] != kJournalVersion)
    return bad;
  const std::size_t meta_len = kelo::bytes::be32(b, bj::kOffMetaLen);
  const std::size_t count = kelo::bytes::be16(b, bj::kOffCount);
  // Subtracting from the known size, instead of adding to a length read from the file, cannot wrap
  // around.
  if (meta_len > b.size() - kJournalHeaderLen) return bad;
  const auto meta = b.subspan(kJournalHeaderLen, meta_len);
  if (!protocol::vault_meta_v0_2::parse_vault_meta_ntv6(meta)) return bad;

  Journal out;
  out.meta.assign(meta.begin(), meta.end());
  // The count comes from the file, so the reservation is capped by how many entries could fit:
  // with 100 bytes left, 100 / 33 gives at most 3.
  out.entries.reserve(std::min(count, (b.size() - kJournalHeaderLen - meta_len) / (1 + bj::kDigestLen)));
  std::size_t off = kJournalHeaderLen + meta_len;
  for (std::size_t i = 0; i < count; ++i) {
    if (b.size() - off < 1) return bad;
    const std::size_t n = b[off++];
    // For a name of 10 bytes, 42 more must follow the length byte: the name, then the digest.
    if (b.size() - off < n + bj::kDigestLen) return bad;
    const auto name = b.subspan(off, n);
    if (!kelo::utf8::is_valid(name)) return bad;
    JournalEntry entry;
    entry.name.assign(name.begin(), name.end());
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(off + n), bj::kDigestLen, entry.sha256.begin());
    out.entries.push_back(std::move(entry));
    off += n + bj::kDigestLen;
  }
  if (off != b.size()) return bad;
  return out;
}

B2bResult<void> publish_and_verify(const kelo_format::VaultIo& io, const std::filesystem::path& root,
                                   const Journal& journal) {
  // Every name is checked before the first file access, so a journal can
  // never make this touch a path outside the list.
  for (const auto& e : journal.entries)
    if (!find_resealable(e.name)) return kelo::err(B2bMigrationError::InvalidData);
  // Stops at the first failure. Entries already published stay so, and the journal is left for a
  // later run.
  for (const auto& e : journal.entries)
    if (auto ok = bj::publish_entry(io, root, e); !ok) return ok;
  return {};
}

// Returns the new vault.meta only when this call completed a migration, and an empty optional when
// there was nothing to complete. On an error after the decoding the journal stays, so the next
// call can try again.
B2bResult<std::optional<kelo_format::Bytes>> recover_pending_b2b_migration(const kelo_format::VaultIo& io,
                                                                           const std::filesystem::path& root) {
  using E = B2bMigrationError;
  const auto jpath = journal_path(root);
  auto present = io.exists(jpath);
  if (!present) return kelo::err(E::Io);
  // Without a journal no live file was replaced yet, so staged files are leftovers of a run that
  // stopped early and can go.
  if (!*present) {
    bj::remove_staged_leftovers(io, root);
    return std::optional<kelo_format::Bytes>{};
  }
  // The migration starts only from an "NTV5" vault.meta and writes the new
  // one last, so any other live file means it finished and only its journal
  // was left (a removal that failed). Its files, and vault.meta itself (a new
  // password since), may have been written again: nothing is published or
  // checked, nothing written over vault.meta.
  auto live = io.read_prefix(root / "vault.meta", bj::kMetaMagic.size());
  // A missing vault.meta is no error here: the journal holds the new one, and the resume goes on.
  if (!live && live.error() != kelo_format::IoFailureKind::NotFound) return kelo::err(E::Io);
  // The comparison covers both lengths, so a file shorter than the magic counts as different.
  if (live && !std::equal(live->begin(), live->end(), bj::kMetaMagic.begin(), bj::kMetaMagic.end())) {
    bj::remove_staged_leftovers(io, root);
    if (!io.remove_file(jpath)) return kelo::err(E::Io);
    return std::optional<kelo_format::Bytes>{};
  }

  // One byte past the bound is enough for the decoder to refuse.
  auto bytes = io.read_prefix(jpath, kMaxJournalLen + 1);
  if (!bytes) return kelo::err(E::Io);
  auto journal = decode_journal(*bytes);
  if (!journal) return kelo::err(journal.error());

  if (auto ok = publish_and_verify(io, root, *journal); !ok) return kelo::err(ok.error());
  // Written only after each singleton has been verified, as the new vault.meta marks the migration
  // as finished.
  if (!io.write(root / "vault.meta", journal->meta, kelo_format::WriteOptions::vault_file())) return kelo::err(E::Io);
  // If this fails, the next call finds the new vault.meta and only clears up.
  if (!io.remove_file(jpath)) return kelo::err(E::Io);
  return std::optional<kelo_format::Bytes>{std::move(journal->meta)};
}

}  // namespace kelo_core::plugins::vault_migrate::b2b
