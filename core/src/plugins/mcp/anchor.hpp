// The writing tools that change an existing note by anchor: note_edit
// replaces one exact passage, note_move rewrites the folder line. Both keep
// a restore point and write only over the text they read.
//
// Thread safety: one call on one thread; the source and writer are the
// call's own.
#pragma once

#include "plugins/mcp/intent.hpp"

namespace kelo_core::plugins::mcp::tools {

WriteOutcome note_edit(const WriteCall& call, const NoteEditRequest& request);
WriteOutcome note_move(const WriteCall& call, const NoteMoveRequest& request);

}  // namespace kelo_core::plugins::mcp::tools
