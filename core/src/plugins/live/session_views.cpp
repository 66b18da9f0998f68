// The live-session registry as the features below live ask it: the note
// writers, the attachment clean-up and the snapshot restore each declare
// the interface they need, and the registry implements all three.
#include "kelo_core/command_env.hpp"

#include <memory>

#include "kelo_core/live.hpp"

namespace kelo_core {

const plugins::notes::LiveSessionCheck* live_check(const CoreStates& states) { return states.live_sessions.get(); }

const plugins::attachments::OpenSessionEmbeds& open_session_embeds(const CoreStates& states) {
  return *states.live_sessions;
}

std::unique_ptr<plugins::snapshots::commands::LiveRestoreRoad> live_restore_road(const CommandEnv& env) {
  return std::make_unique<plugins::live::commands::LiveRegistryRestoreRoad>(env.host, env.io, env.state, env.hooks,
                                                                            *env.states->live_sessions);
}

}  // namespace kelo_core
