#include "kelo_core/notes.hpp"

#include <malloc.h>

#include <algorithm>
#include <map>
#include <set>

#include "kelo/hex.hpp"
#include "kelo/utf8.hpp"
#include "kelo_core/plugins/notes/daily_match.hpp"
#include "kelo_format/crdt_decode.hpp"
#include "kelo_format/title_extract.hpp"
#include "protocol/vault/blob.hpp"
#include "protocol/vault/crdt_note_blob.hpp"
#include "plugins/notes/note_commands.hpp"

namespace kelo_core::plugins::notes::crdt_note {
namespace {

using automerge::Document;
using automerge::TextUnit;
using Err = CrdtNoteError;

template <class T>
using Res = kelo::Result<T, CrdtNoteError>;

Res<kelo::SecretBytes> open_blob(ByteView blob, const BlobContext& ctx) {
  auto opened = protocol::crdt_note_blob::decode_crdt_note_blob(blob, ctx.note_id, ctx.items_key, ctx.header_id);
  if (!opened) return kelo::err(Err::CannotDecrypt);
  return std::move(*opened);
}

// A document past its op bound (on load, or by the edit that would pass
// it) is a size problem, reported as one so the user can be told the note
// is too large rather than unreadable.
Err from_doc_error(const automerge::Error& e) {
  return e.kind == automerge::ErrorKind::TooLarge ? Err::PlaintextTooLarge : Err::Malformed;
}

// Bounded before it is built; the document keeps the bound for its edits.
automerge::LoadOptions note_load_options(automerge::Executor* executor) {
  automerge::LoadOptions options;
  options.executor = executor;
  options.max_ops = kelo_format::crdt_decode::kMaxNoteOps;
  return options;
}

Res<Document> load_doc(const kelo::SecretBytes& bytes, automerge::Executor* executor) {
  const ByteView view(bytes.data(), bytes.size());
  auto doc = Document::load(view, note_load_options(executor));
  if (!doc) return kelo::err(from_doc_error(doc.error()));
  // The content limit bounds the note's text as well as its sealed bytes:
  // compressed columns can hold far more text than the limit.
  if (auto bytes_of_text = doc->text_length(TextUnit::Utf8);
      bytes_of_text && *bytes_of_text > protocol::blob::MAX_PLAINTEXT_LEN) {
    return kelo::err(Err::PlaintextTooLarge);
  }
  return std::move(*doc);
}

// Byte-wise, a shorter text below a longer one with the same beginning.
int compare_bytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compare_heads(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (const int c = compare_bytes(a[i], b[i]); c != 0) return c;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Whether `doc` holds every change `heads` name (and so their history).
bool holds_all(const Document& doc, const std::vector<automerge::ChangeHash>& heads) {
  return std::all_of(heads.begin(), heads.end(), [&](const auto& h) { return doc.has_change(h); });
}

// Counter of a device's actor: 0 for the id itself, the last byte for a
// derived one; none for another device's.
std::optional<unsigned> device_counter(const DeviceId& device_id, ByteView actor) {
  const auto owner = actor_device_id(actor);
  if (!owner || *owner != device_id) return std::nullopt;
  return actor.size() == device_id.size() ? 0u : static_cast<unsigned>(actor.back());
}

}  // namespace

Res<Document> open_note_doc(ByteView blob, const BlobContext& ctx) {
  auto bytes = open_blob(blob, ctx);
  if (!bytes) return kelo::err(bytes.error());
  return load_doc(*bytes, ctx.executor);
}

Res<OpenedNote> open_note_saved(ByteView blob, const BlobContext& ctx) {
  auto bytes = open_blob(blob, ctx);
  if (!bytes) return kelo::err(bytes.error());
  OpenedNote out{std::move(*bytes), std::nullopt};
  out.text = Document::load_text_runs(ByteView(out.saved.data(), out.saved.size()), note_load_options(ctx.executor));
  if (out.text && out.text->view().size() > protocol::blob::MAX_PLAINTEXT_LEN) return kelo::err(Err::PlaintextTooLarge);
  return out;
}

Res<Document> load_note_doc(const kelo::SecretBytes& saved, automerge::Executor* executor) {
  return load_doc(saved, executor);
}

namespace {

// Seals saved bytes anew (fresh item key and nonces); they are wiped.
Res<Bytes> seal_saved(Bytes& saved, const BlobContext& ctx) {
  auto sealed = seal_note_saved(ByteView(saved.data(), saved.size()), ctx);
  kelo::secure_wipe(saved.data(), saved.size());
  return sealed;
}

}  // namespace

Res<Bytes> seal_note_saved(ByteView plain, const BlobContext& ctx) {
  auto sealed = protocol::crdt_note_blob::encode_crdt_note_blob(ctx.items_key, ctx.header_id, ctx.note_id, plain);
  if (sealed) return std::move(*sealed);
  switch (sealed.error()) {
    case protocol::ProtocolError::Csprng:
      return kelo::err(Err::Csprng);
    case protocol::ProtocolError::PlaintextTooLarge:
      return kelo::err(Err::PlaintextTooLarge);
    default:
      return kelo::err(Err::Malformed);
  }
}

// Saves and seals anew (fresh item key and nonces).
Res<Bytes> seal_note_doc(const Document& doc, const BlobContext& ctx) {
  auto saved = doc.save();
  if (!saved) return kelo::err(Err::Malformed);
  return seal_saved(*saved, ctx);
}

Res<OpenedRuns> open_note_runs(ByteView blob, const BlobContext& ctx) {
  auto bytes = open_blob(blob, ctx);
  if (!bytes) return kelo::err(bytes.error());
  OpenedRuns out{std::move(*bytes), std::nullopt};
  out.runs = automerge::SavedRuns::read(ByteView(out.saved.data(), out.saved.size()), note_load_options(ctx.executor));
  if (out.runs && out.runs->text().view().size() > protocol::blob::MAX_PLAINTEXT_LEN)
    return kelo::err(Err::PlaintextTooLarge);
  return out;
}

Res<std::optional<automerge::SavedRuns::Saved>> edit_runs_at_millis(const automerge::SavedRuns& runs,
                                                                    std::string_view new_text,
                                                                    const std::optional<ActorId>& actor,
                                                                    std::int64_t time_ms,
                                                                    std::span<const ActorId> retired) {
  using Saved = std::optional<automerge::SavedRuns::Saved>;
  if (!kelo::utf8::is_valid(new_text)) return Saved();
  // Without an actor the change carries a fresh random one, as a loaded
  // document's would.
  ActorId writer = actor ? *actor : Document().actor();
  if (const auto device = actor_device_id(writer); actor && device && writer.size() == device->size()) {
    auto derived = device_note_actor(*device, runs.authors(), retired);
    if (!derived) return kelo::err(Err::Malformed);
    writer = std::move(*derived);
  }
  std::vector<update_text::TextSplice> splices = update_text::diff_splices(runs.text().view(), new_text);
  std::vector<automerge::CharSplice> chars;
  for (const auto& sp : splices) chars.push_back({sp.pos, sp.del, sp.insert});
  auto saved = runs.save_edited(writer, chars, time_ms);
  for (auto& sp : splices) kelo::secure_wipe(sp.insert.data(), sp.insert.capacity());  // note text
  return saved;
}

Res<std::optional<NoteEdit>> edit_note_runs_at_millis(const automerge::SavedRuns& runs, std::string_view new_text,
                                                      const std::optional<ActorId>& actor, const BlobContext& ctx,
                                                      std::int64_t time_ms, std::span<const ActorId> retired) {
  auto saved = edit_runs_at_millis(runs, new_text, actor, time_ms, retired);
  if (!saved) return kelo::err(saved.error());
  if (!*saved) return std::optional<NoteEdit>();
  kelo::secure_wipe((*saved)->change.data(), (*saved)->change.size());  // note text
  NoteEdit out;
  for (const auto& h : (*saved)->heads) out.heads.push_back(automerge::to_hex(h));
  auto sealed = seal_saved((*saved)->bytes, ctx);
  if (!sealed) return kelo::err(sealed.error());
  out.blob = std::move(*sealed);
  return std::optional<NoteEdit>(std::move(out));
}

std::string_view to_string(CrdtNoteError e) noexcept {
  return KELO_ENUM_NAMES(Err, KELO_CRDT_NOTE_ERROR_KINDS).name(e, "Malformed");
}

std::string_view to_string(MergeOutcome o) noexcept {
  switch (o) {
    case MergeOutcome::Merged: return "Merged";
    case MergeOutcome::TookRemote: return "TookRemote";
    case MergeOutcome::KeptLocal: return "KeptLocal";
  }
  return "Merged";
}

ActorId device_actor(const DeviceId& device_id, std::uint8_t counter) {
  ActorId actor(device_id.begin(), device_id.end());
  if (counter != 0) actor.push_back(counter);
  return actor;
}

std::optional<DeviceId> actor_device_id(ByteView actor) {
  const bool derived = actor.size() == 17 && actor.back() != 0;
  if (actor.size() != 16 && !derived) return std::nullopt;
  DeviceId id{};
  std::copy_n(actor.begin(), id.size(), id.begin());
  return id;
}

std::optional<DeviceId> actor_hex_device_id(std::string_view actor_hex) {
  auto bytes = kelo::hex::decode_ci_vec(actor_hex);
  if (!bytes) return std::nullopt;
  return actor_device_id(*bytes);
}

std::optional<ActorId> device_note_actor(const DeviceId& device_id, const Document& doc,
                                         std::span<const ActorId> retired) {
  std::vector<ActorId> authors;
  for (const auto& change : doc.changes()) authors.push_back(change.actor);
  return device_note_actor(device_id, authors, retired);
}

std::optional<ActorId> device_note_actor(const DeviceId& device_id, std::span<const ActorId> authors,
                                         std::span<const ActorId> retired) {
  unsigned counter = 0;
  for (const auto& author : authors) {
    if (auto c = device_counter(device_id, author)) counter = std::max(counter, *c);
  }
  for (const auto& actor : retired) {
    if (auto c = device_counter(device_id, actor); c && *c >= counter) counter = *c + 1;
  }
  if (counter > 255) return std::nullopt;
  return device_actor(device_id, static_cast<std::uint8_t>(counter));
}

kelo::Result<Bytes, CrdtNoteError> encode_note_at_millis(std::string_view text, const ActorId& actor,
                                                         std::int64_t time_ms) {
  if (!kelo::utf8::is_valid(text)) return kelo::err(Err::Malformed);
  // One op per character and one for the text object: a note its readers
  // would refuse is not written.
  if (text.size() > protocol::blob::MAX_PLAINTEXT_LEN) return kelo::err(Err::PlaintextTooLarge);
  const auto chars = static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  if (chars + 1 > kelo_format::crdt_decode::kMaxNoteOps) return kelo::err(Err::PlaintextTooLarge);
  Document doc;
  if (!doc.set_actor(actor)) return kelo::err(Err::Malformed);
  // A fresh document accepts both; anything else is a fault of this layer.
  if (!doc.put_text_object()) return kelo::err(Err::Malformed);
  if (auto spliced = doc.splice(0, 0, text, TextUnit::CodePoint); !spliced) {
    return kelo::err(from_doc_error(spliced.error()));
  }
  doc.commit(time_ms);
  auto saved = doc.save();
  if (!saved) return kelo::err(Err::Malformed);
  return std::move(*saved);
}

namespace {

// Below this a save's scratch is small blocks the next save reuses.
constexpr std::size_t kTrimAfter = 256 * 1024;

kelo::Result<NoteEdit, CrdtNoteError> encode_edit(ByteView blob, std::string_view new_text,
                                                  const std::optional<ActorId>& actor, const BlobContext& ctx,
                                                  std::int64_t time_ms, std::span<const ActorId> retired) {
  auto opened = open_note_runs(blob, ctx);
  if (!opened) return kelo::err(opened.error());
  if (opened->runs) {
    auto edit = edit_note_runs_at_millis(*opened->runs, new_text, actor, ctx, time_ms, retired);
    if (!edit) return kelo::err(edit.error());
    if (*edit) return std::move(**edit);
    opened->runs.reset();
  }
  auto doc = load_doc(opened->saved, ctx.executor);
  if (!doc) return kelo::err(doc.error());
  return edit_note_doc_at_millis(*doc, new_text, actor, ctx, time_ms, retired);
}

}  // namespace

kelo::Result<NoteEdit, CrdtNoteError> encode_note_edit_at_millis(ByteView blob, std::string_view new_text,
                                                                 const std::optional<ActorId>& actor,
                                                                 const BlobContext& ctx, std::int64_t time_ms,
                                                                 std::span<const ActorId> retired) {
  auto edit = encode_edit(blob, new_text, actor, ctx, time_ms, retired);
  // A large note's scratch is freed by now, but held by the arena of
  // whichever pool thread ran the save: with dozens of pool threads, each
  // with its own arena, the process grew with every large save that landed
  // on a thread not used before. Its pages go back here, once a save.
  if (std::max(blob.size(), new_text.size()) >= kTrimAfter) (void)malloc_trim(0);
  return edit;
}

kelo::Result<NoteEdit, CrdtNoteError> edit_note_doc_at_millis(Document& doc, std::string_view new_text,
                                                              const std::optional<ActorId>& actor,
                                                              const BlobContext& ctx, std::int64_t time_ms,
                                                              std::span<const ActorId> retired) {
  if (actor) {
    std::optional<ActorId> writer = *actor;
    if (const auto device = actor_device_id(*actor); device && actor->size() == device->size()) {
      writer = device_note_actor(*device, doc, retired);
      if (!writer) return kelo::err(Err::Malformed);
    }
    if (!doc.set_actor(*writer)) return kelo::err(Err::Malformed);
  }
  // A document without a readable text fails here too.
  // A history with no room for this edit is PlaintextTooLarge and nothing
  // of the edit is applied: the note keeps its last saved state, and its
  // text can only go on in a new note (which starts a fresh history).
  if (auto updated = update_text::update_text(doc, new_text); !updated) {
    return kelo::err(from_doc_error(updated.error()));
  }
  doc.commit(time_ms);
  NoteEdit out;
  out.heads = doc_heads_hex(doc);
  auto sealed = seal_note_doc(doc, ctx);
  if (!sealed) return kelo::err(sealed.error());
  out.blob = std::move(*sealed);
  return out;
}

kelo::Result<kelo::SecretString, CrdtNoteError> doc_text(const Document& doc) {
  auto text = doc.text();
  if (!text) return kelo::err(Err::Malformed);
  return std::move(*text);
}

std::optional<std::string> note_text_id(const Document& doc) { return doc.text_object_id(); }

kelo::Result<DeviceId, kelo_core::rng::OsRngError> note_actor_bytes(const std::optional<DeviceId>& device_id,
                                                                    kelo_core::rng::RandomSource* rng) {
  if (device_id) return *device_id;
  kelo_core::rng::OsRng os;
  DeviceId drawn{};
  if (auto filled = (rng != nullptr ? *rng : static_cast<kelo_core::rng::RandomSource&>(os)).try_fill_bytes(drawn);
      !filled)
    return kelo::err(filled.error());
  return drawn;
}

std::vector<std::string> doc_heads_hex(const Document& doc) {
  std::vector<std::string> out;
  for (const auto& h : doc.heads()) out.push_back(automerge::to_hex(h));
  std::sort(out.begin(), out.end());
  return out;
}

kelo::Result<std::pair<bool, std::vector<std::string>>, CrdtNoteError> nc05_convergence(
    ByteView blob, std::span<const std::string> expected, const BlobContext& ctx) {
  auto bytes = open_blob(blob, ctx);
  if (!bytes) return kelo::err(bytes.error());
  std::vector<std::string> heads;
  if (auto runs = automerge::SavedRuns::read(ByteView(bytes->data(), bytes->size()), note_load_options(ctx.executor))) {
    // The bound the document's load holds its text to.
    if (runs->text().view().size() > protocol::blob::MAX_PLAINTEXT_LEN) return kelo::err(Err::PlaintextTooLarge);
    for (const auto& h : runs->heads()) heads.push_back(automerge::to_hex(h));
  } else {
    auto doc = load_doc(*bytes, ctx.executor);
    if (!doc) return kelo::err(doc.error());
    heads = doc_heads_hex(*doc);
  }
  const bool differs = !std::equal(heads.begin(), heads.end(), expected.begin(), expected.end());
  return std::make_pair(differs, std::move(heads));
}

kelo::Result<CrdtDocMerge, CrdtNoteError> merge_crdt_note_docs(Document local_doc, Document remote_doc) {
  auto local_text = doc_text(local_doc);
  if (!local_text) return kelo::err(local_text.error());
  auto remote_text = doc_text(remote_doc);
  if (!remote_text) return kelo::err(remote_text.error());
  const auto local_marker = deleted_marker(local_text->view());
  const auto remote_marker = deleted_marker(remote_text->view());

  CrdtDocMerge out;
  if (!local_marker && !remote_marker) {
    if (auto merged = local_doc.merge(remote_doc); !merged) return kelo::err(from_doc_error(merged.error()));
    auto text = doc_text(local_doc);
    if (!text) return kelo::err(text.error());
    out.heads = doc_heads_hex(local_doc);
    out.text = std::move(*text);
    out.doc = std::move(local_doc);
    out.outcome = MergeOutcome::Merged;
    return out;
  }

  auto take = [&](bool keep_local) {
    Document& taken = keep_local ? local_doc : remote_doc;
    out.heads = doc_heads_hex(taken);
    out.text = std::move(keep_local ? *local_text : *remote_text);
    out.doc = std::move(taken);
    out.outcome = keep_local ? MergeOutcome::KeptLocal : MergeOutcome::TookRemote;
  };
  // A side that already holds the other's whole history is its descendant:
  // taking it is what an ordinary merge gives, and it keeps an undelete or a
  // restore made after the deletion.
  const bool remote_has_local = holds_all(remote_doc, local_doc.heads());
  const bool local_has_remote = holds_all(local_doc, remote_doc.heads());
  if (remote_has_local || local_has_remote) {
    take(!remote_has_local);
    return out;
  }

  // Truly concurrent: the marker rule chooses, and the loser's own changes
  // are reported, never dropped unseen.
  const auto local_heads = doc_heads_hex(local_doc);
  const auto remote_heads = doc_heads_hex(remote_doc);
  int rank = (local_marker ? 1 : 0) - (remote_marker ? 1 : 0);
  if (rank == 0) rank = compare_bytes(local_marker.value_or(""), remote_marker.value_or(""));
  if (rank == 0) rank = compare_bytes(local_text->view(), remote_text->view());
  if (rank == 0) rank = compare_heads(local_heads, remote_heads);
  const bool keep_local = rank > 0;
  const Document& loser = keep_local ? remote_doc : local_doc;
  const Document& winner = keep_local ? local_doc : remote_doc;
  std::set<ActorId> actors;
  for (const auto& change : loser.changes()) {
    if (winner.has_change(change.hash)) continue;
    out.discarded.push_back(automerge::to_hex(change.hash));
    actors.insert(change.actor);
  }
  out.discarded_actors.assign(actors.begin(), actors.end());
  take(keep_local);
  return out;
}

kelo::Result<CrdtNoteMerge, CrdtNoteError> merge_crdt_note_blobs(ByteView local, ByteView remote,
                                                                 const BlobContext& ctx) {
  auto local_bytes = open_blob(local, ctx);
  if (!local_bytes) return kelo::err(local_bytes.error());
  auto remote_bytes = open_blob(remote, ctx);
  if (!remote_bytes) return kelo::err(remote_bytes.error());
  auto local_doc = load_doc(*local_bytes, ctx.executor);
  if (!local_doc) return kelo::err(local_doc.error());
  auto remote_doc = load_doc(*remote_bytes, ctx.executor);
  if (!remote_doc) return kelo::err(remote_doc.error());
  auto merged = merge_crdt_note_docs(std::move(*local_doc), std::move(*remote_doc));
  if (!merged) return kelo::err(merged.error());

  CrdtNoteMerge out;
  if (merged->outcome == MergeOutcome::Merged) {
    auto sealed = seal_note_doc(merged->doc, ctx);
    if (!sealed) return kelo::err(sealed.error());
    out.blob = std::move(*sealed);
  } else {
    // A side taken whole is taken byte for byte.
    const ByteView bytes = merged->outcome == MergeOutcome::KeptLocal ? local : remote;
    out.blob.assign(bytes.begin(), bytes.end());
  }
  static_cast<MergeDecision&>(out) = std::move(*merged);
  return out;
}

namespace {

// A note's changes. A note of typed text is read as runs of characters (as
// its save reads it), not as a document of an op per character, which
// took over a hundred bytes a character.
Res<std::vector<automerge::ChangeInfo>> note_changes(ByteView blob, const BlobContext& ctx) {
  auto opened = open_note_runs(blob, ctx);
  if (!opened) return kelo::err(opened.error());
  if (opened->runs) return opened->runs->changes();
  auto doc = load_doc(opened->saved, ctx.executor);
  if (!doc) return kelo::err(doc.error());
  return doc->changes();
}

}  // namespace

kelo::Result<std::vector<CrdtRevision>, CrdtNoteError> crdt_note_history(ByteView blob, const BlobContext& ctx) {
  auto read = note_changes(blob, ctx);
  if (!read) return kelo::err(read.error());
  const std::vector<automerge::ChangeInfo> changes = std::move(*read);
  // A full change continued by the next of its author, at the same time
  // and resting on it alone, is part of one commit.
  std::map<std::pair<automerge::ActorId, std::uint64_t>, std::size_t> by_seq;
  for (std::size_t i = 0; i < changes.size(); ++i) by_seq[{changes[i].actor, changes[i].seq}] = i;
  auto continued_by = [&](const automerge::ChangeInfo& c) -> std::optional<std::size_t> {
    if (c.op_count != automerge::kMaxChangeOps) return std::nullopt;
    const auto next = by_seq.find({c.actor, c.seq + 1});
    if (next == by_seq.end()) return std::nullopt;
    const automerge::ChangeInfo& n = changes[next->second];
    if (n.time != c.time || n.deps.size() != 1 || n.deps[0] != c.hash) return std::nullopt;
    return next->second;
  };
  std::vector<std::size_t> carried(changes.size(), 0);
  std::vector<CrdtRevision> out;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const automerge::ChangeInfo& change = changes[i];
    if (const auto next = continued_by(change)) {
      carried[*next] += carried[i] + change.size;
      continue;
    }
    out.push_back({automerge::to_hex(change.hash), kelo::hex::encode_lower(change.actor), change.time,
                   carried[i] + change.size});
  }
  return out;
}

kelo::Result<kelo::SecretString, CrdtNoteError> crdt_note_text_at(ByteView blob, const BlobContext& ctx,
                                                                  std::string_view hash_hex) {
  const auto hash = automerge::hash_from_hex(hash_hex);
  // A note of typed text is read as its save reads it, at any version.
  auto opened = open_note_runs(blob, ctx);
  if (!opened) return kelo::err(opened.error());
  if (opened->runs) {
    if (!hash) return kelo::err(Err::RevisionNotFound);
    if (opened->runs->heads() == std::vector<automerge::ChangeHash>{*hash})
      return kelo::SecretString(opened->runs->text().view());
    const automerge::ChangeHash heads[] = {*hash};
    auto text = opened->runs->text_at(heads);
    if (!text) return kelo::err(text.error().kind == automerge::ErrorKind::UnknownChange ? Err::RevisionNotFound
                                                                                          : Err::Malformed);
    return std::move(*text);
  }
  auto doc = load_doc(opened->saved, ctx.executor);
  if (!doc) return kelo::err(doc.error());
  if (!hash || !doc->has_change(*hash)) return kelo::err(Err::RevisionNotFound);
  if (!doc->text()) return kelo::err(Err::Malformed);
  const automerge::ChangeHash heads[] = {*hash};
  auto text = doc->text_at(heads);
  if (!text) return kelo::err(Err::Malformed);
  return std::move(*text);
}

std::optional<std::string> deleted_marker(std::string_view text) {
  const auto slices = kelo_format::title_extract::extract_title_slices(text);
  if (!slices.frontmatter) return std::nullopt;
  return daily_match::fm_timestamp_value_strict(*slices.frontmatter, "deleted");
}

}  // namespace kelo_core::plugins::notes::crdt_note
