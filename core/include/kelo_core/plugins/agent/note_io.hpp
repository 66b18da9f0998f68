// How an apply reaches the notes: the text an approved edit is placed on, and
// the one writer of an approved batch and of approved new notes. The apply
// routine holds them only through these interfaces; the host implements them
// on the open vault.
//
// Thread safety: an implementation is called from one thread at a time; its
// operations block.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/zeroizing.hpp"
#include "kelo_core/plugins/agent/errors.hpp"
#include "kelo_core/plugins/agent/records.hpp"

namespace kelo_core::plugins::agent::apply {

// One approved edit, ready to write: the note's whole new text and the text
// the edit was computed from (none: the writer replaces whatever is stored).
struct BatchWrite {
  std::string note_id;
  kelo::SecretString text;
  std::optional<kelo::SecretString> base;
};

class ApplyReader {
 public:
  virtual ~ApplyReader() = default;
  // The note's stored text; ReadFailed when it cannot be read.
  virtual AgentResult<kelo::SecretString> current_body(std::string_view note_id) = 0;
};

class BatchWriter {
 public:
  virtual ~BatchWriter() = default;
  // Every write in order; EventWriteRefused or WriteFailed. A failure may
  // leave earlier writes done (the caller took restore points first).
  virtual AgentResult<void> write_batch(std::vector<BatchWrite> batch) = 0;
  // The new note's id as the note store assigned it.
  virtual AgentResult<std::string> create_note(const ProposedNote& note) = 0;
};

}  // namespace kelo_core::plugins::agent::apply
