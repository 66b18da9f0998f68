#include "kelo_core/vault_registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelo/log/log.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_format/fs_walk.hpp"
#include "kelo_format/fd_io.hpp"

namespace fs = std::filesystem;
namespace fs_walk = kelo_format::fs_walk;

namespace kelo_core::vault_registry {

namespace {

constexpr const char* kTarget = "kelo_core::vault_registry";

bool is_regular_following_links(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir_following_links(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Vault-named directories under "vaults" in listing order; nothing when the
// listing cannot be opened. Unreadable entries are skipped.
std::vector<std::pair<fs::path, VaultId>> vault_named_dirs(const fs::path& data_dir) {
  std::vector<std::pair<fs::path, VaultId>> out;
  std::error_code ec;
  fs::directory_iterator it(paths::vaults_dir_under(data_dir), ec);
  if (ec) return out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    auto id = VaultId::parse(p.filename().string());
    if (!id || !is_dir_following_links(p)) continue;
    out.emplace_back(p, *id);
  }
  return out;
}

fs::path registry_path(const fs::path& data_dir) {
  return paths::vaults_dir_under(data_dir) / "registry.json";
}

struct Stored {
  std::vector<RegistryEntry> entries;
  // A time was present but not a non-negative integer: it reads as absent,
  // and the file is rewritten so that it says so.
  bool has_unreadable_time = false;
};

std::optional<Stored> read_stored(const fs::path& data_dir) {
  int fd = ::open(registry_path(data_dir).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  const std::error_code ec = kelo_format::read_all(fd, text);
  ::close(fd);
  if (ec) return std::nullopt;

  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_number_unsigned() || version->get<std::uint64_t>() != 1)
    return std::nullopt;
  auto vaults = doc.find("vaults");
  if (vaults == doc.end() || !vaults->is_array()) return std::nullopt;
  Stored out;
  for (const auto& el : *vaults) {
    if (!el.is_object()) return std::nullopt;
    auto id_it = el.find("id");
    if (id_it == el.end() || !id_it->is_string()) return std::nullopt;
    const auto& id_text = id_it->get_ref<const std::string&>();
    if (id_text.size() != 36) return std::nullopt;
    auto id = VaultId::parse(id_text);
    if (!id) return std::nullopt;
    RegistryEntry e{std::nullopt, *id};
    auto lu = el.find("last_unlock");
    if (lu != el.end() && lu->is_number_unsigned())
      e.last_unlock = lu->get<std::uint64_t>();
    else if (lu != el.end() && !lu->is_null())
      out.has_unreadable_time = true;
    out.entries.push_back(e);
  }
  return out;
}

}  // namespace

std::optional<std::uint64_t> VaultRegistry::last_unlock_ms(const VaultId& id) const {
  for (const auto& e : entries)
    if (e.id == id) return e.last_unlock;
  return std::nullopt;
}

std::vector<DiscoveredVault> discover_vaults(const fs::path& data_dir) {
  std::vector<DiscoveredVault> out;
  for (auto& [path, id] : vault_named_dirs(data_dir)) {
    // A regular "vault.meta" is itself the first artefact a vault directory
    // is judged by, so it alone decides.
    bool has_meta = is_regular_following_links(path / "vault.meta");
    out.push_back(DiscoveredVault{path, id, has_meta});
  }
  std::sort(out.begin(), out.end(),
            [](const DiscoveredVault& a, const DiscoveredVault& b) { return a.id < b.id; });
  return out;
}

VaultRegistry load_or_rebuild_registry(const fs::path& data_dir) {
  return load_or_rebuild_registry_with(data_dir, discover_vaults(data_dir));
}

VaultRegistry load_or_rebuild_registry_with(const fs::path& data_dir,
                                            const std::vector<DiscoveredVault>& discovered) {
  auto stored = read_stored(data_dir);
  VaultRegistry result;
  for (const auto& d : discovered) {
    RegistryEntry e{std::nullopt, d.id};
    if (stored) {
      auto hit = std::find_if(stored->entries.begin(), stored->entries.end(),
                              [&](const RegistryEntry& s) { return s.id == d.id; });
      if (hit != stored->entries.end()) e.last_unlock = hit->last_unlock;
    }
    result.entries.push_back(e);
  }
  if (stored && !stored->has_unreadable_time && stored->entries == result.entries) return result;
  (void)write_registry_file(data_dir, result.entries);
  return result;
}

void record_unlock(const fs::path& data_dir, const VaultId& id, std::uint64_t now_ms) {
  VaultRegistry reg = load_or_rebuild_registry(data_dir);
  auto hit = std::find_if(reg.entries.begin(), reg.entries.end(),
                          [&](const RegistryEntry& e) { return e.id == id; });
  if (hit == reg.entries.end()) return;
  hit->last_unlock = now_ms;
  (void)write_registry_file(data_dir, reg.entries);
}

std::string registry_json_text(const std::vector<RegistryEntry>& entries) {
  nlohmann::json vaults = nlohmann::json::array();
  for (const auto& e : entries) {
    nlohmann::json el = nlohmann::json::object();
    el["id"] = e.id.to_string();
    el["last_unlock"] = e.last_unlock ? nlohmann::json(*e.last_unlock) : nlohmann::json(nullptr);
    vaults.push_back(std::move(el));
  }
  nlohmann::json doc = nlohmann::json::object();
  doc["vaults"] = std::move(vaults);
  doc["version"] = 1;
  return doc.dump();  // compact; nlohmann orders object keys by byte
}

kelo::Result<void, std::error_code> write_registry_file(const fs::path& data_dir,
                                                        const std::vector<RegistryEntry>& entries) {
  const auto last_error = [] { return std::error_code(errno, std::generic_category()); };
  // The ids and unlock times are the person's: private like every file of
  // the app, also where an earlier run made the folder or the file wider.
  const fs::path dir = paths::vaults_dir_under(data_dir);
  if (const std::error_code ec = fs_walk::create_private_dirs(dir)) return kelo::err(ec);
  if (::chmod(dir.c_str(), 0700) != 0) return kelo::err(last_error());
  const std::string text = registry_json_text(entries);
  int fd = ::open(registry_path(data_dir).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return kelo::err(last_error());
  std::error_code ec;
  if (::fchmod(fd, 0600) != 0) ec = last_error();
  if (!ec) ec = kelo_format::write_all(fd, text);
  if (ec) {
    ::close(fd);
    return kelo::err(ec);
  }
  if (::close(fd) != 0) return kelo::err(last_error());
  return {};
}

VaultId mint_unique_vault_id(const fs::path& data_dir) {
  for (;;) {
    VaultId id = VaultId::mint();
    struct stat st{};
    if (::stat((paths::vaults_dir_under(data_dir) / id.to_string()).c_str(), &st) != 0) return id;
    kelo::log::warn(kTarget, "minted VaultId collided with an existing vaults/" + id.to_string() + "/ dir; re-minting",
                    {{"event", "vault_id_collision"}});
  }
}

namespace {

// Vault trees are a few folders deep. A walk goes no deeper than this: what
// lies below counts as a file and is never pruned. The walks keep their
// levels on the heap, so neither the depth of a tree nor the stack of the
// thread that walks it matters, and they hold at most this many folders open.
constexpr std::size_t kMaxTreeDepth = 128;

// One open folder of a walk, its names and how far the walk got in them.
struct TreeLevel {
  fs_walk::Fd dir;
  std::string name;  // in the folder above
  std::vector<std::string> names;
  std::size_t next = 0;
};

// Whether anything under the open directory `top` might be a file.
bool has_any_file_at(fs_walk::Fd top) {
  std::vector<TreeLevel> levels;
  const auto enter = [&](fs_walk::Fd dir) {
    TreeLevel level{std::move(dir), {}, {}, 0};
    int entry_error = 0;
    if (fs_walk::list_names(level.dir.get(), level.names, entry_error) != 0 || entry_error != 0) return false;
    levels.push_back(std::move(level));
    return true;
  };
  if (!enter(std::move(top))) return true;
  while (!levels.empty()) {
    TreeLevel& level = levels.back();
    if (level.next == level.names.size()) {
      levels.pop_back();
      continue;
    }
    const std::string& n = level.names[level.next++];
    struct stat st{};
    if (::fstatat(level.dir.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
    if (!S_ISDIR(st.st_mode) || levels.size() >= kMaxTreeDepth) return true;
    fs_walk::Fd sub(fs_walk::open_dir_at(level.dir.get(), n));
    if (sub.get() < 0 || !enter(std::move(sub))) return true;
  }
  return false;
}

// Removes the empty directories under `name` of `dirfd`, then `name` itself.
void prune_empty_at(int dirfd, const std::string& name) {
  std::vector<TreeLevel> levels;
  const auto enter = [&](int parent, const std::string& child) {
    fs_walk::Fd dir(fs_walk::open_dir_at(parent, child));
    if (dir.get() < 0) return;  // gone, not a directory, or a link
    TreeLevel level{std::move(dir), child, {}, 0};
    int entry_error = 0;
    if (fs_walk::list_names(level.dir.get(), level.names, entry_error) != 0) level.names.clear();
    levels.push_back(std::move(level));
  };
  enter(dirfd, name);
  while (!levels.empty()) {
    TreeLevel& level = levels.back();
    if (level.next < level.names.size()) {
      const std::string n = level.names[level.next++];
      struct stat st{};
      if (levels.size() < kMaxTreeDepth && ::fstatat(level.dir.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISDIR(st.st_mode))
        enter(level.dir.get(), n);
      continue;
    }
    const std::string done = std::move(level.name);
    levels.pop_back();  // closed before it is removed
    ::unlinkat(levels.empty() ? dirfd : levels.back().dir.get(), done.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

bool tree_has_any_file(const fs::path& dir) {
  fs_walk::Root root;
  if (fs_walk::open_root(dir, root) != 0) return true;
  fs_walk::Fd d(fs_walk::open_dir_at(root.parent.get(), root.name));
  return d.get() < 0 || has_any_file_at(std::move(d));
}

void prune_empty_tree(const fs::path& dir) {
  fs_walk::Root root;
  if (fs_walk::open_root(dir, root) == 0) prune_empty_at(root.parent.get(), root.name);
}

void sweep_empty_vault_dirs(const fs::path& data_dir) {
  for (auto& [path, id] : vault_named_dirs(data_dir)) {
    if (tree_has_any_file(path)) continue;
    kelo::log::info(kTarget, "pruning a file-free vaults/" + id.to_string() + "/ leftover",
                    {{"event", "vault_registry_sweep_empty_dir"}});
    prune_empty_tree(path);
  }
}

}  // namespace kelo_core::vault_registry
