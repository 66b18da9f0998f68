/*
 * Keeps the backup schedules of all vaults in one JSON file and trims old backups as new ones are
 * recorded. Each change goes through change_store, which holds the mutex while it loads the
 * records, lets a callback edit them and writes the whole file back. Loading is lenient: bad
 * fields fall back to defaults, bad records are dropped, and a file that is no store at all yields
 * an empty list with a flag set. write_store_file acts on that flag, so a store must carry it
 * unchanged from load to write. Plain reads take no lock.
 */
#include "plugins/backup/schedule_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>

#include <nlohmann/json.hpp>

#include "kelo/utf8.hpp"
#include "kelo_format/atomic_write.hpp"
#include "kelo_format/fd_io.hpp"
#include "kelo_format/fs_walk.hpp"

namespace kelo_core::plugins::backup::schedule {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Far above what any number of vaults and ledgers needs; a larger file is
// not read.
constexpr std::size_t kMaxFileLen = 4 * 1024 * 1024;

// Around every load-change-write of the file.
std::mutex g_store_mu;

// The order must match the enumerators, because to_string indexes these tables by enum value and
// the parse functions cast the index back.
constexpr std::array<std::string_view, 3> kIntervalNames = {"every-unlock", "daily", "weekly"};
constexpr std::array<std::string_view, 3> kStatusNames = {"never", "success", "failed"};

fs::path store_path(const fs::path& base) { return base / "vaults" / kStoreFile; }

// The whole file, at most kMaxFileLen bytes; none when missing. A file that
// cannot be read counts as unreadable.
enum class ReadOutcome { Missing, Read, Unreadable };
ReadOutcome read_bounded(const fs::path& path, std::string& out) {
  const int fd = kelo_format::open_regular_file(path, O_RDONLY);
  // errno is tested straight after the failed open, before another call can change it.
  if (fd < 0) return errno == ENOENT ? ReadOutcome::Missing : ReadOutcome::Unreadable;
  kelo_format::fs_walk::Fd owned(fd);
  std::array<char, 65536> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal that interrupts the read is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadOutcome::Unreadable;
    if (n == 0) return ReadOutcome::Read;
    // Tested before the append, so the text never grows past the limit: 4194304 bytes are
    // accepted, one more is not. On this return, `out` still holds the part read so far.
    if (out.size() + static_cast<std::size_t>(n) > kMaxFileLen) return ReadOutcome::Unreadable;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
}

// The parser stores non-negative integers as unsigned, so 5 is taken, while -1, 1.5, "5" and null
// all count as not set.
std::optional<std::uint64_t> unsigned_of(const json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// One element of "schedules"; none when it has no valid id.
std::optional<ScheduleEntry> entry_of(const json& o) {
  if (!o.is_object()) return std::nullopt;
  const auto id_it = o.find("id");
  if (id_it == o.end() || !id_it->is_string()) return std::nullopt;
  auto id = VaultId::parse(id_it->get_ref<const std::string&>());
  if (!id) return std::nullopt;
  // Starting from the defaults lets a missing field, or one of the wrong type, keep its default
  // instead of costing the whole record.
  ScheduleEntry e = default_entry(*id);
  if (const auto it = o.find("enabled"); it != o.end() && it->is_boolean()) e.enabled = it->get<bool>();
  if (const auto it = o.find("interval"); it != o.end() && it->is_string()) {
    // A name that is not in the table reads as Daily, the same as an absent field.
    e.interval = parse_interval(it->get_ref<const std::string&>()).value_or(BackupInterval::Daily);
  }
  if (const auto it = o.find("target_folder"); it != o.end() && it->is_string()) e.target_folder = it->get<std::string>();
  if (const auto n = unsigned_of(o, "retention_n")) e.retention_n = clamp_retention(static_cast<std::uint32_t>(*n));
  if (const auto it = o.find("ledger"); it != o.end() && it->is_array()) {
    for (const json& p : *it) {
      if (p.is_string()) e.ledger.push_back(p.get<std::string>());
    }
  }
  e.last_scheduled_success_at = unsigned_of(o, "last_scheduled_success_at");
  e.last_backup_attempt_at = unsigned_of(o, "last_backup_attempt_at");
  if (const auto it = o.find("last_backup_status"); it != o.end() && it->is_string()) {
    e.last_backup_status = parse_status(it->get_ref<const std::string&>()).value_or(BackupStatus::Never);
  }
  return e;
}

// The null written here reads back as not set through unsigned_of.
json optional_json(const std::optional<std::uint64_t>& v) { return v ? json(*v) : json(nullptr); }

// Deletes a trimmed row's file only when it is one of the schedule's own
// backups: never a link, a directory, or anything outside the folder.
void delete_trimmed(const std::string& path, const std::optional<std::string>& target_folder) {
  // The row is tested against the folder set now, not the one in use when it was recorded. After a
  // change from "/a" to "/b", trimmed rows under "/a" leave the ledger but their files stay.
  if (!backup_path_under_target(path, target_folder)) return;
  struct stat st {};
  // lstat describes a link itself, where stat would describe the file it points to. A failure here
  // or in the unlink is ignored, and the row is gone from the ledger either way.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  (void)::unlink(path.c_str());
}

// The lock spans load, change and write; otherwise two changes could start from the same file and
// the later write would drop the earlier one. The mutex is not recursive, so `change` must not
// call another function that goes through here.
template <class Change>
kelo::Result<void, std::error_code> change_store(const fs::path& base, Change&& change) {
  std::lock_guard lock(g_store_mu);
  BackupScheduleStore store = load_store(base);
  change(store);
  return write_store_file(base, store);
}

// Components of a path, empty ones (a trailing separator) left out.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  // A trailing separator yields an empty last component: "/b/c/" gives "/", "b", "c" and "".
  // Dropping it makes "/b/c" and "/b/c/" compare equal.
  for (const auto& c : fs::path(path)) {
    if (!c.empty()) out.push_back(c.string());
  }
  return out;
}

}  // namespace

std::string_view to_string(BackupInterval i) noexcept { return kIntervalNames[static_cast<std::size_t>(i)]; }
std::string_view to_string(BackupStatus s) noexcept { return kStatusNames[static_cast<std::size_t>(s)]; }

// The match is exact, so "daily" gives Daily and "Daily" gives none.
std::optional<BackupInterval> parse_interval(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kIntervalNames.size(); ++i) {
    if (kIntervalNames[i] == text) return static_cast<BackupInterval>(i);
  }
  return std::nullopt;
}

std::optional<BackupStatus> parse_status(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
    if (kStatusNames[i] == text) return static_cast<BackupStatus>(i);
  }
  return std::nullopt;
}

ScheduleEntry default_entry(const VaultId& id) {
  ScheduleEntry e;
  e.id = id;
  return e;
}

// The lower bound matters to record_success: with a count of 0 its trim would remove the row just
// added and delete the new backup.
std::uint32_t clamp_retention(std::uint32_t n) noexcept { return n == 0 ? 1 : std::min(n, kMaxRetention); }

BackupScheduleStore load_store(const fs::path& base) {
  BackupScheduleStore store;
  std::string text;
  const ReadOutcome read = read_bounded(store_path(base), text);
  if (read == ReadOutcome::Missing) return store;
  // Set ahead of the checks so that each early return below reports the file as unreadable; it is
  // cleared once version and schedules have both passed.
  store.unreadable = true;
  if (read == ReadOutcome::Unreadable) return store;
  // With exceptions turned off, malformed text comes back as a discarded value, which the next
  // line tests.
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return store;
  const auto version = doc.find("version");
  const auto schedules = doc.find("schedules");
  // The type is tested before the value is fetched. A file with version 2 counts as unreadable, so
  // it is moved aside before a write and not overwritten.
  if (version == doc.end() || !version->is_number_unsigned() || version->get<std::uint64_t>() != 1) return store;
  if (schedules == doc.end() || !schedules->is_array()) return store;
  store.unreadable = false;
  for (const json& element : *schedules) {
    // A bad record costs only itself.
    if (auto e = entry_of(element)) store.entries.push_back(std::move(*e));
  }
  return store;
}

ScheduleEntry read_config(const fs::path& base, const VaultId& id) {
  BackupScheduleStore store = load_store(base);
  // Returned as a copy, since the store is local. A default record appended by ensure_entry is
  // dropped with it and never reaches the disk.
  return ensure_entry(store, id);
}

// The reference points into the vector and stays valid only until entries are next added or
// removed.
ScheduleEntry& ensure_entry(BackupScheduleStore& store, const VaultId& id) {
  for (ScheduleEntry& e : store.entries) {
    if (e.id == id) return e;
  }
  return store.entries.emplace_back(default_entry(id));
}

std::string store_json_text(const std::vector<ScheduleEntry>& entries) {
  json schedules = json::array();
  for (const ScheduleEntry& e : entries) {
    // These keys must stay the ones entry_of looks up; a renamed key would silently read back as
    // its default.
    schedules.push_back({
        {"id", e.id.to_string()},
        {"enabled", e.enabled},
        {"interval", to_string(e.interval)},
        {"target_folder", e.target_folder ? json(*e.target_folder) : json(nullptr)},
        {"retention_n", e.retention_n},
        {"ledger", e.ledger},
        {"last_scheduled_success_at", optional_json(e.last_scheduled_success_at)},
        {"last_backup_attempt_at", optional_json(e.last_backup_attempt_at)},
        {"last_backup_status", to_string(e.last_backup_status)},
    });
  }
  // nlohmann::json keeps object keys sorted; a path that is not UTF-8 is
  // written with replacement characters rather than failing the write.
  return json{{"version", 1}, {"schedules", std::move(schedules)}}.dump(-1, ' ', false,
                                                                        json::error_handler_t::replace);
}

kelo::Result<void, std::error_code> write_store_file(const fs::path& base, const BackupScheduleStore& store) {
  std::error_code ec;
  fs::create_directories(base / "vaults", ec);
  if (ec) return kelo::err(ec);
  const fs::path path = store_path(base);
  if (store.unreadable) {
    fs::path aside = path;
    aside += kUnreadableSuffix;
    // ENOENT means the file vanished after the load, so there is nothing to keep. Other failures
    // stop before the write, which would otherwise replace the unreadable bytes. An older file
    // already at the aside name is replaced by the rename.
    if (::rename(path.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
      return kelo::err(std::error_code(errno, std::generic_category()));
    }
  }
  const std::string text = store_json_text(store.entries);
  auto written = kelo_format::atomic_write::atomic_write_private(
      path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, true);
  if (!written) return kelo::err(written.error().code());
  return {};
}

kelo::Result<void, std::error_code> write_settings(const fs::path& base, const VaultId& id, bool enabled,
                                                   BackupInterval interval, std::optional<std::string> target_folder,
                                                   std::uint32_t retention_n) {
  return change_store(base, [&](BackupScheduleStore& store) {
    ScheduleEntry& e = ensure_entry(store, id);
    e.enabled = enabled;
    e.interval = interval;
    e.target_folder = std::move(target_folder);
    e.retention_n = clamp_retention(retention_n);
  });
}

kelo::Result<void, std::error_code> record_success(const fs::path& base, const VaultId& id,
                                                   const std::string& written_path, std::uint64_t now_ms) {
  return change_store(base, [&](BackupScheduleStore& store) {
    ScheduleEntry& e = ensure_entry(store, id);
    e.ledger.push_back(written_path);
    e.last_scheduled_success_at = now_ms;
    e.last_backup_attempt_at = now_ms;
    e.last_backup_status = BackupStatus::Success;
    // A loop, because the count may have been lowered since the last run: with 7 rows and a new
    // count of 3, the next success makes 8 rows and trims 5. The new row is last, so it survives.
    while (e.ledger.size() > e.retention_n) {
      // Moved out first, because the erase destroys the element and the path is still needed for
      // the deletion.
      const std::string oldest = std::move(e.ledger.front());
      e.ledger.erase(e.ledger.begin());
      delete_trimmed(oldest, e.target_folder);
    }
  });
}

kelo::Result<void, std::error_code> record_failure(const fs::path& base, const VaultId& id, std::uint64_t now_ms) {
  // The ledger and the last success time stay as they were, so a failed run trims nothing.
  return change_store(base, [&](BackupScheduleStore& store) {
    ScheduleEntry& e = ensure_entry(store, id);
    e.last_backup_attempt_at = now_ms;
    e.last_backup_status = BackupStatus::Failed;
  });
}

bool backup_path_under_target(std::string_view path, const std::optional<std::string>& target_folder) {
  // A path that is not UTF-8 would be stored with replacement characters and no longer name its
  // file.
  if (!kelo::utf8::is_valid(path) || fs::path(path).extension() != ".kelo-backup") return false;
  if (!target_folder || target_folder->empty()) return false;
  const std::vector<std::string> folder = components(*target_folder);
  const std::vector<std::string> file = components(path);
  // The prefix comparison does not resolve "..", so "/b/../c/x.kelo-backup" would otherwise pass
  // as lying under "/b".
  for (const auto* parts : {&folder, &file}) {
    if (std::find(parts->begin(), parts->end(), "..") != parts->end()) return false;
  }
  // The size test comes first, so std::equal never runs past the end of `file`. Comparing whole
  // components keeps "/backups/x.kelo-backup" from matching the folder "/backup".
  return file.size() > folder.size() && std::equal(folder.begin(), folder.end(), file.begin());
}

}  // namespace kelo_core::plugins::backup::schedule
