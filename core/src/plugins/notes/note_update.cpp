#include "kelo_core/plugins/notes/note_update.hpp"

#include <sodium.h>

#include <mutex>

#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "kelo_core/plugins/device_binding/commands.hpp"
#include "kelo_core/plugins/notes/commands.hpp"
#include "kelo_core/plugins/notes/daily_match.hpp"
#include "kelo_core/plugins/notes/drawing_text.hpp"
#include "kelo_format/note_decode.hpp"
#include "kelo_format/note_id.hpp"
#include "kelo_format/title_extract.hpp"
#include "protocol/vault/blob.hpp"

namespace kelo_core::plugins::notes::commands {
namespace {

namespace fs = std::filesystem;
using error::NoteUpdateError;
using error::NoteUpdateErrorKind;
using kelo_format::IoFailureKind;
using kelo_format::NoteId;

constexpr std::string_view kTarget = "kelo_core::plugins::notes::commands";

struct Rewritten {
  kelo_format::Bytes blob;
  bool snapshot_failed = false;
};

kelo::Result<Rewritten, NoteUpdateError> nc05_update_blob(std::span<const std::uint8_t> blob, std::string_view text,
                                                          const NoteId& id, const NoteKeyMaterial& keys,
                                                          const std::optional<crdt_note::DeviceId>& device_id,
                                                          std::uint64_t now_ms,
                                                          const std::optional<BaseHash>& expected_base) {
  using crdt_note::CrdtNoteError;
  if (expected_base) {
    const kelo_format::note_decode::NoteKeys note_keys{keys.binding_id, keys.items_key.span()};
    const auto current = kelo_format::note_decode::decode_note_blob(blob, note_keys, id);
    if (!current) return kelo::err(NoteUpdateError(NoteUpdateErrorKind::CannotDecrypt));
    if (auto ok = check_expected_base(*current, *expected_base, "note_update NC05"); !ok) {
      return kelo::err(ok.error());
    }
  }
  const crdt_note::BlobContext ctx{keys.items_key.span(), keys.binding_id, id.bytes()};
  std::optional<crdt_note::ActorId> actor;
  if (device_id) actor = crdt_note::device_actor(*device_id, 0);
  auto edit = crdt_note::encode_note_edit_at_millis(blob, text, actor, ctx, static_cast<std::int64_t>(now_ms));
  if (edit) return Rewritten{std::move(edit->blob), false};
  switch (edit.error()) {
    case CrdtNoteError::PlaintextTooLarge:
      return kelo::err(NoteUpdateError(NoteUpdateErrorKind::PlaintextTooLarge));
    case CrdtNoteError::Csprng:
      return kelo::err(NoteUpdateError(NoteUpdateErrorKind::JoinFailure));
    default:
      return kelo::err(NoteUpdateError(NoteUpdateErrorKind::CannotDecrypt));
  }
}

kelo::Result<Rewritten, NoteUpdateError> kl01_update_blob(std::span<const std::uint8_t> blob, std::string_view text,
                                                          const NoteId& id, const NoteKeyMaterial& keys,
                                                          VaultLifecycleHooks& hooks,
                                                          const std::optional<fs::path>& vault_root,
                                                          std::uint64_t now_ms,
                                                          const std::optional<BaseHash>& expected_base) {
  auto note = protocol::blob::decode_note(blob, id.bytes(), keys.items_key.span(), keys.binding_id);
  if (!note) {
    kelo::log::debug(kTarget, "note_update decode_note returned CannotDecrypt",
                     {{"stage", "decode_note"}, {"outcome", "cannot_decrypt"}});
    return kelo::err(NoteUpdateError(NoteUpdateErrorKind::CannotDecrypt));
  }
  if (expected_base) {
    // The decrypted text is wiped with the note on this path too.
    if (auto ok = check_expected_base(note->text(), *expected_base, "note_update"); !ok) return kelo::err(ok.error());
  }
  auto sealed = protocol::blob::encode_update(
      std::move(*note), std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!sealed) {
    if (sealed.error() == protocol::ProtocolError::PlaintextTooLarge) {
      kelo::log::debug(kTarget, "note_update rejected: plaintext exceeds MAX_PLAINTEXT_LEN",
                       {{"stage", "encode_update"}, {"error_kind", "PlaintextTooLarge"}});
      return kelo::err(NoteUpdateError(NoteUpdateErrorKind::PlaintextTooLarge));
    }
    kelo::log::error(kTarget, "note_update encode_update returned an unreachable ProtocolError under v0.1 fixed params",
                     {{"stage", "encode_update"}, {"error_kind", "JoinFailure"}});
    return kelo::err(NoteUpdateError(NoteUpdateErrorKind::JoinFailure));
  }
  bool snapshot_failed = false;
  if (vault_root) {
    const std::string_view previous(reinterpret_cast<const char*>(blob.data()), blob.size());
    snapshot_failed = hooks.capture_snapshot(*vault_root, id.to_string(), previous, now_ms, false);
  }
  return Rewritten{std::move(*sealed), snapshot_failed};
}

bool strict_marker(std::optional<std::string_view> fm, std::optional<std::string> (*reader)(std::string_view)) {
  return fm && reader(*fm).has_value();
}

}  // namespace

BaseHash text_sha256(std::span<const std::uint8_t> text) {
  BaseHash out{};
  crypto_hash_sha256(out.data(), text.data(), text.size());
  return out;
}

BaseHash text_sha256(std::string_view text) {
  return text_sha256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::optional<BaseHash> parse_base_hash_hex(std::string_view text) {
  if (text.size() != 64 || !kelo::hex::is_lower_hex(text)) return std::nullopt;
  return kelo::hex::decode_pairs<32>(text);
}

kelo::Result<void, NoteUpdateError> check_expected_base(std::span<const std::uint8_t> text, const BaseHash& expected,
                                                        std::string_view phase) {
  if (text_sha256(text) == expected) {
    kelo::log::debug(kTarget, "", {{"stage", "base_guard"}, {"outcome", "match"}});
    return {};
  }
  kelo::log::debug(kTarget, "rejected: on-disk base advanced past the caller's declared base",
                   {{"stage", "base_guard"}, {"outcome", "mismatch"}, {"phase", phase}});
  return kelo::err(NoteUpdateError(NoteUpdateErrorKind::BaseMismatch));
}

std::optional<crdt_note::DeviceId> note_device_id(const HostCtx& host, const kelo_format::VaultIo& io,
                                                  const fs::path& notes_dir) {
  if (!notes_dir.has_parent_path()) return std::nullopt;
  return device_binding::ClaimServices::durable_device_id_from_sync_state(host, io, notes_dir.parent_path());
}

kelo::Result<bool, NoteUpdateError> note_update_with_dir(kelo::runtime::Runtime& rt, const kelo_format::VaultIo& io,
                                                         const HostCtx& host, VaultLifecycleHooks& hooks,
                                                         const VaultRuntimeState& state, const fs::path& notes_dir,
                                                         std::string_view note_id, std::string_view plaintext,
                                                         const std::optional<crdt_note::DeviceId>& device_id,
                                                         const std::optional<BaseHash>& expected_base,
                                                         const LiveSessionCheck* live) {
  const auto id = NoteId::parse(note_id);
  if (!id) {
    kelo::log::debug(kTarget, "note_update note_id strict-parse failed", {{"stage", "ParseFailed"}});
    return kelo::err(NoteUpdateError(NoteUpdateErrorKind::InvalidNoteId));
  }
  const SlotReadGuard guard = state.slot_read_active();
  const UnlockedVault* unlocked = guard->unlocked();
  if (!unlocked) {
    kelo::log::debug(kTarget, "note_update rejected: slot is not Unlocked",
                     {{"stage", "slot_check"}, {"outcome", "vault_locked"}});
    return kelo::err(NoteUpdateError(NoteUpdateErrorKind::VaultNotUnlocked));
  }
  const NoteKeyMaterial keys{copy_key(unlocked->items_key), unlocked->binding_id};
  std::lock_guard lock(notes_write_mutex());
  // A session that opened after the caller's check would flush over this
  // write; a flush takes this lock, so asking again here closes the gap.
  if (live_session_open(live, id->to_string())) {
    kelo::log::debug(kTarget, "note_update refused: a live co-editing session owns this note",
                     {{"stage", "live_session"}, {"outcome", "refused"}});
    return kelo::err(NoteUpdateError(NoteUpdateErrorKind::LiveSessionOpen));
  }

  const fs::path note_path = notes_dir / id->file_name();
  std::optional<fs::path> vault_root;
  if (notes_dir.has_parent_path()) vault_root = notes_dir.parent_path();
  const std::uint64_t now_ms = host.now_unix_millis();
  const std::uint64_t started = host.monotonic_millis();

  auto blob = io.read(note_path);
  if (!blob) {
    const bool missing = blob.error() == IoFailureKind::NotFound;
    kelo::log::error(kTarget, "note_update blob read failed",
                     {{"stage", "read_blob"}, {"error_kind", missing ? "NoteNotFound" : "Io"}});
    if (missing) return kelo::err(NoteUpdateError(NoteUpdateErrorKind::NoteNotFound));
    return kelo::err(NoteUpdateError::io_failure(blob.error()));
  }
  const bool nc05 = kelo_format::note_decode::is_nc05_blob(*blob);
  auto joined = rt.run_blocking([&]() -> kelo::Result<Rewritten, NoteUpdateError> {
    if (nc05) return nc05_update_blob(*blob, plaintext, *id, keys, device_id, now_ms, expected_base);
    return kl01_update_blob(*blob, plaintext, *id, keys, hooks, vault_root, now_ms, expected_base);
  });
  if (!joined) return kelo::err(NoteUpdateError(NoteUpdateErrorKind::JoinFailure));
  if (!*joined) return kelo::err(joined->error());
  const std::uint64_t now_mono = host.monotonic_millis();
  const std::uint64_t duration = now_mono > started ? now_mono - started : 0;
  Rewritten& out = **joined;
  const std::string_view phase = nc05 ? "note_update NC05" : "note_update";
  if (!nc05) {
    kelo::log::debug(kTarget, "note_update read + AEAD verify + re-encrypt succeeded",
                     {{"stage", "encode_update"}, {"duration_ms", duration}});
  }
  if (auto written = write_note_blob(io, notes_dir, note_path, std::move(out.blob), phase); !written) {
    return kelo::err(written.error());
  }
  kelo::log::debug(kTarget, "", {{"stage", "success"}, {"event", "note_updated"},
                                 {"note_type", nc05 ? "nc05" : "kl01"}, {"duration_ms", duration}});
  return out.snapshot_failed;
}

kelo::Result<void, NoteUpdateError> note_update_from_host(kelo::runtime::Runtime& rt, const HostCtx& host,
                                                          VaultRuntimeState& state, VaultLifecycleHooks& hooks,
                                                          const kelo_format::VaultIo& io,
                                                          const LiveSessionCheck* live, std::string_view note_id,
                                                          std::string_view plaintext,
                                                          std::optional<std::string_view> expected_base_hex) {
  if (live_session_open(live, note_id)) {
    kelo::log::debug(kTarget, "note_update refused: a live co-editing session owns this note",
                     {{"stage", "live_session"}, {"outcome", "refused"}});
    return kelo::err(NoteUpdateError(NoteUpdateErrorKind::LiveSessionOpen));
  }
  auto notes_dir = resolve_notes_dir(host, io, state.active_vault_id());
  if (!notes_dir) return kelo::err(error::map_notes_dir_error<NoteUpdateErrorKind>(notes_dir.error()));
  std::optional<BaseHash> expected;
  if (expected_base_hex) {
    expected = parse_base_hash_hex(*expected_base_hex);
    if (!expected) {
      kelo::log::error(kTarget, "note_update expected_base_hash_hex failed strict parse — guard skipped",
                       {{"stage", "base_guard"}, {"outcome", "malformed_hash"}});
    }
  }
  const kelo::SecretString text(plaintext);
  auto updated = note_update_with_dir(rt, io, host, hooks, state, *notes_dir, note_id, text.view(),
                                      note_device_id(host, io, *notes_dir), expected, live);
  if (!updated) return kelo::err(updated.error());
  note_post_write(host, state, hooks, note_id, text.view(), *updated);
  return {};
}

void reindex_note(VaultLifecycleHooks& hooks, VaultRuntimeState& state, std::string_view note_id,
                  std::string_view text, bool with_attachments) {
  const std::string title = kelo_format::title_extract::resolve_note_title(text).value_or("");
  if (drawing_text::is_drawing(text)) {
    hooks.search_upsert(note_id, title, drawing_text::project_drawing_text(text).value_or(""));
    return;
  }
  hooks.search_upsert(note_id, title, text);
  if (with_attachments) hooks.index_note_attachments(state, note_id, title, text);
}

void note_post_write(const HostCtx& host, VaultRuntimeState& state, VaultLifecycleHooks& hooks,
                     std::string_view note_id, std::string_view text, bool snapshot_failed) {
  const auto fm = kelo_format::title_extract::extract_title_slices(text).frontmatter;
  const bool deleted = strict_marker(fm, daily_match::fm_deleted_value_strict);
  if (deleted) {
    hooks.search_remove(note_id);
  } else {
    reindex_note(hooks, state, note_id, text, true);
  }
  hooks.bump_local_change();
  if (deleted || strict_marker(fm, daily_match::fm_trashed_value_strict) ||
      strict_marker(fm, daily_match::fm_archived_value_strict)) {
    host.emit("notes://deleted", EventPayload::text(std::string(note_id)));
  }
  if (snapshot_failed) hooks.emit_snapshot_write_failed(note_id);
}

}  // namespace kelo_core::plugins::notes::commands
