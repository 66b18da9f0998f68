// The plain-file registry, the openability rules and the mode-keeping
// atomic replace.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include <nlohmann/json.hpp>

#include "desktop/plugins/plain_file.hpp"
#include "kelo/hex.hpp"
#include "kelo/unique_fd.hpp"
#include "kelo/utf8.hpp"
#include "kelo_format/atomic_write.hpp"
#include "kelo_format/atomic_write_steps.hpp"

namespace desktop::plain_file {

namespace {

using Kind = PlainFileError::Kind;
using kelo_format::IoFailureKind;

PlainFileError errno_error(int e) { return PlainFileError::io(std::error_code(e, std::generic_category())); }

using Fd = kelo::UniqueFd;

// The whole file, read once from one descriptor that never goes through a
// link at the last component and never blocks on a pipe swapped in.
struct FileBytes {
  std::string bytes;
  // Device and inode of the descriptor that was read, which same_file later compares with whatever
  // stands at the path.
  FileIdentity identity;
  std::uint32_t mode = 0;
};

// Checks type and size on the open descriptor, not on the path, so a file swapped in after the
// open cannot change what was checked.
PlainResult<FileBytes> read_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  // With O_NOFOLLOW a link at the last component fails as ELOOP, which is reported as not_a_file
  // instead of a plain I/O error.
  if (!fd.valid()) return kelo::err(errno == ELOOP ? PlainFileError::of(Kind::not_a_file) : errno_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return kelo::err(errno_error(errno));
  if (!S_ISREG(st.st_mode)) return kelo::err(PlainFileError::of(Kind::not_a_file));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) return kelo::err(PlainFileError::of(Kind::too_large));
  FileBytes out;
  out.identity = {st.st_dev, st.st_ino};
  // Keeps the permission bits alone; set-id and sticky bits are dropped and do not reach a
  // rewritten file.
  out.mode = static_cast<std::uint32_t>(st.st_mode) & 0777;
  out.bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  // One byte past the limit tells a file that grew after the stat.
  while (true) {
    if (got == out.bytes.size()) {
      if (out.bytes.size() > kMaxFileBytes) return kelo::err(PlainFileError::of(Kind::too_large));
      // The buffer also grows when the stat size was right, because only a read of 0 proves the
      // end. A 10-byte file fills its 10 bytes, grows to 4096, reads 0 and is cut back to 10.
      out.bytes.resize(std::min<std::size_t>(kMaxFileBytes + 1, std::max<std::size_t>(out.bytes.size() * 2, 4096)));
    }
    const ssize_t n = ::read(fd.get(), out.bytes.data() + got, out.bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kelo::err(errno_error(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.bytes.resize(got);
  return out;
}

// The name goes into JSON, which must be UTF-8, so other names are refused. A path ending in "/"
// has an empty file name and is refused too.
PlainResult<std::string> utf8_name(const fs::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || !kelo::utf8::is_valid(std::string_view(name))) return kelo::err(PlainFileError::of(Kind::not_a_file));
  return name;
}

// Undoes to_editor_text for a CRLF file: "a\nb" becomes "a\r\nb". The text must hold bare "\n"
// endings, since a "\r" already there would be doubled.
std::string to_disk_bytes(std::string_view text, bool crlf) {
  if (!crlf) return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The editor text of the bytes, with the line endings they carry.
PlainResult<std::pair<std::string, bool>> editor_text_of(std::string_view bytes) {
  // Detected on the raw bytes, because the conversion below removes every "\r".
  const bool crlf = detect_crlf(bytes);
  if (!kelo::utf8::is_valid(bytes)) return kelo::err(PlainFileError::of(Kind::not_utf8));
  return std::pair{to_editor_text(bytes), crlf};
}

// What a save of `name` killed before its rename left in `dir`: our own
// temporaries of that file only, of writers no longer running.
void remove_stale_temporaries(const fs::path& dir, const std::string& name) {
  (void)kelo_format::atomic_write::remove_stale_temporaries(dir, "." + name + ".", ".kelo-tmp");
}

// Uses lstat, so a link at the path does not match even when it points to the same inode.
bool same_file(const fs::path& path, const FileIdentity& id) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == id.dev && st.st_ino == id.ino;
}

}  // namespace

PlainFileError PlainFileError::io(const std::error_code& ec) { return io(kelo_format::from_io_error_kind(ec)); }

// The detail is present for the io kind alone; a reader of the JSON must not expect it elsewhere.
std::string to_json_text(const PlainFileError& e) {
  nlohmann::ordered_json j;
  j["kind"] = KELO_ENUM_NAMES(PlainFileError::Kind, KELO_PLAIN_FILE_ERROR_KINDS).name(e.kind, "io");
  if (e.kind == Kind::io) j["detail"] = std::string(kelo_format::to_string(e.detail));
  return j.dump();
}

std::string to_json_text(const OpenedFile& f) {
  nlohmann::ordered_json j;
  j["handle"] = f.handle;
  j["name"] = f.name;
  j["content"] = f.content;
  j["baseHash"] = f.base_hash;
  return j.dump();
}

std::string to_json_text(const std::vector<OpenedFile>& files) {
  std::string out = "[";
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) out += ',';
    out += to_json_text(files[i]);
  }
  return out + "]";
}

std::string to_json_text(const FileContent& c) {
  nlohmann::ordered_json j;
  j["content"] = c.content;
  j["baseHash"] = c.base_hash;
  return j.dump();
}

// Accepts "Notes.MD" as well as "notes.markdown". A name that is just ".md" counts as a hidden
// file without an extension and is refused, as is one ending in a bare dot.
bool extension_allowed(const fs::path& path) {
  const std::string ext = path.filename().extension().string();
  if (ext.size() < 2) return false;
  std::string lower;
  for (std::size_t i = 1; i < ext.size(); ++i) {
    const char c = ext[i];
    lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return lower == "md" || lower == "markdown";
}

// True if there is at least one "\n" and each follows a "\r". "a\r\nb\n" is mixed and gives false,
// as does text without line breaks, so both are saved with "\n".
bool detect_crlf(std::string_view bytes) {
  bool any = false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\n') continue;
    if (i == 0 || bytes[i - 1] != '\r') return false;
    any = true;
  }
  return any;
}

// Turns "\r\n" and a lone "\r" into one "\n" each: "a\r\nb\rc" becomes "a\nb\nc".
std::string to_editor_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Gives 64 lowercase hex digits. Callers pass the bytes as they are on disk, not the editor text,
// so a change of line endings alone also changes the hash.
std::string hash_bytes(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32)
    throw std::runtime_error("sha256 unavailable");
  return kelo::hex::encode_lower(digest);
}

// The gate is read on each call, so switching it off takes effect at the next open. Returns the
// path with links resolved, which read_file needs because it refuses a link at the end.
PlainResult<fs::path> resolve_openable(const fs::path& config_dir, const fs::path& path) {
  if (!read_gate(gate_path(config_dir))) return kelo::err(PlainFileError::of(Kind::gate_off));
  if (!extension_allowed(path)) return kelo::err(PlainFileError::of(Kind::unsupported_extension));
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return kelo::err(PlainFileError::io(ec));
  const auto status = fs::status(canonical, ec);
  if (ec || !fs::is_regular_file(status)) return kelo::err(PlainFileError::of(Kind::not_a_file));
  // The extension is checked again after links are resolved: a link "note.md" that points to
  // "data.txt" passes the first test and stops here.
  if (!extension_allowed(canonical)) return kelo::err(PlainFileError::of(Kind::unsupported_extension));
  const auto size = fs::file_size(canonical, ec);
  if (ec) return kelo::err(PlainFileError::io(ec));
  if (size > kMaxFileBytes) return kelo::err(PlainFileError::of(Kind::too_large));
  return canonical;
}

// Writes a temporary beside the target and renames it over, so a reader sees the old or the new
// content and never a part. With expected set, the target must still be that file just before the
// rename. Failures unlink the temporary.
PlainResult<void> write_atomic_mode(const fs::path& target, std::string_view bytes, bool keep_mode,
                                    std::uint32_t mode, std::optional<FileIdentity> expected) {
  const fs::path dir = target.parent_path();
  const auto name = utf8_name(target);
  if (dir.empty() || !name) return kelo::err(PlainFileError::of(Kind::not_a_file));
  const mode_t create_mode = keep_mode ? static_cast<mode_t>(mode & 07777) : static_cast<mode_t>(kNewFileMode);
  remove_stale_temporaries(dir, *name);
  std::optional<PlainFileError> last;
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    // For "note.md", process 1234 and the first attempt this is ".note.md.1234-0.kelo-tmp". The
    // prefix and suffix must match what remove_stale_temporaries looks for, or leftovers would
    // stay for good.
    const fs::path tmp =
        dir / ("." + *name + "." + std::to_string(::getpid()) + "-" + std::to_string(attempt) + ".kelo-tmp");
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode));
    if (!fd.valid()) {
      // A taken name is left alone and the next number is tried; other errors would not improve
      // with a new name.
      if (errno == EEXIST) continue;
      return kelo::err(errno_error(errno));
    }
    // Takes the error by value, because the close and the unlink may overwrite errno.
    const auto fail = [&](int e) {
      fd.reset();
      ::unlink(tmp.c_str());
      return kelo::err(errno_error(e));
    };
    kelo_format::atomic_write::note_step(kelo_format::atomic_write::Step::TempOpened);
    // The umask trims the mode given to open: 0666 under umask 022 creates 0644. Setting it again
    // on the descriptor restores the original mode exactly.
    if (keep_mode && ::fchmod(fd.get(), create_mode) != 0) return fail(errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(errno);
      // A write that takes nothing would loop forever, so it is reported as a full disk.
      if (n == 0) return fail(ENOSPC);
      done += static_cast<std::size_t>(n);
    }
    kelo_format::atomic_write::note_step(kelo_format::atomic_write::Step::DataWritten);
    // The data must reach the disk before the rename; otherwise a crash could leave the new name
    // on an empty or partial file.
    if (::fsync(fd.get()) != 0) return fail(errno);
    kelo_format::atomic_write::note_step(kelo_format::atomic_write::Step::TempSynced);
    // The close is checked as well, since some file systems report a failed write only then.
    if (fd.reset() != 0) return fail(errno);
    kelo_format::atomic_write::note_step(kelo_format::atomic_write::Step::TempClosed);
    // The guard read and this rename are apart: a file put in its place
    // meanwhile is not ours to replace.
    if (expected && !same_file(target, *expected)) {
      ::unlink(tmp.c_str());
      return kelo::err(PlainFileError::of(Kind::conflict));
    }
    const auto moved = kelo_format::atomic_write::finalize_atomic(tmp, target);
    if (moved) return {};
    ::unlink(tmp.c_str());
    last = PlainFileError::io(moved.error().code());
  }
  // last is empty when every attempt met a taken name, and Other is reported in that case.
  return kelo::err(last.value_or(PlainFileError::io(IoFailureKind::Other)));
}

// Registers nothing until the file has been read and decoded, so a failed open leaves the registry
// as it was. No method here takes a lock, so the caller has to keep calls on one registry apart.
PlainResult<OpenedFile> PlainFileRegistry::open(const fs::path& config_dir, const fs::path& path) {
  auto canonical = resolve_openable(config_dir, path);
  if (!canonical) return kelo::err(canonical.error());
  // Opening is also the moment to sweep up temporaries left by a save that was killed.
  if (const auto name = utf8_name(*canonical)) remove_stale_temporaries(canonical->parent_path(), *name);
  auto file = read_file(*canonical);
  if (!file) return kelo::err(file.error());
  auto text = editor_text_of(file->bytes);
  if (!text) return kelo::err(text.error());
  auto name = utf8_name(*canonical);
  if (!name) return kelo::err(name.error());
  std::uint64_t id = 0;
  // Compares resolved paths, so opening a file again, even through a link, returns the handle it
  // already has.
  const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.second.path == *canonical; });
  if (found != entries_.end()) {
    id = found->first;
    found->second.crlf = text->second;
    // An id waits in the queue once at most, so take_unclaimed does not hand out the same file
    // twice.
    if (std::find(unclaimed_.begin(), unclaimed_.end(), id) == unclaimed_.end()) unclaimed_.push_back(id);
  } else {
    // The counter only rises here, so the id of a closed file is not given to another one.
    id = ++next_id_;
    entries_.emplace(id, HandleEntry{*canonical, text->second});
    unclaimed_.push_back(id);
  }
  return OpenedFile{id, std::move(*name), std::move(text->first), hash_bytes(file->bytes)};
}

// Reads the file anew and refreshes the remembered line endings, so a later write follows what is
// on disk now.
PlainResult<FileContent> PlainFileRegistry::read(std::uint64_t id) {
  const auto it = entries_.find(id);
  if (it == entries_.end()) return kelo::err(PlainFileError::of(Kind::unknown_handle));
  auto file = read_file(it->second.path);
  if (!file) return kelo::err(file.error());
  auto text = editor_text_of(file->bytes);
  if (!text) return kelo::err(text.error());
  it->second.crlf = text->second;
  return FileContent{std::move(text->first), hash_bytes(file->bytes)};
}

// Saves only if the disk still holds the content the editor started from. Returns the hash of the
// bytes written, which the caller passes as expected_base for its next save.
PlainResult<std::string> PlainFileRegistry::write(std::uint64_t id, std::string_view text,
                                                  std::string_view expected_base) {
  const auto it = entries_.find(id);
  if (it == entries_.end()) return kelo::err(PlainFileError::of(Kind::unknown_handle));
  auto current = read_file(it->second.path);
  if (!current) {
    const PlainFileError& e = current.error();
    // Gone, or no longer a file this handle could have read: changed.
    if ((e.kind == Kind::io && e.detail == IoFailureKind::NotFound) || e.kind == Kind::not_a_file ||
        e.kind == Kind::too_large)
      return kelo::err(PlainFileError::of(Kind::conflict));
    return kelo::err(e);
  }
  // Any change of bytes since expected_base was taken is a conflict, and the file is left
  // untouched.
  if (hash_bytes(current->bytes) != expected_base) return kelo::err(PlainFileError::of(Kind::conflict));
  const std::string bytes = to_disk_bytes(text, it->second.crlf);
  // Passes on the mode and identity from the same read that was hashed, so permissions survive and
  // a file swapped in after the check is noticed before the rename.
  auto written = write_atomic_mode(it->second.path, bytes, true, current->mode, current->identity);
  if (!written) return kelo::err(written.error());
  return hash_bytes(bytes);
}

// Writes the text to another path with the line endings of the handle's file. The entry is not
// changed, so the handle goes on pointing at its original file.
PlainResult<std::string> PlainFileRegistry::write_copy(
    std::uint64_t id, std::string_view text, const fs::path& destination,
    std::span<const kelo_format::dest_guard::ProtectedRoot> guarded) {
  const auto it = entries_.find(id);
  if (it == entries_.end()) return kelo::err(PlainFileError::of(Kind::unknown_handle));
  auto name = utf8_name(destination);
  if (!name) return kelo::err(name.error());
  namespace dg = kelo_format::dest_guard;
  // Both guards must agree before anything is written; the destination may not fall under the
  // protected roots passed in.
  if (dg::containment_refused(destination, guarded) != dg::ContainmentVerdict::Allowed ||
      !dg::destination_spares_roots(destination, guarded))
    return kelo::err(PlainFileError::of(Kind::invalid_destination));
  const std::string bytes = to_disk_bytes(text, it->second.crlf);
  struct stat st {};
  std::optional<FileIdentity> existing;
  std::uint32_t mode = kNewFileMode;
  // lstat looks at the destination itself, so a link is seen as a link and refused below.
  if (::lstat(destination.c_str(), &st) == 0) {
    // Replacing a link or anything but a file would not do what the
    // person asked for.
    if (!S_ISREG(st.st_mode)) return kelo::err(PlainFileError::of(Kind::not_a_file));
    existing = FileIdentity{st.st_dev, st.st_ino};
    mode = static_cast<std::uint32_t>(st.st_mode) & 0777;
  } else if (errno != ENOENT) {
    return kelo::err(errno_error(errno));
  }
  // An existing file keeps its permissions and must still be the same one at the rename; a new
  // file gets kNewFileMode and has no identity to compare.
  auto written = write_atomic_mode(destination, bytes, existing.has_value(), mode, existing);
  if (!written) return kelo::err(written.error());
  return std::move(*name);
}

PlainResult<std::string> PlainFileRegistry::copy_name(std::uint64_t id) const {
  const auto it = entries_.find(id);
  if (it == entries_.end()) return kelo::err(PlainFileError::of(Kind::unknown_handle));
  return utf8_name(it->second.path);
}

// Also removes the id from the queue, so a closed file is not offered later. An unknown id does
// nothing.
void PlainFileRegistry::close(std::uint64_t id) {
  entries_.erase(id);
  std::erase(unclaimed_, id);
}

std::vector<OpenedFile> PlainFileRegistry::take_unclaimed() {
  std::vector<std::uint64_t> ids;
  // The swap empties the queue before any file is read, so each opened file is handed over once.
  ids.swap(unclaimed_);
  std::vector<OpenedFile> out;
  for (const std::uint64_t id : ids) {
    // Reads again instead of keeping the content from open(), so text and hash match the disk at
    // the time of claiming. A file that cannot be read now is left out of the list, while its
    // handle stays registered.
    auto content = read(id);
    if (!content) continue;
    auto name = copy_name(id);
    if (!name) continue;
    out.push_back({id, std::move(*name), std::move(content->content), std::move(content->base_hash)});
  }
  return out;
}

}  // namespace desktop::plain_file
