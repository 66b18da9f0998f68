#include "kelo_core/testing/test_vault.hpp"

#include <fstream>

#include "kelo_core/vault_creation.hpp"

namespace kelo_core::testing {

bool write_test_vault(const std::filesystem::path& root, const VaultId& id, std::string_view password,
                      std::uint64_t now_ms) {
  namespace fs = std::filesystem;
  namespace vc = plugins::vault_creation;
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

}  // namespace kelo_core::testing
