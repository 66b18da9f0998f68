// The model store: role markers, the transcription digest marker, installed bundles. Markers are small
// files replaced whole through a temporary, so a crash or a full disk leaves the earlier choice readable.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "desktop/file_digest.hpp"
#include "desktop/plugins/local_inference_models.hpp"
#include "kelo/hex.hpp"
#include "kelo/utf8.hpp"
#include "kelo_format/atomic_write.hpp"

namespace desktop::local_inference {

// The match is exact and case-sensitive: "tag" gives Tag, while "Tag" or " tag" gives none, which
// the commands turn into InvalidRole.
std::optional<ModelRole> parse_model_role(std::string_view text) noexcept {
  if (text == "generation") return ModelRole::Generation;
  if (text == "transcription") return ModelRole::Transcription;
  if (text == "tag") return ModelRole::Tag;
  return std::nullopt;
}

// These names are what earlier choices are stored under, so changing one makes the choice recorded
// under the old name invisible.
std::string_view marker_file_name(ModelRole role) noexcept {
  switch (role) {
    case ModelRole::Generation: return "generation.path";
    case ModelRole::Transcription: return "transcription.path";
    case ModelRole::Tag: return "tag.path";
  }
  // Reached only when role holds a value outside the three enumerators.
  return "generation.path";
}

// The kinds without detail become bare strings such as "InvalidRole"; Io becomes an object, {"Io":
// {"kind": ...}}, so that the cause travels with it. A reader has to accept both shapes.
void to_json(nlohmann::json& j, const ModelStoreError& e) {
  using K = ModelStoreError::Kind;
  switch (e.kind) {
    case K::InsideVaultTree: j = "InsideVaultTree"; return;
    case K::InvalidRole: j = "InvalidRole"; return;
    case K::RecordedModelMissing: j = "RecordedModelMissing"; return;
    case K::DigestMismatch: j = "DigestMismatch"; return;
    case K::Io: j = {{"Io", {{"kind", std::string(kelo_format::to_string(e.io))}}}}; return;
  }
}

// The labels are fixed text with no path and no system detail in them; for Io even the failure
// kind is left out.
std::string_view log_label(const ModelStoreError& e) noexcept {
  using K = ModelStoreError::Kind;
  switch (e.kind) {
    case K::InsideVaultTree: return "inside_vault_tree";
    case K::InvalidRole: return "invalid_role";
    case K::RecordedModelMissing: return "recorded_model_missing";
    case K::Io: return "io";
    case K::DigestMismatch: return "digest_mismatch";
  }
  return "io";
}

namespace model_store {

namespace {

using K = ModelStoreError::Kind;

// Marker writes and installs never interleave within the process.
std::mutex& store_mutex() {
  // std::mutex is not recursive, so a function that holds this lock must not call another that
  // takes it. That is why set_selected_model_locked exists apart from set_selected_model.
  static std::mutex mu;
  return mu;
}

ModelStoreError errno_error(int e) { return ModelStoreError::from_os(std::error_code(e, std::generic_category())); }

// Components without the empty one a trailing separator gives.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p)
    if (!c.empty()) out.push_back(c);
  return out;
}

// Whole components are compared, not characters: "/d/vaults/x" begins with "/d/vaults", but
// "/d/vaults2/x" does not. A path equal to the root counts as beginning with it.
bool begins_with(const fs::path& path, const fs::path& root) {
  const auto a = components(path);
  const auto b = components(root);
  if (b.size() > a.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// fs::canonical fails when a component does not exist; the lexical form then stands in, so a
// comparison is still possible for a path that has gone.
fs::path canonical_or_lexical(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? normalize_lexical(p) : c;
}

// The path as the kernel would walk it: every link on the way replaced by its target (at most 40 of them),
// components that do not exist kept as they are. Reads links only; opens nothing.
fs::path resolve_links(const fs::path& p) {
  std::error_code ec;
  fs::path abs = p.is_absolute() ? p : fs::current_path(ec) / p;
  // The components still to walk form a stack with the next one at the back, which is why they are
  // reversed here and why a link's parts are pushed in reverse below.
  std::vector<fs::path> pending;
  for (const auto& c : components(abs.relative_path())) pending.push_back(c);
  std::reverse(pending.begin(), pending.end());
  fs::path out = "/";
  int hops = 0;
  while (!pending.empty()) {
    const fs::path c = std::move(pending.back());
    pending.pop_back();
    if (c == ".") continue;
    if (c == "..") {
      // Links before this point have already been replaced, so ".." leaves the real directory and
      // not the link's name. At the root it has no effect.
      if (out != "/") out = out.parent_path();
      continue;
    }
    const fs::path candidate = out / c;
    struct stat st {};
    // The limit ends a loop of links: after 40 replacements further links are kept as ordinary
    // components, so the walk always finishes.
    if (hops < 40 && ::lstat(candidate.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      const auto target = fs::read_symlink(candidate, ec);
      if (!ec) {
        ++hops;
        auto parts = components(target.relative_path());
        // Say "/a/l/x" is walked and l links to "../b". With out at "/a", the parts ".." and "b"
        // go on top of "x"; ".." takes out to "/", and the result is "/b/x".
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(*it);
        // An absolute target starts again from the root; a relative one continues from the
        // directory that holds the link, which is what out still names.
        if (target.is_absolute()) out = "/";
        continue;
      }
    }
    out = candidate;
  }
  return out;
}

// D/vaults and the legacy single vault D/vault: no model path may lie in either.
bool inside_vault_tree(const fs::path& app_data_dir, const fs::path& normalized) {
  for (const char* tree : {"vaults", "vault"}) {
    const fs::path root = app_data_dir / tree;
    // Two tests are needed. The lexical one catches a path spelled inside the tree even if a link
    // there leads out; the resolved one catches a path spelled elsewhere that a link leads in. The
    // root is resolved too, in case the tree is itself reached through a link.
    if (begins_with(normalized, normalize_lexical(root))) return true;
    if (begins_with(resolve_links(normalized), resolve_links(root))) return true;
  }
  return false;
}

StoreResult<void> write_marker(const fs::path& target, std::string_view text) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  auto written = kelo_format::atomic_write::atomic_write_private(target, {data, text.size()}, true);
  if (!written) return kelo::err(ModelStoreError::from_os(written.error().code()));
  return {};
}

// The whole marker, bounded; none when it is missing.
StoreResult<std::optional<std::string>> read_marker(const fs::path& file) {
  // O_NOFOLLOW makes a marker that is a symbolic link an error instead of reading whatever it
  // points to.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // Only a missing file means that nothing was recorded. Other failures are returned, so an
    // unreadable marker is not mistaken for no choice.
    if (errno == ENOENT) return std::optional<std::string>{};
    return kelo::err(errno_error(errno));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      const int e = errno;
      ::close(fd);
      return kelo::err(errno_error(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // The size is checked after each block, so at most one buffer beyond the cap is held in
    // memory. A marker of exactly kMarkerCap bytes is still accepted.
    if (text.size() > kMarkerCap) {
      ::close(fd);
      return kelo::err(ModelStoreError::io_error(IoFailureKind::Other));
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

// The result is a view into the caller's text and is valid only as long as that text is.
std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A file that is already gone counts as removed, so a removal that stopped halfway can be run
// again.
StoreResult<void> ignore_not_found(const std::error_code& ec) {
  if (!ec || ec == std::errc::no_such_file_or_directory) return {};
  return kelo::err(ModelStoreError::from_os(ec));
}

// Exactly 64 hex digits of either case are required, and out is left untouched otherwise. Each
// pair gives one byte: "aF" is 10 << 4 | 15, which is 175.
bool hex_digest(std::string_view text, std::array<std::uint8_t, 32>& out) {
  if (text.size() != 64 || !kelo::hex::is_ascii_hex_ci(text)) return false;
  const auto nib = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    return static_cast<std::uint8_t>(c - 'A' + 10);
  };
  for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(nib(text[2 * i]) << 4 | nib(text[2 * i + 1]));
  return true;
}

std::string lower_hex(const std::array<std::uint8_t, 32>& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(64);
  for (const auto b : d) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

StoreResult<void> remove_all_tolerant(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  return ignore_not_found(ec);
}

}  // namespace

// Works on the text alone and never touches the disk, so links are not followed: "/a/./b/../c"
// becomes "/a/c" even if b is a link. A ".." with nothing left to remove is dropped, so "/../a"
// becomes "/a". A trailing separator disappears as well.
fs::path normalize_lexical(const fs::path& p) {
  std::vector<fs::path> kept;
  bool rooted = false;
  for (const auto& c : p) {
    if (c.empty() || c == ".") continue;
    if (c == "/" || c == p.root_name() || c == p.root_directory()) {
      rooted = rooted || c == "/";
      continue;
    }
    if (c == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(c);
  }
  fs::path out = rooted ? fs::path("/") : fs::path();
  for (const auto& c : kept) out /= c;
  return out;
}

// Both sides have links resolved where they exist, so a link inside root that points outside it is
// not under root. remove_selected_model relies on this to spare files that live elsewhere.
bool is_under(const fs::path& path, const fs::path& root) {
  return begins_with(canonical_or_lexical(path), canonical_or_lexical(root));
}

// An accepted name joined to a directory stays one component directly inside it. The backslash is
// refused too, although it is an ordinary character in POSIX names.
bool is_bare_name(std::string_view name) noexcept {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos;
}

StoreResult<ModelFileStat> file_stat(const fs::path& p) {
  struct stat st {};
  // stat follows links, so size and time are those of the model itself and not of a link to it.
  if (::stat(p.c_str(), &st) != 0) return kelo::err(errno_error(errno));
  // A directory or device is reported as Io Other, a kind selected_model_verified depends on.
  if (!S_ISREG(st.st_mode)) return kelo::err(ModelStoreError::io_error(IoFailureKind::Other));
  ModelFileStat s;
  s.size = static_cast<std::uint64_t>(st.st_size);
  // A time before 1970 is not converted, and mtime_ns keeps its initial value. Otherwise seconds
  // are widened before the multiplication: 1 s and 5 ns give 1000000005.
  if (st.st_mtim.tv_sec >= 0)
    s.mtime_ns = static_cast<__int128>(st.st_mtim.tv_sec) * 1'000'000'000 + static_cast<__int128>(st.st_mtim.tv_nsec);
  return s;
}

StoreResult<std::array<std::uint8_t, 32>> compute_file_sha256(const fs::path& p) {
  // The digest reader refuses a link at the last component; a model chosen through a link is read
  // where the link leads.
  std::error_code ec;
  const auto real = fs::canonical(p, ec);
  if (ec) return kelo::err(ModelStoreError::from_os(ec));
  auto digest = desktop::file_digest::sha256_of_file(real);
  if (!digest) {
    // An invalid_argument from the digest reader is reported as Io Other, the same kind file_stat
    // gives for something that is not a regular file.
    if (digest.error().code() == std::errc::invalid_argument) return kelo::err(ModelStoreError::io_error(IoFailureKind::Other));
    return kelo::err(ModelStoreError::from_os(digest.error().code()));
  }
  return *digest;
}

StoreResult<fs::path> ensure_models_dir(const fs::path& app_data_dir) {
  const fs::path dir = app_data_dir / kModelsDir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return kelo::err(ModelStoreError::from_os(ec));
  return dir;
}

std::string int128_to_string(__int128 v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  // Digits of the magnitude, taken from the negative side so the smallest value needs no special case.
  std::string digits;
  // The smallest value has no positive counterpart, so all work is done on negative numbers. For
  // -42, n % 10 is -2 and '0' - -2 is '2'; then comes '4', then the sign, and the reversed text
  // reads "-42".
  __int128 n = negative ? v : -v;
  while (n != 0) {
    digits.push_back(static_cast<char>('0' - static_cast<int>(n % 10)));
    n /= 10;
  }
  if (negative) digits.push_back('-');
  return {digits.rbegin(), digits.rend()};
}

std::optional<__int128> parse_int128(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  const __int128 max = static_cast<__int128>((static_cast<unsigned __int128>(1) << 127) - 1);
  // The negative range reaches one further than the positive one, so the limit depends on the
  // sign.
  unsigned __int128 limit = static_cast<unsigned __int128>(max) + (negative ? 1 : 0);
  unsigned __int128 n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    // This tests n * 10 + d against the limit without computing it. On an 8-bit scale with limit
    // 127 and n at 12, digit 7 passes because (127 - 7) / 10 is 12, while digit 8 is refused
    // because (127 - 8) / 10 is 11.
    if (n > (limit - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  // The magnitude of the smallest value does not fit a signed __int128, so that value is built as
  // -max - 1 instead of by negation.
  if (negative) return n == limit ? -max - 1 : -static_cast<__int128>(n);
  return static_cast<__int128>(n);
}

// Three lines with no newline at the end: digest, size in bytes, modification time in nanoseconds.
// parse_hash_marker must accept exactly this, so the two change together.
std::string hash_marker_body(const std::array<std::uint8_t, 32>& digest, std::uint64_t size, __int128 mtime_ns) {
  return lower_hex(digest) + "\n" + std::to_string(size) + "\n" + int128_to_string(mtime_ns);
}

std::optional<HashMarker> parse_hash_marker(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(trim(line));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  // A newline after the third line would give a fourth, empty line and the marker would be
  // refused. A refused marker costs only a new hash, as the caller treats it as absent.
  if (lines.size() != 3) return std::nullopt;
  HashMarker m;
  if (!hex_digest(lines[0], m.digest)) return std::nullopt;
  // strtoull by itself would take a sign or leading blanks, so only digits are let through. Twenty
  // is the length of the largest 64-bit value, 18446744073709551615.
  if (lines[1].empty() || lines[1].size() > 20 || lines[1].find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  // strtoull sets errno only on failure, so an old value has to be cleared first. A twenty-digit
  // number above the 64-bit maximum is caught by the ERANGE test.
  errno = 0;
  const unsigned long long size = std::strtoull(std::string(lines[1]).c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  m.size = size;
  const auto t = parse_int128(lines[2]);
  if (!t) return std::nullopt;
  m.mtime_ns = *t;
  return m;
}

// Gives the first match in directory order, which is unspecified, so with several backups it is
// not necessarily the newest. A directory that cannot be read gives none.
std::optional<fs::path> find_old_backup(const fs::path& dir, std::string_view prefix) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string name = kelo::utf8::decode_lossy(it->path().filename().native());
    if (name.starts_with(prefix)) return it->path();
  }
  return std::nullopt;
}

// A missing marker and a blank one both mean no choice. Text that is not UTF-8 is an Io error, and
// the file that the path names is not looked at.
StoreResult<std::optional<fs::path>> selected_model(const fs::path& app_data_dir, ModelRole role) {
  auto text = read_marker(app_data_dir / kModelsDir / marker_file_name(role));
  if (!text) return kelo::err(text.error());
  if (!*text) return std::optional<fs::path>{};
  if (!kelo::utf8::is_valid(**text)) return kelo::err(ModelStoreError::io_error(IoFailureKind::Other));
  const auto path = trim(**text);
  if (path.empty()) return std::optional<fs::path>{};
  // The trimmed view points into text, so the path is copied out of it before text is destroyed.
  return std::optional<fs::path>(fs::path(std::string(path)));
}

StoreResult<std::optional<fs::path>> selected_model_verified(const fs::path& app_data_dir, ModelRole role) {
  auto chosen = selected_model(app_data_dir, role);
  if (!chosen || !*chosen) return chosen;
  const auto st = file_stat(**chosen);
  if (!st) {
    const auto k = st.error().io;
    // NotFound covers a deleted file; Other covers a path that now names a directory or another
    // non-regular file. Both mean that the recorded model is gone, while different failures keep
    // their own error.
    if (k == IoFailureKind::NotFound || k == IoFailureKind::Other) return kelo::err(ModelStoreError::of(K::RecordedModelMissing));
    return kelo::err(st.error());
  }
  return chosen;
}

namespace {

// The caller must hold store_mutex. The same normalised path is checked against the vault trees,
// measured, hashed, recorded and returned, so all the steps concern one spelling. Nothing is
// written until the file has passed the vault and stat checks.
StoreResult<fs::path> set_selected_model_locked(const fs::path& app_data_dir, ModelRole role, const fs::path& path) {
  const fs::path normalized = normalize_lexical(path);
  if (inside_vault_tree(app_data_dir, normalized)) return kelo::err(ModelStoreError::of(K::InsideVaultTree));
  const auto st = file_stat(normalized);
  if (!st) return kelo::err(st.error());
  const auto dir = ensure_models_dir(app_data_dir);
  if (!dir) return kelo::err(dir.error());
  if (role == ModelRole::Transcription) {
    const auto digest = compute_file_sha256(normalized);
    if (!digest) return kelo::err(digest.error());
    // The digest marker is written before the role marker. If the second write fails, the old
    // choice stands beside a digest record for another file; a differing size or time then makes
    // the next lookup hash again.
    if (auto w = write_marker(*dir / kDigestMarker, hash_marker_body(*digest, st->size, st->mtime_ns)); !w)
      return kelo::err(w.error());
  }
  if (auto w = write_marker(*dir / marker_file_name(role), kelo::utf8::decode_lossy(normalized.native())); !w)
    return kelo::err(w.error());
  return normalized;
}

}  // namespace

StoreResult<fs::path> set_selected_model(const fs::path& app_data_dir, ModelRole role, const fs::path& path) {
  const std::lock_guard lock(store_mutex());
  return set_selected_model_locked(app_data_dir, role, path);
}

// Files go first and markers last, so when a deletion fails the choice is still recorded and the
// call can be repeated. Having no recorded choice is not an error; the marker removals simply find
// nothing.
StoreResult<void> remove_selected_model(const fs::path& app_data_dir, ModelRole role) {
  const std::lock_guard lock(store_mutex());
  const auto chosen = selected_model(app_data_dir, role);
  if (!chosen) return kelo::err(chosen.error());
  if (*chosen) {
    const auto models = ensure_models_dir(app_data_dir);
    if (!models) return kelo::err(models.error());
    const fs::path& file = **chosen;
    // Only files under the models directory are deleted. A model chosen from "/home/u/m.gguf"
    // stays on disk and just its marker is removed.
    if (is_under(file, *models)) {
      const fs::path parent = file.parent_path();
      // A file lying directly in the models directory is removed alone, because its parent is that
      // directory and removing it would take every model along. For "models/b/model.gguf" the
      // parent is "models/b", and that goes whole.
      const bool in_models = parent.empty() || canonical_or_lexical(parent) == canonical_or_lexical(*models);
      std::error_code ec;
      if (!in_models && is_under(parent, *models)) {
        // A bundle goes whole: its model, its tokenizer and whatever else it holds.
        if (auto r = remove_all_tolerant(parent); !r) return r;
      } else {
        fs::remove(file, ec);
        if (auto r = ignore_not_found(ec); !r) return r;
      }
    }
  }
  std::error_code ec;
  fs::remove(app_data_dir / kModelsDir / marker_file_name(role), ec);
  if (auto r = ignore_not_found(ec); !r) return r;
  // The digest describes the chosen transcription model, so it goes with that choice; the other
  // roles have none.
  if (role == ModelRole::Transcription) {
    fs::remove(app_data_dir / kModelsDir / kDigestMarker, ec);
    if (auto r = ignore_not_found(ec); !r) return r;
  }
  return {};
}

// Checks every staged file, moves the old bundle aside, renames the staging directory into its
// place and records the first file as the role's model. Staging has to be on the same filesystem
// as the models directory, since rename cannot cross filesystems.
StoreResult<fs::path> install_downloaded_bundle(const fs::path& app_data_dir, ModelRole role, const fs::path& staging,
                                                std::string_view bundle_name, const std::vector<BundleFile>& files) {
  // The list must not be empty because its first entry becomes the selected model. Names are
  // checked before the lock and before any path is built from them.
  if (files.empty() || !is_bare_name(bundle_name)) return kelo::err(ModelStoreError::of(K::InvalidRole));
  for (const auto& f : files)
    if (!is_bare_name(f.name)) return kelo::err(ModelStoreError::of(K::InvalidRole));
  const std::lock_guard lock(store_mutex());
  for (const auto& f : files) {
    std::array<std::uint8_t, 32> expected{};
    if (!hex_digest(f.sha256_hex, expected)) {
      (void)remove_all_tolerant(staging);
      return kelo::err(ModelStoreError::of(K::InvalidRole));
    }
    // Staged files are our own: read where they are, a link among them refused.
    const auto got = desktop::file_digest::sha256_of_file(staging / f.name);
    if (!got) return kelo::err(ModelStoreError::from_os(got.error().code()));
    // All digests are compared before anything in the models directory changes, so a bad download
    // leaves the installed bundle alone. A mismatch also deletes the staging directory, while a
    // file that cannot be read leaves it there.
    if (*got != expected) {
      (void)remove_all_tolerant(staging);
      return kelo::err(ModelStoreError::of(K::DigestMismatch));
    }
  }
  const auto models = ensure_models_dir(app_data_dir);
  if (!models) return kelo::err(models.error());
  const fs::path target = *models / std::string(bundle_name);
  const std::string prefix = std::string(bundle_name) + ".old-";
  std::error_code ec;
  // An install that stopped between moving the old copy aside and moving the new one in left only the
  // old copy: it comes back first.
  (void)fs::symlink_status(target, ec);
  if (ec) {
    if (const auto old = find_old_backup(*models, prefix)) {
      std::error_code ignored;
      fs::rename(*old, target, ignored);
    }
  }
  {
    fs::directory_iterator it(*models, ec);
    // The leftovers are collected first and deleted afterwards, so the directory is not changed
    // while it is being iterated.
    std::vector<fs::path> stale;
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      if (!kelo::utf8::decode_lossy(it->path().filename().native()).starts_with(prefix)) continue;
      std::error_code type_ec;
      const auto type = it->symlink_status(type_ec).type();
      // Only directories and links qualify; an ordinary file that happens to share the prefix is
      // kept. For a link, remove_all deletes the link and not its target.
      if (!type_ec && (type == fs::file_type::directory || type == fs::file_type::symlink)) stale.push_back(it->path());
    }
    for (const auto& p : stale) {
      std::error_code ignored;
      fs::remove_all(p, ignored);
    }
  }
  std::optional<fs::path> backup;
  ec.clear();
  const auto existing = fs::symlink_status(target, ec);
  if (!ec && fs::exists(existing)) {
    // The process id completes the name: bundle "m" in process 42 is moved to "m.old-42". It has
    // to start with prefix, because the recovery and the sweep above find backups by it.
    backup = *models / (prefix + std::to_string(::getpid()));
    std::error_code ignored;
    // A rename onto a directory that is not empty fails, so a leftover under the same process id
    // is cleared first.
    fs::remove_all(*backup, ignored);
    fs::rename(target, *backup, ec);
    if (ec) return kelo::err(ModelStoreError::from_os(ec));
  }
  fs::rename(staging, target, ec);
  if (ec) {
    // When the new bundle cannot be moved in, the old one is put back under its name, and the
    // error returned is that of the failed move.
    if (backup) {
      std::error_code ignored;
      fs::rename(*backup, target, ignored);
    }
    return kelo::err(ModelStoreError::from_os(ec));
  }
  if (backup) {
    std::error_code ignored;
    // Failing to delete the backup does not fail the install; a directory left behind is swept by
    // the next install of the same bundle name.
    fs::remove_all(*backup, ignored);
  }
  // The lock is already held, hence the locked variant. If recording fails, the error is returned
  // with the new bundle already in place and the role marker not yet updated.
  return set_selected_model_locked(app_data_dir, role, target / files.front().name);
}

std::optional<fs::path> bundled_model(const fs::path& resource_dir, std::initializer_list<std::string_view> parts) {
  fs::path p = resource_dir;
  for (const auto part : parts) p /= std::string(part);
  std::error_code ec;
  // The overload with an error code does not throw, so a missing or unreadable path simply means
  // no bundled model.
  return fs::is_regular_file(p, ec) ? std::optional<fs::path>(p) : std::nullopt;
}

// Gives the digest of the transcription model in use, taken from the marker when that still
// matches and computed otherwise. It takes store_mutex itself, so it must not be called with the
// lock held.
StoreResult<std::optional<std::array<std::uint8_t, 32>>> ensure_transcription_model_hash_with_bundled(
    const fs::path& app_data_dir, const std::optional<fs::path>& bundled) {
  using Out = std::optional<std::array<std::uint8_t, 32>>;
  const auto chosen = selected_model(app_data_dir, ModelRole::Transcription);
  if (!chosen) return kelo::err(chosen.error());
  // A recorded choice wins over the bundled model even if its file is missing; that case ends as
  // an error at the stat below and does not fall back.
  const std::optional<fs::path> model = *chosen ? *chosen : bundled;
  if (!model) return Out{};
  const fs::path marker_file = app_data_dir / kModelsDir / kDigestMarker;
  std::optional<HashMarker> marker;
  // A marker that is missing, unreadable or malformed is treated alike: no cached digest, so the
  // file is hashed again.
  if (const auto text = read_marker(marker_file); text && *text) marker = parse_hash_marker(**text);
  const auto before = file_stat(*model);
  if (!before) return kelo::err(before.error());
  // Size and modification time together stand for unchanged content and spare reading the whole
  // file. A difference in either leads to a new hash.
  if (marker && marker->size == before->size && marker->mtime_ns == before->mtime_ns) return Out(marker->digest);
  const auto digest = compute_file_sha256(*model);
  if (!digest) return kelo::err(digest.error());
  const auto after = file_stat(*model);
  if (!after) return kelo::err(after.error());
  // The lock is taken only for the write, after the hashing, so a long read of a large model does
  // not hold up other store calls.
  const std::lock_guard lock(store_mutex());
  const auto dir = ensure_models_dir(app_data_dir);
  if (!dir) return kelo::err(dir.error());
  if (auto w = write_marker(marker_file, hash_marker_body(*digest, after->size, after->mtime_ns)); !w)
    return kelo::err(w.error());
  return Out(*digest);
}

std::optional<std::array<std::uint8_t, 32>> transcription_model_hash_for(const std::optional<fs::path>& app_data_dir,
                                                                         const std::optional<fs::path>& resource_dir) {
  if (!app_data_dir) return std::nullopt;
  std::optional<fs::path> bundled;
  if (resource_dir) bundled = bundled_model(*resource_dir, {"models", "whisper", "model.gguf"});
  const auto digest = ensure_transcription_model_hash_with_bundled(*app_data_dir, bundled);
  // Errors are folded into none here, so the caller cannot tell a failed hash from having no
  // model.
  return digest ? *digest : std::nullopt;
}

}  // namespace model_store
}  // namespace desktop::local_inference
