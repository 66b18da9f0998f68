/*
 * Stores a list of lines as a text file, the form the tombstone queue is kept in. A missing file
 * reads as no lines, while bytes that are not valid UTF-8 fail the whole read. The writer sorts
 * first, so the same lines give the same bytes in whatever order they came.
 */
#include "kelo_core/sync_state.hpp"

#include <algorithm>
#include <string_view>

#include "kelo/utf8.hpp"

namespace kelo_core::plugins::sync::queue_file {

kelo_format::IoResult<std::vector<std::string>> read_lines(const kelo_format::VaultIo& io,
                                                           const std::filesystem::path& path) {
  std::vector<std::string> lines;
  auto bytes = io.read(path);
  if (!bytes) {
    if (bytes.error() == kelo_format::IoFailureKind::NotFound) return lines;
    return kelo::err(bytes.error());
  }
  if (!kelo::utf8::is_valid(std::span<const std::uint8_t>(*bytes))) return kelo::err(kelo_format::IoFailureKind::Other);
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  std::size_t start = 0;
  // The <= allows a pass at the very end: "a\n" gives "a" and "", and an empty file gives one
  // empty line, so callers must expect empty lines.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

kelo_format::IoResult<void> write_sorted_lines(const kelo_format::VaultIo& io, const std::filesystem::path& path,
                                               std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  kelo_format::Bytes out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.insert(out.end(), lines[i].begin(), lines[i].end());
  }
  return io.write(path, std::move(out), kelo_format::WriteOptions::vault_file());
}

}  // namespace kelo_core::plugins::sync::queue_file
