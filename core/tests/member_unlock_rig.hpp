// A member's device and the server its owner talks to: the person records
// on the fake sync server (an owner, this member and a second member),
// rotated vault.meta files of the fixture's shared vault, and the owner's
// signed group packages put on the server through the real routes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelo/hex.hpp"
#include "kelo/rng.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/account/invite.hpp"
#include "plugins/sync/net/http_transport.hpp"
#include "plugins/sync/people/person_account.hpp"
#include "protocol/crypto/aead.hpp"
#include "protocol/crypto/associated_data.hpp"
#include "protocol/crypto/subkey.hpp"
#include "protocol/identity/group_package.hpp"
#include "protocol/vault/vault_meta_ntv7.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"
#include "testkit/fake_sync_server.hpp"
#include "unlock_fixtures.hpp"
#include "unlock_rig.hpp"

namespace member_unlock_rig {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using protocol::person_key::PersonKeyPair;
using unlock_fixtures::filled;
using unlock_fixtures::vault;

inline const std::string kOwnerId = "0a00000000000000000000000000000a";
inline const std::string kMemberId = "0b00000000000000000000000000000b";
inline const std::string kOtherId = "0c00000000000000000000000000000c";
inline const std::string kMemberDevice = "0d00000000000000000000000000000d";
inline const std::string kOwnerToken(64, '1');
inline const std::string kMemberToken(64, '2');

inline const PersonKeyPair& owner_pair() {
  static const auto p = PersonKeyPair::generate_raw(filled<64>(0x11), filled<32>(0x12), filled<32>(0x13));
  return p;
}
inline const PersonKeyPair& member_pair() {
  static const auto p = PersonKeyPair::generate_raw(filled<64>(0x21), filled<32>(0x22), filled<32>(0x23));
  return p;
}
inline const PersonKeyPair& other_pair() {
  static const auto p = PersonKeyPair::generate_raw(filled<64>(0x31), filled<32>(0x32), filled<32>(0x33));
  return p;
}
inline std::array<std::uint8_t, 16> id16(const std::string& hex) { return *kelo::hex::decode_lower<16>(hex); }
inline std::string code_of(const std::string& id, const PersonKeyPair& p) {
  return kelo_core::plugins::sync::invite::encode_person_identity_code(id16(id), p.public_half());
}
inline std::string account_hex() { return kelo::hex::encode_lower(vault().account_hash.bytes); }

// The fixture's shared vault.meta moved to `epoch`: the group key wrapped
// under the owner's root key as a rotation leaves it, the items key under
// the group key. The binding id stays.
inline Bytes rotated_meta(const std::array<std::uint8_t, 32>& group, const std::array<std::uint8_t, 32>& items,
                          std::uint64_t epoch) {
  namespace aead = protocol::aead;
  auto b = *protocol::vault_meta_v0_2::parse_vault_meta_ntv6(vault().ntv6);
  b.group_key_epoch = epoch;
  const auto owner = protocol::subkey::derive_owner_subkey_v0_2(vault().root_key,
                                                                protocol::subkey::OwnerPurpose::GroupKeyWrap);
  auto wg = aead::aead_seal_ctx(owner.span(), b.group_key_nonce, group,
                                aead::aad_vault_group_key_wrap_v0_2(b.meta.account_number_hash, epoch));
  std::copy(wg->begin(), wg->end(), b.wrapped_group_key.begin());
  const auto wrap = protocol::subkey::derive_group_subkey_v0_2(protocol::subkey::GroupKey(group),
                                                               protocol::subkey::GroupPurpose::ItemsKeyWrap);
  auto wi = aead::aead_seal_ctx(wrap.span(), b.meta.items_key_nonce, items,
                                aead::aad_vault_items_key_wrap_v0_2(b.meta.items_key_id));
  std::copy(wi->begin(), wi->end(), b.meta.wrapped_items_key.begin());
  return *protocol::vault_meta_v0_2::serialize_vault_meta_ntv6(b);
}

inline protocol::vault_meta_v0_2::B2bVaultMeta parsed(const Bytes& meta) {
  return *protocol::vault_meta_ntv7::parse_b2b_tail_any(meta);
}

// The fake server with the three persons; the owner holds the account.
struct Server {
  testkit::FakeSyncServer s;
  std::string owner_member_token;

  Server() {
    using nlohmann::json;
    EXPECT_TRUE(s.command("create_person", json({{"person", kOwnerId}, {"token", kOwnerToken},
                                                 {"namespaces", {{account_hex(), "owner"}}}})
                                               .dump())
                    .ok);
    EXPECT_TRUE(s.command("create_person", json({{"person", kMemberId}, {"device", kMemberDevice},
                                                 {"token", kMemberToken},
                                                 {"namespaces", {{account_hex(), "member"}}}})
                                               .dump())
                    .ok);
    EXPECT_TRUE(s.command("create_person", json({{"person", kOtherId}, {"namespaces", {{account_hex(), "member"}}}})
                                               .dump())
                    .ok);
    auto t = kelo_core::plugins::sync::http_transport::build_transport(s.endpoint());
    auto bound = kelo_core::plugins::sync::person_account::bind_owner_request(**t, kOwnerToken, account_hex(), kOwnerId);
    EXPECT_TRUE(bound);
    if (bound) owner_member_token = std::string(bound->view());
    s.command("mark", R"({"name":"m"})");
  }

  // The owner's package of `group` at `epoch` for `recipient`, stored for
  // the person `stored_for` (a signer other than the owner when given).
  void put_package(const std::string& stored_for, const PersonKeyPair& recipient,
                   const std::array<std::uint8_t, 32>& group, std::uint64_t epoch,
                   const PersonKeyPair* signer = nullptr) {
    kelo_core::rng::OsRng rng;
    auto package = protocol::person_invite::create_group_package_with_attestation(
        signer ? *signer : owner_pair(), recipient.public_half(), group, vault().account_hash.bytes, epoch,
        std::nullopt, rng);
    ASSERT_TRUE(package);
    const auto frame = protocol::person_invite::encode_signed_group_package(*package);
    ASSERT_TRUE(frame);
    auto t = kelo_core::plugins::sync::http_transport::build_transport(s.endpoint());
    ASSERT_TRUE(kelo_core::plugins::sync::person_account::post_group_package_request(
        **t, owner_member_token, account_hex(), stored_for, epoch, *frame));
  }

  void fault(const nlohmann::json& match, int status) {
    nlohmann::json action = {{"kind", "status"}, {"status", status}};
    ASSERT_TRUE(s.command("fault_add", nlohmann::json({{"match", match}, {"action", action}}).dump()).ok);
  }
  // "METHOD path" of every request since the last call. The server logs a
  // request just after answering it, so this waits for `at_least` entries
  // (up to 2 s), and with none expected gives a late one 200 ms to show.
  std::vector<std::string> paths(std::size_t at_least = 0) {
    std::vector<std::string> out;
    if (at_least == 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int i = 0; i < 40; ++i) {
      out.clear();
      auto r = s.command("log", R"({"since":"m"})");
      const auto log = r.ok ? nlohmann::json::parse(r.json) : nlohmann::json::object();
      if (log.contains("entries"))
        for (const auto& e : log["entries"])
          out.push_back(std::string(e["method"]) + " " + std::string(e["path"]));
      if (out.size() >= at_least) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    s.command("mark", R"({"name":"m"})");
    return out;
  }
};

// The fixture's shared vault open with member keys and the member signed
// in, as an accepted invitation leaves it.
inline void open_member_slot(kelo_core::VaultRuntimeState& state, const kelo_core::VaultId& id,
                             const std::array<std::uint8_t, 32>& group = vault().group_key,
                             const std::array<std::uint8_t, 32>& items = vault().items_key) {
  kelo_core::UnlockedVault v;
  v.items_key = kelo_core::Key32(items);
  v.group_key = kelo_core::Key32(group);
  v.binding_id = vault().binding_id;
  ASSERT_TRUE(state.set_unlocked_locking_others(id, std::move(v), state.lock_ticket()));
  kelo_core::PersonSessionInstall person{std::nullopt, kelo_core::copy_key_pair(member_pair()), id16(kMemberId),
                                         std::nullopt};
  ASSERT_TRUE(state.install_person_session_if_generation(std::move(person), state.person_session_generation()));
}
// Locked and signed out.
inline void lock_member(kelo_core::VaultRuntimeState& state, kelo_core::VaultLifecycleHooks& hooks) {
  kelo_core::plugins::vault_unlock::lock_from_host(state, hooks);
  state.clear_person_session();
}

// The member's person-auth.json and endpoint for that server (`rig` has
// host, disk and tmp as unlock_rig::Rig does).
template <class R>
void enrol_member(const R& rig, const Server& srv, std::string person_id_hex = kMemberId,
                  std::string token = kMemberToken) {
  namespace sync = kelo_core::plugins::sync;
  auto path = sync::config::config_path_from_host(rig.host, rig.disk);
  ASSERT_TRUE(path);
  ASSERT_TRUE(sync::config::write_config(rig.disk, *path, {srv.s.endpoint(), std::nullopt, std::nullopt}));
  nlohmann::json j = {{"person_id_hex", person_id_hex},
                      {"device_id_hex", kMemberDevice},
                      {"registered", true},
                      {"token_hex", token},
                      {"token_origin", *sync::http_transport::endpoint_origin(srv.s.endpoint())}};
  testkit::put_file(rig.tmp / "config" / "person-auth.json", j.dump());
}

}  // namespace member_unlock_rig
