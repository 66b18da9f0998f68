// The gate in front of a tag pass: the two switches, then the note's frontmatter folder against the
// folders excluded from AI.
#include "folder_key.hpp"
#include "kelo_core/prefs.hpp"
#include "kelo_core/tag_suggestions.hpp"
#include "kelo_core/plugins/notes/hiding.hpp"
#include "kelo_core/plugins/notes/note_commands.hpp"

namespace kelo_core::plugins::local_inference::tags {

inference::EngineResult<bool> note_folder_excluded(const CommandEnv& env, std::string_view note_id) {
  const auto prefs = prefs::commands::prefs_read(env.host, env.state, env.io);
  if (!prefs) return kelo::err(inference::EngineError::NotReady);
  if (!prefs->ai_enabled || !prefs->auto_tag_enabled) return kelo::err(inference::EngineError::NotReady);
  std::string folder;
  {
    const auto text = notes::commands::note_read_from_host(env.runtime, env.host, env.io, env.state, note_id);
    if (!text) return kelo::err(inference::EngineError::NotReady);
    folder = notes::frontmatter::folder_of(text->view());
  }
  return folder_key::folder_matches_excluded(folder, folder_key::canonical_excluded(prefs->ai_excluded_folders));
}

}  // namespace kelo_core::plugins::local_inference::tags
