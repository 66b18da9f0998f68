// What a vault command body runs with, all borrowed from the host that
// dispatches it.
#pragma once

#include <functional>
#include <memory>

namespace kelo::runtime {
class Runtime;
}
namespace kelo_format {
class VaultIo;
}

namespace kelo_core {

class HostCtx;
class VaultLifecycleHooks;
struct VaultRuntimeState;

namespace search {
class SearchIndexState;
}
namespace plugins::vault_indices {
class VaultIndicesState;
}
namespace plugins::live {
class LiveSessionRegistry;
class AwarenessSignal;
}
namespace plugins::attachments {
class AttachmentRefsState;
class AttachmentSyncQueue;
class ConversationReferences;
}
namespace plugins::prefs {
class TagModelRelease;
}
namespace plugins::export_::commands {
struct ExportRuntime;
}
namespace plugins::backup {
class BackupRuntime;
}
namespace plugins::sync::person_account {
class PublishIfDue;
}
namespace plugins::notes {
class LiveSessionCheck;
}
namespace plugins::attachments {
class OpenSessionEmbeds;
}
namespace plugins::snapshots::commands {
class LiveRestoreRoad;
struct IdentityIndex;
}
namespace plugins::vault_unlock {
class PrefsSource;
namespace import_source {
class AttachmentImportTarget;
}
}

// The process's long-lived core states, one of each, made at start-up and
// shared by every command that needs one. A member is null where the host
// has none (a test that does not need it).
struct CoreStates {
  std::shared_ptr<search::SearchIndexState> search{};
  std::shared_ptr<plugins::vault_indices::VaultIndicesState> vault_indices{};
  // The live co-editing sessions: every note writer checks them.
  std::shared_ptr<plugins::live::LiveSessionRegistry> live_sessions{};
  // The awareness channel the lock resets beside them.
  std::shared_ptr<plugins::live::AwarenessSignal> awareness_signal{};
  // Which notes embed which attachments.
  std::shared_ptr<plugins::attachments::AttachmentRefsState> attachment_refs{};
  std::shared_ptr<plugins::vault_unlock::import_source::AttachmentImportTarget> attachment_import{};
  // What deleting and cleaning up attachments need of sync and of the
  // assistant's conversations.
  std::shared_ptr<plugins::attachments::AttachmentSyncQueue> attachment_sync_queue{};
  std::shared_ptr<plugins::attachments::ConversationReferences> conversation_refs{};
  // The preference store under its read seam.
  std::shared_ptr<plugins::vault_unlock::PrefsSource> prefs{};
  // The local inference engines, once built: switching auto-tagging off
  // releases their tag models.
  std::shared_ptr<plugins::prefs::TagModelRelease> local_inference{};
  // The markdown export's cancel flag.
  std::shared_ptr<plugins::export_::commands::ExportRuntime> exports{};
  // The cancel flags of the running backups.
  std::shared_ptr<plugins::backup::BackupRuntime> backups{};
};

struct CommandEnv {
  kelo::runtime::Runtime& runtime;
  VaultRuntimeState& state;
  const HostCtx& host;
  const kelo_format::VaultIo& io;
  VaultLifecycleHooks& hooks;
  // Null where the caller has no managed core states.
  const CoreStates* states = nullptr;
  // Tests only, null in the program: a person operation runs it between its
  // read of the session generation and its install, so a race with another
  // operation can be staged exactly there.
  const std::function<void()>* before_install = nullptr;
  // The vault publish a new person's setup offers; null while the host has
  // none, and the setup then skips that step.
  const plugins::sync::person_account::PublishIfDue* publish_if_due = nullptr;
};

// The live sessions and the sync records as the features below them see
// them, each through the interface that feature declares: the features
// name only these, and the live sessions and the sync cycle, which sit
// above them, define them.
//
// The registry as the note writers ask it; null without one.
const plugins::notes::LiveSessionCheck* live_check(const CoreStates& states);
// The registry as the attachment clean-up asks it; `states.live_sessions`
// must be set.
const plugins::attachments::OpenSessionEmbeds& open_session_embeds(const CoreStates& states);
// A snapshot restore's road through the environment's registry;
// `env.states->live_sessions` must be set.
std::unique_ptr<plugins::snapshots::commands::LiveRestoreRoad> live_restore_road(const CommandEnv& env);
// The names of the active vault's devices and members a snapshot listing
// credits revisions to; empty without an active vault.
plugins::snapshots::commands::IdentityIndex revision_author_index(const CommandEnv& env);

}  // namespace kelo_core
