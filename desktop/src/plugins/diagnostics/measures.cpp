/*
 * Computes the SHA-256 digest of the running executable once per process and serves it to the
 * build_digest command through run_blocking. A failed first attempt is final: it is logged once,
 * and later calls find the slot empty without trying again.
 */
#include "desktop/plugins/diagnostics/measures.hpp"

#include <mutex>

#include "desktop/file_digest.hpp"
#include "kelo/log/log.hpp"

namespace desktop::diagnostics::measures {

namespace fs = std::filesystem;

// Each byte gives two lowercase hex digits, high half first: 0xA7 becomes "a7".
kelo::Result<std::string, std::system_error> digest_of_file(const fs::path& path) {
  auto digest = file_digest::sha256_of_file(path);
  if (!digest) return kelo::err(digest.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sha256:";
  for (std::uint8_t b : *digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::optional<std::string> cached_digest() {
  static std::once_flag once;
  static std::optional<std::string> slot;
  // Callers that arrive during the first computation wait for it. Afterwards the slot is only
  // read, so it needs no lock.
  std::call_once(once, [] {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    auto digest = ec ? kelo::Result<std::string, std::system_error>(kelo::err(std::system_error(ec)))
                     : digest_of_file(exe);
    if (digest) {
      slot = std::move(*digest);
      return;
    }
    kelo::log::warn("kelo_desktop_lib::plugins::diagnostics::measures", "",
                    {{"event", "build_digest_failed"},
                     {"io_error_kind", kelo::log::Debug{std::string(kelo_format::to_string(
                                           kelo_format::from_io_error_kind(digest.error().code())))}}});
  });
  return slot;
}

}  // namespace desktop::diagnostics::measures

namespace desktop::diagnostics {

CommandResult<std::string> build_digest(kelo::runtime::Runtime& runtime) {
  auto digest = runtime.run_blocking([] { return measures::cached_digest(); });
  // The outer check catches a blocking run that gave no result, the inner one a digest that
  // failed.
  if (!digest || !*digest) return kelo::err(DiagnosticLogError::io(kelo_format::IoFailureKind::Other));
  return std::move(**digest);
}

}  // namespace desktop::diagnostics
