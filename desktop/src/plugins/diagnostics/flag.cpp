#include "desktop/plugins/diagnostics/flag.hpp"

#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "kelo/utf8.hpp"
#include "kelo_format/atomic_write.hpp"

namespace desktop::diagnostics::flag {

namespace fs = std::filesystem;

namespace {
constexpr std::size_t kMaxSwitchBytes = 65536;
}  // namespace

std::optional<bool> read_switch(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The switch is a dozen bytes; a file over the bound is not one. One byte
  // past it is read to tell, so nothing beyond what was parsed is ignored.
  std::string text;
  text.resize(kMaxSwitchBytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad() || text.size() > kMaxSwitchBytes || !kelo::utf8::is_valid(text)) return std::nullopt;
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const auto it = j.find("enabled");
  if (it == j.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

bool read_flag(const fs::path& path) { return read_switch(path).value_or(false); }

kelo::Result<void, kelo_format::IoFailureKind> write_flag(const fs::path& path, bool enabled) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return kelo::err(kelo_format::from_io_error_kind(ec));
  const std::string text = enabled ? R"({"enabled":true})" : R"({"enabled":false})";
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  auto written = kelo_format::atomic_write::atomic_write(path, bytes, true);
  if (!written) return kelo::err(kelo_format::from_io_error_kind(written.error().code()));
  return {};
}

}  // namespace desktop::diagnostics::flag
