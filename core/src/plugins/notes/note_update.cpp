#include "kelo_core/plugins/notes/note_update.hpp"

#include <mutex>

#include "kelo/log/log.hpp"
#include "kelo_core/plugins/notes/commands.hpp"
#include "kelo_format/note_decode.hpp"
#include "kelo_format/note_id.hpp"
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
                                                          std::uint64_t now_ms) {
  using crdt_note::CrdtNoteError;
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
                                                          std::uint64_t now_ms) {
  auto note = protocol::blob::decode_note(blob, id.bytes(), keys.items_key.span(), keys.binding_id);
  if (!note) {
    kelo::log::debug(kTarget, "note_update decode_note returned CannotDecrypt",
                     {{"stage", "decode_note"}, {"outcome", "cannot_decrypt"}});
    return kelo::err(NoteUpdateError(NoteUpdateErrorKind::CannotDecrypt));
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

}  // namespace

kelo::Result<bool, NoteUpdateError> note_update_with_dir(kelo::runtime::Runtime& rt, const kelo_format::VaultIo& io,
                                                         const HostCtx& host, VaultLifecycleHooks& hooks,
                                                         const VaultRuntimeState& state, const fs::path& notes_dir,
                                                         std::string_view note_id, std::string_view plaintext,
                                                         const std::optional<crdt_note::DeviceId>& device_id) {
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
    if (nc05) return nc05_update_blob(*blob, plaintext, *id, keys, device_id, now_ms);
    return kl01_update_blob(*blob, plaintext, *id, keys, hooks, vault_root, now_ms);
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

}  // namespace kelo_core::plugins::notes::commands
