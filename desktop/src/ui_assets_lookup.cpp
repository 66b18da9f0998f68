/*
 * Finds UI files embedded in the program by path and hands out their decompressed bytes, unpacking
 * each on its first request. A binary search over the embedded table gives an entry, and that
 * entry's position picks the matching slot in a parallel cache array. The slot's once flag makes
 * concurrent first requests wait for a single decompression. Results point into the slots, so
 * callers borrow them. The MIME lookup is separate and looks only at the ending of the path.
 */
#include <brotli/decode.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "desktop/ui_assets.hpp"

namespace desktop {
namespace {

// One embedded asset's decompressed form, made on first use.
struct DecodedAsset {
  // Failure is remembered too: after a failed decode, later lookups skip the work and get null
  // again.
  std::once_flag once;
  std::string path;  // NUL-terminated for UiAsset::path
  std::unique_ptr<unsigned char[]> bytes;
  UiAsset asset{};
  bool ok = false;
};

}  // namespace

// The table must be sorted by path, or entries that exist may not be found. The search stops at
// the first entry not below the path, hence the equality test: "b" in a table of "a" and "c" lands
// on "c" and gives null.
const EmbeddedAsset* find_embedded_asset(std::span<const EmbeddedAsset> assets, std::string_view path) {
  const auto it = std::lower_bound(assets.begin(), assets.end(), path,
                                   [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  return it != assets.end() && it->path == path ? &*it : nullptr;
}

bool decompress_asset(const EmbeddedAsset& asset, std::span<unsigned char> out) {
  if (out.size() != asset.size) return false;
  BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (decoder == nullptr) return false;
  std::size_t in_left = asset.brotli.size();
  const auto* in = reinterpret_cast<const std::uint8_t*>(asset.brotli.data());
  std::size_t out_left = out.size();
  std::uint8_t* next_out = out.data();
  // The output is bounded by the recorded size: a stream that wants more
  // room, or leaves input over, is not this asset.
  const BrotliDecoderResult r = BrotliDecoderDecompressStream(decoder, &in_left, &in, &out_left, &next_out, nullptr);
  BrotliDecoderDestroyInstance(decoder);
  // A short stream fails as well: 90 bytes for a recorded size of 100 leave out_left at 10.
  return r == BROTLI_DECODER_RESULT_SUCCESS && in_left == 0 && out_left == 0;
}

const UiAsset* find_ui_asset(std::string_view path) {
  const std::span<const EmbeddedAsset> assets = embedded_ui().assets;
  const EmbeddedAsset* found = find_embedded_asset(assets, path);
  if (found == nullptr) return nullptr;
  static const std::unique_ptr<DecodedAsset[]> decoded(new DecodedAsset[assets.size()]);
  DecodedAsset& d = decoded[static_cast<std::size_t>(found - assets.data())];
  std::call_once(d.once, [&] {
    d.path = std::string(found->path);
    d.bytes = std::make_unique<unsigned char[]>(std::max<std::size_t>(found->size, 1));
    d.ok = decompress_asset(*found, {d.bytes.get(), found->size});
    d.asset = {d.path.c_str(), d.bytes.get(), found->size};
    if (!d.ok) d.bytes.reset();
  });
  return d.ok ? &d.asset : nullptr;
}

std::string_view ui_mime_type(std::string_view path) {
  struct Entry {
    std::string_view ext, mime;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html"},         {".js", "text/javascript"},  {".mjs", "text/javascript"},
      {".css", "text/css"},           {".json", "application/json"}, {".map", "application/json"},
      {".svg", "image/svg+xml"},      {".png", "image/png"},       {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},        {".gif", "image/gif"},       {".webp", "image/webp"},
      {".ico", "image/x-icon"},       {".woff", "font/woff"},      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},           {".otf", "font/otf"},        {".wasm", "application/wasm"},
      {".txt", "text/plain"},
  };
  // Matching is case-sensitive and includes the dot, so "app.mjs" does not match ".js", and
  // "app.js.map" is JSON.
  for (const auto& e : kTypes)
    if (path.ends_with(e.ext)) return e.mime;
  return "application/octet-stream";
}

}  // namespace desktop
