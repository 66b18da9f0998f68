// The note walk of a cycle's push: every local note once, in id order,
// decides what goes to the server. A note changed on both sides is merged
// as a CRDT document when both copies are one, and otherwise the server
// copy is staged in "conflicts" and the local note held until the user
// resolves it; an edited CRDT note is sent only when its heads moved (a
// re-sealed file just moves its baseline); a note the server reports
// reclaimed is moved to quarantine; queued note deletions go as tombstones
// that carry no text (a marked note's file goes first).
//
// A deletion and an edit made without seeing it: the edit is kept, on the
// side that edited (sent over the tombstone) as on the side that deleted
// (the edited copy written back), so no device loses what was written.
//
// Two cases the server's listing can hide are settled before a keep-both:
// a server copy carrying the local nonce is this device's own push whose
// answer was lost (its version becomes the baseline, nothing is sent), and
// a server copy that opens to the local text is adopted as it is.
//
// Lock order: each write into notes/ takes the note-write mutex alone; the
// staging of a conflict copy takes the conflict staging mutex alone.
//
// Thread safety: blocking functions for the cycle's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "kelo/result.hpp"
#include "kelo_format/vault_io.hpp"
#include "plugins/sync/cycle/cycle_attempt.hpp"
#include "plugins/sync/cycle/engine.hpp"

namespace kelo_core::plugins::sync::note_push {

// "conflicts/<hex>.kln" with the server copy, then "conflicts/<hex>.meta"
// with the version in decimal, "\n" and the nonce in lower-case hex (no
// final line feed); both atomic, owner-only, the directory made first.
// False when a step failed (later steps are then not tried).
bool stage_conflict(const kelo_format::VaultIo& io, const std::filesystem::path& vault_root,
                    std::string_view note_id_hex, std::span<const std::uint8_t> blob, std::uint64_t version,
                    const engine::Nonce& nonce);

// Walks ctx.notes, adding the notes to push to ctx.push_list (with their
// heads), updating baselines, ctx.notes and the summary (written, merged,
// quarantined, conflict copies). A deferred record the walk settled (merged,
// one side kept, adopted) no longer holds the cursor; one kept twice does,
// until the user settles it. Local: a failed write, read or quarantine.
kelo::Result<void, attempt::SyncCycleError> plan_note_push(attempt::AttemptContext& ctx);

}  // namespace kelo_core::plugins::sync::note_push
