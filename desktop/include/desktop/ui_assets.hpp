// The web UI carried inside kelo-desktop, served to its webview. The build
// bundles ui/ and embeds every output file Brotli-compressed under its
// absolute path ("/index.html", "/assets/…"), with the hash sources the
// pages' content security policy adds to script-src.
//
// Thread safety: any thread; each asset is decompressed once, on first use,
// and its bytes stay for the life of the process.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace desktop {

// One asset as the program carries it.
struct EmbeddedAsset {
  std::string_view path;    // absolute, for example "/index.html"
  std::string_view brotli;  // the compressed bytes
  std::size_t size;         // the size of the decompressed bytes
};

// The hash sources ("'sha256-…'") of one page's inline scripts.
struct PageScriptHashes {
  std::string_view page;  // absolute path of the HTML page
  std::span<const std::string_view> hashes;
};

struct EmbeddedUi {
  std::span<const EmbeddedAsset> assets;  // sorted by path, byte order
  // The hash source of every script file, added to every page's script-src.
  std::span<const std::string_view> script_hashes;
  std::span<const PageScriptHashes> pages;  // one per HTML page
};

// What the build embedded (generated from the UI's build output).
const EmbeddedUi& embedded_ui();

// An asset ready to serve: its decompressed bytes.
struct UiAsset {
  const char* path;  // absolute, for example "/index.html"
  const unsigned char* data;
  std::size_t size;
};

// The asset of `embedded_ui()` at exactly `path`, decompressed; or null (no
// such asset, or bytes that do not decompress to their recorded size).
const UiAsset* find_ui_asset(std::string_view path);

// The asset at exactly `path` among `assets`, or null; no decompression.
const EmbeddedAsset* find_embedded_asset(std::span<const EmbeddedAsset> assets, std::string_view path);

// The decompressed bytes of `asset` into `out` (exactly `asset.size` bytes);
// false when they do not decompress to exactly that size.
bool decompress_asset(const EmbeddedAsset& asset, std::span<unsigned char> out);

// The MIME type served for an asset path, by its extension.
std::string_view ui_mime_type(std::string_view path);

}  // namespace desktop
