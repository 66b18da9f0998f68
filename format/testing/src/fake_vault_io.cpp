/*
 * Implements the two VaultIo doubles on top of a shared failure script. Each scripted operation
 * first calls enter, which logs the call and may answer a failure; only then does FakeVaultIo
 * touch its map or FaultyVaultIo forward to the inner object. The fake keeps files and directories
 * as nodes in one sorted map keyed by normalized path, so a tree operation is a scan over the
 * keys. The script and the store have separate mutexes, and enter has released its own before the
 * store is locked. Neither mutex is recursive, so a method must not hold one while calling another
 * method that takes it.
 */
#include "kelo_format/testing/fake_vault_io.hpp"

#include <algorithm>

namespace fs = std::filesystem;

namespace kelo_format::testing {

std::string_view op_name(Op op) noexcept {
  switch (op) {
    case Op::Read: return "read";
    case Op::ReadPrefix: return "read_prefix";
    case Op::Write: return "write";
    case Op::Append: return "append";
    case Op::Truncate: return "truncate";
    case Op::ReadCandidates: return "read_candidates";
    case Op::RemoveFile: return "remove_file";
    case Op::RemoveDirAll: return "remove_dir_all";
    case Op::CreateDirAll: return "create_dir_all";
    case Op::ReadDir: return "read_dir";
    case Op::Exists: return "exists";
    case Op::IsDir: return "is_dir";
    case Op::Stat: return "stat";
    case Op::Rename: return "rename";
  }
  // Reached only for a value that is none of the enumerators. With no default in the switch,
  // compilers can warn when a new Op has no name.
  return "?";
}

// ---- IoScript ----

void IoScript::fail_call(Op op, std::size_t nth, IoFailureKind kind) {
  std::lock_guard lk(mu_);
  // The rule lets nth - 1 matching calls pass and then fails once: nth 3 gives skip 2. An nth of 0
  // is treated like 1.
  rules_.push_back(Rule{op, std::nullopt, nth == 0 ? 0 : nth - 1, 1, kind});
}

void IoScript::fail_on(Op op, const fs::path& path, IoFailureKind kind, std::size_t times) {
  std::lock_guard lk(mu_);
  // The path is stored normalized because enter compares it with the normalized path of the call,
  // so a rule on "/v/./x" also hits "/v/x".
  rules_.push_back(Rule{op, path.lexically_normal(), 0, times, kind});
}

void IoScript::clear_failures() {
  std::lock_guard lk(mu_);
  rules_.clear();
}

std::vector<IoCall> IoScript::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

std::vector<IoCall> IoScript::calls_of(Op op) const {
  std::lock_guard lk(mu_);
  std::vector<IoCall> out;
  for (const auto& c : calls_)
    if (c.op == op) out.push_back(c);
  return out;
}

// Takes no lock itself: calls_of locks mu_, and locking it twice on one thread would deadlock.
std::size_t IoScript::count(Op op) const { return calls_of(op).size(); }

void IoScript::clear_calls() {
  std::lock_guard lk(mu_);
  calls_.clear();
}

std::optional<IoFailureKind> IoScript::enter(Op op, const fs::path& path, const fs::path& to) const {
  std::lock_guard lk(mu_);
  // Logged before the rules are looked at, so calls that fail by script are in the log too. The
  // paths are kept as the caller spelled them, not normalized.
  calls_.push_back(IoCall{op, path, to});
  const fs::path normal = path.lexically_normal();
  std::optional<IoFailureKind> result;
  for (auto& r : rules_) {
    if (r.op != op || r.remaining == 0) continue;
    if (r.path && *r.path != normal) continue;
    // The countdown runs on each matching call, even one that another rule fails, so "the third
    // write from now" stays the third whatever else is scripted.
    if (r.skip > 0) {
      --r.skip;
      continue;
    }
    // Only the first rule that is due fires and uses up a failure; later ones keep theirs. Two
    // fail_next calls for one op therefore fail the next two calls, not one call twice.
    if (!result) {
      result = r.kind;
      if (r.remaining != kForever) --r.remaining;
    }
  }
  // The loop does not stop at the first hit, because the rules after it still have to count this
  // call in `skip`.
  return result;
}

// ---- FakeVaultIo ----

FakeVaultIo::FakeVaultIo() { nodes_[fs::path("/")] = Node{true, {}, 0, {}}; }

// Lookups in nodes_ and candidates_ go through this, so different spellings of a path reach the
// same entry. The root has no relative part and stays "/".
fs::path FakeVaultIo::norm(const fs::path& p) {
  fs::path n = p.lexically_normal();
  // "/a/b/" and "/a/b" name the same node.
  if (n.has_relative_path() && n.filename().empty()) n = n.parent_path();
  return n;
}

// The caller must hold store_mu_ and pass a normalized path. "/a/b" visits "/", "/a" and "/a/b" in
// turn; try_emplace leaves a node that is already there untouched, including its time.
void FakeVaultIo::make_dirs_locked(const fs::path& p) const {
  fs::path acc;
  for (const auto& part : p) {
    acc /= part;
    auto [it, inserted] = nodes_.try_emplace(acc, Node{true, {}, now_ms_, {}});
    (void)inserted;
  }
}

void FakeVaultIo::add_file(const fs::path& path, Bytes bytes) {
  std::lock_guard lk(store_mu_);
  fs::path p = norm(path);
  make_dirs_locked(p.parent_path());
  nodes_[p] = Node{false, std::move(bytes), now_ms_, {}};
}

void FakeVaultIo::add_file(const fs::path& path, std::string_view text) {
  // The other overload takes the lock, so none may be held here.
  add_file(path, Bytes(text.begin(), text.end()));
}

void FakeVaultIo::add_dir(const fs::path& path) {
  std::lock_guard lk(store_mu_);
  make_dirs_locked(norm(path));
}

std::optional<Bytes> FakeVaultIo::file(const fs::path& path) const {
  std::lock_guard lk(store_mu_);
  auto it = nodes_.find(norm(path));
  if (it == nodes_.end() || it->second.dir) return std::nullopt;
  return it->second.data;
}

std::optional<std::string> FakeVaultIo::file_text(const fs::path& path) const {
  // file locks the store and returns a copy, so the conversion below needs no lock.
  auto b = file(path);
  if (!b) return std::nullopt;
  return std::string(b->begin(), b->end());
}

bool FakeVaultIo::has_file(const fs::path& path) const { return file(path).has_value(); }

bool FakeVaultIo::has_dir(const fs::path& path) const {
  std::lock_guard lk(store_mu_);
  auto it = nodes_.find(norm(path));
  return it != nodes_.end() && it->second.dir;
}

bool FakeVaultIo::is_private(const fs::path& path) const {
  std::lock_guard lk(store_mu_);
  auto it = nodes_.find(norm(path));
  return it != nodes_.end() && !it->second.dir && it->second.written_with.private_;
}

std::optional<WriteOptions> FakeVaultIo::write_options(const fs::path& path) const {
  std::lock_guard lk(store_mu_);
  auto it = nodes_.find(norm(path));
  if (it == nodes_.end() || it->second.dir) return std::nullopt;
  return it->second.written_with;
}

std::vector<fs::path> FakeVaultIo::file_paths() const {
  std::lock_guard lk(store_mu_);
  std::vector<fs::path> out;
  for (const auto& [p, n] : nodes_)
    if (!n.dir) out.push_back(p);
  return out;
}

void FakeVaultIo::set_candidates(const fs::path& path, std::vector<Bytes> copies) {
  std::lock_guard lk(store_mu_);
  // The node map is not touched: the path need not exist as a file, and plain reads still see the
  // file's own content. An empty list is a valid answer and means no copies.
  candidates_[norm(path)] = std::move(copies);
}

void FakeVaultIo::clear_candidates(const fs::path& path) {
  std::lock_guard lk(store_mu_);
  candidates_.erase(norm(path));
}

void FakeVaultIo::set_now_ms(std::uint64_t ms) {
  std::lock_guard lk(store_mu_);
  now_ms_ = ms;
}

void FakeVaultIo::set_keeps_person_credential_at_rest(bool keeps) {
  std::lock_guard lk(store_mu_);
  keeps_credential_ = keeps;
}

IoResult<Bytes> FakeVaultIo::read(const fs::path& path) const {
  // The script is asked before the store, so a scripted failure wins even over a missing file.
  if (auto f = enter(Op::Read, path)) return kelo::err(*f);
  std::lock_guard lk(store_mu_);
  auto it = nodes_.find(norm(path));
  if (it == nodes_.end()) return kelo::err(IoFailureKind::NotFound);
  // Reading a directory is reported as Other, which keeps it apart from a missing path.
  if (it->second.dir) return kelo::err(IoFailureKind::Other);
  return it->second.data;
}

IoResult<Bytes> FakeVaultIo::read_prefix(const fs::path& path, std::uint64_t max_len) const {
  if (auto f = enter(Op::ReadPrefix, path)) return kelo::err(*f);
  std::lock_guard lk(store_mu_);
  auto it = nodes_.find(norm(path));
  if (it == nodes_.end()) return kelo::err(IoFailureKind::NotFound);
  if (it->second.dir) return kelo::err(IoFailureKind::Other);
  const Bytes& d = it->second.data;
  // The minimum is taken in 64 bits before the cast, so a huge max_len gives the whole file and
  // never runs past its end.
  return Bytes(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(max_len, d.size())));
}

IoResult<void> FakeVaultIo::write(const fs::path& path, Bytes bytes, WriteOptions opts) const {
  if (auto f = enter(Op::Write, path)) return kelo::err(*f);
  std::lock_guard lk(store_mu_);
  fs::path p = norm(path);
  // Unlike add_file, a write does not create missing parents: writing "/a/x" without "/a" fails
  // with NotFound, so code under test has to create the directory first.
  auto parent = nodes_.find(p.parent_path());
  if (parent == nodes_.end()) return kelo::err(IoFailureKind::NotFound);
  if (!parent->second.dir) return kelo::err(IoFailureKind::Other);
  auto it = nodes_.find(p);
  if (it != nodes_.end()) {
    if (it->second.dir) return kelo::err(IoFailureKind::Other);
    // An existing file with overwrite off is refused before anything changes, so the old contents
    // stay.
    if (!opts.overwrite) return kelo::err(IoFailureKind::Other);
  }
  // The whole node is replaced, so the time and the flags are those of this write and nothing of
  // the previous one remains.
  nodes_[p] = Node{false, std::move(bytes), now_ms_, opts};
  return {};
}

IoResult<void> FakeVaultIo::append(const fs::path& path, Bytes bytes) const {
  if (auto f = enter(Op::Append, path)) return kelo::err(*f);
  // The base body calls the virtual read and write, so one append is logged as append, read and,
  // if the read allows it, write. Rules on those two operations can fail it as well. The lock must
  // not be held here.
  return VaultIo::append(path, std::move(bytes));
}

IoResult<void> FakeVaultIo::truncate(const fs::path& path, std::uint64_t len) const {
  if (auto f = enter(Op::Truncate, path)) return kelo::err(*f);
  // Also goes through read and write, with the same extra log entries. A missing file gives
  // NotFound, whereas append would create it.
  return VaultIo::truncate(path, len);
}

bool FakeVaultIo::keeps_person_credential_at_rest() const {
  std::lock_guard lk(store_mu_);
  return keeps_credential_;
}

IoResult<std::vector<Bytes>> FakeVaultIo::read_candidates(const fs::path& path) const {
  if (auto f = enter(Op::ReadCandidates, path)) return kelo::err(*f);
  {
    // The inner scope releases the lock before the fallback below, whose default body calls read
    // and locks store_mu_ again; holding it would deadlock.
    std::lock_guard lk(store_mu_);
    auto it = candidates_.find(norm(path));
    if (it != candidates_.end()) return it->second;
  }
  return VaultIo::read_candidates(path);
}

IoResult<void> FakeVaultIo::remove_file(const fs::path& path) const {
  if (auto f = enter(Op::RemoveFile, path)) return kelo::err(*f);
  std::lock_guard lk(store_mu_);
  auto it = nodes_.find(norm(path));
  if (it == nodes_.end()) return kelo::err(IoFailureKind::NotFound);
  if (it->second.dir) return kelo::err(IoFailureKind::Other);
  nodes_.erase(it);
  return {};
}

IoResult<void> FakeVaultIo::remove_dir_all(const fs::path& path) const {
  if (auto f = enter(Op::RemoveDirAll, path)) return kelo::err(*f);
  std::lock_guard lk(store_mu_);
  fs::path p = norm(path);
  auto it = nodes_.find(p);
  if (it == nodes_.end()) return kelo::err(IoFailureKind::NotFound);
  if (!it->second.dir) return kelo::err(IoFailureKind::Other);
  for (auto i = nodes_.begin(); i != nodes_.end();) {
    // Compares whole path components, not text: with p "/v/a", "/v/a/x" gives "x" and is inside,
    // while "/v/ab" gives "../ab" and is not.
    auto rel = i->first.lexically_relative(p);
    bool inside = i->first == p || (!rel.empty() && *rel.begin() != "..");
    // The root node stays even when "/" itself is removed; without it, a later write of a
    // top-level file would find no parent.
    if (inside && i->first != fs::path("/"))
      i = nodes_.erase(i);
    else
      ++i;
  }
  return {};
}

IoResult<void> FakeVaultIo::create_dir_all(const fs::path& path) const {
  if (auto f = enter(Op::CreateDirAll, path)) return kelo::err(*f);
  std::lock_guard lk(store_mu_);
  fs::path acc;
  // Checks every existing component before creating any, so a file in the middle of the path fails
  // the call without leaving half of the directories behind.
  for (const auto& part : norm(path)) {
    acc /= part;
    auto it = nodes_.find(acc);
    if (it != nodes_.end() && !it->second.dir) return kelo::err(IoFailureKind::Other);
  }
  make_dirs_locked(norm(path));
  return {};
}

IoResult<std::vector<DirEntry>> FakeVaultIo::read_dir(const fs::path& path) const {
  if (auto f = enter(Op::ReadDir, path)) return kelo::err(*f);
  std::lock_guard lk(store_mu_);
  fs::path p = norm(path);
  auto it = nodes_.find(p);
  if (it == nodes_.end()) return kelo::err(IoFailureKind::NotFound);
  if (!it->second.dir) return kelo::err(IoFailureKind::Other);
  std::vector<DirEntry> out;
  // Only direct children are listed, in the map's path order. The q != p test matters for the
  // root, whose parent_path is itself.
  for (const auto& [q, n] : nodes_)
    if (q != p && q.parent_path() == p) out.push_back(DirEntry{q.filename().string(), n.dir});
  return out;
}

IoResult<bool> FakeVaultIo::exists(const fs::path& path) const {
  if (auto f = enter(Op::Exists, path)) return kelo::err(*f);
  std::lock_guard lk(store_mu_);
  return nodes_.count(norm(path)) > 0;
}

IoResult<bool> FakeVaultIo::is_dir(const fs::path& path) const {
  if (auto f = enter(Op::IsDir, path)) return kelo::err(*f);
  std::lock_guard lk(store_mu_);
  auto it = nodes_.find(norm(path));
  return it != nodes_.end() && it->second.dir;
}

IoResult<std::optional<FileStat>> FakeVaultIo::stat(const fs::path& path) const {
  if (auto f = enter(Op::Stat, path)) return kelo::err(*f);
  std::lock_guard lk(store_mu_);
  auto it = nodes_.find(norm(path));
  // A missing path is a success without a value, not NotFound; callers have to check the optional.
  // A directory reports size 0.
  if (it == nodes_.end()) return std::optional<FileStat>{};
  return std::optional<FileStat>(
      FileStat{it->second.dir ? 0 : it->second.data.size(), it->second.modified_ms});
}

IoResult<void> FakeVaultIo::rename(const fs::path& from, const fs::path& to) const {
  // Path rules match only the source; the target is just logged.
  if (auto f = enter(Op::Rename, from, to)) return kelo::err(*f);
  std::lock_guard lk(store_mu_);
  fs::path a = norm(from), b = norm(to);
  auto src = nodes_.find(a);
  if (src == nodes_.end()) return kelo::err(IoFailureKind::NotFound);
  auto parent = nodes_.find(b.parent_path());
  if (parent == nodes_.end() || !parent->second.dir) return kelo::err(IoFailureKind::NotFound);
  // Comes after the source check, so renaming a missing path onto itself still fails, while an
  // existing one is left as it is.
  if (a == b) return {};
  auto dst = nodes_.find(b);
  if (!src->second.dir) {
    if (dst != nodes_.end() && dst->second.dir) return kelo::err(IoFailureKind::Other);
    // The node moves whole, so modification time and write flags travel with the file, and an
    // existing file at the target is replaced. Copies given to set_candidates stay under the old
    // path.
    Node n = std::move(src->second);
    nodes_.erase(src);
    nodes_[b] = std::move(n);
    return {};
  }
  // A directory moves with its subtree onto a missing or empty directory.
  if (dst != nodes_.end()) {
    if (!dst->second.dir) return kelo::err(IoFailureKind::Other);
    for (const auto& [q, n] : nodes_)
      if (q != b && q.parent_path() == b) return kelo::err(IoFailureKind::Other);
  }
  // Nodes are collected first and inserted after the scan, since adding keys to the map during the
  // loop could make it visit entries that were already moved.
  std::vector<std::pair<fs::path, Node>> moved;
  for (auto i = nodes_.begin(); i != nodes_.end();) {
    auto rel = i->first.lexically_relative(a);
    bool inside = i->first == a || (!rel.empty() && *rel.begin() != "..");
    if (inside) {
      // Moving "/v/a" to "/v/c" turns "/v/a/x" into rel "x" and then "/v/c/x". The directory
      // itself gives ".", and joining that would store the key "/v/c/.", which no normalized
      // lookup finds.
      moved.emplace_back(rel == "." ? b : b / rel, std::move(i->second));
      i = nodes_.erase(i);
    } else {
      ++i;
    }
  }
  // Replaces the empty target directory's node, if there was one, with the moved one.
  for (auto& [q, n] : moved) nodes_[q] = std::move(n);
  return {};
}

// ---- FaultyVaultIo ----

IoResult<Bytes> FaultyVaultIo::read(const fs::path& path) const {
  if (auto f = enter(Op::Read, path)) return kelo::err(*f);
  return inner_->read(path);
}
IoResult<Bytes> FaultyVaultIo::read_prefix(const fs::path& path, std::uint64_t max_len) const {
  if (auto f = enter(Op::ReadPrefix, path)) return kelo::err(*f);
  return inner_->read_prefix(path, max_len);
}
IoResult<void> FaultyVaultIo::write(const fs::path& path, Bytes bytes, WriteOptions opts) const {
  if (auto f = enter(Op::Write, path)) return kelo::err(*f);
  return inner_->write(path, std::move(bytes), opts);
}
IoResult<void> FaultyVaultIo::append(const fs::path& path, Bytes bytes) const {
  if (auto f = enter(Op::Append, path)) return kelo::err(*f);
  // Logged here as a single append: any reads and writes the inner object makes for it go to that
  // object, past this script. FakeVaultIo differs, as its append passes through its own read and
  // write.
  return inner_->append(path, std::move(bytes));
}
IoResult<void> FaultyVaultIo::truncate(const fs::path& path, std::uint64_t len) const {
  if (auto f = enter(Op::Truncate, path)) return kelo::err(*f);
  return inner_->truncate(path, len);
}
bool FaultyVaultIo::keeps_person_credential_at_rest() const {
  // There is no Op for this question, so it is neither logged nor able to fail.
  return inner_->keeps_person_credential_at_rest();
}
IoResult<std::vector<Bytes>> FaultyVaultIo::read_candidates(const fs::path& path) const {
  if (auto f = enter(Op::ReadCandidates, path)) return kelo::err(*f);
  return inner_->read_candidates(path);
}
IoResult<void> FaultyVaultIo::remove_file(const fs::path& path) const {
  if (auto f = enter(Op::RemoveFile, path)) return kelo::err(*f);
  return inner_->remove_file(path);
}
IoResult<void> FaultyVaultIo::remove_dir_all(const fs::path& path) const {
  if (auto f = enter(Op::RemoveDirAll, path)) return kelo::err(*f);
  return inner_->remove_dir_all(path);
}
IoResult<void> FaultyVaultIo::create_dir_all(const fs::path& path) const {
  if (auto f = enter(Op::CreateDirAll, path)) return kelo::err(*f);
  return inner_->create_dir_all(path);
}
IoResult<std::vector<DirEntry>> FaultyVaultIo::read_dir(const fs::path& path) const {
  if (auto f = enter(Op::ReadDir, path)) return kelo::err(*f);
  return inner_->read_dir(path);
}
IoResult<bool> FaultyVaultIo::exists(const fs::path& path) const {
  if (auto f = enter(Op::Exists, path)) return kelo::err(*f);
  return inner_->exists(path);
}
IoResult<bool> FaultyVaultIo::is_dir(const fs::path& path) const {
  if (auto f = enter(Op::IsDir, path)) return kelo::err(*f);
  return inner_->is_dir(path);
}
IoResult<std::optional<FileStat>> FaultyVaultIo::stat(const fs::path& path) const {
  if (auto f = enter(Op::Stat, path)) return kelo::err(*f);
  return inner_->stat(path);
}
IoResult<void> FaultyVaultIo::rename(const fs::path& from, const fs::path& to) const {
  // Both paths go to enter so that the log entry holds the target too.
  if (auto f = enter(Op::Rename, from, to)) return kelo::err(*f);
  return inner_->rename(from, to);
}

}  // namespace kelo_format::testing
