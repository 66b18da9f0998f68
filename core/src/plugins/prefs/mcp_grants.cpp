/*
 * Keeps the folder permissions of MCP connections and the queue of requests for more access. A
 * request is queued, then accepted, which may widen the connection's grant, or dismissed; grants
 * can also be set, revoked or have their folder paths rewritten. Changes that can grow the record
 * are made on a clone and copied back only if the result fits the size budget, so a change that
 * does not fit leaves the stored record as it was. Connection names are normalized first, because
 * they are the keys that join grants and requests. A false or zero result means nothing took
 * effect, while an error means bad input or a failed read or write.
 */
#include "kelo_core/prefs.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "folder_key.hpp"
#include "kelo/log/log.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/text.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_core/plugins/prefs/mcp_queue.hpp"
#include "kelo_core/plugins/prefs/mcp_scope.hpp"
#include "plugins/prefs/mcp_grants.hpp"
#include "plugins/prefs/set_mutation.hpp"
#include "plugins/prefs/store.hpp"
#include "kelo_core/plugins/prefs/field_clocks.hpp"
#include "protocol/prefs/codec.hpp"

namespace kelo_core::plugins::prefs::mcp_grants {

namespace fs = std::filesystem;
namespace queue = mcp::queue;
namespace scope = mcp::scope;
using protocol::prefs::McpConnectionGrant;
using protocol::prefs::McpWriteRequest;
using protocol::prefs::mcp::McpScopeModel;

namespace {

constexpr std::string_view kMcpLogTarget = commands::kLogTarget;

// The plain write path. The two writers that must be able to answer NothingToWrite call
// update_prefs_with_dir_if instead and stamp the field clocks themselves.
WriteResult<void> mcpg_update(const CommandEnv& env, const fs::path& root, const commands::PrefsChange& change) {
  return commands::update_prefs_with_dir(root, env.io, env.host, env.state, env.hooks, change);
}

// Sorting comes first because std::unique removes only neighbouring duplicates.
void mcpg_sort_unique(std::vector<std::string>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

// Uses find rather than operator[], which would create an empty grant for an unknown name. The
// pointer leads into the record passed in, so it must not be used after that record is replaced or
// the entry erased.
McpConnectionGrant* mcpg_grant_of(PrefsView& record, const std::string& name) {
  const auto it = record.mcp_connections.find(name);
  return it == record.mcp_connections.end() ? nullptr : &it->second;
}

}  // namespace

// NFC gives one key to names that look the same but are encoded differently, such as "é" as one
// code point or as "e" plus an accent. Case is kept, so "Mail" and "mail" are different
// connections. An empty name gives nullopt.
std::optional<std::string> normalize_connection_name(std::string_view name) {
  std::string n = text::nfc(name);
  if (n.empty()) return std::nullopt;
  return n;
}

// Measures the whole record, not just the grants, so growth in unrelated preferences also uses up
// this budget. A length equal to kGrantBudget still fits.
bool mcp_grant_fits(const PrefsView& record) {
  return protocol::prefs::codec::canonical_plaintext_len(record) <= kGrantBudget;
}


// ---- access requests ------------------------------------------------------

WriteResult<bool> enqueue_mcp_write_request_with_dir(const CommandEnv& env, const fs::path& root,
                                                     std::string_view connection, std::string_view folder,
                                                     std::string_view verb, std::string_view summary,
                                                     McpRequestKind kind) {
  auto name = normalize_connection_name(connection);
  if (!name) return kelo::err(PrefsWriteError(PrefsWriteErrorKind::InvalidValue));
  // Read once, outside the callback, so the request carries the time of the call and not the time
  // the write got its turn.
  const std::uint64_t requested_at = env.host.now_unix_secs();
  bool queued = false;
  auto written = mcpg_update(env, root, [&](PrefsView& record) {
    McpWriteRequest request{*name, std::string(folder), requested_at, std::string(summary), std::string(verb), kind};
    // The queue is changed on a clone so that the size can be tested before the record is touched.
    PrefsView copy = record.clone();
    const bool accepted = queue::enqueue(copy.mcp_write_requests, std::move(request));
    // Too large is not an error: the record stays unchanged, queued stays false, and the caller
    // gets false.
    if (!mcp_grant_fits(copy)) return;
    // The clone is stored whatever enqueue answered; the answer only decides what is reported
    // back.
    record = std::move(copy);
    queued = accepted;
  });
  if (!written) return kelo::err(written.error());
  kelo::log::info(kMcpLogTarget, "", {{"event", "prefs_written"}, {"field", "mcp_write_requests"}, {"grew", queued}});
  return queued;
}

WriteResult<bool> enqueue_mcp_write_request_from_host(const CommandEnv& env, std::string_view connection,
                                                      std::string_view folder, std::string_view verb,
                                                      std::string_view summary) {
  auto root = commands::setter_root(env);
  if (!root) return kelo::err(root.error());
  return enqueue_mcp_write_request_with_dir(env, *root, connection, folder, verb, summary, McpRequestKind::Write);
}

// Read requests share the queue with write requests and differ by kind. They carry an empty
// summary.
WriteResult<bool> enqueue_mcp_read_request_from_host(const CommandEnv& env, std::string_view connection,
                                                     std::string_view folder, std::string_view verb) {
  auto root = commands::setter_root(env);
  if (!root) return kelo::err(root.error());
  return enqueue_mcp_write_request_with_dir(env, *root, connection, folder, verb, "", McpRequestKind::Read);
}

namespace {

// A stamp later than now, as after the clock was set back, does not count as recent. Testing that
// first also keeps the unsigned subtraction from wrapping. With now at 1000, a stamp of 990 has
// age 10 and is recent if the window is longer than 10; a stamp of 1010 is not recent and gets
// replaced by 1000.
bool stamped_lately(const McpConnectionGrant& grant, std::uint64_t now) {
  return grant.last_used_at && *grant.last_used_at <= now && now - *grant.last_used_at < kLastUsedRefreshSecs;
}

}  // namespace

WriteResult<bool> touch_mcp_connection_last_used_with_dir(const CommandEnv& env, const fs::path& root,
                                                         std::string_view connection) {
  auto name = normalize_connection_name(connection);
  // An unusable name answers false here, where the other calls return InvalidValue: with no such
  // connection there is nothing to stamp.
  if (!name) return false;
  const std::uint64_t now = env.host.now_unix_secs();
  // Most calls find a fresh stamp: they are answered without the write lock.
  {
    auto seen = commands::prefs_read_from_host(env.host, env.state, env.io);
    // A failed read also ends quietly with false, so only a failure of the write itself reaches
    // the caller as an error.
    if (!seen) return false;
    const auto* grant = mcpg_grant_of(*seen, *name);
    if (!grant || stamped_lately(*grant, now)) return false;
  }
  bool stamped = false;
  auto written = commands::update_prefs_with_dir_if(
      root, env.io, env.state, env.hooks, nullptr, [&](PrefsView& record, const PrefsView& before) {
        auto* grant = mcpg_grant_of(record, *name);
        // Checked again on the record being written, since another call may have stamped or
        // revoked the grant after the read above.
        if (!grant || stamped_lately(*grant, now) || grant->last_used_at == now) return commands::Mutated::NothingToWrite;
        grant->last_used_at = now;
        // The clocks must be stamped after the change, as they come from comparing the record with
        // before. They run in milliseconds, while last_used_at is in seconds.
        sync::prefs_merge::stamp_changed_shared_fields(before, record, env.host.now_unix_millis());
        stamped = true;
        return commands::Mutated::Write;
      });
  if (!written) return kelo::err(written.error());
  return stamped;
}

WriteResult<bool> touch_mcp_connection_last_used_from_host(const CommandEnv& env, std::string_view connection) {
  auto root = commands::setter_root(env);
  if (!root) return kelo::err(root.error());
  return touch_mcp_connection_last_used_with_dir(env, *root, connection);
}

WriteResult<bool> accept_mcp_write_request_with_dir(const CommandEnv& env, const fs::path& root,
                                                    std::string_view connection, std::string_view folder) {
  auto name = normalize_connection_name(connection);
  if (!name) return kelo::err(PrefsWriteError(PrefsWriteErrorKind::InvalidValue));
  bool extended = false;
  auto written = mcpg_update(env, root, [&](PrefsView& record) {
    PrefsView copy = record.clone();
    // Taking the request out of the clone is the first step, so no folder is granted without a
    // queued write request for it. If none matches, the record is left alone.
    const auto request = queue::take(copy.mcp_write_requests, *name, folder, McpRequestKind::Write);
    if (!request) return;
    const auto quiet = scope::quiet_folders(copy);
    McpConnectionGrant* grant = mcpg_grant_of(copy, *name);
    bool covered = false;
    // The request may have waited while the grant was changed or revoked, so coverage is worked
    // out from the current grants and quiet folders.
    if (grant) {
      const auto s = scope::resolve_grant_scope(copy.mcp_connections, *name, quiet);
      covered = s && s->covers_folder(request->folder);
    }
    bool added = false;
    // The folder is added only if the target is Covered and it is not yet listed. The grant is
    // dereferenced without a null test here, which relies on accept_target not answering Covered
    // when there is no grant.
    if (queue::accept_target(grant, request->folder, covered) == queue::AcceptTarget::Covered &&
        std::find(grant->write_folders.begin(), grant->write_folders.end(), request->folder) ==
            grant->write_folders.end()) {
      grant->write_folders.push_back(request->folder);
      // Keeps the list in order after the append, as elsewhere in this code write folders are
      // sorted too.
      std::sort(grant->write_folders.begin(), grant->write_folders.end());
      added = true;
    }
    // Over budget, the clone is dropped whole, so the request remains queued and can be accepted
    // later.
    if (!mcp_grant_fits(copy)) return;
    // Stores the clone even when no folder was added: the request is then used up and the caller
    // gets false.
    record = std::move(copy);
    extended = added;
  });
  if (!written) return kelo::err(written.error());
  kelo::log::info(kMcpLogTarget, "",
                  {{"event", "prefs_written"},
                   {"field", "mcp_connections"},
                   {"accepted", extended},
                   {"write_scope_extended", extended}});
  return extended;
}

WriteResult<bool> accept_mcp_write_request_from_host(const CommandEnv& env, std::string_view connection,
                                                     std::string_view folder) {
  auto root = commands::setter_root(env);
  if (!root) return kelo::err(root.error());
  return accept_mcp_write_request_with_dir(env, *root, connection, folder);
}

WriteResult<bool> accept_mcp_read_request_with_dir(const CommandEnv& env, const fs::path& root,
                                                   std::string_view connection, std::string_view folder) {
  auto name = normalize_connection_name(connection);
  if (!name) return kelo::err(PrefsWriteError(PrefsWriteErrorKind::InvalidValue));
  bool extended = false;
  auto written = mcpg_update(env, root, [&](PrefsView& record) {
    PrefsView copy = record.clone();
    const auto request = queue::take(copy.mcp_write_requests, *name, folder, McpRequestKind::Read);
    if (!request) return;
    McpConnectionGrant* grant = mcpg_grant_of(copy, *name);
    // Read access is widened by changing the exclusions: a returned list replaces the grant's, and
    // no list means the grant stays as it is. The grant may be null here, so the assignment below
    // relies on a list being returned only when a grant exists.
    auto excluded = queue::accept_read_target(grant, request->folder, scope::quiet_folders(copy));
    if (excluded) grant->excluded_folders = std::move(*excluded);
    if (!mcp_grant_fits(copy)) return;
    record = std::move(copy);
    // Still true after the move above, because moving the list out does not empty the optional
    // itself.
    extended = excluded.has_value();
  });
  if (!written) return kelo::err(written.error());
  kelo::log::info(kMcpLogTarget, "",
                  {{"event", "prefs_written"},
                   {"field", "mcp_connections"},
                   {"accepted", extended},
                   {"read_scope_extended", extended}});
  return extended;
}

WriteResult<bool> accept_mcp_read_request_from_host(const CommandEnv& env, std::string_view connection,
                                                    std::string_view folder) {
  auto root = commands::setter_root(env);
  if (!root) return kelo::err(root.error());
  return accept_mcp_read_request_with_dir(env, *root, connection, folder);
}

WriteResult<bool> dismiss_mcp_write_request_with_dir(const CommandEnv& env, const fs::path& root,
                                                     std::string_view connection, std::string_view folder,
                                                     McpRequestKind kind) {
  auto name = normalize_connection_name(connection);
  if (!name) return kelo::err(PrefsWriteError(PrefsWriteErrorKind::InvalidValue));
  bool removed = false;
  auto written = mcpg_update(env, root, [&](PrefsView& record) {
    // Edits the record directly, with no clone or budget test, since taking an entry out does not
    // make the record larger. The kind must match, so dismissing a read request leaves a write
    // request for the same folder in the queue.
    removed = queue::take(record.mcp_write_requests, *name, folder, kind).has_value();
  });
  if (!written) return kelo::err(written.error());
  return removed;
}

WriteResult<bool> dismiss_mcp_write_request_from_host(const CommandEnv& env, std::string_view connection,
                                                      std::string_view folder, McpRequestKind kind) {
  auto root = commands::setter_root(env);
  if (!root) return kelo::err(root.error());
  return dismiss_mcp_write_request_with_dir(env, *root, connection, folder, kind);
}

// ---- grants ---------------------------------------------------------------

WriteResult<GrantPlan> plan_mcp_connection_grant(const HostCtx& host, const GrantRequest& request) {
  // Prepares everything that does not depend on the stored record, so bad input is refused before
  // any write begins.
  auto name = normalize_connection_name(request.name);
  if (!name) return kelo::err(PrefsWriteError(PrefsWriteErrorKind::InvalidValue));
  GrantPlan plan;
  plan.name = std::move(*name);
  plan.approved_at = host.now_unix_secs();
  plan.excluded_folders = set_mutation::canonical_input_folder_set(request.excluded_folders);
  plan.write_folders = set_mutation::canonical_input_folder_set(request.write_folders);
  plan.disabled_verbs = set_mutation::trimmed_string_set(request.disabled_verbs);
  // The grant's own exclusions need no record; the quiet folders are checked
  // where the record is read for the write.
  const std::set<std::string> excluded(plan.excluded_folders.begin(), plan.excluded_folders.end());
  // A folder cannot be both hidden from a connection and writable by it; one such folder refuses
  // the whole request instead of being dropped from the list.
  for (const auto& w : plan.write_folders)
    if (folder_key::exclusions_cover(excluded, w)) return kelo::err(PrefsWriteError(PrefsWriteErrorKind::InvalidValue));
  return plan;
}

WriteResult<bool> write_mcp_connection_grant(const CommandEnv& env, const fs::path& root, const GrantPlan& plan) {
  bool stored = false;
  bool hidden = false;
  auto written = commands::update_prefs_with_dir_if(
      root, env.io, env.state, env.hooks, nullptr, [&](PrefsView& record, const PrefsView& before) {
        // The quiet folders are read from the record being written, so one added after the plan
        // was made still blocks the grant.
        const auto blocked = scope::hidden_keys(plan.excluded_folders, scope::quiet_folders(record));
        for (const auto& w : plan.write_folders) {
          if (folder_key::exclusions_cover(blocked, w)) {
            // The callback can answer only whether to write, so this flag carries the reason out,
            // and it becomes InvalidValue below.
            hidden = true;
            return commands::Mutated::NothingToWrite;
          }
        }
        PrefsView copy = record.clone();
        McpConnectionGrant grant;
        grant.model = McpScopeModel::Exclude;
        grant.excluded_folders = plan.excluded_folders;
        grant.write_folders = plan.write_folders;
        grant.disabled_verbs = plan.disabled_verbs;
        grant.approved_at = plan.approved_at;
        // The grant is built anew, so approving a connection again would forget when it was last
        // used without this copy. The approval time does change.
        if (const auto* old = mcpg_grant_of(copy, plan.name)) grant.last_used_at = old->last_used_at;
        copy.mcp_connections[plan.name] = std::move(grant);
        // The size is tested before the answered requests are removed, so the room they free does
        // not help the grant to fit.
        if (mcp_grant_fits(copy)) {
          std::erase_if(copy.mcp_write_requests, [&](const McpWriteRequest& r) {
            return r.connection == plan.name &&
                   std::binary_search(plan.write_folders.begin(), plan.write_folders.end(), r.folder);
          });
          record = std::move(copy);
          stored = true;
        }
        // Runs for the over-budget case too; the record then still equals before, and no clock is
        // stamped for the grant.
        sync::prefs_merge::stamp_changed_shared_fields(before, record, env.host.now_unix_millis());
        return commands::Mutated::Write;
      });
  if (!written) return kelo::err(written.error());
  // Must come before the log call, as a blocked grant also gets here without a write error.
  if (hidden) return kelo::err(PrefsWriteError(PrefsWriteErrorKind::InvalidValue));
  kelo::log::info(kMcpLogTarget, "",
                  {{"event", "prefs_written"},
                   {"field", "mcp_connections"},
                   {"accepted", stored},
                   {"excluded_folders", plan.excluded_folders.size()},
                   {"write_folders", plan.write_folders.size()},
                   {"disabled_verbs", plan.disabled_verbs.size()}});
  return stored;
}

WriteResult<bool> set_mcp_connection_grant_with_dir(const CommandEnv& env, const fs::path& root,
                                                    const GrantRequest& request) {
  // Planning and writing are separate steps, so a plan can be made first and written later with
  // the approval time it was given.
  auto plan = plan_mcp_connection_grant(env.host, request);
  if (!plan) return kelo::err(plan.error());
  return write_mcp_connection_grant(env, root, *plan);
}

WriteResult<bool> set_mcp_connection_grant_from_host(const CommandEnv& env, const GrantRequest& request) {
  auto root = commands::setter_root(env);
  if (!root) return kelo::err(root.error());
  return set_mcp_connection_grant_with_dir(env, *root, request);
}

WriteResult<bool> revoke_mcp_connection_with_dir(const CommandEnv& env, const fs::path& root, std::string_view name) {
  auto normalized = normalize_connection_name(name);
  if (!normalized) return kelo::err(PrefsWriteError(PrefsWriteErrorKind::InvalidValue));
  bool removed = false;
  auto written = mcpg_update(env, root, [&](PrefsView& record) {
    // The result tells whether a grant existed. Queued requests are removed either way, so none is
    // left to be accepted after the connection is gone.
    removed = record.mcp_connections.erase(*normalized) > 0;
    std::erase_if(record.mcp_write_requests, [&](const McpWriteRequest& r) { return r.connection == *normalized; });
  });
  if (!written) return kelo::err(written.error());
  kelo::log::info(kMcpLogTarget, "", {{"event", "prefs_written"}, {"field", "mcp_connections"}, {"removed", removed}});
  return removed;
}

WriteResult<bool> revoke_mcp_connection_from_host(const CommandEnv& env, std::string_view name) {
  auto root = commands::setter_root(env);
  if (!root) return kelo::err(root.error());
  return revoke_mcp_connection_with_dir(env, *root, name);
}

WriteResult<std::uint64_t> rewrite_mcp_folder_paths_with_dir(const CommandEnv& env, const fs::path& root,
                                                             std::string_view from, std::string_view to) {
  const std::string old_key = folder_key::canonical_input_folder(from);
  const std::string new_key = folder_key::canonical_input_folder(to);
  // Both paths are compared in canonical form, so a rename that leaves this form unchanged ends
  // here without a write.
  if (old_key == new_key) return std::uint64_t{0};
  std::uint64_t rewritten = 0;
  auto written = mcpg_update(env, root, [&](PrefsView& record) {
    // Counting starts afresh with each run of the callback, so the total belongs to the record
    // being edited.
    rewritten = 0;
    PrefsView copy = record.clone();
    const auto move_entry = [&](std::string& entry) {
      std::string moved = folder_key::reroot(entry, old_key, new_key);
      // An entry that comes back unchanged lies outside the move and is not counted. The total is
      // of entries, not folders: one folder excluded by two grants and named in one request counts
      // as 3.
      if (moved == entry) return;
      entry = std::move(moved);
      ++rewritten;
    };
    for (auto& [name, grant] : copy.mcp_connections) {
      for (auto& e : grant.excluded_folders) move_entry(e);
      for (auto& w : grant.write_folders) move_entry(w);
    }
    // Queued requests move with the grants; otherwise accepting one later would ask for a path
    // that no longer exists.
    for (auto& r : copy.mcp_write_requests) move_entry(r.folder);
    // Quiet folders are not moved with the rest, so a write folder can land
    // inside one (or inside an exclusion moved onto it): such a folder is
    // no longer writable.
    const auto quiet = scope::quiet_folders(copy);
    for (auto& [name, grant] : copy.mcp_connections) {
      // A move can break the sort order or make two entries equal, for instance when the target
      // folder was already listed.
      mcpg_sort_unique(grant.excluded_folders);
      mcpg_sort_unique(grant.write_folders);
      scope::drop_hidden_write_folders(grant, quiet);
    }
    // With nothing moved, the sorting and dropping done on the clone are thrown away with it. Over
    // budget, the old paths all stay, and zero is reported rather than the number that would have
    // moved.
    if (rewritten == 0 || !mcp_grant_fits(copy)) {
      rewritten = 0;
      return;
    }
    record = std::move(copy);
  });
  if (!written) return kelo::err(written.error());
  kelo::log::info(kMcpLogTarget, "", {{"event", "prefs_written"}, {"field", "mcp_connections"}, {"rewritten", rewritten}});
  return rewritten;
}

WriteResult<std::uint64_t> rewrite_mcp_folder_paths_from_host(const CommandEnv& env, std::string_view from,
                                                              std::string_view to) {
  auto root = commands::setter_root(env);
  if (!root) return kelo::err(root.error());
  return rewrite_mcp_folder_paths_with_dir(env, *root, from, to);
}

}  // namespace kelo_core::plugins::prefs::mcp_grants
