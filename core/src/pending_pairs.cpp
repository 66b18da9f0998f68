/*
 * Converts a deletion queue between its text form and pairs of id and nonce, and removes given ids
 * from a queue file. remove_ids reads the file through the vault, passes the bytes to parse,
 * filters the pairs and writes back what format makes of the rest. parse and format work in memory
 * only, so file errors arise in remove_ids alone.
 */
#include "pending_pairs.hpp"

#include <algorithm>
#include <string_view>

#include "kelo/hex.hpp"
#include "kelo/utf8.hpp"

namespace kelo_core::pending_pairs {

namespace {

// The views point into `line`, so they last only as long as the bytes given to parse. Trailing
// blanks leave `start` at the end of the line, and the length test then keeps an empty word out.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size() && out.size() < 2) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r' || line[at] == '\f' ||
                                line[at] == '\v'))
      ++at;
    const std::size_t start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t' && line[at] != '\r' && line[at] != '\f' &&
           line[at] != '\v')
      ++at;
    if (at > start) out.push_back(line.substr(start, at - start));
  }
  return out;
}

}  // namespace

std::optional<std::vector<Pair>> parse(std::span<const std::uint8_t> bytes, bool strict) {
  if (!kelo::utf8::is_valid(bytes)) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::vector<Pair> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // A last line without a line feed ends at the end of the text; `at` then becomes size + 1,
    // which ends the loop.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto w = words(line);
    std::optional<Id> id;
    std::optional<Nonce> nonce;
    if (w.size() == 2) {
      id = kelo::hex::decode_lower<16>(w[0]);
      nonce = kelo::hex::decode_lower<24>(w[1]);
    }
    if (!id || !nonce) {
      // A blank line yields no words, so it too fails a strict parse.
      if (strict) return std::nullopt;
      continue;
    }
    out.emplace_back(*id, *nonce);
  }
  return out;
}

std::string format(std::span<const Pair> pairs) {
  std::vector<std::string> lines;
  lines.reserve(pairs.size());
  for (const auto& [id, nonce] : pairs) lines.push_back(kelo::hex::encode_lower(id) + " " + kelo::hex::encode_lower(nonce));
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

kelo_format::IoResult<void> remove_ids(const kelo_format::VaultIo& io, const std::filesystem::path& path,
                                       std::span<const Id> ids, bool strict) {
  if (ids.empty()) return {};
  std::vector<Pair> pairs;
  auto bytes = io.read(path);
  if (!bytes) {
    // A missing file leaves `pairs` empty and still goes on to the write below; any other read
    // error returns before it.
    if (bytes.error() != kelo_format::IoFailureKind::NotFound) return kelo::err(bytes.error());
  } else {
    auto parsed = parse(*bytes, strict);
    if (!parsed) return kelo::err(kelo_format::IoFailureKind::Other);
    pairs = std::move(*parsed);
  }
  // Matches on the id alone, so several pairs with the same id all go, whatever their nonces.
  std::erase_if(pairs, [&](const Pair& p) { return std::find(ids.begin(), ids.end(), p.first) != ids.end(); });
  const std::string text = format(pairs);
  return io.write(path, kelo_format::Bytes(text.begin(), text.end()), kelo_format::WriteOptions::vault_file());
}

}  // namespace kelo_core::pending_pairs
