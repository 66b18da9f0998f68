// The agent's memory and personality over the assistant data store: the
// same listing, reads and the one write routing the memory page uses.
#include <algorithm>
#include <utility>

#include "kelo/log/log.hpp"
#include "kelo_core/memory.hpp"
#include "kelo_core/plugins/agent/host_adapters.hpp"

namespace kelo_core::plugins::agent::host_adapters {
namespace {

using memory::MemoryMutateErrorKind;
using memory::MemoryReadError;
using memory::MemoryReadErrorKind;

AgentError read_error(const MemoryReadError& e) {
  return AgentError::of(e.kind == MemoryReadErrorKind::SlotNotUnlocked ? AgentErrorKind::SlotNotUnlocked
                                                                        : AgentErrorKind::ReadFailed);
}

}  // namespace

AgentErrorKind remember_error(MemoryMutateErrorKind kind) noexcept {
  using K = MemoryMutateErrorKind;
  switch (kind) {
    case K::SlotNotUnlocked: return AgentErrorKind::SlotNotUnlocked;
    case K::ModelOverwriteRefused: return AgentErrorKind::MemoryAuthorshipRefused;
    case K::ExcludedSource: return AgentErrorKind::MemoryExcludedSource;
    case K::ScanRejected:
    case K::TextTooLong:
    case K::EntryLimitReached:
    case K::PayloadTooLarge: return AgentErrorKind::MemoryScanRejected;
    default: return AgentErrorKind::ReadFailed;
  }
}

AgentResult<std::vector<MemoryInjectionEntry>> MemoryAdapter::memory_for_injection() {
  auto rows = memory::memory_list_from_host(env_);
  if (!rows) return kelo::err(read_error(rows.error()));
  const std::size_t looked = std::min(rows->size(), kInjectionRows);
  std::vector<MemoryInjectionEntry> out;
  out.reserve(looked);
  // A quarantined row still takes its place among the newest: an older
  // entry never moves up to fill the gap.
  for (std::size_t i = 0; i < looked; ++i) {
    const auto& row = (*rows)[i];
    if (row.quarantined) continue;
    auto text = memory::memory_read(env_, row.id);
    if (!text) {
      kelo::log::warn("kelo_core::agent", "skipping an unreadable memory entry for injection; the catalog row is kept",
                      {{"event", "memory_entry_unreadable"}, {"error_kind", memory::to_string(text.error().kind)}});
      continue;
    }
    MemoryInjectionEntry entry{row.id, kelo::SecretString(*text), row.origin && *row.origin == "seed"};
    kelo::wipe_string(*text);
    out.push_back(std::move(entry));
  }
  return out;
}

AgentResult<std::vector<PersonalityDirective>> MemoryAdapter::personality_for_injection() {
  auto view = memory::personality_read_from_host(env_);
  if (!view) return kelo::err(read_error(view.error()));
  return std::move(view->directives);
}

AgentResult<RememberOutcome> MemoryAdapter::remember(const RememberAction& action) {
  const auto id = action.entry_id ? std::optional<std::string_view>(*action.entry_id) : std::nullopt;
  auto written = memory::memory_write_from_host(env_, id, action.text.view(), action.run_id, action.source_folders,
                                                true);
  if (!written) return agent_err(remember_error(written.error().kind));
  // Whether the store held it back is its row's flag; a row gone meanwhile
  // (a sync or the person deleted it) is not held.
  auto rows = memory::memory_list_from_host(env_);
  if (!rows) return kelo::err(read_error(rows.error()));
  const auto row = std::find_if(rows->begin(), rows->end(), [&](const auto& r) { return r.id == *written; });
  return RememberOutcome{std::move(*written), row != rows->end() && row->quarantined};
}

}  // namespace kelo_core::plugins::agent::host_adapters
