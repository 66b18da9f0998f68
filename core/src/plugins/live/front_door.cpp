// The live-session commands over the environment.
#include "kelo_core/live.hpp"

#include <utility>

#include "kelo_core/command_env.hpp"
#include "plugins/live/live_commands.hpp"

namespace kelo_core::plugins::live::commands {

// `env.states` and its `live_sessions` are dereferenced without a check, so both must be set
// before this or the other environment commands run.
LiveResult<void> live_session_open(const CommandEnv& env, std::string_view note_id) {
  return live_session_open_from_host(env.host, env.io, env.state, *env.states->live_sessions, note_id);
}

// Closing passes the hooks that opening does without, because the flush it begins with takes them.
LiveResult<void> live_session_close(const CommandEnv& env, std::string_view note_id) {
  return live_session_close_from_host(env.host, env.io, env.state, env.hooks, *env.states->live_sessions, note_id);
}

LiveResult<kelo::SecretString> live_session_patch_frontmatter(const CommandEnv& env,
                                                              const FrontmatterPatchRequest& request) {
  // A missing hash or base is passed on as none, distinct from an empty one. The views point into
  // `request`, which must outlive the call.
  const auto& hash = request.expected_base_hash_hex;
  return live_session_patch_frontmatter_from_host(
      env.host, env.io, env.state, env.hooks, *env.states->live_sessions, request.note_id, request.markdown.view(),
      hash ? std::optional<std::string_view>(*hash) : std::nullopt,
      request.base ? std::optional<std::string_view>(request.base->view()) : std::nullopt);
}

void live_session_set_presence(LiveSessionRegistry& registry, AwarenessSignal* signal, PresenceRequest request) {
  // This picks the overload that takes the parts one by one. Moving the label out leaves
  // `request.note_id` intact for the view.
  live_session_set_presence(registry, signal, request.note_id, request.cursor, request.selection,
                            std::move(request.label));
}

}  // namespace kelo_core::plugins::live::commands
