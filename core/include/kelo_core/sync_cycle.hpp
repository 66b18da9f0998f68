// The front door of sync's cycle room: one vault's sync. The cycle itself
// runs inside the core (the commands room starts it); what the layers above
// see of it are the seams other features plug into: the attachment store's
// queue of pending deletions, the immediate push of a rewritten vault.meta,
// and the identity resolver that names a revision's author. It builds on
// the account and network rooms.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo_core/device_binding.hpp"
#include "kelo_core/note_nonce.hpp"
#include "kelo_core/plugins/attachments/neighbours.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core {
class HostCtx;
class VaultLifecycleHooks;
struct CommandEnv;
struct VaultRuntimeState;
}  // namespace kelo_core

namespace kelo::runtime {
class Runtime;
class WaitClock;
}  // namespace kelo::runtime


// The attachment store's neighbour over the sync engine's queue of pending
// attachment deletions (kept in the vault file
// "pending-attachment-tombstones") and its proof that this device holds the
// vault's whole content, with the system's random source.
//
// Thread safety: any thread; it calls VaultIo inline and belongs on the
// blocking pool.

namespace kelo_core::plugins::sync::attachment_queue {

class SyncAttachmentQueue final : public kelo_core::plugins::attachments::AttachmentSyncQueue {
 public:
  kelo_format::IoResult<void> add_pending_attachment_tombstone(
      const kelo_format::VaultIo& io, const std::filesystem::path& vault_root,
      const kelo_core::plugins::attachments::AttachmentId& id) override;
  kelo_core::plugins::attachments::CorpusState corpus_state(const kelo_format::VaultIo& io,
                                                            const std::filesystem::path& vault_root) override;
};

}  // namespace kelo_core::plugins::sync::attachment_queue

// The immediate push of a rewritten vault.meta to the sync server, which
// the commands that rewrite the file call once it is written. The push runs
// under the sync cycle mutex and only when the device has a sync endpoint
// and the vault a bearer token; a failed push leaves the
// "vault.meta-dirty" marker so the next sync cycle pushes the file, a
// successful one removes it. It reports nothing to its caller.
//
// Thread safety: implementations are called from any worker.

namespace kelo_core::plugins::sync {

class VaultMetaPusher {
 public:
  virtual ~VaultMetaPusher() = default;
  virtual void push_vault_meta_now_from_host(const HostCtx& host, VaultRuntimeState& state) = 0;
};

}  // namespace kelo_core::plugins::sync

// "resolve_identity": the author of a revision from its CRDT actor (32 hex
// digits of either case, or empty for none), as the snapshot list reports
// it: a verified member's name, else the device's code and label.
//
// Thread safety: any worker; blocking (VaultIo inline); no locks of its own.

namespace kelo_core::plugins::sync::identity_resolver {

// In check order; written {"kind": name}.
#define KELO_RESOLVE_IDENTITY_ERROR_KINDS(X) \
  X(VaultNotUnlocked)                      \
  X(InvalidActor)                          \
  X(Prefs)
enum class ResolveIdentityErrorKind : std::uint8_t { KELO_RESOLVE_IDENTITY_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(ResolveIdentityErrorKind kind) noexcept;
nlohmann::json to_json_value(ResolveIdentityErrorKind kind);

// The JSON text of the resolved author.
kelo::Result<std::string, ResolveIdentityErrorKind> resolve_identity(const CommandEnv& env, std::string_view actor_hex);

}  // namespace kelo_core::plugins::sync::identity_resolver

namespace kelo_core::plugins::sync::note_pull {

// The scan the cycles of this process share, and the unlock's check of the
// indices kept beside the notes: one reader of the notes directory's write
// record (VaultIo::take_dir_writes), which keeps one taker's chain only.
note_nonce::StampedNonceScan& cycle_note_scan();

}  // namespace kelo_core::plugins::sync::note_pull

namespace kelo_core::plugins::sync::cycle {

// The one mutex every cycle, immediate vault.meta push, password change and
// local sync reset runs under. First in the lock order.
std::timed_mutex& sync_cycle_mutex();

}  // namespace kelo_core::plugins::sync::cycle

// "device_bindings_list": the device-binding list of the open shared vault,
// its rows attributed through the roster the sync cycle verifies.
namespace kelo_core::plugins::device_binding {

// The command with this build's claim services.
kelo::Result<DeviceAttributionView, DeviceBindingError> device_bindings_list(const CommandEnv& env);

}  // namespace kelo_core::plugins::device_binding
