/*
 * Holds the default bodies of the VaultIo interface and the mapping of system errors to
 * IoFailureKind. The defaults are built from a few virtual calls such as read, write, read_dir and
 * read_prefix, so an implementation that overrides those gets the rest, and its overrides are what
 * the defaults run. Change tracking and stat answer "nothing known" here instead of failing.
 * Failure kinds also convert to and from their names for JSON.
 */
#include "kelo_format/vault_io.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include <nlohmann/json.hpp>

namespace kelo_format {

std::string_view to_string(IoFailureKind kind) noexcept {
  return KELO_ENUM_NAMES(IoFailureKind, KELO_IO_FAILURE_KINDS).name(kind, "Other");
}

std::optional<IoFailureKind> io_failure_kind_from_name(std::string_view name) noexcept {
  for (auto k : {IoFailureKind::PermissionDenied, IoFailureKind::NotFound, IoFailureKind::NoSpace,
                 IoFailureKind::Other})
    if (to_string(k) == name) return k;
  return std::nullopt;
}

void to_json(nlohmann::json& j, IoFailureKind kind) { j = std::string(to_string(kind)); }

void from_json(const nlohmann::json& j, IoFailureKind& kind) {
  // A value that is not a string makes get_ref throw a type error; an unknown name throws below.
  // In both cases `kind` keeps its old value.
  auto parsed = io_failure_kind_from_name(j.get_ref<const std::string&>());
  if (!parsed) throw nlohmann::json::other_error::create(501, "unknown IoFailureKind", &j);
  kind = *parsed;
}

namespace {

class WriteZeroCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "write_zero"; }
  std::string message(int) const override { return "failed to write whole buffer"; }
};

}  // namespace

// Error categories compare by address, so everyone must get this one static object for the test in
// from_io_error_kind to hold.
const std::error_category& write_zero_category() noexcept {
  static const WriteZeroCategory cat;
  return cat;
}

// The value must not be 0, or the error_code would test as success.
std::error_code write_zero_error() noexcept { return {1, write_zero_category()}; }

IoFailureKind from_errno(int e) noexcept {
  switch (e) {
    case ENOENT: return IoFailureKind::NotFound;
    case EPERM:
    case EACCES: return IoFailureKind::PermissionDenied;
    case ENOSPC: return IoFailureKind::NoSpace;
    default: return IoFailureKind::Other;
  }
}

// The category is looked at before the value: the 1 in write_zero_error has its meaning only in
// its own category and must not be read as an errno.
IoFailureKind from_io_error_kind(const std::error_code& ec) noexcept {
  if (ec.category() == write_zero_category()) return IoFailureKind::NoSpace;
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return from_errno(ec.value());
  return IoFailureKind::Other;
}

IoResult<void> VaultIo::append(const std::filesystem::path& path, Bytes bytes) const {
  Bytes buf;
  // A missing file counts as empty, so appending creates it. Other read failures stop here, before
  // the write could replace contents that were not read.
  if (auto r = read(path); r) {
    buf = std::move(*r);
  } else if (r.error() != IoFailureKind::NotFound) {
    return kelo::err(r.error());
  }
  buf.insert(buf.end(), bytes.begin(), bytes.end());
  return write(path, std::move(buf), WriteOptions{true, true, false});
}

IoResult<void> VaultIo::truncate(const std::filesystem::path& path, std::uint64_t len) const {
  auto r = read(path);
  if (!r) return kelo::err(r.error());
  Bytes buf = std::move(*r);
  // A len beyond the current size grows the file with zero bytes: 3 bytes with len 5 become those
  // 3 and two zeros.
  buf.resize(static_cast<std::size_t>(len), 0);
  return write(path, std::move(buf), WriteOptions{true, true, false});
}

bool VaultIo::keeps_person_credential_at_rest() const { return true; }

HeldDir::~HeldDir() {
  if (fd_ >= 0) ::close(fd_);
}

// Accepts a single path component of 1 to 255 bytes. The explicit length 2 is needed because the
// literal contains a NUL, which would otherwise end the set after the slash.
bool is_plain_file_name(std::string_view name) noexcept {
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

IoResult<HeldDir> VaultIo::hold_dir(const std::filesystem::path& dir) const { return HeldDir(dir); }

IoResult<Bytes> VaultIo::read_in(const HeldDir& dir, std::string_view name) const {
  // Joining an absolute name would replace the directory path altogether, and ".." would leave it,
  // so the name is checked before the join.
  if (!is_plain_file_name(name)) return kelo::err(IoFailureKind::Other);
  return read(dir.path() / name);
}

IoResult<void> VaultIo::list_in(const HeldDir& dir,
                                const std::function<void(std::string_view name, bool is_dir)>& each) const {
  // The listing is complete before the first callback, so a failed read_dir never calls `each`.
  const auto entries = read_dir(dir.path());
  if (!entries) return kelo::err(entries.error());
  for (const DirEntry& e : *entries) each(e.name, e.is_dir);
  return {};
}

std::vector<IoResult<Bytes>> VaultIo::read_prefixes(const std::filesystem::path& dir,
                                                    std::span<const std::string> names,
                                                    std::uint64_t max_len) const {
  std::vector<IoResult<Bytes>> out;
  out.reserve(names.size());
  // Each name keeps its own slot, in order, and one failure does not stop the others.
  for (const auto& name : names) out.push_back(read_prefix(dir / name, max_len));
  return out;
}

std::optional<std::int64_t> VaultIo::change_horizon(const std::filesystem::path&) const { return std::nullopt; }

std::optional<std::vector<std::string>> VaultIo::take_dir_writes(const std::filesystem::path&, const void*) const {
  return std::nullopt;
}

std::vector<std::optional<ChangeStamp>> VaultIo::change_stamps(const std::filesystem::path&,
                                                               std::span<const std::string> names) const {
  return std::vector<std::optional<ChangeStamp>>(names.size());
}

VaultIo::StampedListing VaultIo::read_dir_stamped(const std::filesystem::path& dir,
                                                  std::span<const std::string> names) const {
  StampedListing out;
  out.entries = read_dir(dir);
  // `stamps` has one slot per name even when the listing failed, so callers can index it by
  // position.
  out.stamps = out.entries ? change_stamps(dir, names) : std::vector<std::optional<ChangeStamp>>(names.size());
  return out;
}

std::vector<IoResult<StampedPrefix>> VaultIo::read_stamped_prefixes(const std::filesystem::path& dir,
                                                                    std::span<const std::string> names,
                                                                    std::uint64_t max_len) const {
  auto heads = read_prefixes(dir, names, max_len);
  std::vector<IoResult<StampedPrefix>> out;
  out.reserve(heads.size());
  for (auto& h : heads) {
    if (h)
      out.emplace_back(StampedPrefix{std::move(*h), std::nullopt});
    else
      out.emplace_back(kelo::err(h.error()));
  }
  return out;
}

IoResult<std::vector<Bytes>> VaultIo::read_candidates(const std::filesystem::path& path) const {
  auto r = read(path);
  if (r) {
    std::vector<Bytes> out;
    out.push_back(std::move(*r));
    return out;
  }
  // A missing file is a success with no copies; callers can tell it from a file that could not be
  // read.
  if (r.error() == IoFailureKind::NotFound) return std::vector<Bytes>{};
  return kelo::err(r.error());
}

IoResult<std::optional<FileStat>> VaultIo::stat(const std::filesystem::path&) const {
  return std::optional<FileStat>{};
}

}  // namespace kelo_format
