// The programs beside the application on the user's PATH: at every start a
// small shell script per program, a shim that runs it by its full path, is
// written into ".local/bin" under the home directory. A file there that is
// not ours (no marker line) is never touched, and nothing is written when
// the program is already reachable by name. Each shim is written to a
// temporary beside it and renamed into place, so a crash leaves the old file
// or the new one, never a file without its marker that would then pass for
// the user's own. The shim directory is never added to PATH.
//
// Thread safety: reads the environment and the file system only; reconcile
// is run once, on the set-up's thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelo/enum_names.hpp"
#include "kelo_format/vault_io.hpp"

namespace desktop::cli_bridge::path_shim {

struct ShimSpec {
  std::string_view command;
  std::string_view marker;  // the line that makes a file ours
  std::string_view stage;   // of the row's log events
};

inline constexpr std::array<ShimSpec, 2> kShimSpecs{{
    {"kelo", "# kelo-cli-shim v1", "cli_path_shim"},
    {"kelo-mcp", "# kelo-mcp-shim v1", "mcp_path_shim"},
}};

#define KELO_SHIM_OUTCOMES(X) \
  X(installed)                \
  X(unchanged)                \
  X(sidecar_absent)           \
  X(sidecar_already_on_path)  \
  X(foreign_on_path)          \
  X(failed)
enum class ShimOutcomeKind : std::uint8_t { KELO_SHIM_OUTCOMES(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(ShimOutcomeKind kind) noexcept;

struct ShimOutcome {
  ShimOutcomeKind kind = ShimOutcomeKind::failed;
  std::optional<kelo_format::IoFailureKind> failure;  // with failed only
  friend bool operator==(const ShimOutcome&, const ShimOutcome&) = default;
};

// What reconcile reads of the process: the program file as found (made
// canonical here), HOME and PATH; none for an unset variable.
struct Inputs {
  std::filesystem::path program_file;  // empty: it could not be determined
  std::optional<std::string> home;
  std::optional<std::string> path;
};
// HOME and PATH of this process, around the given program file.
Inputs process_inputs(std::filesystem::path program_file);

// The home directory's ".local/bin"; none unless HOME is absolute, as the
// application's own directories are found.
std::optional<std::filesystem::path> shim_dir_for(const std::optional<std::string>& home);

// `path` wrapped in single quotes for sh, each single quote as '\''.
std::string sh_quoted(std::string_view path);
// The four lines of the row's shim running `program_path` (UTF-8).
std::string shim_text(const ShimSpec& spec, std::string_view program_path);
// UTF-8 holding the row's marker anywhere.
bool is_ours(const ShimSpec& spec, std::string_view content);

// The first directory of `path_value` (":"-separated, empty entries skipped)
// holding an entry `name`, links followed; any kind of entry counts.
std::optional<std::filesystem::path> resolve_on_path_for(std::string_view name,
                                                         const std::optional<std::string_view>& path_value);

// Whether "kelo" is found on this process's PATH.
bool command_on_path();
// The shim directory of this process's HOME as text; none when HOME is not
// absolute or the path is not UTF-8.
std::optional<std::string> shim_dir_for_display();

// Each program of kShimSpecs, as the settings show it: whether it is
// installed beside the application's program file, and whether a shell with
// `path_value` runs it by its name.
struct ProgramReach {
  std::string_view command;
  bool installed = false;
  bool on_path = false;
};
std::array<ProgramReach, kShimSpecs.size()> program_reach(const std::filesystem::path& program_file,
                                                          const std::optional<std::string>& path_value);
// Whether the shim directory of `home` is one of the directories of
// `path_value` (compared component by component).
bool shim_dir_on_path(const std::optional<std::string>& home, const std::optional<std::string>& path_value);
// The same two over this process: its program file, HOME and PATH.
std::array<ProgramReach, kShimSpecs.size()> program_reach();
bool shim_dir_on_path();

// Installs or refreshes each row's shim and logs every outcome. Per row, in
// the order of kShimSpecs; none at all when the program file, its directory
// or the home directory cannot be determined (debug events say which).
std::optional<std::array<ShimOutcome, kShimSpecs.size()>> reconcile(const Inputs& inputs);
// The same over this process's environment.
void reconcile(std::filesystem::path program_file);

}  // namespace desktop::cli_bridge::path_shim
