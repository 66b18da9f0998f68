/*
 * Appends text to the note a resolver picks, by reading the note, joining the new text to it and
 * writing the whole back against the hash of what was read. If the note changed in between, the
 * update is refused and the cycle starts over, up to a fixed number of attempts.
 */
#include "kelo_core/plugins/notes/period_append.hpp"

#include "kelo/hex.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/notes.hpp"
#include "plugins/notes/note_commands.hpp"

namespace kelo_core::plugins::notes::commands {

std::string_view to_string(PeriodError e) noexcept {
  return KELO_ENUM_NAMES(PeriodError, KELO_PERIOD_ERROR_KINDS).name(e, "Internal");
}

// Keeps the addition on a line of its own: "a" and "b" give "a\nb\n", while an empty note gives
// just "b\n". The reserve covers both newlines, so the buffer never regrows and leaves a stray
// copy of the text.
std::string join_period_text(std::string_view old_text, std::string_view text) {
  std::string out;
  out.reserve(old_text.size() + text.size() + 2);
  out.append(old_text);
  if (!old_text.empty() && old_text.back() != '\n') out.push_back('\n');
  out.append(text);
  out.push_back('\n');
  return out;
}

kelo::Result<bool, PeriodError> period_append(kelo::runtime::Runtime& rt, const HostCtx& host,
                                              VaultRuntimeState& state, VaultLifecycleHooks& hooks,
                                              const kelo_format::VaultIo& io, const LiveSessionCheck* live,
                                              const PeriodResolver& resolve, std::string_view text) {
  using error::NoteReadErrorKind;
  using error::NoteUpdateErrorKind;
  // Resolved once, so a retry stays with the same note.
  auto period = resolve();
  if (!period) return kelo::err(period.error());
  for (int attempt = 0; attempt < kPeriodAppendAttempts; ++attempt) {
    auto current = note_read_from_host(rt, host, io, state, period->note_id);
    if (!current) {
      return kelo::err(current.error().kind == NoteReadErrorKind::VaultNotUnlocked ? PeriodError::VaultLocked
                                                                                     : PeriodError::Internal);
    }
    const std::string base_hex = kelo::hex::encode_lower(text_sha256(current->view()));
    std::string joined = join_period_text(current->view(), text);
    const kelo::SecretString next(joined);
    // The plain string does not wipe itself, so it is cleared as soon as the secret copy exists.
    kelo::secure_wipe(joined.data(), joined.size());
    auto updated = note_update_from_host(rt, host, state, hooks, io, live, period->note_id, next.view(), base_hex);
    if (updated) return period->used_device_clock;
    switch (updated.error().kind) {
      case NoteUpdateErrorKind::BaseMismatch: continue;  // changed since the read: redo on the newer text
      case NoteUpdateErrorKind::VaultNotUnlocked: return kelo::err(PeriodError::VaultLocked);
      case NoteUpdateErrorKind::LiveSessionOpen: return kelo::err(PeriodError::NoteBusy);
      default: return kelo::err(PeriodError::Internal);
    }
  }
  // Reached when every attempt met a changed base.
  return kelo::err(PeriodError::Internal);
}

}  // namespace kelo_core::plugins::notes::commands
