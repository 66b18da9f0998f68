// The front door of the core's "sync" feature: the commands the layers above call and the types
// they name. What the feature keeps to itself sits beside its sources.
#pragma once

#include <filesystem>

#include "kelo_core/plugins/attachments/neighbours.hpp"
#include "kelo_core/plugins/sync/tor.hpp"
#include "kelo_format/vault_io.hpp"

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

namespace kelo_core {
class HostCtx;
struct VaultRuntimeState;
}  // namespace kelo_core

namespace kelo_core::plugins::sync {

class VaultMetaPusher {
 public:
  virtual ~VaultMetaPusher() = default;
  virtual void push_vault_meta_now_from_host(const HostCtx& host, VaultRuntimeState& state) = 0;
};

}  // namespace kelo_core::plugins::sync

// The reader of the old local roster that the owner-to-group migration
// calls: the roster as group trust reads it, every entry handed over,
// deleted ones and the owner's own included (the migration skips those).
//
// Thread safety: stateless; callable from any thread.

namespace kelo_core::plugins::vault_migrate::b2b {
class LocalRosterParser;
}

namespace kelo_core::plugins::sync::roster {

const vault_migrate::b2b::LocalRosterParser& migration_roster_parser();

}  // namespace kelo_core::plugins::sync::roster

// The configured sync endpoint as the UI sees it ("endpoint_url",
// "cert_pin_hex", "pin_source", "invite_code", in this order), or the
// endpoint configuration's error object.
//
// Thread safety: stateless; reads the file through VaultIo.

namespace kelo_core::plugins::sync::endpoint {

kelo::Result<nlohmann::ordered_json, nlohmann::json> sync_get_endpoint(const HostCtx& host,
                                                                      const kelo_format::VaultIo& io);

}  // namespace kelo_core::plugins::sync::endpoint
