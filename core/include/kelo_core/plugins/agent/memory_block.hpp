// The assistant's memory of the user and the user's standing directives for
// its voice, as the model reads them: one block of text sent as data in the
// system message, and the store through which the agent reads them and
// writes back what the model asked it to remember.
//
// Every line is offered as data, never as an instruction: the injection scan
// is the one filter, and the sentences around the lines say so again.
//
// Thread safety: render_memory_block is pure; a MemoryStore may be called
// from any thread (its operations block).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelo/zeroizing.hpp"
#include "kelo_core/memory.hpp"
#include "kelo_core/plugins/agent/errors.hpp"

namespace kelo_core::plugins::agent {

using memory::PersonalityDirective;

struct MemoryInjectionEntry {
  std::string id;
  kelo::SecretString text;
  bool seeded = false;  // produced by the seed pass over the notes (origin "seed")
};

// The model's request to store or update one memory entry, handed to the
// store unchanged.
struct RememberAction {
  kelo::SecretString text;
  std::string run_id;                       // hyphens removed
  std::vector<std::string> source_folders;  // where the remembered fact was read
  std::optional<std::string> entry_id;      // overwrite this entry
};

struct RememberOutcome {
  std::string entry_id;
  bool held = false;  // held back for the user's review
};

// Implemented by the agent host over the sealed memory and personality
// stores. Operations block.
class MemoryStore {
 public:
  virtual ~MemoryStore() = default;
  // The entries to offer the model, in the store's order.
  virtual AgentResult<std::vector<MemoryInjectionEntry>> memory_for_injection() = 0;
  virtual AgentResult<std::vector<PersonalityDirective>> personality_for_injection() = 0;
  // MemoryAuthorshipRefused, MemoryExcludedSource, MemoryScanRejected,
  // SlotNotUnlocked, or ReadFailed for any other failure.
  virtual AgentResult<RememberOutcome> remember(const RememberAction& action) = 0;
};

// The memory block: "## What you remember about this user" with its
// paragraph, the conversation entries, then the seed entries under their own
// paragraph; then "## Your voice" with its sentence and the directives.
// Entries and directives failing the injection scan are left out (the voice
// heading stays when there was any directive). Empty when there is nothing
// to show.
kelo::SecretString render_memory_block(std::span<const MemoryInjectionEntry> entries,
                                       std::span<const PersonalityDirective> directives);

}  // namespace kelo_core::plugins::agent
