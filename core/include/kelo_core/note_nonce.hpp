// The note nonce manifest: which version of every note is on disk, without
// opening any note. Each note blob carries its 24-byte content nonce in the
// clear (bytes 112..135); every write of a note's content draws a fresh one,
// while re-wrapping its item key (a re-key) leaves it, so comparing nonces
// shows which notes were added or changed.
//
// Thread safety: no shared state; the scan takes no lock and reads each
// note's header through the vault I/O.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kelo/runtime/runtime.hpp"
#include "kelo_format/note_id.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core::note_nonce {

using ContentNonce = std::array<std::uint8_t, 24>;
// Note id text -> content nonce, in ascending id order.
using NonceManifest = std::map<std::string, ContentNonce>;

// Magic through content nonce: the bytes a nonce read needs.
inline constexpr std::size_t kNoncePrefixLen = 136;

// Bytes 112..135 of a blob (or of its first 136 bytes) with magic "KL01" or
// "NC05"; none for anything shorter or of another magic.
std::optional<ContentNonce> read_kln_content_nonce(std::span<const std::uint8_t> blob) noexcept;

// The manifest of a notes directory: one entry per listed note file whose
// header reads; none only when the directory cannot be listed.
std::optional<NonceManifest> scan_on_disk_manifest_io(const kelo_format::VaultIo& io,
                                                      const std::filesystem::path& notes_dir);

// Every listed note's header read once, for more than one reader: at unlock
// the attachment reference index and the search index are both checked
// against the notes, and one read of each header serves both checks.
struct NoteHeaders {
  std::filesystem::path notes_dir;  // as given to read_note_headers
  // Why the directory did not list; nothing is listed then.
  std::optional<kelo_format::IoFailureKind> list_failure;
  std::vector<kelo_format::NoteId> ids;            // the listed notes, ascending by id
  std::vector<std::optional<ContentNonce>> nonces;  // one per id; none where the header did not read
  // What scan_on_disk_manifest_io gives for the same reads: the notes whose
  // header read.
  NonceManifest manifest() const;
};
NoteHeaders read_note_headers(const kelo_format::VaultIo& io, const std::filesystem::path& notes_dir);
// Headers read already for another check of the same notes, asked for when
// needed (the other check may still be reading them); none when there are
// none to give.
using HeadersRead = std::function<const NoteHeaders*()>;

// The same manifest, re-reading only the notes whose change stamp moved
// since this object last read them. A nonce is kept only for a file whose
// stamp was taken after a read and whose change lay before the scan's
// horizon (VaultIo::change_horizon), so that no rewrite, not even one in the
// same clock tick into a reused inode, can leave the stamp it matches.
// Where the file system gives no horizon, or its clock went back, or
// another directory is scanned, everything is read as by
// scan_on_disk_manifest_io. Holds the nonces of the last directory scanned
// (they are stored in the clear in each note's header anyway), and the note
// ids of its last listing, parsed again only when the listing changes.
// Between such walks, when the vault I/O vouches that this program's own
// writes made every change to the directory's entries since the last scan
// (VaultIo::take_dir_writes), only the notes written are read again; a
// walk still comes at least every kWalkEvery, for a note rewritten in
// place by another program, and after forget().
//
// Thread safety: scans are serialised by an internal mutex, a leaf lock
// held across the scan's reads and nothing else.
class StampedNonceScan {
 public:
  // Note id and content nonce, in ascending id order.
  using NonceList = std::vector<std::pair<kelo_format::NoteId, ContentNonce>>;

  StampedNonceScan() = default;
  StampedNonceScan(const StampedNonceScan&) = delete;
  StampedNonceScan& operator=(const StampedNonceScan&) = delete;

  std::optional<NonceList> scan(const kelo_format::VaultIo& io, const std::filesystem::path& notes_dir);
  // The next scan walks the whole directory (after a cycle that failed).
  void forget();

  static constexpr std::chrono::seconds kWalkEvery{300};

 private:
  struct Kept {
    kelo_format::NoteId id;
    kelo_format::ChangeStamp stamp;
    ContentNonce nonce{};
  };
  // The last listing of dir_ and the note ids and file names read from it,
  // ascending by id.
  struct Listing {
    std::vector<std::string> listed;
    std::vector<kelo_format::NoteId> ids;
    std::vector<std::string> names;
    void clear() noexcept {
      listed.clear();
      ids.clear();
      names.clear();
    }
  };
  // Makes listing_ that of `entries`; false when it already was. Called
  // with mutex_ held.
  bool relist(const std::vector<kelo_format::DirEntry>& entries);
  // Brings last_ and kept_ up to date with the notes named in `written`
  // alone. Called with mutex_ held.
  void read_written(const kelo_format::VaultIo& io, const std::vector<std::string>& written,
                    std::optional<std::int64_t> horizon);
  std::optional<NonceList> walk(const kelo_format::VaultIo& io, std::optional<std::int64_t> horizon);

  std::mutex mutex_;
  std::filesystem::path dir_;            // guarded by mutex_
  Listing listing_;                      // guarded by mutex_
  std::optional<std::int64_t> horizon_;  // guarded by mutex_; the last scan's
  std::vector<Kept> kept_;               // guarded by mutex_; ascending by id
  // guarded by mutex_: the last scan's answer, and when the directory was
  // last walked; none after a failed scan or forget().
  std::optional<NonceList> last_;
  std::chrono::steady_clock::time_point walked_{};
};

// The headers as `scan` finds them, for a program that checks the same notes
// again at each unlock: a note unchanged since the scan last read it is not
// read again. Only the notes whose header reads are listed (a note without
// one cannot be opened either). Where the directory does not list, it is
// read as by read_note_headers, which gives the failure.
NoteHeaders read_note_headers(const kelo_format::VaultIo& io, const std::filesystem::path& notes_dir,
                              StampedNonceScan& scan);

}  // namespace kelo_core::note_nonce

// Which notes a notes directory holds, by their file names alone: the
// nonce scan lists them so, and so do the notes' own listings.
namespace kelo_core::plugins::notes::commands {

// The entries named by a strictly parsed NoteId and ".kln", ascending by id;
// everything else (temporaries, journals, other files, other versions,
// upper-case ids) is skipped.
std::vector<kelo_format::NoteId> note_ids_from_entries(const std::vector<kelo_format::DirEntry>& entries);
// The same of the held notes directory, for one of thousands: no string
// made per entry, the names parsed on the blocking pool (and the calling
// thread). None when it cannot be listed.
std::optional<std::vector<kelo_format::NoteId>> note_ids_in(kelo::runtime::Runtime& rt, const kelo_format::VaultIo& io,
                                                            const kelo_format::HeldDir& notes);

}  // namespace kelo_core::plugins::notes::commands
