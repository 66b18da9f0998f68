// The agent's attachment and calendar reads, through the MCP tools' vault
// source and the calendar command the window uses.
#include <utility>

#include "kelo_core/plugins/agent/host_adapters.hpp"
#include "kelo_core/vault_indices.hpp"
#include "kelo_core/plugins/mcp/host_adapters.hpp"
#include "kelo_core/plugins/vault_indices/calendar.hpp"

namespace kelo_core::plugins::agent::host_adapters {

using mcp::host_adapters::VaultNoteSource;

// The strings are moved out of the rows, which are local and not used again.
AgentResult<std::vector<FileScopeEntry>> HostAttachments::list() {
  auto rows = VaultNoteSource(env_).files();
  if (!rows) return agent_err(AgentErrorKind::ReadFailed);
  std::vector<FileScopeEntry> out;
  out.reserve(rows->size());
  for (auto& r : *rows) out.push_back({std::move(r.attachment_id), std::move(r.folder), std::move(r.filename)});
  return out;
}

// Two results have to stay apart: a failed read becomes ReadFailed, while a successful read
// without text passes on as an empty optional.
AgentResult<std::optional<kelo::SecretString>> HostAttachments::read_text(std::string_view attachment_id) {
  auto text = VaultNoteSource(env_).file_text(attachment_id);
  if (!text) return agent_err(AgentErrorKind::ReadFailed);
  return std::move(*text);
}

// An attachment that cannot be looked up is an error, not an empty list, so a caller can tell it
// from one without references.
AgentResult<std::vector<std::string>> HostAttachments::references(std::string_view attachment_id) {
  auto ids = VaultNoteSource(env_).file_references(attachment_id);
  if (!ids) return agent_err(AgentErrorKind::ReadFailed);
  return std::move(*ids);
}

// Runs the calendar command and translates its errors into refusals the agent can act on: a bad
// window, a window that is too wide or a bad zone. Everything else becomes Unavailable.
kelo::Result<std::vector<vault_indices::calendar::CalendarRow>, CalendarRefusal> HostCalendar::range(
    std::string_view from, std::string_view to, std::optional<std::string_view> zone) {
  using K = CalendarRefusalKind;
  // Both pointers are tested because the call below dereferences the calendar index; without it
  // the calendar counts as unavailable.
  if (!env_.states || !env_.states->vault_indices) return kelo::err(CalendarRefusal::of(K::Unavailable));
  // The command decides in its own order (slot, zone, window); the rows are
  // all the engine is given.
  auto range = vault_indices::calendar::vault_indices_calendar_range_from_host(
      env_.state, *env_.states->vault_indices, from, to, true, zone, std::nullopt);
  if (range) return std::move(range->rows);
  using E = vault_indices::VaultIndicesError;
  switch (range.error()) {
    case E::CalendarWindowUnreadable: return kelo::err(CalendarRefusal::of(K::BadWindow));
    // This refusal carries the limit in days, so the answer can say how wide a window may be.
    case E::CalendarWindowTooWide: return kelo::err(CalendarRefusal::too_wide(vault_indices::kCalendarMaxDays));
    case E::CalendarZoneUnreadable: return kelo::err(CalendarRefusal::of(K::BadZone));
    default: return kelo::err(CalendarRefusal::of(K::Unavailable));
  }
}

}  // namespace kelo_core::plugins::agent::host_adapters
