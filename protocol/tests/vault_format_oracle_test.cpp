// What we seal opens in an independent decoder (tests/oracles/
// vault_format_decode.mjs, on the published primitives) at the documented
// offsets and under the documented associated data: catches offset and
// label-layout mistakes that a round trip through our own code cannot.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kelo/hex.hpp"
#include "protocol/crypto/labels.hpp"
#include "protocol/records/agent_memory_entry_blob.hpp"
#include "protocol/records/chats_blob.hpp"
#include "protocol/records/chats_catalog_blob.hpp"
#include "protocol/records/dictionary_blob.hpp"
#include "protocol/records/person_profile_blob.hpp"
#include "protocol/records/search_blob.hpp"
#include "protocol/records/vault_indices_blob.hpp"
#include "protocol/records/workspace_blob.hpp"
#include "protocol/vault/attachment_blob.hpp"
#include "protocol/vault/attachment_text_blob.hpp"
#include "protocol/vault/attachments_catalog.hpp"
#include "protocol/vault/blob.hpp"
#include "protocol/vault/crdt_note_blob.hpp"
#include "testkit/oracle.hpp"
#include "vault_fixtures.hpp"

namespace vault_format_oracle_test {

using protocol::aead::AadVersion;

namespace L = protocol::labels;
namespace v2 = protocol::vault_meta_v0_2;
using fixtures::Bytes;
using nlohmann::json;

namespace {

// The parts one after the other, as the associated data binds them.
Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  // The order of the parts counts. The same two ids swapped give other bytes and so other
  // associated data, which is why the cases below spell out each order: {vid, rid} for a person
  // profile, {rid, vid} for a chat conversation.
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Lower case matters because the checks compare hex as plain strings, so the oracle has to answer
// in lower-case digits too.
std::string hex(std::span<const std::uint8_t> b) { return kelo::hex::encode_lower(b); }

// Goes out with every request, so the script receives the label texts the encoders were built
// with. nlohmann turns a brace list into an object only when each element is a pair that starts
// with a string; one entry of another shape would turn the whole list into an array.
json labels() {
  return {{"aad_v01", L::AAD_VERSION_V0_1},         {"aad_v02", L::AAD_VERSION_V0_2},
          {"password_wrap", L::AAD_PASSWORD_WRAP},   {"group_key_wrap", L::AAD_GROUP_KEY_WRAP},
          {"salt_password_v01", L::SALT_PASSWORD_V0_1}, {"salt_password_v02", L::SALT_PASSWORD_V0_2},
          {"subkey_v01", L::SUBKEY_TEXT_V0_1},       {"subkey_v02", L::SUBKEY_TEXT_V0_2},
          {"sk_items_key_wrap", L::SK_ITEMS_KEY_WRAP}, {"sk_group_key_wrap", L::SK_GROUP_KEY_WRAP}};
}

// Failures are recorded with EXPECT because a gtest ASSERT can only be used in a function that
// returns void.
json run(const json& request) {
  const auto r = testkit::run_oracle("vault_format_decode.mjs", request.dump());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The last argument turns exceptions off: output that is not JSON becomes a discarded value,
  // which the next check reports together with what the script printed.
  auto out = json::parse(r.out, nullptr, false);
  EXPECT_FALSE(out.is_discarded()) << r.out << r.err;
  // An "error" field fails the test even when the process itself ended with exit code 0.
  EXPECT_FALSE(out.contains("error")) << out.dump();
  return out;
}

}  // namespace

TEST(VaultFormatOracle, VaultMetaOfEveryGenerationWeWrite) {
  ASSERT_TRUE(testkit::oracles_available());
  const fixtures::VaultKeys keys;
  // The password belongs to the case because a rewritten vault opens with the new one. The shared
  // flag marks the vault that also has a group key.
  struct Case {
    const char* name;
    Bytes bytes;
    std::string password;
    bool shared;
  };
  auto ntv5 = keys.core(AadVersion::V0_2);
  // The membership is sealed against this vault's own account number hash, so it has to be made
  // from the same ntv5 object it is stored in.
  ntv5.membership = *v2::seal_membership_raw(keys.root_key, fixtures::filled<16>(1), ntv5.account_number_hash.bytes,
                                             fixtures::filled<24>(2));
  const auto klv1 = protocol::vault_meta::serialize_vault_meta(keys.core(AadVersion::V0_1));
  // Used twice for each rewritten case: once to rewrite the vault and once as the password the
  // oracle must open it with.
  const std::string next_pw = "rewritten password";
  // Both rewrites start from the root key and a new password, and the oracle must still find the
  // original root key and items key. A password change may replace the password side but nothing
  // that hangs below the root key.
  const std::vector<Case> cases = {
      {"KLV1", Bytes(klv1.begin(), klv1.end()), fixtures::kPassword, false},
      {"NTV5 with membership", v2::serialize_vault_meta_v0_2(ntv5), fixtures::kPassword, false},
      {"NTV5 after a password rewrite",
       *v2::rewrite_vault_meta_password_side_v0_2(ntv5, keys.root_key, fixtures::sv(next_pw), fixtures::filled<16>(3),
                                                  fixtures::filled<24>(4)),
       next_pw, false},
      {"KLV1 after a password rewrite",
       *v2::rewrite_vault_meta_password_side_versioned(AadVersion::V0_1, keys.core(AadVersion::V0_1), keys.root_key, fixtures::sv(next_pw),
                                                       fixtures::filled<16>(3), fixtures::filled<24>(4)),
       next_pw, false},
      {"NTV6", *v2::serialize_vault_meta_ntv6(keys.shared_meta()), fixtures::kPassword, true},
  };
  for (const auto& c : cases) {
    json req = {{"kind", "vault_meta"}, {"meta_hex", hex(c.bytes)}, {"password", c.password}, {"labels", labels()}};
    // Only the shared vault has a group key to send; for the others the field stays out of the
    // request.
    if (c.shared) req["group_key_hex"] = hex(keys.group_key);
    const json out = run(req);
    // The empty default makes a field the oracle left out show up as a mismatch under the case's
    // name instead of an exception.
    EXPECT_EQ(out.value("root_key_hex", ""), hex(keys.root_key)) << c.name;
    EXPECT_EQ(out.value("items_key_hex", ""), hex(keys.items_key)) << c.name;
    if (c.shared) {
      EXPECT_EQ(out.value("group_key_hex", ""), hex(keys.group_key)) << c.name;
    }
  }
}

TEST(VaultFormatOracle, EnvelopesOpenAtTheDocumentedOffsets) {
  ASSERT_TRUE(testkit::oracles_available());
  // The key and the ids are filled with different bytes, so mixing up the record id and the
  // attachment id changes the associated data and the blob does not open.
  const auto key = fixtures::filled<32>(0x2B);
  const auto vid = fixtures::vault_id();
  const auto rid = fixtures::filled<16>(0x3C);
  const auto aid = fixtures::filled<32>(0x4D);
  const Bytes plaintext = fixtures::bytes_of("{\"sealed\":\"by kelo\"}");
  // What the oracle must find without asking our decoder: the magic, the accepted format values,
  // the version, the label, the ids in bound order and the size cap. The version is 1 for V0_1 and
  // 2 for V0_2, as in KLD5 with version 2.
  struct Case {
    const char* name;
    Bytes blob;
    const char* magic;
    std::vector<int> formats;
    int version;
    std::string_view label;
    Bytes ids;
    std::size_t cap;
    // Set for the chat conversation and the memory entry, whose ids start with the record id. The
    // person profile also has a record id but binds the vault id first and leaves this false.
    bool record = false;
  };
  // The caps are byte counts: 262144 is 256 KiB, 4194304 is 4 MiB and 268435456 is 256 MiB. The
  // extracted text binds one more byte after its two ids, the same 3 that it lists as its format.
  const std::vector<Case> cases = {
      {"chats catalog v0.1", *protocol::chats_catalog_blob::encode_chats_catalog_blob_versioned(AadVersion::V0_1, key, vid, plaintext),
       "KLM1", {1}, 1, L::AAD_CHATS_CATALOG, concat({vid.bytes}), 4194304},
      {"dictionary v0.2", *protocol::dictionary_blob::encode_dictionary_blob_versioned(AadVersion::V0_2, key, vid, plaintext),
       "KLD5", {1, 2}, 2, L::AAD_PERSONAL_DICTIONARY, concat({vid.bytes}), 4194304},
      {"search snapshot", *protocol::search_blob::encode_search_index_blob(key, vid, plaintext),
       "KLS1", {1}, 1, L::AAD_SEARCH_INDEX, concat({vid.bytes}), 268435456},
      {"workspace", *protocol::workspace_blob::encode_workspace_blob(key, vid, plaintext),
       "KLW1", {2}, 1, L::AAD_WORKSPACE, concat({vid.bytes}), 1048576},
      {"vault indices", *protocol::vault_indices_blob::encode_vault_indices_blob(key, vid, plaintext),
       "KLI1", {3}, 1, L::AAD_VAULT_INDICES, concat({vid.bytes}), 268435456},
      {"person profile", *protocol::person_profile_blob::encode_person_profile_blob(key, rid, vid, plaintext),
       "KLY5", {1}, 2, L::AAD_PERSON_PROFILE, concat({vid.bytes, rid}), 16777216},
      {"chat conversation v0.2", *protocol::chats_blob::encode_chats_blob_versioned(AadVersion::V0_2, key, vid, rid, plaintext),
       "KLJ5", {1}, 2, L::AAD_CHAT_CONVERSATION, concat({rid, vid.bytes}), 16777216, true},
      {"memory entry v0.1", *protocol::agent_memory_entry_blob::encode_agent_memory_blob_versioned(AadVersion::V0_1, key, vid, rid, plaintext),
       "KLX1", {1}, 1, L::AAD_AGENT_MEMORY_ENTRY, concat({rid, vid.bytes}), 262144, true},
      {"extracted text", *protocol::attachment_text_blob::encode_attachment_text_blob(key, vid, aid, plaintext),
       "KLE1", {3}, 1, L::AAD_ATTACHMENT_TEXT, concat({vid.bytes, aid, Bytes{3}}), 4194304},
  };
  for (const auto& c : cases) {
    const json req = {{"kind", "envelope"}, {"blob_hex", hex(c.blob)}, {"key_hex", hex(key)},
                      {"magic", c.magic},   {"formats", c.formats},    {"version", c.version},
                      {"label", c.label},   {"ids_hex", hex(c.ids)},   {"cap", c.cap},
                      {"record", c.record}, {"labels", labels()}};
    EXPECT_EQ(run(req).value("plaintext_hex", ""), hex(plaintext)) << c.name;
  }
  // The catalog: its canonical JSON is what the oracle finds inside.
  const protocol::attachments_catalog::AttachmentsCatalog catalog{{"ab", {"image/png", 1, std::nullopt, "a.png", "", {}, 3, std::nullopt, 0}}};
  // This encoder takes a structure instead of bytes, so the shared plaintext above cannot serve as
  // the expected value.
  const Bytes blob = *protocol::attachments_catalog::encode_attachments_catalog_versioned(AadVersion::V0_2, key, vid, catalog);
  const json req = {{"kind", "envelope"}, {"blob_hex", hex(blob)}, {"key_hex", hex(key)}, {"magic", "KLC5"},
                    {"formats", {0}}, {"version", 2}, {"label", L::AAD_ATTACHMENTS_CATALOG}, {"ids_hex", hex(vid.bytes)},
                    {"cap", 16777216}, {"labels", labels()}};
  EXPECT_EQ(run(req).value("plaintext_hex", ""), hex(protocol::attachments_catalog::canonical_json_encode(catalog)));

  // The oracle is not a rubber stamp: another label does not open.
  json wrong = req;
  // Sent through run_oracle directly, because run() would count the expected refusal as a failure.
  // Looking for the message itself makes sure the refusal comes from the commitment and not from
  // some other error.
  wrong["label"] = "attachments-catalof";
  const auto r = testkit::run_oracle("vault_format_decode.mjs", wrong.dump());
  EXPECT_NE(r.out.find("commitment mismatch"), std::string::npos) << r.out;
}

TEST(VaultFormatOracle, NoteAndAttachmentBlobs) {
  ASSERT_TRUE(testkit::oracles_available());
  const auto items_key = fixtures::filled<32>(0x19);
  const auto key_id = fixtures::filled<16>(0x28);
  const auto note_id = fixtures::filled<16>(0x37);
  const auto attachment_id = fixtures::filled<32>(0x46);
  const Bytes content = fixtures::bytes_of("# A note\n\nwith text");
  // Here the bound bytes are the key id followed by the note id or attachment id: 16 + 16 = 32
  // bytes for a note, 16 + 32 = 48 for an attachment.
  struct Case {
    const char* name;
    Bytes blob;
    int version;
    Bytes bound;
    std::string content_type;
  };
  // The note encoders are not given a content type, yet the oracle is told "text/markdown" for
  // them. The two attachments use different types, and the oracle must be told the one used at
  // sealing.
  const std::vector<Case> cases = {
      {"KL01", *protocol::blob::encode_new_note(items_key, key_id, note_id, content), 1, concat({key_id, note_id}), "text/markdown"},
      {"NC05", *protocol::crdt_note_blob::encode_crdt_note_blob(items_key, key_id, note_id, content), 2, concat({key_id, note_id}), "text/markdown"},
      {"KLA1", *protocol::attachment_blob::encode_attachment_blob(items_key, key_id, attachment_id, fixtures::bytes_of("image/webp"), content),
       1, concat({key_id, attachment_id}), "image/webp"},
      {"KLA5", *protocol::attachment_blob::encode_attachment_blob_v0_2(items_key, key_id, attachment_id, fixtures::bytes_of("audio/ogg"), content),
       2, concat({key_id, attachment_id}), "audio/ogg"},
  };
  for (const auto& c : cases) {
    // The items key is the only key in the request, so any other key that opening needs has to
    // come out of the blob.
    const json req = {{"kind", "item_blob"}, {"blob_hex", hex(c.blob)}, {"items_key_hex", hex(items_key)},
                      {"version", c.version}, {"bound_hex", hex(c.bound)}, {"content_type", c.content_type},
                      {"labels", labels()}};
    EXPECT_EQ(run(req).value("plaintext_hex", ""), hex(content)) << c.name;
  }
}

}  // namespace vault_format_oracle_test
