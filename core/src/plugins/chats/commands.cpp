// The routing every chats command runs before its one store operation: the
// vault directory, then the vault's own files or, for a member of a shared
// vault, the person's private record. The errors' names and JSON.
#include <nlohmann/json.hpp>

#include "kelo_core/host.hpp"
#include "kelo_core/prefs.hpp"
#include "plugins/chats/store.hpp"
#include "kelo_core/plugins/memory/person_ai.hpp"

namespace kelo_core::plugins::chats {

namespace fs = std::filesystem;
using kelo::err;
using MK = ChatsMutateErrorKind;
using RK = ChatsReadErrorKind;
namespace person_ai = memory::person_ai;

// These names are what error_json writes as "kind", so changing one changes the JSON callers
// receive.
std::string_view to_string(ChatsReadErrorKind kind) noexcept {
  return KELO_ENUM_NAMES(ChatsReadErrorKind, KELO_CHATS_READ_ERROR_KINDS).name(kind, "Io");
}

std::string_view to_string(ChatsMutateErrorKind kind) noexcept {
  return KELO_ENUM_NAMES(ChatsMutateErrorKind, KELO_CHATS_MUTATE_ERROR_KINDS).name(kind, "Io");
}

namespace {

// Serves both error types, with to_string picked by the type of `kind`. Only an Io error gets a
// "detail" object, since its `io` value means nothing for other kinds. A not-found conversation
// gives just {"kind":"ConversationNotFound"}.
template <class E>
nlohmann::json error_json(const E& e) {
  nlohmann::json out = nlohmann::json::object();
  out["kind"] = std::string(to_string(e.kind));
  if (e.kind == decltype(e.kind)::Io)
    out["detail"] = nlohmann::json{{"io_error_kind", std::string(kelo_format::to_string(e.io))}};
  return out;
}

// Resolves the active vault's directory first, so no command touches a store when that fails. The
// failure is reported as an Io error of the caller's own error type E.
template <class E>
kelo::Result<fs::path, E> vault_dir(const CommandEnv& env) {
  auto dir = prefs::commands::vault_dir_from_host(env.host, env.state.active_vault_id());
  if (!dir) return err(E::io_error(dir.error().kind));
  return std::move(*dir);
}

// Runs `op(io)` on the vault's files or on the person's record; a change
// holds the person AI write lock from the open until the store is dropped.
template <class E, class Op>
auto on_store(const CommandEnv& env, const fs::path& dir, bool changing, Op&& op) -> decltype(op(env.io)) {
  // Without a private person record the operation runs straight on env.io, and the person AI lock
  // is not taken.
  if (!person_ai::person_ai_is_private(env.state)) return op(env.io);
  std::unique_lock<std::mutex> lock;
  // Taken before the record is opened, so a change starts from what the previous writer left.
  // Reads pass `changing` as false and go without it. The chats lock is taken later, inside the
  // operation, so the order is person lock first.
  if (changing) lock = person_ai::lock_write();
  auto store = person_ai::open_for_active(env.io, dir, env.state);
  if (!store) return err(E(decltype(E::kind)::CatalogUnreadable));
  auto result = op(**store);
  // The store goes while the lock is still held, and `result` is already complete by then, so an
  // operation must not return anything that points into the store.
  store->reset();
  return result;
}

}  // namespace

nlohmann::json to_json_value(const ChatsReadError& e) { return error_json(e); }
nlohmann::json to_json_value(const ChatsMutateError& e) { return error_json(e); }

// The ordered JSON type keeps members in the order they are inserted here. An absent optional is
// left out rather than written as null.
std::string conversation_list_json(const std::vector<ConversationListRow>& rows) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : rows) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["id"] = r.id;
    o["created_at"] = r.created_at;
    if (r.deleted_at) o["deleted_at"] = *r.deleted_at;
    if (r.folder) o["folder"] = *r.folder;
    if (r.note_id) o["note_id"] = *r.note_id;
    o["title"] = r.title;
    o["updated_at"] = r.updated_at;
    // Version 0 is omitted, so a reader of the list has to take a missing "version" as 0.
    if (r.version != 0) o["version"] = r.version;
    list.push_back(std::move(o));
  }
  // Compact output with non-ASCII text left as it is. The replace handler turns invalid UTF-8 in a
  // title or folder into U+FFFD, where the default handler would throw.
  return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

kelo::Result<std::vector<ConversationListRow>, ChatsReadError> chats_list_from_host(const CommandEnv& env) {
  auto dir = vault_dir<ChatsReadError>(env);
  if (!dir) return err(dir.error());
  // The lambda has to use the `io` it is handed, not env.io, because on_store may pass the
  // person's record instead of the vault's files. The same holds for the commands below.
  return on_store<ChatsReadError>(env, *dir, false, [&](const kelo_format::VaultIo& io) {
    return chats_list_with_dir(io, *dir, env.state);
  });
}

kelo::Result<std::string, ChatsReadError> chats_read_from_host(const CommandEnv& env, std::string_view id) {
  auto dir = vault_dir<ChatsReadError>(env);
  if (!dir) return err(dir.error());
  return on_store<ChatsReadError>(env, *dir, false, [&](const kelo_format::VaultIo& io) {
    return chats_read_with_dir(io, *dir, env.state, id);
  });
}

kelo::Result<std::string, ChatsMutateError> chats_create_from_host(const CommandEnv& env,
                                                                   std::string_view first_turn_payload,
                                                                   std::optional<std::string_view> requested_id,
                                                                   std::optional<std::string_view> note_id,
                                                                   std::optional<std::string_view> folder) {
  auto dir = vault_dir<ChatsMutateError>(env);
  if (!dir) return err(dir.error());
  // Read before any lock is waited for, so the stamp marks the call and not the moment of the
  // write.
  const std::uint64_t now = env.host.now_unix_millis();
  return on_store<ChatsMutateError>(env, *dir, true, [&](const kelo_format::VaultIo& io) {
    // The folder goes before the note id here, the reverse of this function's own parameters. Both
    // have the same type, so the compiler would not notice a swap.
    return chats_create_with_dir(io, *dir, env.state, env.hooks, now, first_turn_payload, folder, note_id,
                                 requested_id);
  });
}

kelo::Result<void, ChatsMutateError> chats_rename_from_host(const CommandEnv& env, std::string_view id,
                                                            std::string_view new_title) {
  auto dir = vault_dir<ChatsMutateError>(env);
  if (!dir) return err(dir.error());
  const std::uint64_t now = env.host.now_unix_millis();
  return on_store<ChatsMutateError>(env, *dir, true, [&](const kelo_format::VaultIo& io) {
    return chats_rename_with_dir(io, *dir, env.state, env.hooks, now, id, new_title);
  });
}

kelo::Result<void, ChatsMutateError> chats_append_turn_from_host(const CommandEnv& env, std::string_view id,
                                                                 std::string_view turns_payload) {
  auto dir = vault_dir<ChatsMutateError>(env);
  if (!dir) return err(dir.error());
  const std::uint64_t now = env.host.now_unix_millis();
  return on_store<ChatsMutateError>(env, *dir, true, [&](const kelo_format::VaultIo& io) {
    return chats_append_turn_with_dir(io, *dir, env.state, env.hooks, now, id, turns_payload);
  });
}

kelo::Result<void, ChatsMutateError> chats_delete_from_host(const CommandEnv& env, std::string_view id) {
  auto dir = vault_dir<ChatsMutateError>(env);
  if (!dir) return err(dir.error());
  const std::uint64_t now = env.host.now_unix_millis();
  return on_store<ChatsMutateError>(env, *dir, true, [&](const kelo_format::VaultIo& io) {
    return chats_delete_with_dir(io, *dir, env.state, env.hooks, now, id);
  });
}

}  // namespace kelo_core::plugins::chats
