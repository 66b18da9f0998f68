/*
 * Converts the chats catalog between JSON text and its in-memory map, and reads and prunes the
 * list of pending chat tombstones in a vault directory. Parsing is strict: one repeated member
 * name or one bad row refuses the whole catalog, so a caller never gets part of one. Pruning takes
 * write_mutex(), the lock shared by changes to this store; the catalog functions work on their
 * arguments alone.
 */
#include "plugins/chats/store.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "pending_pairs.hpp"

namespace kelo_core::plugins::chats {

namespace {

using Json = nlohmann::ordered_json;

// nlohmann keeps the last of two equal members; the catalog refuses them.
std::optional<Json> parse_unique(std::string_view text) {
  bool repeated = false;
  std::vector<std::set<std::string>> seen;
  auto cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) {
      // An object that starts at depth d reports its keys at depth d + 1, so both reach seen[d]:
      // the root's keys arrive at depth 1 and go to seen[0]. Clearing the set lets sibling objects
      // reuse a name, as in {"a":{"x":1},"b":{"x":2}}.
      seen.resize(static_cast<std::size_t>(depth) + 1);
      seen.back().clear();
    }
    if (event == Json::parse_event_t::key && depth >= 1) {
      auto& keys = seen[static_cast<std::size_t>(depth) - 1];
      if (!keys.insert(parsed.get<std::string>()).second) repeated = true;
    }
    return true;
  };
  Json j = Json::parse(text.begin(), text.end(), cb, false);
  // Exceptions are off in the parse above, so malformed text arrives here as a discarded value.
  if (j.is_discarded() || repeated) return std::nullopt;
  return j;
}

// -1, 1.0 and "1" all give none.
std::optional<std::uint64_t> uint_member(const Json& o, const char* name) {
  auto it = o.find(name);
  if (it == o.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// Absent and null read as absent; another type refuses the text.
template <class T>
bool optional_member(const Json& o, const char* name, std::optional<T>& out) {
  auto it = o.find(name);
  if (it == o.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
  } else {
    if (!it->is_number_unsigned()) return false;
  }
  out = it->get<T>();
  return true;
}

}  // namespace

// Allocated once and never destroyed, so code that runs during static destruction can still lock
// it.
std::mutex& write_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::optional<ChatsCatalog> parse_catalog(std::string_view json) {
  auto j = parse_unique(json);
  if (!j || !j->is_object()) return std::nullopt;
  ChatsCatalog out;
  for (const auto& [key, v] : j->items()) {
    if (!v.is_object()) return std::nullopt;
    ConversationEntry e;
    auto created = uint_member(v, "created_at");
    auto updated = uint_member(v, "updated_at");
    auto title = v.find("title");
    if (!created || !updated || title == v.end() || !title->is_string()) return std::nullopt;
    e.created_at = *created;
    e.updated_at = *updated;
    e.title = title->get<std::string>();
    // A missing version keeps the entry's default, but an explicit null is refused, unlike the
    // optional members below.
    if (v.contains("version")) {
      auto version = uint_member(v, "version");
      if (!version) return std::nullopt;
      e.version = *version;
    }
    if (!optional_member(v, "deleted_at", e.deleted_at) || !optional_member(v, "folder", e.folder) ||
        !optional_member(v, "note_id", e.note_id))
      return std::nullopt;
    out.emplace(key, std::move(e));
  }
  return out;
}

// Json keeps insertion order, so the order of the assignments is the member order of the text.
// Absent options and a zero version are left out.
std::string serialise_catalog(const ChatsCatalog& catalog) {
  Json out = Json::object();
  for (const auto& [key, e] : catalog) {
    Json row = Json::object();
    row["created_at"] = e.created_at;
    if (e.deleted_at) row["deleted_at"] = *e.deleted_at;
    if (e.folder) row["folder"] = *e.folder;
    if (e.note_id) row["note_id"] = *e.note_id;
    row["title"] = e.title;
    row["updated_at"] = e.updated_at;
    if (e.version != 0) row["version"] = e.version;
    out[key] = std::move(row);
  }
  return out.dump();
}

std::filesystem::path pending_chats_tombstones_path(const std::filesystem::path& dir) {
  return dir / kPendingChatsTombstonesFile;
}

// A missing, unreadable or unparseable list gives the same empty result as a list with no entries.
std::vector<PendingChatTombstone> read_pending_chats_tombstones(const kelo_format::VaultIo& io,
                                                                const std::filesystem::path& dir) {
  std::vector<PendingChatTombstone> out;
  auto bytes = io.read(pending_chats_tombstones_path(dir));
  if (!bytes) return out;
  auto pairs = pending_pairs::parse(*bytes, false);
  if (!pairs) return out;
  for (const auto& [id, nonce] : *pairs) out.push_back({id, nonce});
  return out;
}

// Locks write_mutex() itself, and std::mutex is not recursive, so the caller must not hold it
// already. Empty ids return before the lock and the file are touched.
kelo_format::IoResult<void> clear_pending_chats_tombstones(const kelo_format::VaultIo& io,
                                                           const std::filesystem::path& dir,
                                                           std::span<const std::array<std::uint8_t, 16>> ids) {
  if (ids.empty()) return {};
  std::lock_guard lock(write_mutex());
  return pending_pairs::remove_ids(io, pending_chats_tombstones_path(dir), ids, false);
}

}  // namespace kelo_core::plugins::chats
