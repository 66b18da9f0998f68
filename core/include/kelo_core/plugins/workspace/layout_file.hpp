// The per-vault layout files of the web UI (vault.workspace, vault.graph):
// one opaque UTF-8 text sealed as a singleton blob, read tolerantly (a file
// that is missing or does not open reads as none, with a WARN for the
// latter) and replaced whole under the file's own mutex. Each file is one
// LayoutFile row; the workspace and graph-layout commands answer these steps
// in their own error types (LayoutCommands).
//
// Thread safety: the steps may run on any thread; writers of one file are
// serialised by its row's mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_format/vault_io.hpp"
#include "protocol/crypto/blob_envelope.hpp"
#include "protocol/crypto/subkey.hpp"
#include "protocol/crypto/types.hpp"

namespace kelo_core {
class HostCtx;
struct VaultRuntimeState;
}

namespace kelo_core::plugins::layout_file {

using Encode = kelo::Result<std::vector<std::uint8_t>, protocol::blob_envelope::EnvelopeError> (*)(
    std::span<const std::uint8_t, 32>, const protocol::types::AccountNumberHash&, std::span<const std::uint8_t>);
using Decode = kelo::Result<kelo::SecretBytes, protocol::blob_envelope::EnvelopeError> (*)(
    std::span<const std::uint8_t, 32>, const protocol::types::AccountNumberHash&, std::span<const std::uint8_t>);

struct LayoutFile {
  std::string_view file_name;
  protocol::subkey::VaultPurpose purpose;
  Encode encode;
  Decode decode;
  std::string_view log_target;
  std::string_view read_failed_message;
  std::string_view io_failed_event;
  std::string_view decode_failed_message;
  std::string_view non_utf8_message;
  std::string_view decode_failed_event;
  std::string_view written_event;
  std::string_view write_refused_event;
  // The file's own write lock; a single-file lock, taken last.
  std::mutex& (*write_mutex)();
};

enum class Failure : std::uint8_t { SlotNotUnlocked, Io, InvalidVaultMeta, EncodeFailed };

struct LayoutError {
  Failure kind = Failure::SlotNotUnlocked;
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;
};

// The envelope error as the WARN reason names it ("aead_fail", ...).
std::string_view decode_reason(protocol::blob_envelope::EnvelopeError e) noexcept;

// The stored text of the unlocked vault in `root`, or none.
kelo::Result<std::optional<std::string>, LayoutError> read_with_dir(const LayoutFile& file,
                                                                   const std::filesystem::path& root,
                                                                   const kelo_format::VaultIo& io,
                                                                   const VaultRuntimeState& state);

// Seals `text` into `root`, which must be the unlocked vault's own
// directory. `text` is wiped whatever the outcome.
kelo::Result<void, LayoutError> write_with_dir(const LayoutFile& file, const std::filesystem::path& root,
                                               const kelo_format::VaultIo& io, const VaultRuntimeState& state,
                                               std::string& text);

// The active vault's directory, as the commands resolve it before a step.
paths::PathResult active_root(const HostCtx& host, const VaultRuntimeState& state);

// One file's read and write as a command answers them: `ReadError` and
// `WriteError` are the command's IoDetailError types, `kEncodeFailed` the
// write kind an encode failure takes.
template <class ReadError, class WriteError, auto kEncodeFailed>
struct LayoutCommands {
  const LayoutFile& file;

  kelo::Result<std::optional<std::string>, ReadError> read_with_dir(const std::filesystem::path& root,
                                                                    const kelo_format::VaultIo& io,
                                                                    const VaultRuntimeState& state) const {
    auto read = layout_file::read_with_dir(file, root, io, state);
    if (!read) return kelo::err(as_error<ReadError>(read.error(), ReadError().kind));
    return std::move(*read);
  }
  kelo::Result<std::optional<std::string>, ReadError> read_from_host(const HostCtx& host,
                                                                     const kelo_format::VaultIo& io,
                                                                     const VaultRuntimeState& state) const {
    auto root = active_root(host, state);
    if (!root) return kelo::err(ReadError::io_error(root.error().kind));
    return read_with_dir(*root, io, state);
  }
  // `text` is wiped whatever the outcome.
  kelo::Result<void, WriteError> write_with_dir(const std::filesystem::path& root, const kelo_format::VaultIo& io,
                                                const VaultRuntimeState& state, std::string text) const {
    auto wrote = layout_file::write_with_dir(file, root, io, state, text);
    if (!wrote) return kelo::err(as_error<WriteError>(wrote.error(), kEncodeFailed));
    return {};
  }
  kelo::Result<void, WriteError> write_from_host(const HostCtx& host, const kelo_format::VaultIo& io,
                                                 const VaultRuntimeState& state, std::string text) const {
    auto root = active_root(host, state);
    if (!root) {
      kelo::wipe_string(text);
      return kelo::err(WriteError::io_error(root.error().kind));
    }
    return write_with_dir(*root, io, state, std::move(text));
  }

 private:
  // A read never encodes: its encode failure cannot happen and falls back
  // to the default kind, SlotNotUnlocked.
  template <class Error>
  static Error as_error(const LayoutError& e, decltype(Error().kind) encode_failed) {
    using Kind = decltype(Error().kind);
    switch (e.kind) {
      case Failure::Io:
        return Error::io_error(e.io);
      case Failure::InvalidVaultMeta:
        return Kind::InvalidVaultMeta;
      case Failure::EncodeFailed:
        return encode_failed;
      case Failure::SlotNotUnlocked:
        break;
    }
    return Kind::SlotNotUnlocked;
  }
};

}  // namespace kelo_core::plugins::layout_file
