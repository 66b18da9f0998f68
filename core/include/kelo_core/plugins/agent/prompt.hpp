// What the model sees: the fixed instructions that teach the action
// vocabulary, the block of settings it may propose, the framing of the
// documents the user attached, and the assembly of one request. Nothing is
// cached: every model call builds its request afresh.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/plugins/agent/engine.hpp"
#include "kelo_core/plugins/agent/records.hpp"

namespace kelo_core::plugins::agent {

struct Document {
  kelo::SecretString name;
  kelo::SecretString text;
};

// Characters (Unicode scalars) a document keeps before it is cut.
inline constexpr std::size_t kDocumentBudget = 20000;

// The instructions, with the language sentence when `language` is an acceptable tag.
std::string system_instructions(std::optional<std::string_view> language);
// Empty for no ids.
std::string render_settings_block(std::span<const std::string> offered_ids);
// The text cut to its first 20,000 characters plus "\n[truncated]" when longer.
Document budget_document(const Document& d);
// One user message per document, in order.
std::vector<Message> documents_from(std::span<const Document> documents);

struct RequestParts {
  std::string_view request;
  std::span<const Message> transcript;
  std::optional<std::string_view> language;
  std::span<const Message> history;
  std::string_view memory_block;
  std::span<const std::string> offered_settings;
  std::span<const Message> documents;
};
// System (instructions, memory as Data, settings block), history, documents, the request, the transcript.
AgentRequest build_request(const RequestParts& parts);

// {"name", "text"} or [name, text]; other keys ignored, a repeated key refused.
kelo::Result<Document, RecordReadError> read_document(const protocol::json_tree::JsonValue& v);

}  // namespace kelo_core::plugins::agent
