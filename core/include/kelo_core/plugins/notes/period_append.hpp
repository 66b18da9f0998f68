// Appending command-line text to the note of the current period (daily,
// weekly or monthly), created first by the resolver when the vault has
// none. The note is read, the text joined at its end and the result saved
// through the ordinary note update, with the hash of the text read as the
// expected base: a write of the same note landing in between is not
// overwritten, the append is simply redone on the newer text.
//
// Thread safety: free function; the caller blocks until it ends.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core::plugins::notes::commands {

// In this order.
// The values are the list order, from 0.
#define KELO_PERIOD_ERROR_KINDS(X)                                                 \
  X(FolderExcluded) /* the period's folder is excluded from command-line access */ \
  X(VaultLocked) /* no vault unlocked */                                            \
  X(Internal)                                                                       \
  X(NoteBusy) /* a live session holds the note */
enum class PeriodError : std::uint8_t { KELO_PERIOD_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(PeriodError e) noexcept;

struct PeriodNote {
  std::string note_id;
  bool used_device_clock = false;
};
// Finds or creates the note of the current period.
using PeriodResolver = std::function<kelo::Result<PeriodNote, PeriodError>()>;

// How often the append is tried at most. A redo follows only a write of the
// note that landed in between, so concurrent appends all get through; only
// other writes that never pause could use this up.
inline constexpr int kPeriodAppendAttempts = 10'000;

// The old text, a line feed unless it is empty or already ends with one,
// the given text as received, and a line feed.
std::string join_period_text(std::string_view old_text, std::string_view text);

// Success: the resolver's used_device_clock.
kelo::Result<bool, PeriodError> period_append(kelo::runtime::Runtime& rt, const HostCtx& host,
                                              VaultRuntimeState& state, VaultLifecycleHooks& hooks,
                                              const kelo_format::VaultIo& io, const LiveSessionCheck* live,
                                              const PeriodResolver& resolve, std::string_view text);

}  // namespace kelo_core::plugins::notes::commands
