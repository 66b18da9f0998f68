/*
 * Reconciles the local vault.meta with the server's copy in one pass. sync_meta_phase reads and
 * parses both files, settles the easy cases (no server copy, another vault, equal hashes) and
 * works out which side moved since the stored baseline. It then hands over to by_generation when
 * either file has a non-zero generation, and to by_content otherwise. Both act through Phase,
 * which keeps the bytes the decision rests on and goes through while_unchanged before it touches
 * the file or the marker. The baseline hash in the working state links one cycle to the next, so
 * it moves only after an agreement, an upload or a write.
 */
#include "plugins/sync/cycle/meta_phase.hpp"

#include <mutex>
#include <string>

#include "kelo/log/log.hpp"
#include "plugins/sync/account/enroll.hpp"
#include "plugins/sync/account/meta_kind.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/cycle/conflict.hpp"
#include "plugins/sync/cycle/orchestrator.hpp"
#include "plugins/sync/cycle/roster.hpp"
#include "vault_meta_incoming.hpp"
#include "password_side.hpp"
#include "protocol/identity/group_roster.hpp"
#include "protocol/vault/vault_meta_ntv7.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"
#include "vault_meta_lock.hpp"

namespace kelo_core::plugins::sync::orchestrator {

namespace fs = std::filesystem;
namespace v2 = protocol::vault_meta_v0_2;
using Bytes = std::vector<std::uint8_t>;
using kelo_core::http::HttpMethod;
using protocol::vault_meta::SealedRoster;
using protocol::vault_meta::VaultMeta;
using O = MetaPhaseOutcome;

std::string_view to_string(MetaPhaseOutcome o) noexcept {
  // The names come from the same macro list that declares the enum, so an outcome added there is
  // named here as well.
  return KELO_ENUM_NAMES(MetaPhaseOutcome, KELO_META_PHASE_OUTCOMES).name(o, "MetaPhaseOutcome");
}

namespace {


void log_info(std::string_view message, std::string_view event) {
  kelo::log::info(kMetaPhaseLogTarget, message, {{"stage", "meta_phase"}, {"event", event}});
}
void log_warn(std::string_view message, std::string_view event) {
  kelo::log::warn(kMetaPhaseLogTarget, message, {{"stage", "meta_phase"}, {"event", event}});
}

// The view points into the caller's bytes and lives no longer than they do. Fewer than four bytes
// give an empty view, which equals none of the magics it is compared with.
std::string_view magic_of(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() < 4) return {};
  return {reinterpret_cast<const char*>(bytes.data()), 4};
}

// ---- the server's copy and whether this vault's keys vouch for it ----------

struct OpenedTail {
  v2::B2bVaultMeta tail;
  protocol::subkey::GroupKey group_key;
};

// Only whether the roster opens matters; its content is dropped. The hash and the epoch come from
// the tail itself, so this shows that the tail and the key fit together, not that the tail is
// recent.
bool roster_opens(const v2::B2bVaultMeta& tail, const protocol::subkey::GroupKey& key) {
  return protocol::person_invite::open_group_roster(key, tail.meta.account_number_hash.bytes, tail.group_key_epoch,
                                                    tail.sealed_group_roster)
      .has_value();
}

// The tail's group key under the owner root key; none when either fails.
std::optional<OpenedTail> open_owner_tail(std::span<const std::uint8_t> bytes, KeySpan32 root_key) {
  auto tail = protocol::vault_meta_ntv7::parse_b2b_tail_any(bytes);
  if (!tail) return std::nullopt;
  auto key = v2::unlock_group_key_ntv6(*tail, root_key);
  if (!key) return std::nullopt;
  return OpenedTail{std::move(*tail), std::move(*key)};
}

// Why a served copy may not be written here; none when it may.
std::optional<std::string_view> refusal_of(const MetaPhaseInput& in, std::span<const std::uint8_t> bytes,
                                           const VaultMeta& core) {
  if (!protocol::types::validate_kdf_params(core.kdf_params)) return "kdf_params";
  // The ceiling itself is still allowed: with a ceiling of 65536, a copy asking for 65536 passes
  // and one asking for 65537 is refused. Without a ceiling the check is skipped.
  if (in.kdf_ceiling_kib && core.kdf_params.memory_kib > *in.kdf_ceiling_kib) return "kdf_ceiling";
  const bool tail = v2::has_b2b_tail(bytes);
  // An owner device proves the copy from the root key: the items key must open, and if there is a
  // group tail, its group key and roster must open too. A copy without a tail passes on the items
  // key alone.
  if (in.owner_root_key) {
    const auto version = vault_unlock::password_side_version(bytes);
    if (!vault_unlock::open_items_key_with_root(bytes, version, *in.owner_root_key, core)) return "items_key";
    if (tail) {
      auto opened = open_owner_tail(bytes, *in.owner_root_key);
      if (!opened || !roster_opens(opened->tail, opened->group_key)) return "group_tail";
    }
    return std::nullopt;
  }
  // A member device has no root key, so the group tail is all it can test. Without a tail or a
  // group key nothing can be proved, and the copy is refused.
  if (!tail || !in.group_key) return "no_key";
  auto parsed = protocol::vault_meta_ntv7::parse_b2b_tail_any(bytes);
  if (!parsed) return "group_tail";
  const protocol::subkey::GroupKey key(*in.group_key);
  if (!v2::unlock_items_key_ntv6(*parsed, key) || !roster_opens(*parsed, key)) return "group_tail";
  return std::nullopt;
}

// Reduces the reason to yes or no for the callers; the reason itself survives only in the log.
bool admissible(const MetaPhaseInput& in, std::span<const std::uint8_t> bytes, const VaultMeta& core) {
  const auto reason = refusal_of(in, bytes, core);
  if (!reason) return true;
  kelo::log::warn(kMetaPhaseLogTarget, "refusing a served vault.meta that this vault's keys do not vouch for",
                  {{"stage", "meta_phase"}, {"event", "meta_adoption_refused"}, {"reason", *reason}});
  return false;
}

// ---- acting on a decision ---------------------------------------------------

enum class Guarded : std::uint8_t { Done, Changed, Failed };

// Runs `act` under the vault.meta writer lock, only while the file still
// holds `decided_on`.
template <class F>
Guarded while_unchanged(const MetaPhaseInput& in, const Bytes& decided_on, F&& act) {
  // Held until `act` returns, so no other holder of this lock can get in between the comparison
  // and the change. Keep `act` short and free of requests.
  std::lock_guard lock(vault_meta_lock::vault_meta_writer_lock());
  auto now = in.io.read(in.vault_root / "vault.meta");
  // A file that can't be read counts as changed, so `act` never runs on a guess. The whole content
  // is compared, not a timestamp.
  if (!now || *now != decided_on) {
    log_info("vault.meta changed while the phase decided; leaving it to the next cycle", "meta_changed_meanwhile");
    return Guarded::Changed;
  }
  return act() ? Guarded::Done : Guarded::Failed;
}

// A password change that lands after the decision needs its marker to reach the server, so the
// marker goes only if the file is still the one decided on. A failed clearing is ignored: the
// marker stays and a later cycle meets it again.
void clear_marker_if_unchanged(const MetaPhaseInput& in, const Bytes& decided_on) {
  (void)while_unchanged(in, decided_on, [&] {
    (void)state::clear_vault_meta_dirty(in.io, in.vault_root);
    return true;
  });
}

// The snapshot one decision is based on. `in` is a reference and `bearer` a view, so the input and
// the token's storage must outlive it. The methods are const but still change the sync state
// through `in.working`.
struct Phase {
  const MetaPhaseInput& in;
  Bytes local;
  std::string local_hash;
  std::string_view bearer;

  // Called without the writer lock, since it waits on the network. The error is reduced to false,
  // and the callers choose the outcome.
  bool upload(std::span<const std::uint8_t> bytes) const {
    return static_cast<bool>(enroll::put_vault_meta(in.transport, bearer, bytes));
  }

  // After the local file reached the server.
  O pushed() const {
    // This is the hash of the bytes sent, even if the file has moved on. If B was uploaded and the
    // file now holds C, the next cycle compares C with baseline B, sees only the local side
    // changed and can push C.
    in.working.meta_baseline_hex = local_hash;
    clear_marker_if_unchanged(in, local);
    return O::Pushed;
  }

  // Writes `bytes` over the file the phase decided on; the baseline becomes
  // their hash, the marker goes, and a new generation or epoch drops every
  // blob baseline.
  O write(const Bytes& bytes, bool drop_blobs, O success, bool clear_marker = true) const {
    const auto done = while_unchanged(in, local, [&] {
      if (!in.io.write(in.vault_root / "vault.meta", bytes, kelo_format::WriteOptions::vault_file())) return false;
      // Cleared under the same lock as the write, so a marker set by a later holder of the lock
      // can't be erased by mistake.
      if (clear_marker) (void)state::clear_vault_meta_dirty(in.io, in.vault_root);
      return true;
    });
    // The sync state is touched only below these two returns. After a lost race or a failed write
    // it still describes the old file.
    if (done == Guarded::Changed) return O::Unchanged;
    if (done == Guarded::Failed) return O::Refused;
    if (drop_blobs) in.working.blobs.clear();
    in.working.meta_baseline_hex = sha256_hex(bytes);
    return success;
  }
};

// Compares the stored bytes without opening anything; a difference in any one of the three fields
// counts.
bool password_sides_differ(const VaultMeta& a, const VaultMeta& b) {
  return a.password_salt != b.password_salt || a.password_nonce != b.password_nonce ||
         a.password_wrapped_root_key != b.password_wrapped_root_key;
}

// A missing membership section and a section without a roster both come out as none.
std::optional<SealedRoster> roster_of(const VaultMeta& m) {
  if (!m.membership) return std::nullopt;
  return m.membership->roster;
}

// Both files of a group-tail generation.
O by_generation(const Phase& p, const Bytes& server, const VaultMeta& server_core, bool local_changed,
                bool remote_changed) {
  const auto& in = p.in;
  const bool owner = in.owner_root_key.has_value();
  const auto lg = v2::vault_meta_generation(p.local);
  const auto sg = v2::vault_meta_generation(server);
  // The server is behind, for example at generation 0 while this device is at 1. Only an owner
  // that may push publishes the transition; a failed upload is refused and leaves baseline and
  // marker as they were.
  if (sg < lg) {
    if (!owner || !in.push_allowed || !p.upload(p.local)) return O::Refused;
    log_info("published a local vault generation transition to the server", "meta_generation_pushed");
    return p.pushed();
  }
  if (sg > lg) {
    if (!owner) {
      log_warn("holding an unverified vault generation transition on a member device",
               "meta_generation_held_for_member");
      return O::Refused;
    }
    auto opened = open_owner_tail(server, *in.owner_root_key);
    // admissible tests the tail only when there is one. Here a tail is required, so it is opened
    // first.
    if (!opened || !roster_opens(opened->tail, opened->group_key)) return O::Refused;
    if (!admissible(in, server, server_core)) return O::Refused;
    // Generation 1 is written straight away, and the blob baselines are dropped with it. From
    // generation 2 on, the copy is only staged below.
    if (sg == 1) {
      const auto outcome = p.write(server, true, O::Adopted);
      if (outcome == O::Adopted) log_info("adopted a peer's vault generation transition", "meta_generation_adopted");
      return outcome;
    }
    const auto staged = while_unchanged(in, p.local, [&] {
      vault_migrate::adopt::stage_incoming_meta(in.io, in.vault_root, server);
      return true;
    });
    if (staged == Guarded::Changed) return O::Unchanged;
    log_info("staged a newer person-wrapped vault generation for the next unlock to prove", "meta_generation_staged");
    // Refused although staging went through: this path neither writes vault.meta nor moves the
    // baseline, so the local file is still the one in force.
    return O::Refused;
  }

  // The generations are equal from here on, so the group-key epoch decides before the hashes do.
  const auto local_tail = protocol::vault_meta_ntv7::parse_b2b_tail_any(p.local);
  const auto server_tail = protocol::vault_meta_ntv7::parse_b2b_tail_any(server);
  if (!local_tail || !server_tail) return O::Refused;
  if (server_tail->group_key_epoch > local_tail->group_key_epoch) {
    if (!owner) {
      log_info("holding a newer group-key epoch until the member's package verifies it", "ntv6_epoch_held_for_member");
      return O::Refused;
    }
    // The key and the roster are tried separately so that the log tells which one failed.
    // admissible then adds the key-derivation limits and the items key.
    auto key = v2::unlock_group_key_ntv6(*server_tail, *in.owner_root_key);
    if (!key) {
      log_warn("refusing a newer group-key epoch whose owner wrap does not open", "ntv6_epoch_unverified");
      return O::Refused;
    }
    if (!roster_opens(*server_tail, *key)) {
      log_warn("refusing a newer group-key epoch whose roster does not open", "ntv6_epoch_unverified");
      return O::Refused;
    }
    if (!admissible(in, server, server_core)) return O::Refused;
    const auto outcome = p.write(server, true, O::Adopted);
    if (outcome == O::Adopted)
      log_info("adopted a newer group-key epoch and queued the M1 header refresh", "ntv6_epoch_adopted");
    return outcome;
  }
  // Tested before the change flags, so a server copy at epoch 3 can't replace a local one at epoch
  // 4, even when the hashes say that only the server moved.
  if (server_tail->group_key_epoch < local_tail->group_key_epoch) {
    log_warn("refusing a lower group-key epoch as a rollback", "ntv6_epoch_rollback_refused");
    return O::Refused;
  }
  if (remote_changed && !local_changed) {
    if (!admissible(in, server, server_core)) return O::Refused;
    return p.write(server, false, O::Adopted);
  }
  if (local_changed && !remote_changed) {
    // A member device never uploads a file of this kind. When an owner's upload fails, marker and
    // baseline stay, so the next cycle finds the same local change.
    if (!owner || !in.push_allowed) return O::Unchanged;
    return p.upload(p.local) ? p.pushed() : O::Unchanged;
  }
  // Only the case where both sides changed gets here, as two unchanged sides would have had equal
  // hashes. Files with a group tail are not merged.
  return O::Refused;
}

// Both files "KLV1" or "NTV5".
O by_content(const Phase& p, const Bytes& server, const VaultMeta& local_core, const VaultMeta& server_core,
             bool local_changed, bool remote_changed) {
  const auto& in = p.in;
  const auto& id = local_core.account_number_hash.bytes;
  if (remote_changed && !local_changed) {
    // Without a baseline the server always counts as changed, which says nothing about who changed
    // the password. Adopting could then bring back an older password, so differing wraps stop the
    // phase.
    if (!in.working.meta_baseline_hex && password_sides_differ(local_core, server_core)) {
      log_warn("refusing to adopt: password-side wraps differ and no baseline says which moved",
               "credential_ambiguous");
      return O::CredentialAmbiguous;
    }
    // The merge serves only as a test that the two copies can be reconciled; its result is
    // dropped.
    if (!conflict::merge_vault_meta(local_core, server_core, true)) return O::Refused;
    Bytes bytes;
    if (v2::meta_version_of(server) == v2::MetaVersion::V0_1) {
      // Taken byte for byte, so the new baseline equals the server's hash and the next cycle finds
      // agreement.
      bytes = server;
    } else {
      VaultMeta record = server_core;
      // The server's fields win, but the local membership and person binding are kept; the roster
      // alone becomes the union of both sides.
      record.membership = local_core.membership;
      record.person_binding = local_core.person_binding;
      merge_roster_extension(in.owner_root_key, record, roster_of(local_core), roster_of(server_core), id);
      bytes = v2::serialize_vault_meta_v0_2(record);
    }
    // Checks the bytes about to be written, which may be the rebuilt record and not what the
    // server sent.
    if (!admissible(in, bytes, server_core)) return O::Refused;
    return p.write(bytes, false, O::Adopted);
  }
  if (local_changed && !remote_changed) {
    if (!in.push_allowed) return O::Unchanged;
    return p.upload(p.local) ? p.pushed() : O::Unchanged;
  }

  const auto version = v2::meta_version_of(p.local);
  if (version != v2::meta_version_of(server)) return O::Refused;
  // The choice depends only on the two wraps, not on which device merges. If the server's wrap is
  // the larger, it wins here; on a device holding that copy locally, the same comparison keeps it
  // as the local one. On a tie the local side is preferred.
  const bool prefer_server = server_core.password_wrapped_root_key > local_core.password_wrapped_root_key;
  auto merged = conflict::merge_vault_meta(local_core, server_core, prefer_server);
  if (!merged) return O::Refused;
  merge_roster_extension(in.owner_root_key, *merged, roster_of(local_core), roster_of(server_core), id);
  Bytes bytes;
  if (version == v2::MetaVersion::V0_2) {
    bytes = v2::serialize_vault_meta_v0_2(*merged);
  } else {
    const auto core = protocol::vault_meta::serialize_vault_meta(*merged);
    bytes.assign(core.begin(), core.end());
  }
  // The marker is left alone here because the server doesn't have the merged bytes yet; the steps
  // below settle it.
  const auto written = p.write(bytes, false, O::Merged, false);
  if (written != O::Merged) return written;
  if (bytes == server) {
    // Compared with the merged bytes, because the file no longer holds `p.local` and a check
    // against that would always report a change.
    clear_marker_if_unchanged(in, bytes);
    return O::Merged;
  }
  // A merge the server did not take leaves the marker set: without it the
  // next cycle would see only the server's side changed and adopt its copy
  // back over the merge.
  if (in.push_allowed && p.upload(bytes)) {
    clear_marker_if_unchanged(in, bytes);
  } else {
    (void)state::mark_vault_meta_dirty(in.io, in.vault_root);
  }
  return O::Merged;
}

}  // namespace

MetaPhaseOutcome sync_meta_phase(const MetaPhaseInput& in) {
  // 1-2. The local file.
  auto read = in.io.read(in.vault_root / "vault.meta");
  if (!read) return O::Unchanged;
  auto local_core = v2::parse_vault_meta_any(*read);
  if (!local_core) return O::Refused;

  // 3-4. Marker and bearer.
  const bool dirty = state::is_vault_meta_dirty(in.io, in.vault_root);
  MetaPhaseInput gated = in;
  // A set marker allows the upload even in a pull-only cycle. The input is const, so the flag is
  // changed in a copy; `working` is a reference and still reaches the caller's state.
  gated.push_allowed = in.push_allowed || dirty;
  const auto& member_token = in.working.owner_member_token_hex;
  // Hashed before the next statement moves the bytes away.
  const std::string local_hash = sha256_hex(*read);
  const Phase q{gated, std::move(*read), local_hash,
                member_token && !member_token->empty() ? std::string_view(*member_token) : in.bearer};

  // 5. The server's copy.
  auto got = in.transport.request(HttpMethod::Get, "/vault.meta", {}, q.bearer);
  if (!got) return O::Refused;
  if (got->status == 404) {
    // A server without a copy gets this one only when the marker is set; a missing file alone does
    // not make an unmarked device upload.
    if (!dirty || !q.upload(q.local)) return O::Unchanged;
    return q.pushed();
  }
  if (got->status != 200) return O::Refused;
  const Bytes server = std::move(got->body);

  // 6. Another vault's file is never reconciled with this one.
  auto server_core = v2::parse_vault_meta_any(server);
  if (!server_core) return O::Refused;
  // Tested before any hash or generation, so no later branch can push over, merge with or adopt
  // another vault's file.
  if (server_core->account_number_hash != local_core->account_number_hash) {
    kelo::log::warn(kMetaPhaseLogTarget, "refusing a served vault.meta that this vault's keys do not vouch for",
                    {{"stage", "meta_phase"}, {"event", "meta_adoption_refused"}, {"reason", "vault_id"}});
    return O::Refused;
  }
  const std::string server_hash = sha256_hex(server);

  // 7. Agreement.
  if (server_hash == q.local_hash) {
    // This also settles an upload that arrived but whose answer was lost: the hashes match, so the
    // baseline catches up and the marker goes.
    in.working.meta_baseline_hex = q.local_hash;
    clear_marker_if_unchanged(q.in, q.local);
    return O::Unchanged;
  }

  // 8. Who moved.
  const auto& baseline = in.working.meta_baseline_hex;
  // With baseline A, local B and server A mean a push, local A and server B an adoption, and local
  // B and server C a change on both sides. The marker makes the local side count as changed even
  // when its hash equals the baseline. Without a baseline, only the marker can show a local
  // change.
  const bool local_changed = dirty || (baseline && *baseline != q.local_hash);
  const bool remote_changed = !baseline || *baseline != server_hash;

  // 9-10.
  if (v2::vault_meta_generation(q.local) != 0 || v2::vault_meta_generation(server) != 0)
    return by_generation(q, server, *server_core, local_changed, remote_changed);
  return by_content(q, server, *local_core, *server_core, local_changed, remote_changed);
}

std::optional<std::vector<std::uint8_t>> server_meta_of_newer_generation(const transport::SyncTransport& t,
                                                                         std::optional<std::string_view> bearer,
                                                                         const kelo_format::VaultIo& io,
                                                                         const fs::path& vault_root) {
  auto local = io.read(vault_root / "vault.meta");
  if (!local || magic_of(*local) != "KLV1") return std::nullopt;
  auto got = t.request(HttpMethod::Get, "/vault.meta", {}, bearer);
  if (!got || got->status != 200) return std::nullopt;
  const auto magic = magic_of(got->body);
  // The accepted magics are listed, so an unknown or too short one gives none instead of passing
  // as newer. `magic` points into the body, which is moved out only after this last use.
  if (magic != "NTV5" && magic != "NTV6" && magic != "NTV7" && magic != "NTV8") return std::nullopt;
  return std::move(got->body);
}

namespace {

// Tells three cases apart: no roster (not had, readable), an opened one (had, readable) and one
// that failed to open or parse (had, not readable).
struct RosterSide {
  roster::LocalRoster roster;
  bool had = false;
  bool readable = true;
};

RosterSide read_side(KeySpan32 root_key, const std::optional<SealedRoster>& sealed,
                     const protocol::vault_meta::Id16& vault_id) {
  if (!sealed) return {};
  // Starts as unreadable, so each early return below reports a failure; only a complete parse
  // turns it around.
  RosterSide side{{}, true, false};
  std::optional<roster::LocalRoster> parsed;
  {
    // The plaintext is wiped as it goes out of scope, right after parsing.
    auto plain = v2::unseal_membership_roster(root_key, *sealed, vault_id);
    if (!plain) return side;
    parsed = roster::parse_roster(*plain);
  }
  if (!parsed) return side;
  side.roster = std::move(*parsed);
  side.readable = true;
  return side;
}

constexpr std::string_view kSkipped = "roster_merge_skipped";

}  // namespace

void merge_roster_extension(std::optional<KeySpan32> owner_root_key, VaultMeta& merged,
                            const std::optional<SealedRoster>& local, const std::optional<SealedRoster>& server,
                            const protocol::vault_meta::Id16& vault_id, kelo_core::rng::RandomSource& rng) {
  if (!owner_root_key) {
    kelo::log::warn(kMetaPhaseLogTarget, "roster extension merge skipped: no root key, transplanted membership stands as-is",
                    {{"stage", "meta_phase"}, {"event", kSkipped}, {"reason", "no_root_key"}});
    return;
  }
  const auto l = read_side(*owner_root_key, local, vault_id);
  const auto s = read_side(*owner_root_key, server, vault_id);
  // Both sides must be readable. Treating a failed side as empty would drop its members from the
  // union without notice.
  if (!l.readable || !s.readable) {
    kelo::log::warn(kMetaPhaseLogTarget, "roster extension merge skipped: a roster envelope failed to unseal or parse",
                    {{"stage", "meta_phase"},
                     {"event", kSkipped},
                     {"reason", "unreadable_envelope"},
                     {"local_had_roster", l.had},
                     {"remote_had_roster", s.had}});
    return;
  }
  if (!l.had && !s.had) return;
  auto all = roster::merge_rosters(l.roster, s.roster);
  std::optional<SealedRoster> sealed;
  // With {a, b} on the server and {a} here, the union equals the server's roster and its envelope
  // is reused. The server is tried first, so when both sides hold the same roster its bytes are
  // the ones kept.
  if (s.had && all == s.roster) {
    sealed = *server;
  } else if (l.had && all == l.roster) {
    sealed = *local;
  } else {
    protocol::vault_meta::Nonce24 nonce{};
    if (!rng.try_fill_bytes(nonce)) {
      kelo::log::warn(kMetaPhaseLogTarget, "roster extension merge skipped: nonce randomness unavailable, union not sealed",
                      {{"stage", "meta_phase"}, {"event", kSkipped}, {"reason", "csprng"}});
      return;
    }
    auto text = roster::encode_roster(all);
    // An encoding failure is turned into the seal's error type, so both problems take the same
    // exit below.
    auto resealed = text ? v2::seal_membership_roster_raw(*owner_root_key, *text, vault_id, nonce)
                         : kelo::Result<SealedRoster, protocol::ProtocolError>(
                               kelo::err(protocol::ProtocolError::InvalidVaultMeta));
    if (!resealed) {
      kelo::log::warn(kMetaPhaseLogTarget, "roster extension merge skipped: reseal of the merged union failed",
                      {{"stage", "meta_phase"},
                       {"event", kSkipped},
                       {"reason", "seal"},
                       {"union_members", static_cast<std::uint64_t>(all.size())}});
      return;
    }
    sealed = std::move(*resealed);
  }
  // The only place that changes `merged`, which is why each early return above leaves its
  // membership as it came in.
  if (merged.membership) merged.membership->roster = std::move(sealed);
}

void merge_roster_extension(std::optional<KeySpan32> owner_root_key, VaultMeta& merged,
                            const std::optional<SealedRoster>& local, const std::optional<SealedRoster>& server,
                            const protocol::vault_meta::Id16& vault_id) {
  // The overload the phase itself calls, with the system's randomness; the other one lets the
  // caller supply the source.
  kelo_core::rng::OsRng rng;
  merge_roster_extension(owner_root_key, merged, local, server, vault_id, rng);
}

}  // namespace kelo_core::plugins::sync::orchestrator
