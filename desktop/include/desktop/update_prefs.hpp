// The self-update pieces that need no network: the device-wide settings file
// "update-prefs.json" (whether the web UI checks for updates on its own) and
// the thinning of download progress events.
//
// Thread safety: pure functions, and a thinner that belongs to one download.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelo/result.hpp"
#include "kelo_format/vault_io.hpp"

namespace desktop::update::prefs {

inline constexpr std::string_view kFileName = "update-prefs.json";

// The file's text for `auto_check`: pretty-printed, two-space indent, no
// trailing newline.
std::string render(bool auto_check);
// "auto_check" of the text; true when missing. None for anything but one
// object with at most one boolean "auto_check" (other keys ignored).
std::optional<bool> parse(std::string_view text);

// The setting; true when the file is missing, unreadable or malformed.
bool read(const std::filesystem::path& path);
// Replaces the file atomically.
kelo::Result<void, kelo_format::IoFailureKind> write(const std::filesystem::path& path, bool auto_check);
// The config directory, created with its parents, joined with kFileName.
kelo::Result<std::filesystem::path, kelo_format::IoFailureKind> path_in(const std::filesystem::path& config_dir);

}  // namespace desktop::update::prefs

namespace desktop::update {

// Decides which received chunks of a download produce an "update:progress"
// event: one per step of bytes (a hundredth of the announced total, within
// 64 KiB and 4 MiB; 256 KiB without a total), and always the chunk that
// reaches the announced total. No event before the first chunk.
class ProgressThinner {
 public:
  static std::uint64_t step_for(std::optional<std::uint64_t> total) noexcept;

  // Counts a chunk; true when it should be reported.
  bool on_chunk(std::uint64_t len, std::optional<std::uint64_t> total) noexcept;
  std::uint64_t received() const noexcept { return received_; }

 private:
  std::uint64_t received_ = 0;
  std::uint64_t at_last_event_ = 0;
};

}  // namespace desktop::update
