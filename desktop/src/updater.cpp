/*
 * Runs the stages of an update over one set of checked settings: fetch the manifest, download the
 * package, verify its signature, install it. Updater::build is the gate that turns settings into
 * an Updater, and the later methods lean on what it checked. The stages do not call each other, so
 * the caller must run verify on the downloaded bytes before handing the same bytes to install.
 * Each stage translates the errors of the layer below into an UpdaterFailure, which classify
 * reduces to a broad kind and a step name.
 */
#include "desktop/updater.hpp"

#include <cerrno>
#include <system_error>

#include "desktop/app_config.hpp"
#include "desktop/minisign.hpp"
#include "kelo/base64.hpp"

#ifndef KELO_RELEASE_BASE_URL
#define KELO_RELEASE_BASE_URL ""
#endif

namespace desktop::update {

namespace fs = std::filesystem;

// There is no default label, so a compiler that warns about unhandled enumerators points here when
// one is added. A directory that cannot be written counts as Unsupported, while an I/O error
// during the replacement counts as Install. Failures from several stages, VersionMismatch among
// them, fall through to Other.
Classified classify(UpdaterFailure failure) noexcept {
  using K = UpdateFailureKind;
  switch (failure) {
    case UpdaterFailure::NoEndpoint:
    case UpdaterFailure::UnsupportedArch:
    case UpdaterFailure::UnsupportedOs:
    case UpdaterFailure::NotWritable:
      return {K::Unsupported, "install"};
    case UpdaterFailure::Io:
      return {K::Install, "replace_bundle"};
    case UpdaterFailure::VersionParse:
    case UpdaterFailure::ManifestInvalid:
    case UpdaterFailure::BadSignature:
    case UpdaterFailure::SignatureBase64:
      return {K::Verification, "verify"};
    case UpdaterFailure::NoManifest:
    case UpdaterFailure::UrlParse:
    case UpdaterFailure::HttpClient:
    case UpdaterFailure::HttpStatus:
      return {K::Unreachable, "download"};
    case UpdaterFailure::NoExtractLocation:
    case UpdaterFailure::PlatformMissing:
    case UpdaterFailure::PackageInvalid:
    case UpdaterFailure::InsecureUrl:
    case UpdaterFailure::VersionMismatch:
    case UpdaterFailure::Other:
      break;
  }
  return {K::Other, "install"};
}

UpdaterSettings default_updater_settings() {
  UpdaterSettings s;
  const BuildValues values = build_values();
  s.base_url = KELO_RELEASE_BASE_URL;
  s.current_version = values.version;
  // The build carries the key file as base64; an empty or broken one leaves
  // no key, and the updater then refuses to be built.
  if (auto file = kelo::base64::decode(values.updater_pubkey)) s.pubkey.assign(file->begin(), file->end());
  std::error_code ec;
  // The link names the running binary itself, even when it was started through a symlink or found
  // on PATH. If it cannot be read, install_dir and program_name stay unset and build answers
  // Unsupported.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    s.install_dir = exe.parent_path();
    s.program_name = exe.filename().string();
  }
  return s;
}

kelo::Result<Updater, UpdateFailureKind> Updater::build(UpdaterSettings settings) {
  if (settings.base_url.empty()) return kelo::err(UpdateFailureKind::Unsupported);
  const std::string_view base = settings.base_url;
  // Only an https endpoint is spoken to; the rest of the URL is libcurl's to parse.
  if (!base.starts_with("https://") || base.size() <= 8 || !base.ends_with("/") ||
      base.find_first_of(" \t\r\n") != std::string_view::npos || settings.manifest_name.empty() ||
      settings.manifest_name.find('/') != std::string::npos)
    return kelo::err(UpdateFailureKind::Other);
  // The key is parsed here as a test and the result is thrown away; verify parses the same text
  // again.
  if (!minisign::parse_public_key(settings.pubkey) || settings.install_dir.empty() || settings.program_name.empty())
    return kelo::err(UpdateFailureKind::Unsupported);
  // offered_update parses this version again at each check; refusing it here keeps a bad one from
  // being reported as a bad manifest.
  if (!parse_semver(settings.current_version)) return kelo::err(UpdateFailureKind::Other);
  return Updater(std::move(settings));
}

namespace {

// The same bad HTTP status means NoManifest while checking and HttpStatus while downloading; the
// flag makes that choice.
UpdaterError updater_http_failure(const HttpError& e, bool manifest) {
  switch (e.failure) {
    case HttpFailure::UrlInvalid:
      return {UpdaterFailure::UrlParse};
    case HttpFailure::Status:
      return {manifest ? UpdaterFailure::NoManifest : UpdaterFailure::HttpStatus};
    case HttpFailure::Client:
      break;
  }
  return {UpdaterFailure::HttpClient};
}

}  // namespace

kelo::Result<std::optional<Release>, UpdaterError> Updater::check() const {
  auto body = https_get(settings_.base_url + settings_.manifest_name, kMaxManifestBytes, settings_.http);
  if (!body) return kelo::err(updater_http_failure(body.error(), true));
  // A view into body, with no copy made. The Release that comes out holds its own strings, so it
  // may outlive the response.
  const std::string_view text(reinterpret_cast<const char*>(body->data()), body->size());
  auto offered = offered_update(text, settings_.current_version, platform_target());
  if (!offered) {
    // The manifest reader's Other is a package it cannot name for this
    // target (none, or not over https).
    return kelo::err(UpdaterError{offered.error() == UpdateFailureKind::Other ? UpdaterFailure::PlatformMissing
                                                                              : UpdaterFailure::ManifestInvalid});
  }
  // An empty optional passes through as success: the check worked and there is nothing newer.
  return std::move(*offered);
}

// The bytes come back as received, with no signature looked at; on_chunk is handed on to the
// transfer.
kelo::Result<std::vector<std::uint8_t>, UpdaterError> Updater::download(const Release& release,
                                                                         const ChunkFn& on_chunk) const {
  auto body = https_get(release.url, kMaxPackageBytes, settings_.http, on_chunk);
  if (!body) return kelo::err(updater_http_failure(body.error(), false));
  return std::move(*body);
}

kelo::Result<void, UpdaterError> Updater::verify(const Release& release, std::span<const std::uint8_t> package) const {
  const auto key = minisign::parse_public_key(settings_.pubkey);
  if (!key) return kelo::err(UpdaterError{UpdaterFailure::Other});
  // The result is empty when the signature is accepted and holds the reason when it is not, so the
  // test below reads the other way round from a Result. The release's version goes in as well,
  // which lets a signature made for another version be refused as VersionMismatch.
  const auto refused = minisign::verify(*key, package, release.signature, release.version);
  if (!refused) return {};
  switch (*refused) {
    case minisign::VerifyError::Malformed:
      return kelo::err(UpdaterError{UpdaterFailure::SignatureBase64});
    case minisign::VerifyError::VersionMismatch:
      return kelo::err(UpdaterError{UpdaterFailure::VersionMismatch});
    // A wrong key and both kinds of failed signature are reported alike, as BadSignature.
    case minisign::VerifyError::KeyMismatch:
    case minisign::VerifyError::BadSignature:
    case minisign::VerifyError::BadGlobalSignature:
      break;
  }
  return kelo::err(UpdaterError{UpdaterFailure::BadSignature});
}

kelo::Result<void, UpdaterError> Updater::install(std::span<const std::uint8_t> package,
                                                  const std::function<void(InstallStep)>& at_step) const {
  auto installed = install_package(settings_.install_dir, package, at_step, settings_.program_name);
  if (installed) return {};
  switch (installed.error().error) {
    case InstallError::Unsupported:
      return kelo::err(UpdaterError{UpdaterFailure::NotWritable});
    case InstallError::BadPackage:
      return kelo::err(UpdaterError{UpdaterFailure::PackageInvalid});
    case InstallError::Io:
      break;
  }
  // Of the three outcomes, this one alone carries the underlying system error along.
  return kelo::err(UpdaterError{UpdaterFailure::Io, installed.error().io});
}

}  // namespace desktop::update
