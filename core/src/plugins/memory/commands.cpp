// The routing every memory command runs before its one core operation:
// reachable AI data, the vault directory, the AI gate, then the vault's own
// files or, for a member of a shared vault, the person's private record.
#include <nlohmann/json.hpp>

#include "kelo_core/host.hpp"
#include "kelo_core/prefs.hpp"
#include "kelo_core/plugins/memory/person_ai.hpp"
#include "plugins/memory/store.hpp"

namespace kelo_core::plugins::memory {

namespace fs = std::filesystem;
using kelo::err;
using MK = MemoryMutateErrorKind;
using RK = MemoryReadErrorKind;

std::string memory_list_view_json(const std::vector<MemoryListRow>& rows) {
  // An explicit array makes an empty listing print [] and not null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : rows) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["id"] = r.id;
    o["created_at"] = r.created_at;
    // Absent values leave their key out instead of writing null. A row with version 0, no
    // quarantine and no origin prints just id, created_at and updated_at, so a reader must treat a
    // missing key as the default.
    if (r.deleted_at) o["deleted_at"] = *r.deleted_at;
    o["updated_at"] = r.updated_at;
    if (r.version != 0) o["version"] = r.version;
    if (r.quarantined) o["quarantined"] = true;
    if (r.origin) o["origin"] = *r.origin;
    list.push_back(std::move(o));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["rows"] = std::move(list);
  out["cap"] = kMaxLiveEntries;
  return out.dump();
}

namespace {

// Steps common to every command: the directory of an unlocked vault whose
// AI switch is on.
template <class E, class Kind>
kelo::Result<fs::path, E> route(const CommandEnv& env) {
  // The order decides which error a caller sees: a locked slot is reported before a directory
  // problem, and both before a closed gate. E and Kind come as a pair so that reads and changes
  // share these steps and keep their own error types.
  if (!person_ai::ai_slot_unlocked(env.state)) return err(E(Kind::SlotNotUnlocked));
  auto dir = prefs::commands::vault_dir_from_host(env.host, env.state.active_vault_id());
  if (!dir) return err(E::io_error(dir.error().kind));
  // The gate is also closed when the preferences cannot be read, so AiDisabled does not prove that
  // the switch is off.
  if (!memory_gate_open(env.state, env.io, *dir)) return err(E(Kind::AiDisabled));
  return std::move(*dir);
}

// Runs `op(io)` on the vault's files or on the person's record; a writer
// holds the person AI write lock from the open to the last persist.
template <class E, class Kind, class Op>
auto on_store(const CommandEnv& env, const fs::path& dir, bool writer, Op&& op) -> decltype(op(env.io)) {
  if (!person_ai::person_ai_is_private(env.state)) return op(env.io);
  // The lock is declared outside the if so that it lives until op has returned; inside the braces
  // it would be released at once. Being declared before the store, it is also released after the
  // store is destroyed.
  std::unique_lock<std::mutex> lock;
  // The write, delete and seed operations take the memory store's own write lock inside op. The
  // order is therefore person lock first, store lock second, and new code must keep to it.
  if (writer) lock = person_ai::lock_write();
  auto store = person_ai::open_for_active(env.io, dir, env.state);
  if (!store) return err(E(Kind::CatalogUnreadable));
  // The operation must work through the io it is given. A lambda that used env.io here would reach
  // the vault's files and not the person's record.
  return op(**store);
}

}  // namespace

kelo::Result<std::vector<MemoryListRow>, MemoryReadError> memory_list(const CommandEnv& env) {
  auto dir = route<MemoryReadError, RK>(env);
  if (!dir) return err(dir.error());
  return on_store<MemoryReadError, RK>(env, *dir, false, [&](const kelo_format::VaultIo& io) {
    return memory_list_with_dir(env.state, io, *dir);
  });
}

kelo::Result<std::string, MemoryReadError> memory_read(const CommandEnv& env, std::string_view id) {
  auto dir = route<MemoryReadError, RK>(env);
  if (!dir) return err(dir.error());
  return on_store<MemoryReadError, RK>(env, *dir, false, [&](const kelo_format::VaultIo& io) {
    return memory_read_with_dir(env.state, io, *dir, id);
  });
}

kelo::Result<std::string, MemoryMutateError> memory_write_from_host(
    const CommandEnv& env, std::optional<std::string_view> id, std::string_view text,
    std::optional<std::string_view> source_conversation, const std::vector<std::string>& source_folders,
    bool by_model) {
  auto dir = route<MemoryMutateError, MK>(env);
  if (!dir) return err(dir.error());
  // A write never goes ahead without the exclusion list.
  auto prefs = prefs::commands::prefs_read_with_dir(*dir, env.state, env.io);
  // Unreadable preferences give the same kind as a folder that really is excluded.
  if (!prefs) return err(MemoryMutateError(MK::ExcludedSource));
  MemoryWrite w;
  w.memory_id = id;
  w.text = text;
  w.by_model = by_model;
  w.source_conversation = source_conversation;
  w.source_folders = source_folders;
  w.excluded_folders = prefs->ai_excluded_folders;
  // The clock is read once, so a new entry's id, created_at and updated_at all rest on the same
  // millisecond.
  w.now_ms = env.host.now_unix_millis();
  return on_store<MemoryMutateError, MK>(env, *dir, true, [&](const kelo_format::VaultIo& io) {
    return memory_write_with_dir(env.state, io, *dir, w, env.hooks);
  });
}

kelo::Result<std::string, MemoryMutateError> memory_write(const CommandEnv& env, std::optional<std::string_view> id,
                                                          std::string_view text) {
  // With by_model false, text that fails the injection scan is refused and not quarantined, and
  // the check that guards user entries against the model does not apply.
  return memory_write_from_host(env, id, text, std::nullopt, {}, false);
}

kelo::Result<void, MemoryMutateError> memory_delete(const CommandEnv& env, std::string_view id) {
  auto dir = route<MemoryMutateError, MK>(env);
  if (!dir) return err(dir.error());
  const std::uint64_t now = env.host.now_unix_millis();
  return on_store<MemoryMutateError, MK>(env, *dir, true, [&](const kelo_format::VaultIo& io) {
    return memory_delete_with_dir(env.state, io, *dir, id, now, env.hooks);
  });
}

std::string seed_apply_result_json(const SeedApplyResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ids"] = result.ids;
  out["replaced"] = result.replaced;
  out["live_count"] = result.live_count;
  return out.dump();
}

kelo::Result<SeedApplyResult, MemoryMutateError> memory_seed_apply(const CommandEnv& env,
                                                                   const std::vector<std::string>& candidates,
                                                                   bool replace_existing) {
  auto dir = route<MemoryMutateError, MK>(env);
  if (!dir) return err(dir.error());
  // One reading serves the whole batch, so seeds applied together share their timestamps and
  // retired rows carry the same time.
  const std::uint64_t now = env.host.now_unix_millis();
  return on_store<MemoryMutateError, MK>(env, *dir, true, [&](const kelo_format::VaultIo& io) {
    return memory_seed_apply_with_dir(env.state, io, *dir, candidates, replace_existing, now, env.hooks);
  });
}

kelo::Result<PersonalityView, MemoryReadError> personality_read(const CommandEnv& env) {
  auto dir = route<MemoryReadError, RK>(env);
  if (!dir) return err(dir.error());
  // Personality calls pick the private variant here and not through on_store, and both variants
  // receive env.io.
  if (person_ai::person_ai_is_private(env.state)) return personality_read_private(env.state, env.io, *dir);
  return personality_read_with_dir(env.state, env.io, *dir);
}

kelo::Result<void, MemoryMutateError> personality_write(const CommandEnv& env,
                                                        const std::vector<PersonalityDirective>& directives) {
  auto dir = route<MemoryMutateError, MK>(env);
  if (!dir) return err(dir.error());
  if (person_ai::person_ai_is_private(env.state))
    return personality_write_private(env.state, env.io, *dir, directives, env.hooks);
  return personality_write_with_dir(env.state, env.io, *dir, directives, env.hooks);
}

}  // namespace kelo_core::plugins::memory
