/*
 * Converts between the encrypted blob of a chat conversation and its list of turns. Decoding opens
 * the blob, parses the JSON and fills the turns and their ids in parallel; conversation_document
 * builds the plain JSON again, leaving encryption to its caller.
 */
#include "plugins/sync/cycle/chat_conversation.hpp"

#include "protocol/records/chats_blob.hpp"

namespace kelo_core::plugins::sync::chat_conversation {

kelo::Result<ConversationTurns, std::monostate> decode_conversation_blob(
    protocol::aead::AadVersion version, std::span<const std::uint8_t, 32> key,
    const protocol::types::AccountNumberHash& vault_id, std::span<const std::uint8_t, 16> conversation_id,
    std::span<const std::uint8_t> bytes) {
  auto plain = protocol::chats_blob::decode_chats_blob_versioned(version, key, vault_id, conversation_id, bytes);
  if (!plain) return kelo::err(std::monostate{});
  const auto* text = reinterpret_cast<const char*>(plain->data());
  // The last argument turns exceptions off: malformed text comes back as a discarded value, tested
  // next.
  const nlohmann::json doc = nlohmann::json::parse(text, text + plain->size(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return kelo::err(std::monostate{});
  const auto turns = doc.find("turns");
  if (turns == doc.end() || !turns->is_array()) return kelo::err(std::monostate{});
  ConversationTurns out;
  out.turns.reserve(turns->size());
  for (const auto& turn : *turns) {
    const auto id = turn.is_object() ? turn.find("id") : turn.end();
    // One turn without a string id fails the whole blob, so a caller never gets a conversation
    // with turns silently left out.
    if (!turn.is_object() || id == turn.end() || !id->is_string()) return kelo::err(std::monostate{});
    // Pushed together with the turn, so both vectors share their indices; a repeated id is kept in
    // both.
    out.turn_ids.push_back(id->get<std::string>());
    out.turns.push_back(turn);
  }
  if (auto t = doc.find("title_derived_from"); t != doc.end() && t->is_string())
    out.title_derived_from = t->get<std::string>();
  return out;
}

nlohmann::json conversation_document(const std::vector<nlohmann::json>& turns,
                                     const std::optional<std::string>& title_derived_from) {
  nlohmann::json doc = nlohmann::json::object();
  if (title_derived_from) doc["title_derived_from"] = *title_derived_from;
  // Written even when there are no turns, because decode_conversation_blob refuses a document
  // without a `turns` array.
  doc["turns"] = nlohmann::json(turns);
  return doc;
}

}  // namespace kelo_core::plugins::sync::chat_conversation
