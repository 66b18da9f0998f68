/*
 * Reads a backup container: a fixed header, a table of member records, then the members' bytes
 * laid end to end in table order. The table parser checks lengths, paths, order and sizes, and
 * leaves the source at the first data byte. Verification then hashes the members, either in
 * sequence from that position or side by side at computed offsets, and hands a wrong digest to a
 * callback that ends the walk or notes the path. Offsets are not stored in the container but
 * derived from the record list, so that list must keep its order. The path rules, size caps and
 * seeded digest are shared with the writer, so changing one alters both what can be exported and
 * which existing containers still open.
 */
#include "kelo_format/backup_container.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>

#include "kelo/big_endian.hpp"
#include "kelo_format/disk_uuid.hpp"
#include "kelo_format/fd_io.hpp"
#include "kelo/utf8.hpp"
#include "backup_parallel.hpp"

namespace kelo_format::backup_container {
namespace {

using Error = BackupContainerError;
using Kind = BackupContainerErrorKind;

kelo::Unexpected<Error> fail(Kind k) { return kelo::err(Error{k, IoErrorKind::Other}); }
kelo::Unexpected<Error> fail_io(IoErrorKind k) { return kelo::err(Error::from_io(k)); }

// Tests before adding, because an unsigned sum would wrap silently: with b = 2, an a of max - 1
// exceeds max - 2 and is refused. `out` is left alone on failure. It may be the same variable as
// an operand, since both are taken by value; the running size sum relies on this.
bool checked_add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  if (a > std::numeric_limits<std::uint64_t>::max() - b) return false;
  out = a + b;
  return true;
}

// An empty string passes, so callers check the length first.
bool is_lower_hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Cuts both ends off `s`, or leaves it untouched and answers false. The length test keeps prefix
// and suffix from sharing characters: "notes/ab.kln" becomes "ab", and "notes/.kln" becomes an
// empty string, which still counts as a match.
bool strip(std::string_view& s, std::string_view prefix, std::string_view suffix) {
  if (s.size() < prefix.size() + suffix.size() || !s.starts_with(prefix) || !s.ends_with(suffix)) {
    return false;
  }
  s = s.substr(prefix.size(), s.size() - prefix.size() - suffix.size());
  return true;
}

struct Parsed {
  std::vector<MemberRecord> members;
};

// Reads and checks the header and the table; leaves the source at the first
// member's data.
kelo::Result<Parsed, Error> open_and_parse_member_table(ByteSource& source) {
  auto len = source.seek_end();
  if (!len) return fail_io(len.error());
  if (auto r = source.seek(0); !r) return fail_io(r.error());
  // Tested ahead of the read so that a short file is reported as TooShort and not as an I/O error.
  if (*len < HEADER_LEN) return fail(Kind::TooShort);

  std::array<std::uint8_t, HEADER_LEN> h{};
  if (auto r = source.read_exact(h); !r) return fail_io(r.error());
  const std::span<const std::uint8_t> hs(h);
  if (!std::equal(MAGIC.begin(), MAGIC.end(), h.begin())) return fail(Kind::BadMagic);
  if (h[4] != VERSION) return fail(Kind::UnsupportedVersion);
  if (h[5] != 0) return fail(Kind::NonZeroReserved);
  // Numbers are big-endian: the member count at byte 6, the data length at 10 and the table length
  // at 18, ending at byte 22. The writer fills in the data length at the same offset 10 once the
  // members are copied.
  const std::uint64_t count = kelo::bytes::be32(hs, 6);
  const std::uint64_t data_len = kelo::bytes::be64(hs, 10);
  const std::uint64_t table_len = kelo::bytes::be32(hs, 18);
  if (count > MAX_MEMBERS) return fail(Kind::TooManyMembers);
  if (table_len > MAX_TABLE_LEN) return fail(Kind::TableTooLarge);
  std::uint64_t expected_len = 0;
  // The three parts must add up to the exact file length, so both a cut-off file and trailing
  // bytes are refused. With a 22-byte header, a 52-byte table and 100 bytes of data, the file must
  // be 174 bytes long. This also comes before the table is allocated, so the allocation is backed
  // by bytes the file really has.
  if (!checked_add(HEADER_LEN + table_len, data_len, expected_len) || expected_len != *len) {
    return fail(Kind::Malformed);
  }

  std::vector<std::uint8_t> table(static_cast<std::size_t>(table_len));
  if (auto r = source.read_exact(table); !r) return fail_io(r.error());

  Parsed parsed;
  // Every entry takes at least 43 bytes, so the table bounds the list.
  parsed.members.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, table_len / 43)));
  std::size_t pos = 0;
  std::uint64_t size_sum = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    // `pos` does not pass the table's end, because each advance follows a check of the bytes left.
    // That keeps this subtraction from wrapping.
    if (table.size() - pos < 2) return fail(Kind::Malformed);
    const std::size_t path_len = kelo::bytes::be16(table, pos);
    pos += 2;
    if (path_len < 1 || path_len > MAX_PATH_LEN) return fail(Kind::InvalidMemberPath);
    // After the path come 8 bytes of size and 32 of digest, hence the 40.
    if (table.size() - pos < path_len + 40) return fail(Kind::Malformed);
    const std::string_view path(reinterpret_cast<const char*>(table.data() + pos), path_len);
    pos += path_len;
    if (!kelo::utf8::is_valid(path)) return fail(Kind::InvalidMemberPath);
    // The general path rules come before classification, so a path such as "notes/../x" is
    // reported as invalid and not merely as unrecognised.
    if (auto v = validate_member_path(path); !v) return kelo::err(v.error());
    const auto cls = classify_member_path(path);
    if (!cls) return fail(Kind::UnrecognisedMemberPath);
    // Strictly ascending order puts equal paths next to each other, so comparing with the previous
    // record is enough to find a duplicate. "vault.member-names" must come before "vault.meta",
    // because 'm' sorts below 't' at the first difference. The writer sorts by the same
    // comparison.
    if (!parsed.members.empty()) {
      const std::string& prev = parsed.members.back().path;
      if (path == prev) return fail(Kind::DuplicateMemberPath);
      // string_view compares as unsigned bytes, a prefix first.
      if (path < std::string_view(prev)) return fail(Kind::MemberPathsOutOfOrder);
    }
    MemberRecord rec;
    // Copied out because `path` points into the table buffer, which is gone when this function
    // returns.
    rec.path.assign(path);
    rec.size = kelo::bytes::be64(table, pos);
    pos += 8;
    std::copy_n(table.begin() + static_cast<std::ptrdiff_t>(pos), 32, rec.sha256.begin());
    pos += 32;
    if (rec.size > member_size_cap(*cls)) return fail(Kind::MemberTooLarge);
    if (!checked_add(size_sum, rec.size, size_sum)) return fail(Kind::Malformed);
    parsed.members.push_back(std::move(rec));
  }
  // No table bytes may be left over, and the sizes must fill the data area exactly. This is what
  // lets offsets be worked out by adding up sizes, without any gap or overlap.
  if (pos != table.size() || size_sum != data_len) return fail(Kind::Malformed);
  return parsed;
}

// Reads from the source's current position and, on success, leaves it at the next member's first
// byte, so members must be taken in table order. `buffer` must not be empty, or the loop would
// make no progress on a member that has data.
kelo::Result<std::array<std::uint8_t, 32>, Error> stream_member_hash(ByteSource& source, VerifyHooks& hooks,
                                                                       const MemberRecord& member,
                                                                       std::vector<std::uint8_t>& buffer) {
  MemberHasher hasher = path_seeded_hasher(member.path);
  std::uint64_t remaining = member.size;
  while (remaining > 0) {
    // Asked before each chunk, so a large member can be abandoned partway.
    if (auto c = hooks.check_cancel(); !c) return kelo::err(c.error());
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
    const std::span<std::uint8_t> chunk(buffer.data(), n);
    if (auto r = source.read_exact(chunk); !r) return fail_io(r.error());
    hasher.update(chunk);
    remaining -= n;
  }
  return hasher.finish();
}

// The member's digest from its bytes at `offset`, read by its own buffer so
// that several members hash at once.
kelo::Result<std::array<std::uint8_t, 32>, Error> member_hash_at(ByteSource& source, VerifyHooks& hooks,
                                                                   const MemberRecord& member, std::uint64_t offset) {
  // Sized to the member when that is smaller than a chunk, which keeps many small members hashing
  // at once cheap. An empty member gets an empty buffer, but then the loop does not run and the
  // digest covers the path seed alone.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(member.size, CHUNK_LEN)));
  MemberHasher hasher = path_seeded_hasher(member.path);
  std::uint64_t done = 0;
  while (done < member.size) {
    if (auto c = hooks.check_cancel(); !c) return kelo::err(c.error());
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(member.size - done, buffer.size()));
    const std::span<std::uint8_t> chunk(buffer.data(), n);
    if (auto r = source.read_exact_at(offset + done, chunk); !r) return fail_io(r.error());
    hasher.update(chunk);
    done += n;
  }
  return hasher.finish();
}

// Shared by the strict and the tolerant reader, which differ in `on_mismatch`: an error from it
// ends the walk, success carries on to the next member. Table errors, read errors and cancellation
// end the walk in both. The members are returned in table order, including those whose mismatch
// was let through.
template <class OnMismatch>
kelo::Result<std::vector<MemberRecord>, Error> verify(ByteSource& source, VerifyHooks& hooks,
                                                       kelo::runtime::Runtime* runtime, OnMismatch on_mismatch) {
  auto parsed = open_and_parse_member_table(source);
  if (!parsed) return kelo::err(parsed.error());
  const auto total = static_cast<std::uint32_t>(parsed->members.size());
  // Without a runtime, or with a source that has just one moving position, members have to be read
  // one after another.
  if (runtime == nullptr || !source.reads_at_offsets()) {
    std::vector<std::uint8_t> buffer(CHUNK_LEN, 0);
    for (std::uint32_t i = 0; i < total; ++i) {
      const MemberRecord& m = parsed->members[i];
      // Needed besides the check inside the hashing loop, which an empty member does not reach.
      if (auto c = hooks.check_cancel(); !c) return kelo::err(c.error());
      auto digest = stream_member_hash(source, hooks, m, buffer);
      if (!digest) return kelo::err(digest.error());
      // Digests are public table data; no constant-time compare needed.
      if (*digest != m.sha256) {
        if (auto r = on_mismatch(m); !r) return kelo::err(r.error());
      }
      hooks.tick(i + 1, total, "verify");
    }
    return std::move(parsed->members);
  }
  // The same checks, in the same order: members are hashed side by side,
  // their outcomes judged one after another in table order.
  const std::vector<std::uint64_t> offsets = member_data_offsets(parsed->members);
  // One slot per member: the thread hashing member i writes slot i, and the calling thread reads
  // it after that work has ended, so no lock is needed. Slots skipped after a stop stay unread.
  std::vector<kelo::Result<std::array<std::uint8_t, 32>, Error>> digests(total);
  kelo::Result<void, Error> outcome;
  detail::for_each_member(
      runtime, total,
      [&](std::size_t i) {
        // This runs on several threads at once, so `check_cancel` must allow concurrent calls.
        // `tick` and `on_mismatch` are called from the calling thread alone.
        if (auto c = hooks.check_cancel(); !c) {
          digests[i] = kelo::err(c.error());
          return;
        }
        digests[i] = member_hash_at(source, hooks, parsed->members[i], offsets[i]);
      },
      [&](std::size_t i) {
        // If member 5 fails to read while member 2 has a wrong digest, the strict reader still
        // reports member 2, because outcomes are judged in table order whichever finished first.
        if (!digests[i]) {
          outcome = kelo::err(digests[i].error());
          return false;
        }
        if (*digests[i] != parsed->members[i].sha256) {
          if (auto r = on_mismatch(parsed->members[i]); !r) {
            outcome = kelo::err(r.error());
            return false;
          }
        }
        hooks.tick(static_cast<std::uint32_t>(i + 1), total, "verify");
        return true;
      });
  if (!outcome) return kelo::err(outcome.error());
  return std::move(parsed->members);
}

}  // namespace

// An errno of 0 gives Other, while a nonzero code without a case of its own gives Uncategorized.
IoErrorKind io_error_kind_from_errno(int errnum) noexcept {
  switch (errnum) {
    case ENOENT: return IoErrorKind::NotFound;
    case EPERM:
    case EACCES: return IoErrorKind::PermissionDenied;
    case ENOSPC: return IoErrorKind::StorageFull;
    case EDQUOT: return IoErrorKind::QuotaExceeded;
    case EINTR: return IoErrorKind::Interrupted;
    case 0: return IoErrorKind::Other;
    default: return IoErrorKind::Uncategorized;
  }
}

std::string_view to_string(BackupContainerErrorKind kind) noexcept {
  return KELO_ENUM_NAMES(Kind, KELO_BACKUP_CONTAINER_ERROR_KINDS).name(kind, "Malformed");
}

// ---- sources

kelo::Result<FileSource, IoErrorKind> FileSource::open(const std::string& path) {
  // The user named this file, so a link there is followed; a FIFO or a
  // device is still refused rather than waited on or read without end.
  const int fd = open_regular_file(path, O_RDONLY, true);
  if (fd < 0) return kelo::err(io_error_kind_from_errno(errno));
  return FileSource(fd);
}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

// Moves the file position to the end, so a caller must seek before its next sequential read.
kelo::Result<std::uint64_t, IoErrorKind> FileSource::seek_end() {
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  if (end < 0) return kelo::err(io_error_kind_from_errno(errno));
  return static_cast<std::uint64_t>(end);
}

kelo::Result<void, IoErrorKind> FileSource::seek(std::uint64_t offset) {
  // A larger offset would turn negative when converted to off_t.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return kelo::err(IoErrorKind::Other);
  }
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return kelo::err(io_error_kind_from_errno(errno));
  return {};
}

namespace {

// Fills `out` by repeated reads (`read_at(done)` reads into out[done..]), through interruptions; a read
// that ends early is UnexpectedEof.
template <class ReadAt>
kelo::Result<void, IoErrorKind> fill_exactly(std::span<std::uint8_t> out, ReadAt&& read_at) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = read_at(done);
    if (n < 0) {
      // An interrupted read transferred nothing, so it is repeated from the same `done`. A short
      // read is kept, and the next call asks for the rest.
      if (errno == EINTR) continue;
      return kelo::err(io_error_kind_from_errno(errno));
    }
    if (n == 0) return kelo::err(IoErrorKind::UnexpectedEof);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

// Advances the descriptor's shared position, so it must not run on several threads at once;
// `read_exact_at` is the one for that.
kelo::Result<void, IoErrorKind> FileSource::read_exact(std::span<std::uint8_t> out) {
  return fill_exactly(out, [&](std::size_t done) { return ::read(fd_, out.data() + done, out.size() - done); });
}

kelo::Result<void, IoErrorKind> FileSource::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  // The first test keeps the subtraction in the second from wrapping; together they ensure that
  // offset plus length still fits in off_t. `pread` leaves the file position alone, which is why
  // several threads can share one descriptor.
  if (out.size() > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
      offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - out.size())
    return kelo::err(IoErrorKind::Other);
  return fill_exactly(out, [&](std::size_t done) {
    return ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
  });
}

// The default for sources that cannot read at an offset. `verify` asks `reads_at_offsets` first
// and falls back to sequential reading for them.
kelo::Result<void, IoErrorKind> ByteSource::read_exact_at(std::uint64_t, std::span<std::uint8_t>) {
  return kelo::err(IoErrorKind::Other);
}

kelo::Result<std::uint64_t, IoErrorKind> MemorySource::seek_end() {
  pos_ = bytes_.size();
  return pos_;
}

kelo::Result<void, IoErrorKind> MemorySource::seek(std::uint64_t offset) {
  // A position past the end is accepted here; the next `read_exact` reports it as UnexpectedEof.
  pos_ = offset;
  return {};
}

kelo::Result<void, IoErrorKind> MemorySource::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (offset > bytes_.size() || bytes_.size() - offset < out.size()) return kelo::err(IoErrorKind::UnexpectedEof);
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
  return {};
}

kelo::Result<void, IoErrorKind> MemorySource::read_exact(std::span<std::uint8_t> out) {
  // The position is compared first because the subtraction would wrap if it lay past the end. A
  // failed read leaves the position unchanged.
  if (pos_ > bytes_.size() || bytes_.size() - pos_ < out.size()) return kelo::err(IoErrorKind::UnexpectedEof);
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), out.size(), out.begin());
  pos_ += out.size();
  return {};
}

// ---- paths and classes

std::uint64_t member_size_cap(MemberClass cls) noexcept {
  constexpr std::uint64_t KiB = 1024, MiB = 1024 * 1024;
  switch (cls) {
    // The largest legal vault.meta: a person-wrapped one (1653 bytes) with a
    // roster of the full 64 KiB. Smaller caps would refuse valid backups.
    case MemberClass::VaultMeta: return 1653 + 65'536;
    case MemberClass::Prefs: return 64 * KiB + 66;
    case MemberClass::Dictionary:
    case MemberClass::Themes:
    case MemberClass::ChatsCatalog:
    case MemberClass::MemberNames:
    case MemberClass::DeviceBindings: return 4 * MiB + 66;
    case MemberClass::Note:
    case MemberClass::Snapshot:
    case MemberClass::AttachmentsCatalog:
    case MemberClass::Chat: return 17 * MiB;
    case MemberClass::Attachment: return 65 * MiB;
    case MemberClass::AgentMemoryCatalog: return 1 * MiB + 66;
    case MemberClass::Memory:
    case MemberClass::Personality: return 256 * KiB + 66;
  }
  // Reached by a value outside the enumeration; a cap of zero then admits nothing but an empty
  // member.
  return 0;
}

// Decides which names may appear in a container: the parser refuses a path without a class, and
// the writer leaves such a file out of an export. A new kind of member needs an entry here as well
// as a size cap.
std::optional<MemberClass> classify_member_path(std::string_view path) {
  static constexpr std::pair<std::string_view, MemberClass> fixed[] = {
      {"vault.meta", MemberClass::VaultMeta},
      {"vault.prefs", MemberClass::Prefs},
      {"vault.dictionary", MemberClass::Dictionary},
      {"vault.themes", MemberClass::Themes},
      {"vault.attachments", MemberClass::AttachmentsCatalog},
      {"vault.chats", MemberClass::ChatsCatalog},
      {"vault.agent-memory", MemberClass::AgentMemoryCatalog},
      {"vault.personality", MemberClass::Personality},
      {"vault.member-names", MemberClass::MemberNames},
      {"vault.device-bindings", MemberClass::DeviceBindings},
  };
  for (const auto& [name, cls] : fixed) {
    if (path == name) return cls;
  }
  std::string_view rest = path;
  if (strip(rest, "notes/", ".kln")) {
    if (disk_uuid::is_disk_uuid(rest)) return MemberClass::Note;
    return std::nullopt;
  }
  rest = path;
  if (strip(rest, "snapshots/", ".kln")) {
    // Two 36-character ids joined by "__" make 36 + 2 + 36 = 74, with the second id starting at
    // 38. The length is tested first because `substr` throws when its start lies past the end.
    if (rest.size() == 74 && rest.substr(36, 2) == "__" && disk_uuid::is_disk_uuid(rest.substr(0, 36)) &&
        disk_uuid::is_disk_uuid(rest.substr(38))) {
      return MemberClass::Snapshot;
    }
    return std::nullopt;
  }
  rest = path;
  if (strip(rest, "attachments/", "") && rest.size() == 64 && is_lower_hex(rest)) return MemberClass::Attachment;
  // `rest` is taken afresh because a successful `strip` has already shortened it, even where the
  // length or hex test then failed.
  rest = path;
  if (strip(rest, "chats/", "") && rest.size() == 32 && is_lower_hex(rest)) return MemberClass::Chat;
  rest = path;
  if (strip(rest, "memories/", "") && rest.size() == 32 && is_lower_hex(rest)) return MemberClass::Memory;
  return std::nullopt;
}

// Extraction turns the parts of a path into directories and a file below its root, so a part that
// is empty, "." or ".." is refused, as are a leading slash, a backslash and a NUL. "a//b" and "a/"
// both fail through an empty part.
kelo::Result<void, BackupContainerError> validate_member_path(std::string_view path) {
  const auto bad = fail(Kind::InvalidMemberPath);
  if (path.empty() || path.size() > MAX_PATH_LEN) return bad;
  if (path.front() == '/') return bad;
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return bad;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                                     : slash - start);
    if (part.empty() || part == "." || part == "..") return bad;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

// ---- digest

// OpenSSL's SHA-256 (SHA-NI or AVX2 where the CPU has them, five times the
// portable one's speed), fetched once; libsodium's when this OpenSSL offers
// none (a configuration that loads only its base provider).
namespace {
EVP_MD* openssl_sha256() {
  // Initialising a local static is thread-safe, so hashers built on several threads share one
  // fetched digest. A failed fetch is remembered too, as null.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}
}  // namespace

// A non-null `ctx` means OpenSSL does the hashing and `fallback` is uninitialised; a null one
// means the reverse. The constructor settles this, and it does not change during a digest.
struct MemberHasher::State {
  EVP_MD_CTX* ctx = nullptr;
  crypto_hash_sha256_state fallback;
  ~State() { EVP_MD_CTX_free(ctx); }
};

MemberHasher::MemberHasher() : state_(std::make_unique<State>()) {
  if (EVP_MD* md = openssl_sha256()) {
    state_->ctx = EVP_MD_CTX_new();
    if (state_->ctx && EVP_DigestInit_ex2(state_->ctx, md, nullptr) == 1) return;
    // Clearing the pointer after freeing matters twice: `update` and `finish` choose the
    // implementation by it, and the destructor would otherwise free the context again.
    EVP_MD_CTX_free(state_->ctx);
    state_->ctx = nullptr;
  }
  crypto_hash_sha256_init(&state_->fallback);
}
// Defaulted here, where State is a complete type, since destroying the owned state needs its
// definition. A moved-from hasher has no state left and may only be assigned to or destroyed.
MemberHasher::MemberHasher(MemberHasher&&) noexcept = default;
MemberHasher& MemberHasher::operator=(MemberHasher&&) noexcept = default;
MemberHasher::~MemberHasher() = default;

void MemberHasher::update(std::span<const std::uint8_t> bytes) {
  if (state_->ctx) {
    // By now earlier bytes may be inside the OpenSSL context, so switching to the fallback would
    // lose them; the failure is thrown instead.
    if (EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) != 1) throw std::bad_alloc();
    return;
  }
  crypto_hash_sha256_update(&state_->fallback, bytes.data(), bytes.size());
}

// Ends the digest, so call it once and add nothing afterwards.
std::array<std::uint8_t, 32> MemberHasher::finish() {
  std::array<std::uint8_t, 32> out{};
  if (state_->ctx) {
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(state_->ctx, out.data(), &len) != 1 || len != out.size()) throw std::bad_alloc();
    return out;
  }
  crypto_hash_sha256_final(&state_->fallback, out.data());
  return out;
}

// Starts a digest with the path's length, high byte first, and the path itself; the member's bytes
// follow. "vault.meta" contributes 00 0A and then its ten characters. A stored digest is therefore
// not the plain SHA-256 of the contents, and the same bytes under another path do not match it.
// The length marks where the path ends: without it, path "ab" with data "c" would hash like path
// "a" with data "bc".
MemberHasher path_seeded_hasher(std::string_view path) {
  MemberHasher h;
  // Paths are at most 1024 bytes; the length field is two bytes.
  const std::array<std::uint8_t, 2> len = {static_cast<std::uint8_t>((path.size() >> 8) & 0xFF),
                                           static_cast<std::uint8_t>(path.size() & 0xFF)};
  h.update(len);
  h.update({reinterpret_cast<const std::uint8_t*>(path.data()), path.size()});
  return h;
}

// ---- reading

kelo::Result<std::vector<MemberRecord>, BackupContainerError> read_and_verify_container_hooked(
    ByteSource& source, VerifyHooks& hooks, kelo::runtime::Runtime* runtime) {
  return verify(source, hooks, runtime, [](const MemberRecord&) -> kelo::Result<void, Error> {
    return fail(Kind::HashMismatch);
  });
}

// A member with a wrong digest stays in `members` and is also named in `failed_paths`, so a caller
// must consult both lists.
kelo::Result<TolerantVerification, BackupContainerError> read_and_verify_members_tolerant(
    ByteSource& source, VerifyHooks& hooks, kelo::runtime::Runtime* runtime) {
  TolerantVerification out;
  auto members = verify(source, hooks, runtime, [&](const MemberRecord& m) -> kelo::Result<void, Error> {
    out.failed_paths.push_back(m.path);
    return {};
  });
  if (!members) return kelo::err(members.error());
  out.members = std::move(*members);
  return out;
}

// Reads the header and table but no member data, so the digests returned are the stored ones, not
// compared with anything.
kelo::Result<std::vector<MemberRecord>, BackupContainerError> read_member_table(ByteSource& source) {
  auto parsed = open_and_parse_member_table(source);
  if (!parsed) return kelo::err(parsed.error());
  return std::move(parsed->members);
}

// The first member starts after the header and the whole table, so the first loop adds up the
// entry lengths before the second hands out offsets. Two members with 10- and 11-byte paths take
// 52 + 53 = 105 table bytes; if the first holds 100 bytes, they start at HEADER_LEN + 105 and
// HEADER_LEN + 205. `members` must be the full table in its order, as a missing record would shift
// the offsets.
std::vector<std::uint64_t> member_data_offsets(const std::vector<MemberRecord>& members) {
  std::uint64_t offset = HEADER_LEN;
  for (const MemberRecord& m : members) offset += ENTRY_OVERHEAD + m.path.size();
  std::vector<std::uint64_t> offsets;
  offsets.reserve(members.size());
  for (const MemberRecord& m : members) {
    offsets.push_back(offset);
    offset += m.size;
  }
  return offsets;
}

kelo::Result<std::optional<std::vector<std::uint8_t>>, BackupContainerError> extract_member(
    ByteSource& source, const std::vector<MemberRecord>& members, std::string_view path) {
  std::size_t index = members.size();
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].path == path) {
      index = i;
      break;
    }
  }
  // An absent path is a success holding no value, which differs from an empty member, returned as
  // a vector of length zero.
  if (index == members.size()) return std::optional<std::vector<std::uint8_t>>{};
  const std::uint64_t offset = member_data_offsets(members)[index];
  const MemberRecord& m = members[index];
  // Records from a parsed table are bounded by their class caps; refuse any
  // other size before allocating for it.
  const auto cls = classify_member_path(m.path);
  if (!cls || m.size > member_size_cap(*cls)) return fail(Kind::MemberTooLarge);
  if (auto r = source.seek(offset); !r) return fail_io(r.error());
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(m.size));
  if (auto r = source.read_exact(bytes); !r) return fail_io(r.error());
  return std::optional<std::vector<std::uint8_t>>(std::move(bytes));
}

std::string_view to_string(IoErrorKind e) noexcept {
  return KELO_ENUM_NAMES(IoErrorKind, KELO_BACKUP_IO_ERROR_KINDS).name(e, "NotFound");
}

}  // namespace kelo_format::backup_container
