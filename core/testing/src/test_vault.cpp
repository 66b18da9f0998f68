/*
 * Puts test data on disk through the program's own builders and writers: a vault directory with
 * its vault.meta, and an extracted text in the attachment cache. The steps whose results are
 * tested report failure as a plain false. cache_extracted_text needs a root whose meta can be read
 * and a state that holds the shared key, since the cache key is derived from both.
 */
#include "kelo_core/testing/test_vault.hpp"

#include <fstream>

#include "kelo/hex.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/vault_creation.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_core/plugins/attachments/text_cache.hpp"
#include "protocol/crypto/subkey.hpp"

namespace kelo_core::testing {

bool write_test_vault(const std::filesystem::path& root, const VaultId& id, std::string_view password,
                      std::uint64_t now_ms) {
  namespace fs = std::filesystem;
  namespace vc = plugins::vault_creation;
  // These filesystem overloads throw on failure instead of leading to a false return. replace sets
  // the mode to exactly 0700, whatever the umask gave the new directory.
  fs::create_directories(root);
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace);
  const auto session =
      vc::build_session(id, {reinterpret_cast<const std::uint8_t*>(password.data()), password.size()}, kTestVaultKdf);
  if (!session) return false;
  const auto meta = vc::build_and_serialize_vault_meta(*session, now_ms);
  if (!meta) return false;
  std::ofstream out(root / "vault.meta", std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(meta->data()), static_cast<std::streamsize>(meta->size()));
  return static_cast<bool>(out);
}

bool cache_extracted_text(const VaultRuntimeState& state, const kelo_format::VaultIo& io,
                          const std::filesystem::path& root, std::string_view id_hex, std::string_view text) {
  namespace tc = plugins::attachments::text_cache;
  const auto meta = plugins::notes::search_sync_core::account_number_hash(io, root);
  const auto shared = state.peek_unlocked_shared_singleton_key();
  // 32 bytes means that id_hex has to be 64 hex digits.
  const auto id = kelo::hex::decode_lower<32>(id_hex);
  if (!meta || !shared || !id) return false;
  const auto key = shared->derive(meta->version, protocol::subkey::VaultPurpose::ExtractedTextKey);
  return static_cast<bool>(tc::write_extracted(io, root, key.span(), meta->account_number_hash, *id,
                                               tc::ExtractedText::finalize(text, tc::SourceFormat::Image)));
}

}  // namespace kelo_core::testing
