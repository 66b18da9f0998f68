// Delivering a waiting rotation record to the sync server.
#include <utility>

#include "kelo/base64.hpp"
#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "plugins/sync/account/enroll.hpp"
#include "plugins/sync/cycle/cycle_finish.hpp"
#include "plugins/sync/groups/owner_bearer.hpp"
#include "plugins/sync/groups/rotation_outbox_drain.hpp"
#include "plugins/sync/people/member_removal.hpp"
#include "plugins/sync/people/person_account.hpp"
#include "plugins/sync/people/rotation_outbox.hpp"
#include "protocol/vault/vault_meta_ntv7.hpp"

namespace kelo_core::plugins::sync::rotation_outbox {

namespace {

namespace fs = std::filesystem;
namespace pa = person_account;
using kelo_format::Bytes;

// Remembers the first failure of a series in which every step is tried.
struct FirstFailure {
  std::optional<SyncDeviceError> error;
  // Successes and later errors leave the stored error alone, so the order of the calls decides
  // which failure is reported.
  void note(const kelo::Result<void, SyncDeviceError>& r) {
    if (!r && !error) error = r.error();
  }
};

// What the disk says about the record's rotation.
struct LocalView {
  Bytes meta;
  std::optional<std::uint64_t> epoch;  // none: vault.meta has no group tail
  bool journal_present = true;
};

// An unreadable vault.meta is an error, while a readable one without a group tail is a normal
// result with no epoch. Callers must therefore test the epoch before they use it.
OutboxResult<LocalView> read_local(const kelo_format::VaultIo& io, const fs::path& root) {
  LocalView v;
  auto meta = io.read(root / "vault.meta");
  if (!meta) return kelo::err(SyncDeviceError::Internal);
  v.meta = std::move(*meta);
  if (const auto tail = protocol::vault_meta_ntv7::parse_b2b_tail_any(v.meta)) v.epoch = tail->group_key_epoch;
  // A journal that cannot be looked for may be there.
  v.journal_present = io.exists(root / member_removal::kRekeyJournalName).value_or(true);
  return v;
}

// The rotation that wrote the record never reached vault.meta, and with no
// journal it never will.
bool never_committed(const LocalView& v, const RotationOutbox& record) {
  // With a record for epoch 5 and no journal, a local epoch of 4 gives true and 5 gives false. A
  // missing epoch or a present journal also gives false, so in doubt the record is kept.
  return v.epoch && *v.epoch < record.replacement_epoch && !v.journal_present;
}

}  // namespace

OutboxResult<void> drain_rotation_outbox_with_transport(const transport::SyncTransport& t, std::string_view token,
                                                        RotationOutbox& record, std::span<const std::uint8_t> meta,
                                                        bool publish_meta) {
  // Sent first, because a failure here must leave the record untouched and no package posted.
  if (publish_meta && !enroll::put_vault_meta(t, token, meta)) return kelo::err(SyncDeviceError::Transport);
  const std::string& acct = record.account_hash_hex;

  FirstFailure first;
  std::vector<std::size_t> delivered;
  for (std::size_t i = 0; i < record.pending.size(); ++i) {
    const auto& p = record.pending[i];
    const auto bytes = kelo::base64::decode(p.package_b64);
    // Nothing of this attempt is kept: what the server took stays pending.
    if (!bytes) return kelo::err(SyncDeviceError::Internal);
    const auto sent = pa::post_group_package_request(t, token, acct, p.person_id_hex, record.replacement_epoch, *bytes);
    // Only the index is noted here. Erasing inside the loop would shift the entries still to be
    // visited, and the early return above relies on the list being whole.
    if (sent) delivered.push_back(i);
    first.note(sent);
  }
  // Erasing from the back keeps the smaller indices valid. With four packages and 0 and 2
  // delivered, 2 goes first, then 0, which leaves the former 1 and 3 in their order.
  for (auto it = delivered.rbegin(); it != delivered.rend(); ++it)
    record.pending.erase(record.pending.begin() + static_cast<std::ptrdiff_t>(*it));

  std::vector<RetirementObligation> retirements = record.inherited_retirements;
  // The record's own retirement joins the inherited ones only for a single epoch step with
  // something to reclaim: 4 to 5 with ids counts, while 4 to 6, a retired epoch of 0 or an empty
  // id list adds nothing.
  if (record.retired_epoch != 0 && record.replacement_epoch == record.retired_epoch + 1 &&
      !record.reclaim_sync_ids_hex.empty())
    retirements.push_back({record.retired_epoch, record.replacement_epoch, record.reclaim_sync_ids_hex});
  for (const auto& r : retirements)
    first.note(pa::retire_namespace_request(t, token, acct, r.retired_epoch, r.replacement_epoch, r.reclaim_sync_ids_hex));

  std::vector<std::string> removals = record.inherited_removals;
  if (record.removed_person_id_hex) removals.push_back(*record.removed_person_id_hex);
  // Runs even after failed packages or retirements. Neither list is trimmed on success, so a later
  // drain of the same record sends all retirements and revocations again.
  for (const auto& person : removals) first.note(pa::revoke_member_request(t, token, acct, person));

  if (first.error) return kelo::err(*first.error);
  return {};
}

// True means the whole record was delivered. False means there was nothing to deliver, the record
// was discarded, or a rotation may still be committing it. A delivery failure is an error, and the
// record stays on disk for the next call.
OutboxResult<bool> drain_rotation_outbox_from_host(kelo::runtime::Runtime& rt, const HostCtx& host,
                                                   const kelo_format::VaultIo& io, VaultRuntimeState& state) {
  const auto data_dir = host.app_data_dir();
  if (!data_dir) return kelo::err(SyncDeviceError::Internal);
  const fs::path root = paths::active_vault_root_from_base(*data_dir, state.active_vault_id());

  std::optional<RotationOutbox> record;
  KELO_TRY(record, read_rotation_outbox(io, root));
  if (!record) return false;

  const auto person = state.clone_person_id();
  if (!person) return kelo::err(SyncDeviceError::NotEnrolled);
  token_store::BoundToken bearer;
  KELO_TRY(bearer, owner_bearer::owner_member_bearer(host, io, state, root, kelo::hex::encode_lower(*person)));

  LocalView local;
  KELO_TRY(local, read_local(io, root));
  if (never_committed(local, *record)) {
    // A rotation holds the permit from before its record to after its
    // journal: while it is taken the record may be one still committing.
    const auto permit = state.auth_permit().try_acquire();
    // The record is left in place, so a later drain can judge it again.
    if (!permit) return false;
    // Both the record and the local view were read before the permit was held and may be out of
    // date. The discard below must rest on values read under it.
    KELO_TRY(record, read_rotation_outbox(io, root));
    if (!record) return false;
    KELO_TRY(local, read_local(io, root));
    if (never_committed(local, *record)) {
      kelo::log::warn(kLogTarget, "discarding a rotation record whose rotation never committed",
                      {{"stage", "rotation_outbox_drain"},
                       {"event", "uncommitted_rotation_discarded"},
                       {"local_epoch", *local.epoch},
                       {"replacement_epoch", record->replacement_epoch}});
      if (!remove_rotation_outbox(io, root)) return kelo::err(SyncDeviceError::Internal);
      return false;
    }
  }
  // The meta is published only when the disk stands at exactly the record's epoch. If the disk is
  // already at 6 and the record says 5, the packages still go out but the meta does not.
  const bool publish = local.epoch && *local.epoch == record->replacement_epoch;
  const std::uint64_t remembered = record->replacement_epoch;

  using Attempt = std::pair<OutboxResult<void>, RotationOutbox>;
  // The task works on its own copy of the record and hands it back with the outcome, so the
  // trimmed pending list survives a failed attempt. Everything else is captured by reference and
  // must outlive the task.
  auto joined = rt.run_blocking([&, copy = *record]() mutable -> Attempt {
    auto outcome = pa::with_transport(bearer.endpoint_url, [&](const transport::SyncTransport& t) {
      return drain_rotation_outbox_with_transport(t, bearer.token_hex.view(), copy, local.meta, publish);
    });
    return {std::move(outcome), std::move(copy)};
  });
  // If the task itself did not complete, the unchanged record stands in, so no package is dropped
  // as delivered.
  Attempt attempt = joined ? std::move(*joined) : Attempt{kelo::err(SyncDeviceError::Internal), *record};

  std::optional<RotationOutbox> now;
  // The permit is not held during the requests, so the file may have changed meanwhile. The epoch
  // remembered from before tells whether it is still the same record.
  KELO_TRY(now, read_rotation_outbox(io, root));
  // Removed, or replaced by a newer rotation: not this call's to touch.
  if (!now || now->replacement_epoch != remembered) {
    if (!attempt.first) return kelo::err(attempt.first.error());
    return true;
  }
  if (attempt.first) {
    if (!remove_rotation_outbox(io, root)) return kelo::err(SyncDeviceError::Internal);
    return true;
  }
  // Saves the shortened pending list, so the next drain does not repost packages the server
  // already took. The delivery error is returned only once that write has succeeded.
  if (!write_rotation_outbox(io, root, attempt.second)) return kelo::err(SyncDeviceError::Internal);
  return kelo::err(attempt.first.error());
}

}  // namespace kelo_core::plugins::sync::rotation_outbox

// The cycle's finish step that reaches this room (the cycle sits below it).
namespace kelo_core::plugins::sync::cycle {

// Passes the drain's answer on unchanged and turns its error code into the text that the finish
// steps report.
kelo::Result<bool, std::string> FinishSteps::drain_rotation_outbox(const CycleEnv& env) const {
  auto drained = rotation_outbox::drain_rotation_outbox_from_host(env.runtime, env.host, env.io, env.state);
  if (!drained) return kelo::err(std::string(to_string(drained.error())));
  return *drained;
}

}  // namespace kelo_core::plugins::sync::cycle
