/*
 * Keeps small shell scripts in ~/.local/bin that start the programs lying beside the running
 * executable, and reports which of those programs a shell could find. reconcile settles both
 * directories once, then reconcile_row judges one entry of kShimSpecs at a time and calls
 * write_shim when a file has to change. A row ends without a write when the program is missing,
 * PATH already leads to it, or a file that is not ours is in the way. No state is kept between
 * runs: whose a file is gets read from the marker in its text.
 */
#include "desktop/cli_bridge/path_shim.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <span>
#include <variant>

#include "kelo/log/log.hpp"
#include "kelo/utf8.hpp"
#include "kelo_format/atomic_write.hpp"

namespace desktop::cli_bridge::path_shim {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kelo_desktop_lib::cli_bridge::path_shim";
// Far above any shim of ours: a larger file is someone else's.
constexpr std::size_t kReadCap = 64 * 1024;

// Copies the value, since the pointer getenv returns may go stale once the environment changes. An
// unset variable gives nullopt, while one set to nothing gives an empty string.
std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

struct Missing {};
struct Unreadable {};
using ReadResult = std::variant<std::string, Missing, Unreadable>;

// A regular file's bytes, at most kReadCap. Never blocks on a FIFO or a
// device; `follow` false refuses a link at the path itself.
ReadResult read_small_file(const fs::path& p, bool follow) {
  // O_NONBLOCK lets the open of a FIFO return without a writer, so that the fstat below gets to
  // turn it down.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow ? 0 : O_NOFOLLOW);
  const int fd = ::open(p.c_str(), flags);
  if (fd < 0) {
    // Just ENOENT means the path is free. A link refused by O_NOFOLLOW or a denied permission ends
    // as Unreadable, which keeps reconcile_row from writing there.
    if (errno == ENOENT) return Missing{};
    return Unreadable{};
  }
  struct stat st {};
  std::string out;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kReadCap;
  if (ok) {
    // One byte more than the cap, 65537, so a file that grew after fstat shows itself: got reaches
    // 65537 and the check after the loop fails, where a buffer of 65536 would pass off a cut text
    // as the whole.
    out.resize(kReadCap + 1);
    std::size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    ok = ok && got <= kReadCap;  // it grew while read
  }
  ::close(fd);
  if (!ok) return Unreadable{};
  return out;
}

// stat follows links, so a dangling link counts as absent.
bool exists_following(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c;
}

// Resolves links on both sides, so a link on PATH that leads to our program counts as the program.
// If either path cannot be resolved, the two are compared as written.
bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ea;
  std::error_code eb;
  const auto ca = fs::canonical(a, ea);
  const auto cb = fs::canonical(b, eb);
  if (ea || eb) return a == b;
  return ca == cb;
}

// "/a//b/" and "/a/b" are one directory.
fs::path without_trailing_separator(const fs::path& p) {
  // Normalising "/a//b/" gives "/a/b/", whose file name is empty; its parent is "/a/b". The root
  // "/" has no relative part and stays as it is, and so equals itself.
  auto n = p.lexically_normal();
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

// Compares names after tidying them and resolves no links: an entry that reaches the directory
// through a link does not match. Empty entries are passed over.
bool dir_on_path(const fs::path& dir, const std::optional<std::string>& path_value) {
  if (!path_value) return false;
  const auto wanted = without_trailing_separator(dir);
  std::string_view rest = *path_value;
  while (true) {
    const auto colon = rest.find(':');
    const auto entry = rest.substr(0, colon);
    if (!entry.empty() && without_trailing_separator(fs::path(entry)) == wanted) return true;
    if (colon == std::string_view::npos) return false;
    // Drops the entry and its colon. After a trailing colon the rest is empty and one last round
    // ends the loop.
    rest.remove_prefix(colon + 1);
  }
}

ShimOutcome outcome(ShimOutcomeKind kind) { return {kind, std::nullopt}; }
ShimOutcome failed(kelo_format::IoFailureKind kind) { return {ShimOutcomeKind::failed, kind}; }
ShimOutcome failed(const std::error_code& ec) { return failed(kelo_format::from_io_error_kind(ec)); }

// Makes the directory first, as a fresh home may lack ~/.local/bin, then writes the text and sets
// its mode. The first step that fails ends the work and its error becomes the row's outcome.
ShimOutcome write_shim(const fs::path& dir, const fs::path& shim, const std::string& text) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return failed(ec);
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (auto written = kelo_format::atomic_write::atomic_write_unclobbered(shim, bytes, true); !written)
    return failed(written.error().code());
  // Mode 0755 whatever the umask was: without the execute bits a shell would not run the script.
  fs::permissions(shim,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec,
                  fs::perm_options::replace | fs::perm_options::nofollow, ec);
  if (ec) return failed(ec);
  return outcome(ShimOutcomeKind::installed);
}

// The order of the checks matters. PATH is searched before the shim's own location is looked at,
// so a foreign command that a shell would find stops the row even where our directory is free;
// after that, the file at the shim path must be absent or ours before it is replaced.
ShimOutcome reconcile_row(const ShimSpec& spec, const fs::path& program_dir, const fs::path& shim_dir,
                          const Inputs& in) {
  const fs::path program = program_dir / spec.command;
  if (!exists_following(program)) return outcome(ShimOutcomeKind::sidecar_absent);
  const auto path_value = in.path ? std::optional<std::string_view>(*in.path) : std::nullopt;
  if (const auto found = resolve_on_path_for(spec.command, path_value)) {
    // Tested before the content is read, because the program itself carries no claim to be a shim
    // and would be judged foreign.
    if (same_file(*found, program)) return outcome(ShimOutcomeKind::sidecar_already_on_path);
    // A shim of ours elsewhere on PATH does not keep ours from being written.
    const auto content = read_small_file(*found, true);
    const auto* text = std::get_if<std::string>(&content);
    if (!text || !is_ours(spec, *text)) return outcome(ShimOutcomeKind::foreign_on_path);
  }
  const std::string& program_text = program.native();
  // is_ours wants valid UTF-8, so a shim that held such a path would be taken for a foreign file
  // on the next run.
  if (!kelo::utf8::is_valid(program_text)) return failed(kelo_format::IoFailureKind::Other);
  const fs::path shim = shim_dir / spec.command;
  const std::string text = shim_text(spec, program_text);
  // A link at the shim path is the user's: we only ever write plain files.
  const auto existing = read_small_file(shim, false);
  if (std::holds_alternative<Unreadable>(existing)) return outcome(ShimOutcomeKind::foreign_on_path);
  if (const auto* old = std::get_if<std::string>(&existing)) {
    // An exact match needs no write. A shim of ours with another text, say because the application
    // moved, goes on to be rewritten.
    if (*old == text) return outcome(ShimOutcomeKind::unchanged);
    if (!is_ours(spec, *old)) return outcome(ShimOutcomeKind::foreign_on_path);
  }
  return write_shim(shim_dir, shim, text);
}

// A failure is logged as an error with its I/O kind; the other outcomes are ordinary and stay at
// debug level.
void log_row(const ShimSpec& spec, const ShimOutcome& o, bool shim_dir_on_path) {
  if (o.kind == ShimOutcomeKind::failed) {
    kelo::log::error(kTarget, "",
                     {{"stage", std::string(spec.stage)},
                      {"outcome", std::string(to_string(o.kind))},
                      {"io_failure_kind", std::string(kelo_format::to_string(
                                              o.failure.value_or(kelo_format::IoFailureKind::Other)))}});
    return;
  }
  kelo::log::debug(kTarget, "",
                   {{"stage", std::string(spec.stage)},
                    {"outcome", std::string(to_string(o.kind))},
                    {"shim_dir_on_path", shim_dir_on_path}});
}

}  // namespace

std::string_view to_string(ShimOutcomeKind kind) noexcept {
  return KELO_ENUM_NAMES(ShimOutcomeKind, KELO_SHIM_OUTCOMES).name(kind, "failed");
}

Inputs process_inputs(fs::path program_file) {
  return {std::move(program_file), env_var("HOME"), env_var("PATH")};
}

// A relative HOME would make the directory depend on where the process was started, so it is
// refused like an unset or empty one.
std::optional<fs::path> shim_dir_for(const std::optional<std::string>& home) {
  if (!home || home->empty() || home->front() != '/') return std::nullopt;
  return fs::path(*home) / ".local" / "bin";
}

// Inside single quotes a shell treats nothing as special but the quote itself, which is written by
// closing, escaping and reopening: it's becomes 'it'\''s'.
std::string sh_quoted(std::string_view path) {
  std::string out = "'";
  for (const char c : path) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

// reconcile_row compares this text byte for byte, so a change in wording makes installed shims be
// rewritten at the next run. The marker opens the second line and has to bring its own # to be a
// comment to the shell.
std::string shim_text(const ShimSpec& spec, std::string_view program_path) {
  std::string out = "#!/bin/sh\n";
  out += spec.marker;
  out += " \u2014 written by the Kelo desktop app so `";
  out += spec.command;
  out += "` is on\n";
  out += "# your PATH. Safe to delete; the app rewrites it on the next start.\n";
  // exec puts the program in the shell's place, so signals and the exit status are the program's
  // own; "$@" hands the arguments on without splitting them again.
  out += "exec ";
  out += sh_quoted(program_path);
  out += " \"$@\"\n";
  return out;
}

bool is_ours(const ShimSpec& spec, std::string_view content) {
  return kelo::utf8::is_valid(content) && content.find(spec.marker) != std::string_view::npos;
}

// Returns the first hit in PATH order, as a shell would look. Existence decides, not the execute
// bit. An empty entry, which a shell reads as the current directory, is skipped: "/a::/b" tries /a
// and then /b.
std::optional<fs::path> resolve_on_path_for(std::string_view name, const std::optional<std::string_view>& path_value) {
  if (!path_value) return std::nullopt;
  std::string_view rest = *path_value;
  while (true) {
    const auto colon = rest.find(':');
    const auto entry = rest.substr(0, colon);
    if (!entry.empty()) {
      auto candidate = fs::path(entry) / name;
      if (exists_following(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

bool command_on_path() {
  const auto path = env_var("PATH");
  return resolve_on_path_for("kelo", path ? std::optional<std::string_view>(*path) : std::nullopt).has_value();
}

std::optional<std::string> shim_dir_for_display() {
  const auto dir = shim_dir_for(env_var("HOME"));
  // The value ends up in JSON, whose dump throws on text that is not UTF-8.
  if (!dir || !kelo::utf8::is_valid(dir->native())) return std::nullopt;
  return dir->native();
}

// on_path asks whether PATH holds something of that name, not whether it is our program: installed
// and on_path are found independently.
std::array<ProgramReach, kShimSpecs.size()> program_reach(const fs::path& program_file,
                                                          const std::optional<std::string>& path_value) {
  std::array<ProgramReach, kShimSpecs.size()> out{};
  // An empty program_file gives an empty directory, and then no program is reported as installed.
  const fs::path dir = program_file.empty() ? fs::path() : canonical_or_same(program_file).parent_path();
  const auto path_view = path_value ? std::optional<std::string_view>(*path_value) : std::nullopt;
  for (std::size_t i = 0; i < kShimSpecs.size(); ++i) {
    const auto& spec = kShimSpecs[i];
    out[i].command = spec.command;
    out[i].installed = !dir.empty() && exists_following(dir / std::string(spec.command));
    out[i].on_path = resolve_on_path_for(spec.command, path_view).has_value();
  }
  return out;
}

bool shim_dir_on_path(const std::optional<std::string>& home, const std::optional<std::string>& path_value) {
  const auto dir = shim_dir_for(home);
  return dir && dir_on_path(*dir, path_value);
}

std::array<ProgramReach, kShimSpecs.size()> program_reach() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return program_reach(ec ? fs::path() : self, env_var("PATH"));
}

bool shim_dir_on_path() { return shim_dir_on_path(env_var("HOME"), env_var("PATH")); }

// Returns nullopt when there is no directory to work from or to; otherwise one outcome for each
// spec, in the order of kShimSpecs. A row that fails does not stop the ones after it.
std::optional<std::array<ShimOutcome, kShimSpecs.size()>> reconcile(const Inputs& in) {
  if (in.program_file.empty()) {
    kelo::log::debug(kTarget, "", {{"stage", "path_shim"}, {"outcome", "exe_unresolved"}});
    return std::nullopt;
  }
  const auto shim_dir = shim_dir_for(in.home);
  if (!shim_dir) {
    kelo::log::debug(kTarget, "", {{"stage", "path_shim"}, {"outcome", "home_unresolved"}});
    return std::nullopt;
  }
  // Goes to the log alone: a shim is written even if its directory is not on PATH yet.
  const bool on_path = dir_on_path(*shim_dir, in.path);
  // Resolved so that a start through a link looks for the programs beside the real executable, not
  // beside the link.
  const fs::path program_dir = canonical_or_same(in.program_file).parent_path();
  // Happens when a bare file name cannot be resolved, since it has no parent.
  if (program_dir.empty()) {
    for (const auto& spec : kShimSpecs)
      kelo::log::debug(kTarget, "", {{"stage", std::string(spec.stage)}, {"outcome", "sidecar_unresolved"}});
    return std::nullopt;
  }
  std::array<ShimOutcome, kShimSpecs.size()> outcomes{};
  for (std::size_t i = 0; i < kShimSpecs.size(); ++i) {
    const auto& spec = kShimSpecs[i];
    outcomes[i] = reconcile_row(spec, program_dir, *shim_dir, in);
    log_row(spec, outcomes[i], on_path);
  }
  return outcomes;
}

void reconcile(fs::path program_file) { (void)reconcile(process_inputs(std::move(program_file))); }

}  // namespace desktop::cli_bridge::path_shim
