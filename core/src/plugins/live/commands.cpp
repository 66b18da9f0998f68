/*
 * Opens, reads, patches, flushes and closes the live note sessions of the registry, and keeps the
 * search index in step with the files written. Opening turns a note's blob into a session, patches
 * change that session in memory, and a flush seals it and replaces the file. The registry, the
 * vault slots and the notes write lock are shared with other threads of work: slots are not waited
 * for while the notes lock is held, and a flush checks again under that lock what it decided
 * before it. Keys are copied out of the slot, so they can be out of date by the time they are
 * used.
 */
#include "kelo_core/live.hpp"

#include <sodium.h>

#include <array>
#include <mutex>

#include <nlohmann/json.hpp>

#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "kelo/rng.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_format/note_id.hpp"
#include "kelo_format/title_extract.hpp"
#include "note_txn.hpp"
#include "plugins/live/live_commands.hpp"
#include "kelo_core/plugins/notes/daily_match.hpp"
#include "kelo_core/plugins/notes/drawing_text.hpp"
#include "kelo_core/sync_state.hpp"

namespace kelo_core::plugins::live::commands {
namespace {

namespace fs = std::filesystem;
using Kind = LiveSessionCommandErrorKind;
using kelo_format::IoFailureKind;
using kelo_format::NoteId;

constexpr std::string_view kTarget = "kelo_core::plugins::live::commands";

LiveSessionCommandError fail(Kind k) { return LiveSessionCommandError{k}; }
LiveSessionCommandError io_fail(IoFailureKind k) { return LiveSessionCommandError::io_failure(k); }

// The canonical text of a strictly parsed note id.
LiveResult<std::string> canonical_id(std::string_view note_id) {
  const auto id = NoteId::parse(note_id);
  if (!id) return kelo::err(fail(Kind::InvalidNoteId));
  return id->to_string();
}

// Runs `step` under the slot read guard of `vault_id` while that vault is
// Unlocked; false when it was skipped.
template <class Step>
bool while_unlocked(const VaultRuntimeState& state, std::string_view vault_id, Step&& step) {
  const auto id = VaultId::parse(vault_id);
  if (!id) return false;
  // Held while step runs, so the vault cannot leave Unlocked between the check and the work.
  const SlotReadGuard guard = state.slot_read(*id);
  if (guard->kind() != SlotKind::Unlocked) return false;
  step();
  return true;
}

void index_live_note(VaultLifecycleHooks& hooks, VaultRuntimeState& state, std::string_view note_id,
                     std::string_view vault_id, std::string_view text) {
  namespace te = kelo_format::title_extract;
  const std::string title = te::resolve_note_title(text).value_or("");
  const auto slices = te::extract_title_slices(text);
  // Tested before the drawing case, so that a deleted drawing leaves the index as well.
  if (slices.frontmatter && notes::daily_match::fm_deleted_value_strict(*slices.frontmatter)) {
    hooks.search_remove(note_id);
    return;
  }
  if (notes::drawing_text::is_drawing(text)) {
    while_unlocked(state, vault_id, [&] {
      // A drawing is indexed by its projected text, or as empty when there is none, and skips the
      // attachment pass.
      hooks.search_upsert(note_id, title, notes::drawing_text::project_drawing_text(text).value_or(""));
    });
    return;
  }
  // The attachment pass awaits work of its own: it runs after the guard is
  // released.
  if (while_unlocked(state, vault_id, [&] { hooks.search_upsert(note_id, title, text); })) {
    hooks.index_note_attachments(state, note_id, title, text);
  }
}

// The expected-base guard: only exactly 64 lower-case hex digits count.
std::optional<std::array<std::uint8_t, 32>> base_guard(std::optional<std::string_view> hex) {
  if (!hex) return std::nullopt;
  auto guard = hex->size() == 64 ? kelo::hex::decode_lower<32>(*hex) : std::nullopt;
  if (!guard) {
    kelo::log::error(kTarget,
                     "live_session_patch_frontmatter expected_base_hash_hex failed strict parse, guard skipped",
                     {{"stage", "base_guard"}, {"outcome", "malformed_hash"}});
  }
  return guard;
}

// Hashes the raw UTF-8 bytes, so a caller's expected hash has to cover the same bytes: a different
// line ending alone is a mismatch.
std::array<std::uint8_t, 32> sha256_of(std::string_view text) {
  std::array<std::uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return out;
}

}  // namespace

std::string_view to_string(LiveSessionCommandErrorKind k) noexcept {
  return KELO_ENUM_NAMES(LiveSessionCommandErrorKind, KELO_LIVE_SESSION_COMMAND_ERROR_KINDS).name(k, "Io");
}

nlohmann::json to_json_value(const LiveSessionCommandError& e) {
  return kind_error_json(to_string(e.kind), io_detail(e));
}

LiveSessionCommandError from_session_error(LiveSessionError e) noexcept {
  switch (e) {
    case LiveSessionError::CannotDecrypt: return fail(Kind::CannotDecrypt);
    case LiveSessionError::Malformed: return fail(Kind::Malformed);
    case LiveSessionError::PlaintextTooLarge: return fail(Kind::PlaintextTooLarge);
    case LiveSessionError::Csprng: return fail(Kind::Csprng);
  }
  // Reached just by a value outside the enumerators above. Leaving out a default label lets a
  // compiler warn when a new error has no case.
  return io_fail(IoFailureKind::Other);
}

std::string local_splices_json(std::span<const LocalSplice> splices) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& s : splices) {
    nlohmann::ordered_json row;
    row["from"] = s.from;
    row["to"] = s.to;
    row["insert"] = s.insert;
    out.push_back(std::move(row));
  }
  return out.dump();
}

LiveResult<kelo::SecretString> live_session_read_from_host(LiveSessionRegistry& registry, std::string_view note_id) {
  auto id = canonical_id(note_id);
  if (!id) return kelo::err(id.error());
  // The text holds every change queued for the editor so far: the queue is
  // emptied under the same lock, so a change merged after the read stays
  // queued for the next fetch and none reaches the editor twice.
  auto text = registry.with_note_mut(*id, [&](LiveSession& s) {
    auto t = s.current_text();
    // The queue is dropped only when the text could be read; otherwise the editor has received
    // nothing and still needs those splices.
    if (t) {
      s.editor_took_text();
      registry.drop_pending_splices(*id);
    }
    return t;
  });
  // The outer layer is empty when the note is not open, the inner one when its text cannot be
  // read.
  if (!text) return kelo::err(fail(Kind::NotOpen));
  if (!*text) return kelo::err(fail(Kind::Malformed));
  return std::move(**text);
}

LiveResult<std::vector<LocalSplice>> live_session_take_remote_splices_from_host(LiveSessionRegistry& registry,
                                                                                std::string_view note_id) {
  auto id = canonical_id(note_id);
  if (!id) return kelo::err(id.error());
  return registry.take_pending_splices(*id);
}

void live_session_set_presence(LiveSessionRegistry& registry, AwarenessSignal* signal, std::string_view note_id,
                               std::optional<std::uint32_t> cursor, std::optional<AwarenessSelection> selection,
                               std::optional<std::string> label) {
  // One label per device, not per note.
  if (signal) signal->set_local_label(std::move(label));
  // Replaces a presence not yet sent, so only the latest one goes out. A note that is not open is
  // no error here, and note_id is used as given, without the parsing done by canonical_id.
  registry.with_note_mut(note_id, [&](LiveSession& s) { s.presence = PendingPresence{cursor, selection}; });
}

// Refuses drawings only. A text that cannot be read passes this check; reading it later gives
// Malformed.
LiveResult<void> live_session_applies(const LiveSession& session) {
  auto text = session.current_text();
  if (text && notes::drawing_text::is_drawing(text->view())) return kelo::err(fail(Kind::DrawingNotApplicable));
  return {};
}

// Checks, merges and applies within one registry callback, so the text compared with the base is
// the text that gets changed. It touches memory alone: the caller has to flush.
LiveResult<kelo::SecretString> patch_session(LiveSessionRegistry& registry, const SessionPatch& patch) {
  const auto& [note_id, markdown, expected_base_hash_hex, base, now_ms, source] = patch;
  const auto guard = base_guard(expected_base_hash_hex);
  auto patched = registry.with_built_note_mut(note_id, [&](LiveSession& s) -> LiveResult<kelo::SecretString> {
    auto current = s.current_text();
    if (!current) return kelo::err(fail(Kind::Malformed));
    // The hash guard is the stricter of the two and comes first: when it fails, no merge is tried,
    // even if a base was given.
    if (guard && sha256_of(current->view()) != *guard) return kelo::err(fail(Kind::BaseMismatch));
    std::optional<kelo::SecretString> merged;
    // A base equal to the current text means that the markdown was written against it and is
    // applied as it stands. A differing base calls for a merge with the changes made since, and a
    // failed merge leaves the session untouched. Without a base the markdown is applied directly.
    if (base && *base != current->view()) {
      merged = compose::merge_stale_save(*base, markdown, current->view());
      if (!merged) return kelo::err(fail(Kind::BaseMismatch));
    }
    if (auto applied = s.apply_body_markdown(merged ? merged->view() : markdown, now_ms); !applied) {
      return kelo::err(from_session_error(applied.error()));
    }
    // Read back from the document, since after a merge the text can differ from the markdown
    // passed in. This is what the caller receives.
    auto after = s.current_text();
    if (!after) return kelo::err(fail(Kind::Malformed));
    if (source == PatchSource::Editor) {
      s.editor_took_text();
    } else {
      // The editor did not make this change: it learns of it as of a peer's.
      registry.queue_splices(note_id, s.whole_text_splices(current->view(), after->view()));
    }
    return std::move(*after);
  });
  if (!patched) return kelo::err(fail(Kind::NotOpen));
  return std::move(*patched);
}

LiveResult<LiveVaultContext> resolve(const HostCtx& host, const kelo_format::VaultIo& io,
                                     const VaultRuntimeState& state) {
  auto notes_dir = notes::commands::resolve_notes_dir(host, io, state.active_vault_id());
  if (!notes_dir) return kelo::err(io_fail(notes_dir.error().io));
  if (!notes_dir->has_parent_path()) return kelo::err(io_fail(IoFailureKind::Other));
  const SlotReadGuard guard = state.slot_read_active();
  // Ties the key to the directory: the active vault may have changed since the directory was
  // resolved, and then no owner is found instead of pairing one vault's notes with another's key.
  const UnlockedVault* unlocked = notes::commands::unlocked_owner(guard, *notes_dir);
  if (!unlocked) return kelo::err(fail(Kind::VaultNotUnlocked));
  // The guard ends with this function, so the key is copied. A rotation can outdate the copy,
  // which is why a flush checks it again before writing.
  return LiveVaultContext{*notes_dir, notes_dir->parent_path(), copy_key(unlocked->items_key), unlocked->binding_id};
}

LiveResult<void> live_session_open_from_host(const HostCtx& host, const kelo_format::VaultIo& io,
                                             const VaultRuntimeState& state, LiveSessionRegistry& registry,
                                             std::string_view note_id) {
  const auto id = NoteId::parse(note_id);
  if (!id) return kelo::err(fail(Kind::InvalidNoteId));
  const std::string id_text = id->to_string();
  // Opening an open note succeeds without reloading it; a second session read from the file would
  // lose what the first has not flushed.
  if (registry.is_note_open(id_text)) return {};
  const auto vault_id = state.active_vault_id();
  if (!vault_id) return kelo::err(fail(Kind::VaultNotUnlocked));
  // Done before the notes write lock is taken: resolve waits for a slot, and a rotation holds the
  // slots while it waits for that lock, so the reverse order could deadlock.
  auto ctx = resolve(host, io, state);
  if (!ctx) return kelo::err(ctx.error());

  const auto drawn =
      notes::crdt_note::note_actor_bytes(sync::device_actor::authoring_id(host, io, ctx->notes_dir.parent_path()));
  if (!drawn) return kelo::err(fail(Kind::Csprng));
  const Id16 actor = *drawn;

  // Held from the read to the registration: a note write in between would
  // be overwritten by the session's first flush.
  std::lock_guard lock(notes::commands::notes_write_mutex());
  // A transaction's committed text goes in first: published later, it would
  // replace what the session writes.
  if (auto pending = note_txn::publish_committed(io, ctx->notes_dir); !pending) {
    return kelo::err(io_fail(pending.error()));
  }
  auto blob = io.read(ctx->notes_dir / id->file_name());
  if (!blob) {
    // A missing file gets its own error, so that callers can tell it from a failing disk.
    if (blob.error() == IoFailureKind::NotFound) return kelo::err(fail(Kind::NoteNotFound));
    return kelo::err(io_fail(blob.error()));
  }
  auto session = LiveSession::open_from_blob(*blob, {.vault_id = vault_id->to_string(), .note_id = id_text, .note_id_bytes = id->bytes(), .actor_id = actor, .items_key = ctx->items_key.span(), .header_id = ctx->binding_id});
  if (!session) return kelo::err(from_session_error(session.error()));
  // Checked before the insertion; every failure up to here leaves the registry as it was.
  if (auto applies = live_session_applies(*session); !applies) return kelo::err(applies.error());
  registry.insert(std::move(*session));
  return {};
}

LiveResult<void> live_session_close_from_host(const HostCtx& host, const kelo_format::VaultIo& io,
                                              VaultRuntimeState& state, VaultLifecycleHooks& hooks,
                                              LiveSessionRegistry& registry, std::string_view note_id) {
  auto id = canonical_id(note_id);
  if (!id) return kelo::err(id.error());
  if (!registry.is_note_open(*id)) return kelo::err(fail(Kind::NotOpen));
  // The flush comes first, and its failure ends the close with the session still registered, so
  // text not yet written is kept and closing can be tried again.
  if (auto flushed = flush_session(host, io, state, hooks, registry, *id); !flushed) return flushed;
  // Another close may have removed the note during the flush; that one reports success and this
  // one NotOpen.
  if (!registry.remove_note(*id)) return kelo::err(fail(Kind::NotOpen));
  return {};
}

LiveResult<kelo::SecretString> live_session_patch_frontmatter_from_host(
    const HostCtx& host, const kelo_format::VaultIo& io, VaultRuntimeState& state, VaultLifecycleHooks& hooks,
    LiveSessionRegistry& registry, std::string_view note_id, std::string_view markdown,
    std::optional<std::string_view> expected_base_hash_hex, std::optional<std::string_view> base,
    PatchSource source) {
  auto id = canonical_id(note_id);
  if (!id) return kelo::err(id.error());
  const auto now = static_cast<std::int64_t>(host.now_unix_millis());
  auto text = patch_session(registry, {*id, markdown, expected_base_hash_hex, base, now, source});
  if (!text) return kelo::err(text.error());
  // The patch is already in the session when the flush fails. The caller gets an error, but the
  // text is not rolled back and the next flush can still write it.
  if (auto flushed = flush_session(host, io, state, hooks, registry, *id); !flushed) {
    return kelo::err(flushed.error());
  }
  return std::move(*text);
}

LiveResult<void> flush_session(const HostCtx& host, const kelo_format::VaultIo& io, VaultRuntimeState& state,
                               VaultLifecycleHooks& hooks, LiveSessionRegistry& registry, std::string_view note_id) {
  auto ctx = resolve(host, io, state);
  if (!ctx) return kelo::err(ctx.error());
  return flush_live_session_to_dir(io, registry, hooks, state, ctx->items_key, ctx->binding_id, ctx->notes_dir,
                                   note_id, true);
}

namespace {

// A group-key rotation moves a vault to a new items key; a flush that
// sealed under the old one seals again, at most this often.
constexpr int kMaxReseals = 3;

// Seals without the notes lock, then takes it to check the seal and the key, write the file and
// mark the session, and indexes after releasing it. A key found outdated leads to another round
// through recursion, with reseals counting the rounds.
LiveResult<void> flush_sealed_with(const kelo_format::VaultIo& io, LiveSessionRegistry& registry,
                                   VaultLifecycleHooks& hooks, VaultRuntimeState& state, const Key32& items_key,
                                   const Id16& binding_id, const fs::path& notes_dir, std::string_view note_id,
                                   bool bump, int reseals) {
  // Only into the notes of the session's own vault: another vault unlocked
  // since would hand over its directory and keys.
  const VaultId vault_of_dir = notes::commands::vault_of_notes_dir(notes_dir);
  const std::string owner = vault_of_dir.to_string();
  using Sealed = kelo::Result<std::optional<FlushSeal>, LiveSessionError>;
  auto sealed = registry.with_note_mut(note_id, [&](LiveSession& s) -> std::optional<Sealed> {
    // Nothing is sealed for a foreign vault: the empty result becomes VaultNotUnlocked below.
    if (s.vault_id() != owner) return std::nullopt;
    return s.seal_for_flush(items_key.span(), binding_id);
  });
  // The layers are peeled from the outside in: the note is open, the session belongs to this
  // vault, sealing worked, and there is something to write. An empty layer has a different meaning
  // at each step, so the order of these checks matters.
  if (!sealed) return kelo::err(fail(Kind::NotOpen));
  if (!*sealed) return kelo::err(fail(Kind::VaultNotUnlocked));
  if (!**sealed) return kelo::err(from_session_error((*sealed)->error()));
  if (!***sealed) return {};  // nothing new since the last write
  FlushSeal payload = std::move(****sealed);
  registry.flush_pause_point();

  std::optional<std::string> vault_id;
  bool reseal = false;
  {
    std::lock_guard lock(notes::commands::notes_write_mutex());
    // Sealed before the lock: another flush of this session may have
    // written a newer state meanwhile, which this one must not replace.
    const auto stale =
        registry.with_note_mut(note_id, [&](LiveSession& s) { return s.seal_is_stale(payload.seal_seq); });
    if (!stale) return kelo::err(fail(Kind::NotOpen));
    // Success, not an error. If flush A seals, then flush B seals and writes first, A ends here,
    // because the file already holds B's newer state.
    if (*stale) return {};
    // The keys were copied before this lock, and a rotation may have moved
    // the vault to another items key since: a blob under the old one would
    // open for nobody. The slot map is never waited for here (a rotation
    // holds it while it waits for this lock); when it cannot be read, or
    // names another key, the session seals again.
    const auto key_now = state.try_check_items_key(vault_of_dir, items_key.span());
    // Busy counts as a mismatch, since writing under an unconfirmed key could leave a file that
    // cannot be opened. The sealed payload is then given up and made anew.
    reseal = key_now == ItemsKeyCheck::Different || key_now == ItemsKeyCheck::Busy;
    if (!reseal) {
      // As when opening: committed text that is still pending has to reach the files before this
      // write, or it would later replace it.
      if (auto pending = note_txn::publish_committed(io, notes_dir); !pending) {
        return kelo::err(io_fail(pending.error()));
      }
      const fs::path path = notes_dir / (std::string(note_id) + ".kln");
      // The session is not marked flushed on failure: the next flush writes.
      if (auto written = io.write(path, std::move(payload.sealed_blob), kelo_format::WriteOptions::vault_file());
          !written) {
        return kelo::err(io_fail(written.error()));
      }
      // Recorded under the lock, so a flush sealed earlier sees it as stale.
      vault_id = registry.with_note_mut(note_id, [&](LiveSession& s) {
        // Records the heads as sealed, not as they are now, so edits made since the sealing still
        // count as unflushed.
        s.mark_flushed(std::move(payload.sealed_heads), payload.seal_seq);
        return s.vault_id();
      });
    }
  }
  // The notes lock has been released by now, which makes it possible to wait for the slot below
  // without blocking a rotation that needs that lock.
  if (reseal) {
    // The first round has reseals 0 and the check fails at 3, so a flush seals at most four times.
    // The session stays unflushed after that.
    if (reseals >= kMaxReseals) return kelo::err(fail(Kind::VaultNotUnlocked));
    std::optional<std::pair<Key32, Id16>> fresh;
    {
      const auto guard = state.slot_read(vault_of_dir);
      // Key and binding id are taken under one guard, so they belong together. The guard ends with
      // this block, before the next round starts.
      if (const auto* open = guard->unlocked()) fresh.emplace(copy_key(open->items_key), open->binding_id);
    }
    if (!fresh) return kelo::err(fail(Kind::VaultNotUnlocked));
    return flush_sealed_with(io, registry, hooks, state, fresh->first, fresh->second, notes_dir, note_id, bump,
                             reseals + 1);
  }
  // Comes before the check on vault_id: the file has been written even if the session was closed
  // before it could be marked.
  if (bump) hooks.bump_local_change();
  if (!vault_id) return {};
  if (!payload.sealed_text) {
    kelo::log::warn(kTarget, "live flush wrote a document whose body could not be read; search doc removed",
                    {{"event", "live_flush_body_unreadable"}});
    hooks.search_remove(note_id);
    return {};
  }
  // Indexes the text that was sealed, not the session's current text, so the index matches the
  // file. Runs outside the notes lock, as it takes a slot guard.
  index_live_note(hooks, state, note_id, *vault_id, payload.sealed_text->view());
  return {};
}

}  // namespace

LiveResult<void> flush_live_session_to_dir(const kelo_format::VaultIo& io, LiveSessionRegistry& registry,
                                           VaultLifecycleHooks& hooks, VaultRuntimeState& state,
                                           const Key32& items_key, const Id16& binding_id,
                                           const fs::path& notes_dir, std::string_view note_id, bool bump) {
  // Starts the count of rounds at 0. The key may be outdated, but the directory decides the vault:
  // a session of another vault is refused.
  return flush_sealed_with(io, registry, hooks, state, items_key, binding_id, notes_dir, note_id, bump, 0);
}

// Returns how many notes could not be written, 0 meaning that nothing is left behind. It has to
// run while the vault is still unlocked, since resolve takes the key from the open slot.
std::size_t flush_live_sessions_before_lock(const HostCtx& host, const kelo_format::VaultIo& io,
                                            VaultRuntimeState& state, VaultLifecycleHooks& hooks,
                                            LiveSessionRegistry& registry) {
  const auto vault_id = state.active_vault_id();
  if (!vault_id) return 0;
  const auto notes = registry.unflushed_note_ids(vault_id->to_string());
  if (notes.empty()) return 0;
  auto ctx = resolve(host, io, state);
  if (!ctx) {
    kelo::log::error(kTarget, "live sessions not flushed before lock",
                     {{"stage", "lock_flush"}, {"error_kind", to_string(ctx.error().kind)}});
    // Without a context no flush can be tried, so every listed note counts as failed.
    return notes.size();
  }
  std::size_t failed = 0;
  for (const auto& note : notes) {
    auto flushed = flush_live_session_to_dir(io, registry, hooks, state, ctx->items_key, ctx->binding_id,
                                             ctx->notes_dir, note, true);
    // A note closed since the listing is not a failure, because closing flushes it first. Other
    // errors are counted, and the loop goes on to give the remaining notes their chance.
    if (!flushed && flushed.error().kind != Kind::NotOpen) {
      ++failed;
      kelo::log::error(kTarget, "live session flush before lock failed",
                       {{"stage", "lock_flush"}, {"error_kind", to_string(flushed.error().kind)}});
    }
  }
  return failed;
}

bool LiveRegistryRestoreRoad::is_note_open(std::string_view note_id) const { return registry_.is_note_open(note_id); }

// Passes neither hash nor base, so the markdown takes the place of the session's text without a
// merge. PatchSource::Other queues the difference for the editor, which did not make the change.
// False covers every error, including a flush that failed after the session had taken the text.
bool LiveRegistryRestoreRoad::patch_and_flush(std::string_view note_id, std::string_view markdown) {
  return live_session_patch_frontmatter_from_host(host_, io_, state_, hooks_, registry_, note_id, markdown,
                                                  std::nullopt, std::nullopt, PatchSource::Other)
      .has_value();
}

}  // namespace kelo_core::plugins::live::commands
