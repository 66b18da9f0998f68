/*
 * Keeps one boolean update setting in a small JSON file, and separately thins out download
 * progress events. Rendering and parsing work on text alone, with file access wrapped around them.
 * A file that is missing or unusable reads as true, while a failed write is reported to the
 * caller.
 */
#include "desktop/update_prefs.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kelo_format/atomic_write.hpp"

namespace desktop::update::prefs {

namespace {

constexpr std::string_view kAutoCheckKey = "auto_check";
// The file holds one short line; anything larger is not ours.
constexpr std::uintmax_t kUpdatePrefsMaxBytes = 4096;

}  // namespace

std::string render(bool auto_check) {
  return std::string("{\n  \"auto_check\": ") + (auto_check ? "true" : "false") + "\n}";
}

// An absent key means true, while malformed JSON, a non-object, a non-boolean value or a repeated
// key gives none. Since read() turns none into true, only an explicit false switches the setting
// off.
std::optional<bool> parse(std::string_view text) {
  int seen = 0;
  // A repeated key must not be settled silently by the last one.
  const auto count_keys = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    // Depth 1 limits the count to keys of the outermost object; the same name nested deeper is
    // ignored.
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed == kAutoCheckKey) ++seen;
    return true;
  };
  const auto j = nlohmann::json::parse(text.begin(), text.end(), count_keys, false);
  if (j.is_discarded() || !j.is_object() || seen > 1) return std::nullopt;
  const auto it = j.find(kAutoCheckKey);
  if (it == j.end()) return true;
  if (!it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

bool read(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kUpdatePrefsMaxBytes) return true;
  std::ifstream in(path, std::ios::binary);
  if (!in) return true;
  const std::string text(std::istreambuf_iterator<char>(in), {});
  return parse(text).value_or(true);
}

kelo::Result<void, kelo_format::IoFailureKind> write(const std::filesystem::path& path, bool auto_check) {
  const std::string text = render(auto_check);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto written = kelo_format::atomic_write::atomic_write(path, {bytes, text.size()}, true);
  if (!written) return kelo::err(kelo_format::from_io_error_kind(written.error().code()));
  return {};
}

kelo::Result<std::filesystem::path, kelo_format::IoFailureKind> path_in(const std::filesystem::path& config_dir) {
  std::error_code ec;
  std::filesystem::create_directories(config_dir, ec);
  if (ec) return kelo::err(kelo_format::from_io_error_kind(ec));
  return config_dir / kFileName;
}

}  // namespace desktop::update::prefs

namespace desktop::update {

// One percent of the total, within bounds: 100,000,000 gives 1,000,000, while 1,000,000 gives
// 10,000, raised to 65,536.
std::uint64_t ProgressThinner::step_for(std::optional<std::uint64_t> total) noexcept {
  if (!total) return 262'144;
  return std::clamp<std::uint64_t>(*total / 100, 65'536, 4'194'304);
}

// Distance is measured from the last event: at a step of 65,536, chunks of 40,000 fire at 80,000
// and 160,000. Reaching the total fires regardless of the step, so completion is not swallowed.
bool ProgressThinner::on_chunk(std::uint64_t len, std::optional<std::uint64_t> total) noexcept {
  received_ += len;
  const bool reached_total = total && received_ >= *total;
  if (!reached_total && received_ - at_last_event_ < step_for(total)) return false;
  at_last_event_ = received_;
  return true;
}

}  // namespace desktop::update
