/*
 * Lists notes, reads them and extracts their titles from an unlocked vault, and provides helpers
 * for writing: the write mutex, the directory lookup and the blob write. The *_from_host functions
 * take the active vault id once, resolve its notes directory and hand both on, so that the slot
 * can be compared with that id before its keys are used. The *_with_dir functions take a directory
 * as given and skip that comparison. Reads and titles fetch the key material under a slot read
 * guard and decode through the runtime's blocking pool. A title that fails becomes an error item
 * in its batch; a failed read or listing ends the call.
 */
#include "kelo_core/notes.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <deque>

#include <nlohmann/json.hpp>

#include "kelo/log/log.hpp"
#include "kelo/runtime/in_order.hpp"
#include "kelo/utf8.hpp"
#include "kelo_core/note_nonce.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_format/crdt_decode.hpp"
#include "kelo_format/crdt_executor.hpp"
#include "kelo_format/note_decode.hpp"
#include "kelo_format/title_extract.hpp"
#include "protocol/vault/blob.hpp"
#include "protocol/vault/crdt_note_blob.hpp"
#include "plugins/notes/note_commands.hpp"

namespace kelo_core::plugins::notes::commands {
namespace {

namespace fs = std::filesystem;
namespace te = kelo_format::title_extract;
using kelo_format::IoFailureKind;
using error::NoteListErrorKind;
using error::NoteReadErrorKind;
using error::NoteTitleBatchErrorKind;
using error::NoteTitleErrorKind;

// Has to equal the ending that NoteId::file_name() gives, because read_with_dir also builds the
// file name by hand from this suffix.
constexpr std::string_view kNoteSuffix = ".kln";
constexpr std::string_view kNoteReadsTarget = "kelo_core::plugins::notes::commands";

// Without a host there is no clock and the duration is 0. A reading earlier than the start also
// gives 0: start 100 and now 90 would otherwise wrap round to a huge unsigned number.
std::uint64_t millis_since(const HostCtx* host, std::uint64_t start) {
  if (!host) return 0;
  const std::uint64_t now = host->monotonic_millis();
  return now > start ? now - start : 0;
}

// The entry exists and is not a directory.
bool is_non_dir(const kelo_format::VaultIo& io, const fs::path& p) {
  // A probe that fails answers false as well, so callers then keep the general I/O error instead
  // of claiming that a file stands in the way.
  const auto present = io.exists(p);
  if (!present || !*present) return false;
  const auto dir = io.is_dir(p);
  return dir && !*dir;
}

// The Unlocked slot's key material, when the guard's vault is the one the
// notes directory was resolved for (a vault switched in between must not
// open another vault's files with its keys).
std::optional<NoteKeyMaterial> note_keys(const SlotReadGuard& guard, const std::optional<VaultId>& expected) {
  // With no expected id this comparison is skipped, and any unlocked vault in the guard will do.
  if (expected && guard.id() != *expected) return std::nullopt;
  const UnlockedVault* u = guard->unlocked();
  if (!u) return std::nullopt;
  return NoteKeyMaterial{copy_key(u->items_key), u->binding_id};
}

// Does not check the encoding; decode_read_blob calls it only once the bytes have passed as UTF-8.
kelo::SecretString secret_text(std::span<const std::uint8_t> bytes) {
  return kelo::SecretString(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Lossy UTF-8 into a wiping container; the intermediate copy is wiped too.
kelo::SecretString secret_lossy(std::string_view bytes) {
  if (kelo::utf8::is_valid(bytes)) return kelo::SecretString(bytes);
  std::string lossy = kelo::utf8::decode_lossy(bytes);
  kelo::SecretString out(lossy);
  // Must follow the construction of `out`, which reads these bytes. It covers the capacity and not
  // just the size, so the whole allocation is overwritten.
  kelo::secure_wipe(lossy.data(), lossy.capacity());
  return out;
}

// Finds the first line that begins with "# " in its first column; "#Plan" and "## Plan" do not
// count. In "intro\n# Plan\nx" the first line ends at 5, the search goes on at 6 and returns "#
// Plan". The result keeps its marker and points into `body`, so it must not outlive it.
std::optional<std::string_view> first_h1_line(std::string_view body) {
  std::size_t pos = 0;
  while (pos < body.size()) {
    const std::size_t lf = body.find('\n', pos);
    const std::string_view line = body.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    if (line.starts_with("# ")) return line;
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  return std::nullopt;
}

// The slot is checked before the directory is touched, so a locked vault is reported as such
// whatever the state of the disk. The key material is fetched only for that check; listing names
// decrypts nothing.
kelo::Result<std::vector<NoteId>, NoteListError> list_with_dir(const fs::path& notes_dir,
                                                               const VaultRuntimeState& state,
                                                               const kelo_format::VaultIo& io,
                                                               const std::optional<VaultId>& expected,
                                                               const HostCtx* host) {
  const SlotReadGuard guard = state.slot_read_active();
  if (!note_keys(guard, expected)) {
    kelo::log::debug(kNoteReadsTarget, "note_list rejected: slot is not Unlocked",
                     {{"stage", "slot_check"}, {"outcome", "vault_locked"}});
    return kelo::err(NoteListError(NoteListErrorKind::VaultNotUnlocked));
  }
  kelo::log::debug(kNoteReadsTarget, "", {{"stage", "slot_check"}, {"outcome", "vault_unlocked"}});
  const std::uint64_t start = host ? host->monotonic_millis() : 0;
  auto entries = io.read_dir(notes_dir);
  if (!entries) {
    NoteListError e = NoteListError::io_failure(entries.error());
    // Only the catch-all kind is looked into further. The other kinds already name their cause and
    // are passed on unchanged.
    if (entries.error() == IoFailureKind::Other && is_non_dir(io, notes_dir)) {
      e = NoteListError(NoteListErrorKind::NotesDirNotADirectory);
    }
    kelo::log::error(kNoteReadsTarget, "note_list enumerate failed",
                     {{"stage", "enumerate"}, {"error_kind", to_string(e.kind)}});
    return kelo::err(e);
  }
  auto ids = note_ids_from_entries(*entries);
  kelo::log::info(kNoteReadsTarget, "",
                  {{"stage", "success"}, {"event", "note_listed"}, {"count", ids.size()},
                   {"duration_ms", millis_since(host, start)}});
  return ids;
}

// Shared by the three note_read functions. `nonce`, when given, receives the content nonce of the
// blob; `held`, when given, makes the read go through a directory already held instead of a path.
kelo::Result<kelo::SecretString, NoteReadError> read_with_dir(kelo::runtime::Runtime& rt, const fs::path& notes_dir,
                                                              std::string_view note_id,
                                                              const VaultRuntimeState& state,
                                                              const kelo_format::VaultIo& io,
                                                              const std::optional<VaultId>& expected,
                                                              std::optional<note_nonce::ContentNonce>* nonce = nullptr,
                                                              const kelo_format::HeldDir* held = nullptr) {
  // Parsed before the slot is looked at, so a malformed id is reported as InvalidNoteId even when
  // the vault is locked.
  const auto id = NoteId::parse(note_id);
  if (!id) return kelo::err(NoteReadError(NoteReadErrorKind::InvalidNoteId));
  // Stays in scope until the function returns, past the file read and the decoding.
  const SlotReadGuard guard = state.slot_read_active();
  auto keys = note_keys(guard, expected);
  if (!keys) return kelo::err(NoteReadError(NoteReadErrorKind::VaultNotUnlocked));
  const auto read = [&]() -> kelo_format::IoResult<kelo_format::Bytes> {
    if (!held) return io.read(notes_dir / id->file_name());
    // A parsed id is its canonical text: the name file_name() gives, made
    // without a string per note.
    std::array<char, 64> name{};
    // A 36-character id and the four bytes of the suffix make 40, which fits. A name over 64 bytes
    // would not, and takes the path-based read instead.
    const std::size_t len = note_id.size() + kNoteSuffix.size();
    if (len > name.size()) return io.read(notes_dir / id->file_name());
    // The inner copy writes the id and returns the position after it, which is where the outer
    // copy puts the suffix. No terminator is needed, since the length is passed along.
    std::copy(kNoteSuffix.begin(), kNoteSuffix.end(), std::copy(note_id.begin(), note_id.end(), name.begin()));
    return io.read_in(*held, std::string_view(name.data(), len));
  };
  auto blob = read();
  if (!blob) {
    if (blob.error() == IoFailureKind::NotFound) return kelo::err(NoteReadError(NoteReadErrorKind::NoteNotFound));
    return kelo::err(NoteReadError::io_failure(blob.error()));
  }
  // Taken from the same bytes that are decoded below, so nonce and text belong to one state of the
  // file. It is set before decoding and therefore stays set when decoding fails.
  if (nonce) *nonce = note_nonce::read_kln_content_nonce(*blob);
  kelo_format::CrdtExecutor executor(rt.blocking());
  auto joined =
      rt.run_blocking([&] { return decode_read_blob(*blob, *id, keys->items_key, keys->binding_id, &executor); });
  // Two layers of result: this one says whether the task ran to its end, and the value inside it
  // is the decoder's own success or error.
  if (!joined) return kelo::err(NoteReadError(NoteReadErrorKind::JoinFailure));
  return std::move(*joined);
}

void log_title_cap(std::size_t requested) {
  kelo::log::warn(kNoteReadsTarget, "note_titles_batch rejected: input exceeds per-call cap",
                  {{"stage", "cap_check"}, {"error_kind", "BatchTooLarge"}, {"requested", requested},
                   {"cap", error::kTitleBatchCap}});
}

// Gives one item per id, in the order of `ids`, with failures in their places. Only the cap and
// the slot check refuse the batch as a whole.
kelo::Result<std::vector<TitleItem>, NoteTitleBatchError> titles_with_dir(
    kelo::runtime::Runtime& rt, const fs::path& notes_dir, const VaultRuntimeState& state,
    const kelo_format::VaultIo& io, const std::vector<std::string>& ids, const std::optional<VaultId>& expected,
    const HostCtx* host) {
  // note_titles_batch_from_host has tested this already, but note_titles_batch_with_dir comes here
  // directly.
  if (ids.size() > error::kTitleBatchCap) {
    log_title_cap(ids.size());
    return kelo::err(NoteTitleBatchError(NoteTitleBatchErrorKind::BatchTooLarge));
  }
  const SlotReadGuard guard = state.slot_read_active();
  const auto keys = note_keys(guard, expected);
  if (!keys) {
    kelo::log::debug(kNoteReadsTarget, "note_titles_batch rejected: slot is not Unlocked",
                     {{"stage", "slot_check"}, {"outcome", "vault_locked"}});
    return kelo::err(NoteTitleBatchError(NoteTitleBatchErrorKind::VaultNotUnlocked));
  }
  kelo::log::debug(kNoteReadsTarget, "",
                   {{"stage", "slot_check"}, {"outcome", "vault_unlocked"}, {"count", ids.size()}});
  const std::uint64_t start = host ? host->monotonic_millis() : 0;
  // The common exit of the inline and the pooled path. It logs each failed item by error kind
  // alone, then the totals, and hands the items back unchanged.
  const auto finished = [&](std::vector<TitleItem> items) {
    std::size_t failed = 0;
    for (const auto& item : items) {
      if (item) continue;
      ++failed;
      kelo::log::warn(kNoteReadsTarget, "note_titles_batch per-item failed",
                      {{"stage", "title_extract"}, {"error_kind", to_string(item.error().kind)}});
    }
    kelo::log::info(kNoteReadsTarget, "",
                    {{"stage", "success"}, {"event", "note_titles_batched"}, {"count", items.size()},
                     {"ok_count", items.size() - failed}, {"err_count", failed},
                     {"duration_ms", millis_since(host, start)}});
    return items;
  };

  std::vector<TitleItem> results;
  results.reserve(ids.size());
  if (rt.blocking().is_current()) {
    // Already on the blocking pool: queueing behind ourselves could wait for ever.
    for (const auto& id : ids) results.push_back(read_and_decode_title(notes_dir, io, keys->items_key, keys->binding_id, id));
    return finished(std::move(results));
  }
  // A sliding window over the ids. Tasks may finish in any order, but joining from the front keeps
  // the results in input order. With room for two, the third id would be queued only after the
  // first task was joined, even if the second finished earlier.
  std::deque<kelo::runtime::JoinHandle<TitleItem>> in_flight;
  auto finish_front = [&] {
    // The handle lives in the deque, so it is joined before it is popped.
    auto joined = in_flight.front().join();
    in_flight.pop_front();
    if (joined) {
      results.push_back(std::move(*joined));
    } else {
      kelo::log::error(kNoteReadsTarget, "note_titles_batch per-item task panicked or runtime shutdown",
                       {{"stage", "spawn_blocking_join"}, {"error_kind", "JoinFailure"}});
      // A lost task still adds an item; leaving it out would shift every later title onto the
      // wrong id.
      results.push_back(kelo::err(NoteTitleError(NoteTitleErrorKind::JoinFailure)));
    }
  };
  for (const auto& id : ids) {
    if (in_flight.size() == kTitleTasksInFlight) finish_front();
    // `io` and `notes_dir` are captured by reference, which relies on the tasks being joined
    // before this function returns. The key, the binding and the id are the task's own copies.
    in_flight.push_back(rt.spawn_blocking(
        [&io, &notes_dir, key = copy_key(keys->items_key), binding = keys->binding_id, id]() {
          return read_and_decode_title(notes_dir, io, key, binding, id);
        }));
  }
  while (!in_flight.empty()) finish_front();
  return finished(std::move(results));
}

// Keeps absent apart from empty: no value becomes null, an empty text stays "".
nlohmann::ordered_json optional_text_json(const std::optional<kelo::SecretString>& s) {
  if (!s) return nullptr;
  return std::string(s->view());
}

}  // namespace

// A trailing slash leaves the path without a file name. "/v/abc/notes/" is first cut to
// "/v/abc/notes", and its parent "/v/abc" is the vault root; without that step the root would come
// out as "/v/abc/notes".
VaultId vault_of_notes_dir(const fs::path& notes_dir) {
  const fs::path dir = notes_dir.has_filename() ? notes_dir : notes_dir.parent_path();  // "…/notes/"
  return paths::vault_id_from_root(dir.parent_path());
}

// Null means either that the slot holds another vault or that this one is not unlocked; the caller
// cannot tell which. Use the pointer only while the guard is held.
const UnlockedVault* unlocked_owner(const SlotReadGuard& guard, const fs::path& notes_dir) {
  if (guard.id() != vault_of_notes_dir(notes_dir)) return nullptr;
  return guard->unlocked();
}

std::mutex& notes_write_mutex() {
  static std::mutex* const mu = new std::mutex();  // never destroyed: takers may run during exit
  return *mu;
}

// On failure the flag is true when something other than a directory stands at the vault root or at
// its "notes" entry, and the I/O kind is passed along in both cases. `active` may be empty:
// callers look at that afterwards, so a directory failure is reported ahead of a locked vault.
kelo::Result<fs::path, NotesDirFailure> resolve_notes_dir(const HostCtx& host, const kelo_format::VaultIo& io,
                                                          const std::optional<VaultId>& active) {
  auto dir = paths::notes_dir_for_host_io(host, io, active);
  if (dir) return std::move(*dir);
  const IoFailureKind kind = dir.error().kind;
  if (kind == IoFailureKind::Other) {
    // The path helpers fold "not a directory" and "already exists" into
    // Other; look at what stands in the way.
    if (auto root = paths::active_vault_root_io_from_host(host, active)) {
      if (is_non_dir(io, *root) || is_non_dir(io, *root / "notes")) return kelo::err(NotesDirFailure{true, kind});
    }
  }
  return kelo::err(NotesDirFailure{false, kind});
}

// The directory is probed only after a write has failed, so a successful write costs no extra
// call. If the probe itself fails, for instance because the directory is gone, the error of the
// write is returned.
kelo::Result<void, NoteUpdateError> write_note_blob(const kelo_format::VaultIo& io, const fs::path& notes_dir,
                                                    const fs::path& note_path, kelo_format::Bytes blob,
                                                    std::string_view /*phase*/) {
  auto written = io.write(note_path, std::move(blob), kelo_format::WriteOptions::vault_file());
  if (written) return {};
  const auto dir = io.is_dir(notes_dir);
  if (dir && !*dir) return kelo::err(NoteUpdateError(NoteUpdateErrorKind::NotesDirNotADirectory));
  return kelo::err(NoteUpdateError::io_failure(written.error()));
}

// Decodes either form of a stored note, chosen by what the blob looks like: a CRDT document, whose
// text is rebuilt with the executor, or a plain note blob. Both are opened with the note's id and
// the binding id as well as the key, so the caller must pass the id the blob was stored under.
kelo::Result<kelo::SecretString, NoteReadError> decode_read_blob(std::span<const std::uint8_t> blob,
                                                                 const NoteId& id, const Key32& items_key,
                                                                 const Id16& binding_id,
                                                                 automerge::Executor* executor) {
  if (kelo_format::note_decode::is_nc05_blob(blob)) {
    auto document = protocol::crdt_note_blob::decode_crdt_note_blob(blob, id.bytes(), items_key.span(), binding_id);
    if (!document) return kelo::err(NoteReadError(NoteReadErrorKind::CannotDecrypt));
    auto text = kelo_format::crdt_decode::decode_note_string(*document, executor);
    // Has to come before the general failure test below, which would report an oversized note as a
    // bad encoding.
    if (!text && text.error() == kelo_format::crdt_decode::DecodeFailure::TooLarge) {
      return kelo::err(NoteReadError(NoteReadErrorKind::PlaintextTooLarge));
    }
    // A document's text is made of its string values, each checked as UTF-8
    // when the document is read: it needs no second pass here.
    if (!text) return kelo::err(NoteReadError(NoteReadErrorKind::InvalidPlaintextEncoding));
    return std::move(*text);
  }
  auto note = protocol::blob::decode_note(blob, id.bytes(), items_key.span(), binding_id);
  if (!note) return kelo::err(NoteReadError(NoteReadErrorKind::CannotDecrypt));
  const bool valid = kelo::utf8::is_valid(std::span<const std::uint8_t>(note->text()));
  // The text is taken out before the wipe, as it comes from the note's own buffer. The wipe then
  // runs ahead of both returns, so a note with a bad encoding is cleared as well.
  kelo::SecretString text = valid ? secret_text(note->text()) : kelo::SecretString();
  note->wipe();
  if (!valid) return kelo::err(NoteReadError(NoteReadErrorKind::InvalidPlaintextEncoding));
  return text;
}

// No expected vault is passed on, so the caller has to make sure that `notes_dir` belongs to the
// vault in the slot.
kelo::Result<kelo::SecretString, NoteReadError> note_read_with_dir(kelo::runtime::Runtime& rt,
                                                                   const fs::path& notes_dir,
                                                                   std::string_view note_id,
                                                                   const VaultRuntimeState& state,
                                                                   const kelo_format::VaultIo& io,
                                                                   const HostCtx& /*host*/) {
  return read_with_dir(rt, notes_dir, note_id, state, io, std::nullopt);
}

kelo::Result<kelo::SecretString, NoteReadError> note_read_in(
    kelo::runtime::Runtime& rt, const kelo_format::HeldDir& notes, std::string_view note_id,
    const VaultRuntimeState& state, const kelo_format::VaultIo& io, std::optional<note_nonce::ContentNonce>* nonce) {
  // Cleared first, because a bad id, a locked vault or a missing file returns before the nonce is
  // set, and the caller would otherwise keep the one from an earlier note.
  if (nonce) nonce->reset();
  return read_with_dir(rt, notes.path(), note_id, state, io, std::nullopt, nonce, &notes);
}

kelo::Result<kelo::SecretString, NoteReadError> note_read_from_host(kelo::runtime::Runtime& rt, const HostCtx& host,
                                                                    const kelo_format::VaultIo& io,
                                                                    const VaultRuntimeState& state,
                                                                    std::string_view note_id) {
  // Read once and used for both the directory and the later comparison. If another vault becomes
  // active in between, note_keys sees a different id and the read ends as VaultNotUnlocked.
  const auto active = state.active_vault_id();
  auto dir = resolve_notes_dir(host, io, active);
  if (!dir) return kelo::err(error::map_notes_dir_error<NoteReadErrorKind>(dir.error()));
  // Resolved without an active vault: the id is still parsed first, then the
  // slot check refuses.
  if (!active) {
    if (!NoteId::parse(note_id)) return kelo::err(NoteReadError(NoteReadErrorKind::InvalidNoteId));
    return kelo::err(NoteReadError(NoteReadErrorKind::VaultNotUnlocked));
  }
  return read_with_dir(rt, *dir, note_id, state, io, active);
}

kelo::Result<std::vector<NoteId>, NoteListError> note_list_with_dir(const fs::path& notes_dir,
                                                                    const VaultRuntimeState& state,
                                                                    const kelo_format::VaultIo& io,
                                                                    const HostCtx& host) {
  return list_with_dir(notes_dir, state, io, std::nullopt, &host);
}

// A directory that cannot be resolved is reported first, then a missing active vault, and after
// that what list_with_dir finds.
kelo::Result<std::vector<NoteId>, NoteListError> note_list_from_host(const VaultRuntimeState& state,
                                                                     const HostCtx& host,
                                                                     const kelo_format::VaultIo& io) {
  const auto active = state.active_vault_id();
  auto dir = resolve_notes_dir(host, io, active);
  if (!dir) return kelo::err(error::map_notes_dir_error<NoteListErrorKind>(dir.error()));
  if (!active) return kelo::err(NoteListError(NoteListErrorKind::VaultNotUnlocked));
  return list_with_dir(*dir, state, io, active, &host);
}

// Builds an array in item order, each element an object with a single member: "Ok" with the slice
// or "Err" with the error. An absent frontmatter, heading or title is written as null, so these
// members are present in every "Ok".
std::string title_items_json_text(const std::vector<TitleItem>& items) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& item : items) {
    nlohmann::ordered_json entry;
    if (item) {
      nlohmann::ordered_json slice;
      slice["note_uuid"] = item->note_uuid;
      slice["frontmatter_bytes"] = optional_text_json(item->frontmatter_bytes);
      slice["first_h1_line"] = optional_text_json(item->first_h1_line);
      // The resolved title, so the page shows the back end's answer instead
      // of applying the rule again.
      te::TitleSlices slices;
      // The slices only view the item's own strings, which live through this pass of the loop.
      if (item->frontmatter_bytes) slices.frontmatter = item->frontmatter_bytes->view();
      if (item->first_h1_line) slices.heading_line = item->first_h1_line->view();
      const auto title = te::title_from_slices(slices);
      slice["title"] = title ? nlohmann::ordered_json(*title) : nlohmann::ordered_json(nullptr);
      entry["Ok"] = std::move(slice);
    } else {
      // Passing through text turns the error's JSON into the ordered type used here.
      entry["Err"] = nlohmann::ordered_json::parse(error::to_json_value(item.error()).dump());
    }
    out.push_back(std::move(entry));
  }
  // dump() throws on strings that are not valid UTF-8. The slices meet this because
  // decode_one_title_slice builds them through secret_lossy.
  return out.dump();
}

// A malformed id counts as NoteNotFound here, whereas reading a note reports InvalidNoteId.
kelo::Result<std::pair<NoteId, fs::path>, NoteTitleError> parse_title_target(const fs::path& notes_dir,
                                                                             std::string_view id_text) {
  const auto id = NoteId::parse(id_text);
  if (!id) return kelo::err(NoteTitleError(NoteTitleErrorKind::NoteNotFound));
  return std::make_pair(*id, notes_dir / id->file_name());
}

// Decodes the whole note but keeps just the frontmatter and the first heading line. Invalid bytes
// do not fail a title: they are replaced in the pieces kept, while decode_read_blob refuses a
// plain note that has them.
kelo::Result<TitleSlice, NoteTitleError> decode_one_title_slice(const NoteId& id, std::span<const std::uint8_t> blob,
                                                                const Key32& items_key, const Id16& binding_id) {
  const kelo_format::note_decode::NoteKeys keys{binding_id, items_key.span()};
  auto text = kelo_format::note_decode::decode_note_any(blob, keys, id);
  if (!text) {
    return kelo::err(NoteTitleError(text.error().too_large ? NoteTitleErrorKind::PlaintextTooLarge
                                                           : NoteTitleErrorKind::CannotDecrypt));
  }
  const std::string_view md(reinterpret_cast<const char*>(text->data()), text->size());
  const auto fm = te::scan_frontmatter(md);
  TitleSlice slice;
  slice.note_uuid = id.to_string();
  if (fm.text) slice.frontmatter_bytes = secret_lossy(*fm.text);
  // The search starts behind the frontmatter, so a comment line such as "# draft" inside it is not
  // taken for the heading.
  if (auto h1 = first_h1_line(md.substr(fm.body_offset))) slice.first_h1_line = secret_lossy(*h1);
  return slice;  // `text` wipes itself
}

// The work for one id, with no lock taken and no state shared, so several can run side by side.
// Every failure comes back as this item's error.
TitleItem read_and_decode_title(const fs::path& notes_dir, const kelo_format::VaultIo& io, const Key32& items_key,
                                const Id16& binding_id, std::string_view id_text) {
  auto target = parse_title_target(notes_dir, id_text);
  if (!target) return kelo::err(target.error());
  auto blob = io.read(target->second);
  if (!blob) {
    if (blob.error() == IoFailureKind::NotFound) return kelo::err(NoteTitleError(NoteTitleErrorKind::NoteNotFound));
    return kelo::err(NoteTitleError::io_failure(blob.error()));
  }
  return decode_one_title_slice(target->first, *blob, items_key, binding_id);
}

kelo::Result<std::vector<TitleItem>, NoteTitleBatchError> note_titles_batch_with_dir(
    kelo::runtime::Runtime& rt, const fs::path& notes_dir, const VaultRuntimeState& state,
    const kelo_format::VaultIo& io, const HostCtx& host, const std::vector<std::string>& ids) {
  return titles_with_dir(rt, notes_dir, state, io, ids, std::nullopt, &host);
}

kelo::Result<std::vector<TitleItem>, NoteTitleBatchError> note_titles_batch_from_host(
    kelo::runtime::Runtime& rt, const VaultRuntimeState& state, const HostCtx& host,
    const kelo_format::VaultIo& io, const std::vector<std::string>& ids) {
  // The cap comes before the vault state and the directory.
  if (ids.size() > error::kTitleBatchCap) {
    log_title_cap(ids.size());
    return kelo::err(NoteTitleBatchError(NoteTitleBatchErrorKind::BatchTooLarge));
  }
  const auto active = state.active_vault_id();
  auto dir = resolve_notes_dir(host, io, active);
  if (!dir) return kelo::err(error::map_notes_dir_error<NoteTitleBatchErrorKind>(dir.error()));
  if (!active) return kelo::err(NoteTitleBatchError(NoteTitleBatchErrorKind::VaultNotUnlocked));
  // Hands on the id the directory was resolved for, so a switch of vaults since then refuses the
  // batch instead of trying the new vault's key on the old files.
  return titles_with_dir(rt, *dir, state, io, ids, active, &host);
}

}  // namespace kelo_core::plugins::notes::commands
