// The import's body over a directory already resolved; the front door's
// command and the import-source reseal call it.
#pragma once

#include "kelo_core/attachments.hpp"

namespace kelo_core::plugins::attachments {


kelo::Result<ImportedAttachment, AttachmentImportError> attachment_import_with_dir_ext(
    kelo::runtime::Runtime& rt, VaultRuntimeState& state, const kelo_format::VaultIo& io, const HostCtx& host,
    const std::filesystem::path& dir, ImportSource source, const ImportOptions& options);

}  // namespace kelo_core::plugins::attachments
