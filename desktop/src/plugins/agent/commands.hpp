// The bodies of the agent commands that are built.
#pragma once

#include "plugins/adapter.hpp"

namespace desktop::agent {

// "agent_capability" {onAttempt}: the gates, then the edit-format probe over the selected backend.
plugins::Body read_capability(Invocation& inv, ArgReader& args);
// "agent_start" {task, grant, language?, history, settings, attachments, onOpen, onProgress}.
plugins::Body read_start(Invocation& inv, ArgReader& args);
// "agent_approve_scope" {runId, grant, onProgress}.
plugins::Body read_approve_scope(Invocation& inv, ArgReader& args);
// "agent_preview_grant" {runId?, grant}: runId absent or null for a grant not tied to a run.
plugins::Body read_preview_grant(Invocation& inv, ArgReader& args);
// "agent_cancel" {runId}: true when a live run's flag is now raised.
plugins::Body read_cancel(Invocation& inv, ArgReader& args);
// "agent_apply" {runId, approved, approvedNewNotes, approvedSettings, approval}: the outcome of the apply.
plugins::Body read_apply(Invocation& inv, ArgReader& args);
// "agent_undo" {runId}: what went back and what could not.
plugins::Body read_undo(Invocation& inv, ArgReader& args);
// "agent_last_run" {}: the last applied run, or null.
plugins::Body read_last_run(Invocation& inv, ArgReader& args);

}  // namespace desktop::agent
