// The agent's note reads and writes over the note store and the live
// sessions, through the same commands the window and the MCP tools use.
#include <cctype>
#include <utility>

#include "kelo/log/log.hpp"
#include "kelo_core/live.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/plugins/agent/host_adapters.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_core/plugins/notes/edit.hpp"
#include "kelo_core/plugins/live/live_commands.hpp"
#include "kelo_core/plugins/mcp/host_adapters.hpp"
#include "kelo_core/plugins/notes/new_note_frontmatter.hpp"
#include "kelo_core/plugins/notes/note_commands.hpp"
#include "kelo_core/plugins/vault_indices/calendar_event.hpp"

namespace kelo_core::plugins::agent::host_adapters {
namespace {

constexpr std::string_view kTarget = "kelo_core::agent";

void warn(std::string_view message, std::string_view event, std::string_view error_kind) {
  kelo::log::warn(kTarget, message, {{"event", event}, {"error_kind", error_kind}});
}

// "BaseMismatch" -> "base_mismatch": the live commands' stable codes.
std::string snake(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (std::isupper(c)) {
      if (i != 0) out.push_back('_');
      out.push_back(static_cast<char>(std::tolower(c)));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

AgentResult<kelo::SecretString> NoteReadAdapter::read(std::string_view note_id) {
  auto text = mcp::host_adapters::VaultNoteSource(env_).read_body(note_id);
  if (!text) return agent_err(AgentErrorKind::ReadFailed);
  return std::move(*text);
}

AgentResult<void> WriteAdapter::write_batch(std::vector<apply::BatchWrite> batch) {
  // Nothing is written unless every new text is one the calendar can read.
  for (const auto& w : batch) {
    if (auto why = vault_indices::calendar::validate_event_note(w.text.view())) {
      return kelo::err(AgentError::event_write_refused(*why));
    }
  }
  auto* registry = env_.states ? env_.states->live_sessions.get() : nullptr;
  if (registry == nullptr) return agent_err(AgentErrorKind::WriteFailed);

  std::vector<apply::BatchWrite> live;
  std::vector<notes::commands::NoteBatchUpdate> closed;
  for (auto& w : batch) {
    if (registry->is_note_open(w.note_id)) {
      live.push_back(std::move(w));
      continue;
    }
    // The guard: a save made after the engine read the note must not be
    // replaced by text computed from the older version.
    std::optional<notes::commands::BaseHash> base;
    if (w.base) base = notes::commands::text_sha256(w.base->view());
    closed.push_back({std::move(w.note_id), std::move(w.text), base});
  }
  if (!closed.empty()) {
    auto written = notes::commands::note_write_batch_transactional_from_host(env_.runtime, env_.host, env_.io,
                                                                             env_.state, env_.hooks, registry,
                                                                             std::move(closed));
    if (!written) {
      warn("agent batch write refused", "agent_write_batch_refused", notes::error::to_string(written.error().kind));
      return agent_err(AgentErrorKind::WriteFailed);
    }
  }
  for (const auto& w : live) {
    const auto base = w.base ? std::optional<std::string_view>(w.base->view()) : std::nullopt;
    auto patched = live::commands::live_session_patch_frontmatter_from_host(
        env_.host, env_.io, env_.state, env_.hooks, *registry, w.note_id, w.text.view(), std::nullopt, base,
        live::commands::PatchSource::Other);
    if (!patched) {
      warn("agent live write refused", "agent_live_write_refused",
           snake(live::commands::to_string(patched.error().kind)));
      return agent_err(AgentErrorKind::WriteFailed);
    }
  }
  return {};
}

AgentResult<std::string> WriteAdapter::create_note(const ProposedNote& note) {
  std::optional<std::string> folder;
  if (note.folder && !note.folder->empty()) {
    auto scalar = edit::yaml_folder_scalar(*note.folder);
    if (!scalar) return agent_err(AgentErrorKind::WriteFailed);
    folder = std::move(*scalar);
  }
  // The title is a scalar of the same kind: a title such as "2024" or "#1"
  // would otherwise read back as a number or a comment.
  const auto title = edit::yaml_folder_scalar(note.title);
  if (!title) return agent_err(AgentErrorKind::WriteFailed);
  auto composed = notes::new_note_frontmatter::compose_new_note(
      *title, folder ? std::optional<std::string_view>(*folder) : std::nullopt, note.body);
  if (!composed) return agent_err(AgentErrorKind::WriteFailed);
  kelo::SecretString text(*composed);
  kelo::wipe_string(*composed);
  if (auto why = vault_indices::calendar::validate_event_note(text.view())) {
    return kelo::err(AgentError::event_write_refused(*why));
  }
  auto created = notes::commands::note_create_from_host(env_.runtime, text.view(), env_.host, env_.state, env_.hooks,
                                                        env_.io);
  if (created) return std::move(*created);
  warn("agent note create refused", "agent_create_refused", notes::error::to_string(created.error().kind));
  return agent_err(AgentErrorKind::WriteFailed);
}

}  // namespace kelo_core::plugins::agent::host_adapters
