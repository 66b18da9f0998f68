/*
 * Reads and writes sealed text files that sit beside vault.meta in a vault's directory, with a
 * LayoutFile supplying name, key purpose, codec, log texts and mutex. Both directions need the
 * unlocked vault's key material first, then vault.meta for the version and vault id, and derive
 * the file's key from these. A missing or undecodable file reads as an empty optional, while a
 * locked vault or unusable vault.meta is an error. Writing also holds the vault unlocked and
 * checks that the target directory belongs to it.
 */
#include "kelo_core/plugins/workspace/layout_file.hpp"

#include "kelo/log/log.hpp"
#include "kelo/utf8.hpp"
#include "double_buffer.hpp"
#include "kelo_core/singleton_quiesce.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"

namespace kelo_core::plugins::layout_file {

namespace fs = std::filesystem;
using kelo_format::IoFailureKind;
using protocol::blob_envelope::EnvelopeError;

namespace {

// What opening or sealing a file needs from vault.meta: the version selects the key derivation,
// and the id is passed to the codec.
struct LayoutMeta {
  protocol::aead::AadVersion version = protocol::aead::AadVersion::V0_1;
  protocol::types::AccountNumberHash vault_id{};
};

// The generation flag of one vault.meta copy: set by the v0.2 magics only.
protocol::aead::AadVersion layout_meta_generation(const kelo_format::Bytes& bytes) {
  // The length test keeps the four-byte view inside the buffer. A copy starting with NTV6 gives
  // V0_2; a shorter one, or one with another magic, gives V0_1.
  if (bytes.size() >= 4) {
    const std::string_view magic(reinterpret_cast<const char*>(bytes.data()), 4);
    if (magic == "NTV5" || magic == "NTV6" || magic == "NTV7" || magic == "NTV8")
      return protocol::aead::AadVersion::V0_2;
  }
  return protocol::aead::AadVersion::V0_1;
}

// The first vault.meta copy that parses gives the flag and the vault id.
kelo::Result<LayoutMeta, LayoutError> layout_read_meta(const kelo_format::VaultIo& io, const fs::path& root) {
  auto candidates = io.read_candidates(root / "vault.meta");
  if (!candidates) return kelo::err(LayoutError{Failure::Io, candidates.error()});
  // No copy at all is reported as NotFound, which keeps it apart from copies that exist but do not
  // parse, reported as InvalidVaultMeta.
  if (candidates->empty()) return kelo::err(LayoutError{Failure::Io, IoFailureKind::NotFound});
  for (const auto& bytes : *candidates) {
    // Flag and id are taken from the same bytes, so a damaged first copy cannot lend its flag to
    // the id found in the second.
    const auto version = layout_meta_generation(bytes);
    if (auto parsed = protocol::vault_meta_v0_2::parse_vault_meta_any(bytes))
      return LayoutMeta{version, parsed->account_number_hash};
  }
  return kelo::err(LayoutError{Failure::InvalidVaultMeta});
}

// The decrypted bytes as text, when they are UTF-8; the buffer is wiped by
// its own container either way.
std::optional<std::string> layout_text_of(const kelo::SecretBytes& plain) {
  const std::span<const std::uint8_t> bytes(plain.data(), plain.size());
  // Checked before the copy is made, so plaintext that is not UTF-8 never reaches an ordinary
  // string.
  if (!kelo::utf8::is_valid(bytes)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(plain.data()), plain.size());
}

// No candidate gave text: one plain read names the failure for the log.
std::optional<std::string> layout_explain_failure(const LayoutFile& file, const fs::path& path,
                                                  const kelo_format::VaultIo& io, std::span<const std::uint8_t, 32> key,
                                                  const protocol::types::AccountNumberHash& vault_id) {
  auto bytes = io.read(path);
  if (!bytes) return std::nullopt;
  auto opened = file.decode(key, vault_id, *bytes);
  if (!opened) {
    kelo::log::warn(file.log_target, file.decode_failed_message,
                    {{"event", std::string(file.decode_failed_event)},
                     {"reason", std::string(decode_reason(opened.error()))}});
    return std::nullopt;
  }
  auto text = layout_text_of(*opened);
  if (!text) {
    kelo::log::warn(file.log_target, file.non_utf8_message,
                    {{"event", std::string(file.decode_failed_event)}, {"reason", "non_utf8"}});
  }
  // Text can still turn up here if the file was replaced after the candidates were read; it is
  // then returned as a normal result.
  return text;
}

}  // namespace

std::string_view decode_reason(EnvelopeError e) noexcept {
  // AeadFailure, PlaintextTooLarge and Csprng all leave the switch and share the reason aead_fail,
  // so the log does not tell them apart.
  switch (e) {
    case EnvelopeError::TooShort:
      return "header_too_short";
    case EnvelopeError::MagicMismatch:
      return "magic_mismatch";
    case EnvelopeError::VersionMismatch:
      return "protocol_version_mismatch";
    case EnvelopeError::FormatNotAllowed:
      return "format_unsupported";
    case EnvelopeError::CiphertextTooLarge:
      return "ciphertext_len_overflow";
    case EnvelopeError::Truncated:
      return "ciphertext_truncated";
    case EnvelopeError::AeadFailure:
    case EnvelopeError::PlaintextTooLarge:
    case EnvelopeError::Csprng:
      break;
  }
  return "aead_fail";
}

kelo::Result<std::optional<std::string>, LayoutError> read_with_dir(const LayoutFile& file, const fs::path& root,
                                                                   const kelo_format::VaultIo& io,
                                                                   const VaultRuntimeState& state) {
  auto material = state.peek_unlocked_shared_singleton_key();
  if (!material) return kelo::err(LayoutError{Failure::SlotNotUnlocked});
  auto meta = layout_read_meta(io, root);
  if (!meta) return kelo::err(meta.error());
  const Key32 key = material->derive(meta->version, file.purpose);

  const fs::path path = root / file.file_name;
  auto candidates = io.read_candidates(path);
  // From here on a failure is no error to the caller: it is logged, and the empty optional stands
  // for no stored layout.
  if (!candidates) {
    kelo::log::warn(file.log_target, file.read_failed_message,
                    {{"event", std::string(file.io_failed_event)},
                     {"stage", "read"},
                     {"io_kind", std::string(kelo_format::to_string(candidates.error()))}});
    return std::optional<std::string>{};
  }
  // A file that does not exist yet is an ordinary state, so nothing is logged.
  if (candidates->empty()) return std::optional<std::string>{};
  for (std::size_t i = 0; i < candidates->size(); ++i) {
    auto opened = file.decode(key.span(), meta->vault_id, (*candidates)[i]);
    // Passed over without a log entry, since a later copy may still open; the failure is explained
    // after the loop, when none did.
    if (!opened) continue;
    auto text = layout_text_of(*opened);
    if (!text) continue;
    // Sweeps only when the first copy was good and others lie beside it. If copy 0 is damaged and
    // copy 1 opens, i is 1 and the sweep is skipped, which leaves the copy just relied on in
    // place. The sweep's result is ignored because the text is already in hand.
    if (i == 0 && candidates->size() >= 2) (void)double_buffer::sweep_orphans(io, path);
    return std::optional<std::string>(std::move(*text));
  }
  return layout_explain_failure(file, path, io, key.span(), meta->vault_id);
}

paths::PathResult active_root(const HostCtx& host, const VaultRuntimeState& state) {
  return paths::active_vault_root_io_from_host(host, state.active_vault_id());
}

kelo::Result<void, LayoutError> write_with_dir(const LayoutFile& file, const fs::path& root,
                                               const kelo_format::VaultIo& io, const VaultRuntimeState& state,
                                               std::string& text) {
  // Bound to the caller's own string, so that string is wiped on every return below, refusals
  // included. Callers must not expect to reuse the text for a retry.
  struct WipeOnExit {
    std::string& s;
    ~WipeOnExit() { kelo::wipe_string(s); }
  } wipe_text{text};

  // Lock order: the slot read guard, the quiesce permit, then the file's own
  // mutex. The guard keeps the vault whose key seals the blob unlocked until
  // the blob is on disk.
  auto material = state.hold_unlocked_shared_singleton_material();
  if (!material) return kelo::err(LayoutError{Failure::SlotNotUnlocked});
  // Permit and mutex are locals that last to the end of the function, so they cover both the read
  // of vault.meta and the write. They are released in reverse order, before the slot guard.
  auto quiesce = singleton_quiesce::shared();
  std::unique_lock writer(file.write_mutex());
  // A switch of vaults after the caller resolved `root` would otherwise seal
  // this vault's key into the other vault's directory, which could then
  // never read its own file again.
  if (paths::vault_id_from_root(root) != material->guard.id()) {
    kelo::log::warn(file.log_target, "layout write targeted a vault that is not the unlocked one",
                    {{"event", std::string(file.write_refused_event)}, {"reason", "vault_target_mismatch"}});
    return kelo::err(LayoutError{Failure::SlotNotUnlocked});
  }
  auto meta = layout_read_meta(io, root);
  if (!meta) return kelo::err(meta.error());
  const Key32 key = material->key.derive(meta->version, file.purpose);
  // Borrows the bytes of text, which is sound because the wipe runs only when the function
  // returns.
  const std::span<const std::uint8_t> plain(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto blob = file.encode(key.span(), meta->vault_id, plain);
  // Sealing is finished before the file is touched, so an encoding failure leaves the stored
  // layout as it was.
  if (!blob) return kelo::err(LayoutError{Failure::EncodeFailed});
  if (auto wrote = io.write(root / file.file_name, std::move(*blob), kelo_format::WriteOptions::vault_file()); !wrote)
    return kelo::err(LayoutError{Failure::Io, wrote.error()});
  kelo::log::info(file.log_target, "", {{"event", std::string(file.written_event)}});
  return {};
}

}  // namespace kelo_core::plugins::layout_file
