// The note commands over the environment: each hands the environment's parts
// and its managed states to the command's body.
#include "kelo_core/notes.hpp"

#include <utility>

#include "kelo_core/command_env.hpp"
#include "kelo_core/search.hpp"
#include "plugins/notes/note_commands.hpp"

namespace kelo_core::plugins::notes {

namespace {

// Null without managed states or without a registry: no session is asked.
const LiveSessionCheck* door_live_check(const CommandEnv& env) {
  // The states are tested first because live_check takes them by reference; the resulting pointer
  // is passed on as it is.
  return env.states ? live_check(*env.states) : nullptr;
}

// Lends a view of the string instead of copying it, so the request must outlive the call. An
// absent value stays absent, while a present but empty string stays present, and the command's
// body can tell the two apart.
std::optional<std::string_view> door_optional_view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

}  // namespace

namespace commands {

kelo::Result<kelo::SecretString, NoteReadError> note_read(const CommandEnv& env, std::string_view note_id) {
  return note_read_from_host(env.runtime, env.host, env.io, env.state, note_id);
}

kelo::Result<std::vector<NoteId>, NoteListError> note_list(const CommandEnv& env) {
  return note_list_from_host(env.state, env.host, env.io);
}

kelo::Result<std::vector<TitleItem>, NoteTitleBatchError> note_titles_batch(const CommandEnv& env,
                                                                            const std::vector<std::string>& ids) {
  return note_titles_batch_from_host(env.runtime, env.state, env.host, env.io, ids);
}

kelo::Result<std::string, error::NoteCreateError> note_create(const CommandEnv& env, std::string_view plaintext) {
  return note_create_from_host(env.runtime, plaintext, env.host, env.state, env.hooks, env.io);
}

kelo::Result<NoteDeleted, error::NoteDeleteError> note_delete(const CommandEnv& env, std::string_view note_id) {
  // Delete gets the live-session check, as do update, field set and batch write below; create and
  // the reading commands are not given one.
  return note_delete_from_host(env.runtime, env.hooks, env.host, env.io, env.state, door_live_check(env), note_id);
}

// The plaintext and the optional base hash go down as views into the request, so the caller keeps
// ownership and must leave the request untouched until the call returns.
kelo::Result<void, NoteUpdateError> note_update(const CommandEnv& env, const NoteUpdateRequest& request) {
  return note_update_from_host(env.runtime, env.host, env.state, env.hooks, env.io, door_live_check(env), request.note_id,
                               request.plaintext.view(), door_optional_view(request.expected_base_hash_hex));
}

// Requires env.states and its prefs to be set, because both are dereferenced while the arguments
// are built. The null case that door_live_check accepts does not extend to this command.
kelo::Result<NoteSetFieldOutcome, NoteSetFieldError> note_set_field(const CommandEnv& env,
                                                                   const SetFieldRequest& request) {
  return note_set_field_from_host(env.runtime, env.host, env.state, env.hooks, env.io, *env.states->prefs,
                                  door_live_check(env), request);
}

// Takes the updates by value and moves them on, so a caller that moves its vector in avoids
// copying the note texts.
kelo::Result<void, error::NoteBatchError> note_write_batch_transactional(const CommandEnv& env,
                                                                         std::vector<NoteBatchUpdate> notes) {
  return note_write_batch_transactional_from_host(env.runtime, env.host, env.io, env.state, env.hooks, door_live_check(env),
                                                  std::move(notes));
}

}  // namespace commands

namespace search_sync_core {

// Requires env.states and its search state to be set. The inner call picks another overload of
// note_search by its arguments, so this is not recursion.
std::string note_search(const CommandEnv& env, const NoteSearchRequest& request) {
  return note_search(env.state, *env.states->search, request.query, door_optional_view(request.pass));
}

}  // namespace search_sync_core

}  // namespace kelo_core::plugins::notes
