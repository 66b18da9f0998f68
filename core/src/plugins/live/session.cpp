#include "kelo_core/live.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "plugins/live/body_guard.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_format/crdt_decode.hpp"

namespace kelo_core::plugins::live {
namespace live_session {
namespace {

namespace cn = notes::crdt_note;

LiveSessionError from_note_error(cn::CrdtNoteError e) {
  switch (e) {
    case cn::CrdtNoteError::CannotDecrypt: return LiveSessionError::CannotDecrypt;
    case cn::CrdtNoteError::PlaintextTooLarge: return LiveSessionError::PlaintextTooLarge;
    case cn::CrdtNoteError::Csprng: return LiveSessionError::Csprng;
    default: return LiveSessionError::Malformed;
  }
}

// The device's writing actor for this document: after a merge set some of
// its changes aside, reusing that actor would repeat sequence numbers peers
// already hold.
kelo::Result<void, LiveSessionError> set_writer(automerge::Document& doc, const Id16& actor_id,
                                                std::span<const automerge::ActorId> retired) {
  const auto writer = cn::device_note_actor(actor_id, doc, retired);
  if (!writer || !doc.set_actor(*writer)) return kelo::err(LiveSessionError::Malformed);
  return {};
}

std::set<automerge::ChangeHash> all_hashes(const automerge::Document& doc) {
  std::set<automerge::ChangeHash> out;
  for (const auto& c : doc.changes()) out.insert(c.hash);
  return out;
}

}  // namespace
}  // namespace live_session

class DeferredDoc {
 public:
  // `runs`, when given, were read from `saved` (whose buffer moves along).
  explicit DeferredDoc(kelo::SecretBytes saved, std::optional<automerge::SavedRuns> runs = std::nullopt)
      : saved_(std::move(saved)), runs_(std::move(runs)) {}

  // Builds once; the opened bytes are wiped as soon as they are loaded.
  void build() {
    std::lock_guard lock(mu_);
    if (done_) return;
    runs_.reset();
    auto doc = notes::crdt_note::load_note_doc(saved_, nullptr);
    kelo::SecretBytes().swap(saved_);
    if (doc) doc_.emplace(std::move(*doc));
    done_ = true;
  }
  // The built document, once (none when it did not load).
  std::optional<automerge::Document> take() {
    build();
    std::lock_guard lock(mu_);
    return std::exchange(doc_, std::nullopt);
  }

  // What a save made on the runs leaves: the heads before the first and
  // now (hex, sorted).
  struct RunsSave {
    std::vector<std::string> opened_heads, heads;
  };
  // Saves `text` as one change by the device's actor on the bytes' runs of
  // characters, without building: typing into a large note costs memory
  // of about its size at every save. None when the document must be built
  // for it (built already, not typed text, or an edit the runs leave to
  // the document, which then decides).
  std::optional<RunsSave> save_on_runs(std::string_view text, const Id16& device, std::int64_t commit_ms) {
    std::lock_guard lock(mu_);
    if (done_) return std::nullopt;
    if (!runs_)
      runs_ = automerge::SavedRuns::read(automerge::ByteView(saved_.data(), saved_.size()),
                                         {.max_ops = kelo_format::crdt_decode::kMaxNoteOps});
    if (!runs_) return std::nullopt;
    if (opened_heads_.empty()) opened_heads_ = hex_sorted(runs_->heads());
    auto saved = notes::crdt_note::edit_runs_at_millis(*runs_, text, notes::crdt_note::device_actor(device, 0), commit_ms);
    if (!saved || !*saved) return std::nullopt;
    auto& [bytes, heads, change] = **saved;
    runs_.reset();  // they read from the bytes replaced below
    if (!change.empty()) {
      made_.push_back({heads.front(), kelo::SecretBytes(change.begin(), change.end())});
      kelo::secure_wipe(change.data(), change.size());
    }
    kelo::SecretBytes next(bytes.begin(), bytes.end());
    kelo::secure_wipe(bytes.data(), bytes.size());
    saved_.swap(next);
    heads_ = hex_sorted(heads);
    return RunsSave{opened_heads_, heads_};
  }
  // While unbuilt and saved on: the saved bytes and their heads.
  std::optional<std::pair<kelo::SecretBytes, std::vector<std::string>>> saved_on_runs() {
    std::lock_guard lock(mu_);
    if (done_ || heads_.empty()) return std::nullopt;
    return std::make_pair(kelo::SecretBytes(saved_.begin(), saved_.end()), heads_);
  }
  // Their heads alone (empty: none saved on).
  std::vector<std::string> heads_on_runs() {
    std::lock_guard lock(mu_);
    return done_ ? std::vector<std::string>() : heads_;
  }
  // The changes saved on the runs, oldest first.
  std::vector<OutgoingChange> made() {
    std::lock_guard lock(mu_);
    std::vector<OutgoingChange> out;
    for (const auto& c : made_) out.push_back({c.hash, std::vector<std::uint8_t>(c.bytes.begin(), c.bytes.end())});
    return out;
  }

 private:
  static std::vector<std::string> hex_sorted(const std::vector<automerge::ChangeHash>& hs) {
    std::vector<std::string> out;
    for (const auto& h : hs) out.push_back(automerge::to_hex(h));
    std::sort(out.begin(), out.end());
    return out;
  }
  struct Made {
    automerge::ChangeHash hash;
    kelo::SecretBytes bytes;  // note content
  };
  std::mutex mu_;
  kelo::SecretBytes saved_;
  std::optional<automerge::SavedRuns> runs_;  // of saved_, once read
  std::optional<automerge::Document> doc_;
  bool done_ = false;
  std::vector<std::string> opened_heads_, heads_;
  std::vector<Made> made_;
};

void LiveSession::build_deferred(DeferredDoc& pending) { pending.build(); }


std::string_view to_string(LiveSessionError e) noexcept {
  return KELO_ENUM_NAMES(LiveSessionError, KELO_LIVE_SESSION_ERROR_KINDS).name(e, "Malformed");
}

LiveSession::LiveSession(std::string vault_id, std::string note_id, const Id16& note_id_bytes,
                         const Id16& actor_id)
    : vault_id_(std::move(vault_id)),
      note_id_(std::move(note_id)),
      note_id_bytes_(note_id_bytes),
      actor_id_(actor_id) {}

LiveSession::LiveSession(LiveSession&&) noexcept = default;
LiveSession& LiveSession::operator=(LiveSession&&) noexcept = default;
LiveSession::~LiveSession() = default;

kelo::Result<LiveSession, LiveSessionError> LiveSession::open_from_blob(std::span<const std::uint8_t> blob,
                                                                        Opening opening) {
  auto& [vault_id, note_id, note_id_bytes, actor_id, items_key, header_id] = opening;
  // The opened plaintext stays in a wiping buffer until the document is
  // built from it.
  const notes::crdt_note::BlobContext ctx{items_key, header_id, note_id_bytes};
  auto opened = notes::crdt_note::open_note_runs(blob, ctx);
  if (!opened) return kelo::err(live_session::from_note_error(opened.error()));
  LiveSession s(std::move(vault_id), std::move(note_id), note_id_bytes, actor_id);
  if (opened->runs) {
    s.opened_text_ = opened->runs->text().clone();
    s.updated_max_ = frontmatter::observed_updated(s.opened_text_->view());
    s.deferred_ = std::make_shared<DeferredDoc>(std::move(opened->saved), std::move(opened->runs));
    return s;
  }
  // Anything but typed text: only the full load reads it, and it does so
  // now so that a note it refuses opens no session.
  auto doc = notes::crdt_note::load_note_doc(opened->saved, ctx.executor);
  if (!doc) return kelo::err(live_session::from_note_error(doc.error()));
  if (auto adopted = s.adopt(std::move(*doc)); !adopted) return kelo::err(adopted.error());
  if (auto text = s.doc_->text()) s.updated_max_ = frontmatter::observed_updated(text->view());
  return s;
}

kelo::Result<void, LiveSessionError> LiveSession::adopt(automerge::Document doc,
                                                      std::span<const OutgoingChange> unsent) {
  if (auto set = live_session::set_writer(doc, actor_id_, {}); !set) return kelo::err(set.error());
  if (!heads_known_) flushed_heads_ = notes::crdt_note::doc_heads_hex(doc);
  heads_known_ = true;
  // Changes marked sent before the build stay so; those saved before it
  // on the runs are this session's to send.
  for (const auto& c : doc.changes())
    if (std::none_of(unsent.begin(), unsent.end(), [&](const OutgoingChange& u) { return u.hash == c.hash; }))
      sent_.insert(c.hash);
  doc_.emplace(std::move(doc));
  return {};
}

automerge::Document* LiveSession::doc() {
  if (doc_) return &*doc_;
  if (!deferred_) return nullptr;  // it did not build before
  const auto made = deferred_->made();
  auto built = deferred_->take();
  deferred_.reset();
  // One that does not build still reads as opened.
  if (!built || !adopt(std::move(*built), made)) return nullptr;
  opened_text_.reset();
  return &*doc_;
}

kelo::Result<kelo::SecretString, LiveSessionError> LiveSession::current_text() const {
  if (!doc_) {
    if (!opened_text_) return kelo::err(LiveSessionError::Malformed);
    return opened_text_->clone();
  }
  auto text = doc_->text();
  if (!text) return kelo::err(LiveSessionError::Malformed);
  return std::move(*text);
}

kelo::Result<void, LiveSessionError> LiveSession::apply_body_markdown(std::string_view markdown,
                                                                      std::int64_t commit_ms) {
  updated_max_ = frontmatter::max_updated(updated_max_, frontmatter::observed_updated(markdown));
  const kelo::SecretString stored =
      updated_max_ ? frontmatter::set_updated(markdown, *updated_max_) : kelo::SecretString(markdown);
  if (!doc_ && deferred_) {
    if (auto saved = deferred_->save_on_runs(stored.view(), actor_id_, commit_ms)) {
      if (!heads_known_) flushed_heads_ = std::move(saved->opened_heads);
      heads_known_ = true;
      opened_text_ = stored.clone();
      observe_updated();
      return {};
    }
  }
  // A full history refuses the whole save as a size error the editor can
  // show; nothing of it is applied, so the session keeps its last text.
  automerge::Document* doc = this->doc();
  if (!doc) return kelo::err(LiveSessionError::Malformed);
  if (auto updated = notes::update_text::update_text(*doc, stored.view()); !updated) {
    return kelo::err(updated.error().kind == automerge::ErrorKind::TooLarge ? LiveSessionError::PlaintextTooLarge
                                                                           : LiveSessionError::Malformed);
  }
  doc->commit(commit_ms);
  observe_updated();
  return {};
}

void LiveSession::observe_updated() {
  auto text = current_text();
  if (!text) return;
  if (auto seen = frontmatter::observed_updated(text->view())) {
    updated_max_ = frontmatter::max_updated(updated_max_, seen);
  }
}

kelo::Result<RemoteSplices, apply_remote::RemoteChangeError> LiveSession::apply_remote_change(
    automerge::ByteView change) {
  automerge::Document* doc = this->doc();
  if (!doc) return kelo::err(apply_remote::RemoteChangeError::ChangeNotApplied);
  auto old_text = doc->text();
  if (!old_text) return kelo::err(apply_remote::RemoteChangeError::ChangeNotApplied);
  auto diff = apply_remote::apply_remote_change(*doc, change);
  if (!diff) return kelo::err(diff.error());
  observe_updated();
  // The editor never sees a change inside the frontmatter, so the body
  // positions it is sent count from the frontmatter it last saw.
  const std::uint64_t body = body_guard::body_start_utf16(old_text->view());
  const std::int64_t lag = editor_fm_lag_;
  std::int64_t unseen = 0;  // how far the splices kept from the editor move the body
  RemoteSplices out;
  out.changed = !diff->empty();
  for (auto& s : *diff) {
    const auto from = static_cast<std::int64_t>(s.from);
    if (s.from < body && s.to <= body) {
      unseen += static_cast<std::int64_t>(compose::utf16_length(s.insert)) - (static_cast<std::int64_t>(s.to) - from);
      continue;
    }
    if (s.from < body) {
      // The editor gets the replacement at the body start, not at `from`.
      unseen += from - static_cast<std::int64_t>(body);
      s.from = body;
    }
    s.from = static_cast<std::uint64_t>(static_cast<std::int64_t>(s.from) - lag);
    s.to = static_cast<std::uint64_t>(static_cast<std::int64_t>(s.to) - lag);
    out.splices.push_back(std::move(s));
  }
  editor_fm_lag_ += unseen;
  return out;
}

std::vector<LocalSplice> LiveSession::whole_text_splices(std::string_view old_text, std::string_view new_text) {
  const std::int64_t lag = editor_fm_lag_;
  editor_fm_lag_ = 0;
  if (lag == 0) return apply_remote::diff_splices(old_text, new_text);
  // The editor's frontmatter differs from the session's in ways no splice
  // told it: its whole text is replaced. Only its length is known.
  const auto shown = static_cast<std::int64_t>(compose::utf16_length(old_text)) - lag;
  return {LocalSplice{0, static_cast<std::uint64_t>(std::max<std::int64_t>(shown, 0)), std::string(new_text)}};
}

kelo::Result<std::vector<LocalSplice>, LiveSessionError> LiveSession::merge_pulled(
    std::span<const std::uint8_t> pulled, ItemsKeySpan items_key, HeaderIdSpan header_id) {
  const notes::crdt_note::BlobContext ctx{items_key, header_id, note_id_bytes_};
  automerge::Document* current = this->doc();
  if (!current) return kelo::err(LiveSessionError::Malformed);
  auto old_text = current->text();
  if (!old_text) return kelo::err(LiveSessionError::Malformed);
  // The session's own document takes part as it is in memory: nothing is
  // sealed or opened again on the way.
  auto remote = notes::crdt_note::open_note_doc(pulled, ctx);
  if (!remote) {
    return kelo::err(remote.error() == notes::crdt_note::CrdtNoteError::PlaintextTooLarge
                         ? LiveSessionError::PlaintextTooLarge
                         : LiveSessionError::Malformed);
  }
  auto merged = notes::crdt_note::merge_crdt_note_docs(current->fork(), std::move(*remote));
  if (!merged) return kelo::err(live_session::from_note_error(merged.error()));
  automerge::Document& doc = merged->doc;
  for (auto& actor : merged->discarded_actors) {
    if (is_own_actor(actor)) retired_.push_back(std::move(actor));
  }
  if (auto set = live_session::set_writer(doc, actor_id_, retired_); !set) return kelo::err(set.error());
  // What the pulled side brought was never this session's to send.
  const auto before = live_session::all_hashes(*current);
  for (const auto& c : doc.changes()) {
    if (!before.contains(c.hash)) sent_.insert(c.hash);
  }
  *current = std::move(doc);
  auto new_text = current->text();
  if (!new_text) return kelo::err(LiveSessionError::Malformed);
  observe_updated();
  return whole_text_splices(old_text->view(), new_text->view());
}

kelo::Result<std::optional<FlushSeal>, LiveSessionError> LiveSession::seal_for_flush(ItemsKeySpan items_key,
                                                                                     HeaderIdSpan header_id) {
  const notes::crdt_note::BlobContext ctx{items_key, header_id, note_id_bytes_};
  if (!doc_) {
    // Unbuilt, the document is as it was read, or as saved on its runs.
    auto saved = deferred_ ? deferred_->saved_on_runs() : std::nullopt;
    if (!saved || saved->second == flushed_heads_) return std::optional<FlushSeal>();
    FlushSeal out;
    if (opened_text_) out.sealed_text = opened_text_->clone();
    auto sealed = notes::crdt_note::seal_note_saved(automerge::ByteView(saved->first.data(), saved->first.size()), ctx);
    if (!sealed) return kelo::err(live_session::from_note_error(sealed.error()));
    out.sealed_blob = std::move(*sealed);
    out.sealed_heads = std::move(saved->second);
    out.seal_seq = ++sealed_seq_;
    return std::optional<FlushSeal>(std::move(out));
  }
  auto heads = notes::crdt_note::doc_heads_hex(*doc_);
  if (heads == flushed_heads_) return std::optional<FlushSeal>();
  FlushSeal out;
  if (auto text = doc_->text()) out.sealed_text = std::move(*text);
  auto sealed = notes::crdt_note::seal_note_doc(*doc_, ctx);
  if (!sealed) return kelo::err(live_session::from_note_error(sealed.error()));
  out.sealed_blob = std::move(*sealed);
  out.sealed_heads = std::move(heads);
  out.seal_seq = ++sealed_seq_;
  return std::optional<FlushSeal>(std::move(out));
}

void LiveSession::mark_flushed(std::vector<std::string> heads, std::uint64_t seal_seq) {
  // Known from now on: a later build keeps them.
  heads_known_ = true;
  flushed_heads_ = std::move(heads);
  written_seq_ = std::max(written_seq_, seal_seq);
}

bool LiveSession::has_unflushed_changes() const {
  if (!doc_) {
    const auto heads = deferred_ ? deferred_->heads_on_runs() : std::vector<std::string>();
    return !heads.empty() && heads != flushed_heads_;
  }
  return notes::crdt_note::doc_heads_hex(*doc_) != flushed_heads_;
}

bool LiveSession::is_own_actor(automerge::ByteView actor) const {
  const auto device = notes::crdt_note::actor_device_id(actor);
  return device && *device == actor_id_;
}

std::vector<OutgoingChange> LiveSession::unsent_changes() const {
  std::vector<OutgoingChange> out;
  if (!doc_) {
    // What it was opened with, and what was saved on its runs.
    if (deferred_)
      for (auto& c : deferred_->made())
        if (!sent_.contains(c.hash)) out.push_back(std::move(c));
    return out;
  }
  for (const auto& c : doc_->changes()) {
    if (sent_.contains(c.hash) || !is_own_actor(c.actor)) continue;
    auto bytes = doc_->change_bytes(c.hash);
    if (bytes) out.push_back({c.hash, std::move(*bytes)});
  }
  return out;
}

void LiveSession::mark_sent(std::span<const automerge::ChangeHash> hashes) {
  sent_.insert(hashes.begin(), hashes.end());
}

}  // namespace kelo_core::plugins::live
