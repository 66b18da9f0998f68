/*
 * Turns the memory catalog into JSON text and back, and reads and clears the list of pending
 * tombstones kept in a file of the vault directory. parse_catalog and serialise_catalog touch no
 * files and mirror each other, so a field added to one needs its match in the other. Clearing runs
 * under write_mutex(), while reading takes no lock.
 */
#include "plugins/memory/store.hpp"

#include <nlohmann/json.hpp>

#include "pending_pairs.hpp"

namespace kelo_core::plugins::memory {

namespace {

using Json = nlohmann::ordered_json;

// Absent, negative, fractional and non-numeric values all come back as nothing: 5 passes, -5 and
// 5.0 do not.
std::optional<std::uint64_t> uint_member(const Json& o, const char* name) {
  auto it = o.find(name);
  if (it == o.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace

std::mutex& write_mutex() {
  // Allocated once and never freed, so it can still be locked while static objects are being
  // destroyed at exit.
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::optional<MemoryCatalog> parse_catalog(std::string_view json) {
  // The last argument turns exceptions off; malformed input comes back as a discarded value
  // instead.
  Json j = Json::parse(json.begin(), json.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  MemoryCatalog out;
  for (const auto& [key, v] : j.items()) {
    // One malformed row refuses the whole catalog rather than dropping out of it unnoticed.
    if (!v.is_object()) return std::nullopt;
    MemoryEntryRow r;
    auto created = uint_member(v, "created_at");
    auto updated = uint_member(v, "updated_at");
    if (!created || !updated) return std::nullopt;
    r.created_at = *created;
    r.updated_at = *updated;
    if (auto it = v.find("version"); it != v.end()) {
      if (!it->is_number_unsigned()) return std::nullopt;
      r.version = it->get<std::uint64_t>();
    }
    // A null counts as absent here and for "origin", whereas a null "version" or "quarantined"
    // refuses the catalog.
    if (auto it = v.find("deleted_at"); it != v.end() && !it->is_null()) {
      if (!it->is_number_unsigned()) return std::nullopt;
      r.deleted_at = it->get<std::uint64_t>();
    }
    if (auto it = v.find("quarantined"); it != v.end()) {
      if (!it->is_boolean()) return std::nullopt;
      r.quarantined = it->get<bool>();
    }
    if (auto it = v.find("origin"); it != v.end() && !it->is_null()) {
      if (!it->is_string()) return std::nullopt;
      r.origin = it->get<std::string>();
    }
    out.emplace(key, std::move(r));
  }
  return out;
}

// Fields at their resting value (version 0, not quarantined, no deletion time, no origin) are left
// out. Members appear in the order assigned here. Keys and origins must be valid UTF-8, or dump()
// throws.
std::string serialise_catalog(const MemoryCatalog& catalog) {
  Json out = Json::object();
  for (const auto& [key, r] : catalog) {
    Json row = Json::object();
    row["created_at"] = r.created_at;
    if (r.deleted_at) row["deleted_at"] = *r.deleted_at;
    row["updated_at"] = r.updated_at;
    if (r.version != 0) row["version"] = r.version;
    if (r.quarantined) row["quarantined"] = true;
    if (r.origin) row["origin"] = *r.origin;
    out[key] = std::move(row);
  }
  return out.dump();
}

std::filesystem::path pending_memory_tombstones_path(const std::filesystem::path& dir) {
  return dir / kPendingMemoryTombstonesFile;
}

kelo_format::IoResult<std::vector<PendingMemoryTombstone>> read_pending_memory_tombstones(
    const kelo_format::VaultIo& io, const std::filesystem::path& dir) {
  std::vector<PendingMemoryTombstone> out;
  auto bytes = io.read(pending_memory_tombstones_path(dir));
  if (!bytes) {
    // No file means nothing is pending. A file that does not parse is an error, not an empty list.
    if (bytes.error() == kelo_format::IoFailureKind::NotFound) return out;
    return kelo::err(bytes.error());
  }
  auto pairs = pending_pairs::parse(*bytes, true);
  if (!pairs) return kelo::err(kelo_format::IoFailureKind::Other);
  for (const auto& [id, nonce] : *pairs) out.push_back({id, nonce});
  return out;
}

kelo_format::IoResult<void> clear_pending_memory_tombstones(const kelo_format::VaultIo& io,
                                                            const std::filesystem::path& dir,
                                                            std::span<const std::array<std::uint8_t, 16>> ids) {
  // Returns before the lock and the file are touched.
  if (ids.empty()) return {};
  // The mutex is not recursive: a caller that already holds write_mutex() must not come here.
  std::lock_guard lock(write_mutex());
  return pending_pairs::remove_ids(io, pending_memory_tombstones_path(dir), ids, true);
}

}  // namespace kelo_core::plugins::memory
