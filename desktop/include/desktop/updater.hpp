// The self-update's updater: checks the release endpoint, downloads the
// offered package, verifies its minisign signature for exactly the offered
// version, and installs it over the running program's directory. Each
// failure is one row of a fixed table that says how it is reported.
//
// Thread safety: an Updater is immutable; its calls may run concurrently,
// but installs are serialised by the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/update_http.hpp"
#include "desktop/update_install.hpp"
#include "desktop/update_release.hpp"
#include "kelo/result.hpp"
#include "kelo_format/vault_io.hpp"

namespace desktop::update {

// Everything the updater may fail with.
enum class UpdaterFailure {
  NoEndpoint,
  Io,
  VersionParse,
  ManifestInvalid,
  NoManifest,
  UnsupportedArch,
  UnsupportedOs,
  NoExtractLocation,
  UrlParse,
  HttpClient,
  PlatformMissing,
  HttpStatus,
  BadSignature,
  SignatureBase64,
  NotWritable,     // installed where this user cannot write (a system package)
  PackageInvalid,  // not an archive the updater handles, or without the program
  InsecureUrl,
  VersionMismatch,  // the signature names another version than the manifest
  Other,
};

struct UpdaterError {
  UpdaterFailure failure = UpdaterFailure::Other;
  std::optional<kelo_format::IoFailureKind> io = std::nullopt;
};

struct Classified {
  UpdateFailureKind kind;
  std::string_view install_stage;  // "install", "replace_bundle", "verify" or "download"
};
Classified classify(UpdaterFailure failure) noexcept;

inline constexpr std::uint64_t kMaxManifestBytes = 1 << 20;
inline constexpr std::uint64_t kMaxPackageBytes = 1ull << 30;

struct UpdaterSettings {
  std::string base_url;  // https, its path ending in "/releases/"
  std::string manifest_name = "latest-nightly.json";
  std::string pubkey;    // the minisign public-key file's text
  std::string current_version;
  std::filesystem::path install_dir;
  std::string program_name;  // the executable inside the install directory
  HttpOptions http;
};

// The build's own settings: its base URL, key and version, and the
// directory of the running executable.
UpdaterSettings default_updater_settings();

class Updater {
 public:
  // Other when the endpoint does not parse or is not https; Unsupported when
  // there is no endpoint or no usable key.
  static kelo::Result<Updater, UpdateFailureKind> build(UpdaterSettings settings);

  // A strictly newer release, or none.
  kelo::Result<std::optional<Release>, UpdaterError> check() const;
  // The package's bytes, reporting each chunk; the signature is not checked yet.
  kelo::Result<std::vector<std::uint8_t>, UpdaterError> download(const Release& release,
                                                                  const ChunkFn& on_chunk) const;
  // The signature over `package` by the trusted key, naming `release.version`.
  kelo::Result<void, UpdaterError> verify(const Release& release, std::span<const std::uint8_t> package) const;
  kelo::Result<void, UpdaterError> install(std::span<const std::uint8_t> package,
                                           const std::function<void(InstallStep)>& at_step = {}) const;

  const UpdaterSettings& settings() const { return settings_; }

 private:
  explicit Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}
  UpdaterSettings settings_;
};

}  // namespace desktop::update
