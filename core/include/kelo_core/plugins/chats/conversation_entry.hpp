// One record of the chat conversation catalog `vault.chats`, keyed by
// conversation id. A deleted conversation stays as a tombstone (`deleted_at`
// set) so the deletion travels through sync.
//
// Thread safety: a plain value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kelo_core::plugins::chats {

struct ConversationEntry {
  std::uint64_t version = 0;
  std::optional<std::uint64_t> deleted_at;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::string title;
  std::optional<std::string> note_id;
  std::optional<std::string> folder;
  friend bool operator==(const ConversationEntry&, const ConversationEntry&) = default;
};

using ChatsCatalog = std::map<std::string, ConversationEntry>;

}  // namespace kelo_core::plugins::chats
