// Golden files of every sealed vault format, written once by our encoders
// with fixed keys and nonces and committed under tests/data/golden. A later
// change to a label, an offset or a layout makes these fail loudly. Formats
// whose encoders draw their own nonce are checked by opening the stored file.
//
// To (re)write the files after a deliberate format change:
//   KELO_WRITE_GOLDEN=1 protocol_vault_golden_test
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "protocol/records/agent_memory_catalog_blob.hpp"
#include "protocol/records/agent_memory_entry_blob.hpp"
#include "protocol/records/agent_personality_blob.hpp"
#include "protocol/records/chats_blob.hpp"
#include "protocol/records/chats_catalog_blob.hpp"
#include "protocol/records/dictionary_blob.hpp"
#include "protocol/records/graph_layout_blob.hpp"
#include "protocol/records/person_profile_blob.hpp"
#include "protocol/records/search_blob.hpp"
#include "protocol/records/search_delta.hpp"
#include "protocol/records/themes_blob.hpp"
#include "protocol/records/vault_indices_blob.hpp"
#include "protocol/records/workspace_blob.hpp"
#include "protocol/vault/attachment_blob.hpp"
#include "protocol/vault/attachment_text_blob.hpp"
#include "protocol/vault/attachments_catalog.hpp"
#include "protocol/vault/blob.hpp"
#include "protocol/vault/crdt_note_blob.hpp"
#include "protocol/vault/quick_unlock_blob.hpp"
#include "protocol/vault/vault_label_blob.hpp"
#include "vault_fixtures.hpp"

namespace vault_golden_test {

using protocol::aead::AadVersion;

using fixtures::Bytes;
namespace v2 = protocol::vault_meta_v0_2;

namespace {

// Each constant has its own fill byte, so two arguments of the same size that change places, such
// as kKeyId and kNoteId, give other bytes and the comparison with the stored file fails. Changing
// a value here makes the stored files stale.
const auto kKey = fixtures::filled<32>(0xA1);
const auto kKeyId = fixtures::filled<16>(0xA2);
const auto kNoteId = fixtures::filled<16>(0xA3);
const auto kFileKey = fixtures::filled<32>(0xA4);
// Nonces are fixed here only so that the raw encoders give the same bytes on every run.
const auto kNonceA = fixtures::filled<24>(0xA5);
const auto kNonceB = fixtures::filled<24>(0xA6);
const auto kAttachmentId = fixtures::filled<32>(0xA7);
const auto kRecordId = fixtures::filled<16>(0xA8);
const auto kVault = fixtures::vault_id();
const Bytes kText = fixtures::bytes_of("# Golden\n\nThe quick brown fox.\n");

// Unwraps an encoder's result into plain bytes. A refusal is recorded as a test failure and gives
// empty bytes, so the caller never dereferences an empty result.
template <class R>
Bytes must(R r) {
  EXPECT_TRUE(r);
  return r ? Bytes(r->begin(), r->end()) : Bytes{};
}

// One stored file together with the two ways to check it: make builds the bytes again, opens reads
// the stored ones back.
struct Golden {
  const char* file;
  std::function<Bytes()> make;
  // True when make gives the same bytes on each call, so they can be compared with the file. An
  // encoder that draws its own nonce gives new bytes each time, and for it only opens can judge
  // the file.
  bool deterministic;
  // Opens the stored bytes; true when they give back what was sealed.
  std::function<bool(const Bytes&)> opens;
};

// Tests the result before touching it, so a decoder that refuses the file gives false instead of a
// read through an empty result.
template <class R>
bool gives(const R& r, const Bytes& expected) {
  return r && Bytes(r->begin(), r->end()) == expected;
}

// The lambdas run after this function has returned, so they capture keys and the other locals by
// value; a reference would dangle. The file-level constants need no capture.
std::vector<Golden> goldens() {
  const fixtures::VaultKeys keys;
  std::vector<Golden> g;
  // The serialized array gets a name first because begin and end must come from the same object;
  // two separate calls would give iterators into two different arrays.
  g.push_back({"vault_meta_klv1.bin", [keys] { auto a = protocol::vault_meta::serialize_vault_meta(keys.core(AadVersion::V0_1)); return Bytes(a.begin(), a.end()); }, true,
               [keys](const Bytes& b) {
                 auto m = protocol::vault_meta::parse_vault_meta(b);
                 // Starts from the root key, so the password is not exercised here. The proof that
                 // the file opens is that the stored wrap still yields the original items key.
                 return m && gives(protocol::vault_meta::derive_items_key(keys.root_key, *m), Bytes(keys.items_key.begin(), keys.items_key.end()));
               }});
  g.push_back({"vault_meta_ntv5.bin",
               [keys] {
                 auto m = keys.core(AadVersion::V0_2);
                 // The membership has to exist before its roster can be set, since the roster is
                 // stored inside it.
                 m.membership = *v2::seal_membership_raw(keys.root_key, kRecordId, m.account_number_hash.bytes, kNonceA);
                 m.membership->roster = *v2::seal_membership_roster_raw(keys.root_key, kText, m.account_number_hash.bytes, kNonceB);
                 // opens does not look at the person binding; a change in it is caught by the byte
                 // comparison alone.
                 m.person_binding = *v2::seal_person_binding_raw(keys.root_key, kNoteId, m.account_number_hash.bytes, kNonceB);
                 return v2::serialize_vault_meta_v0_2(m);
               },
               true,
               [keys](const Bytes& b) {
                 auto m = v2::parse_vault_meta_v0_2(b);
                 // Each link is tested before the next is followed: the parse result, then the
                 // membership, then the roster. A file that lost one of them gives false and no
                 // bad access.
                 return m && m->membership && m->membership->roster &&
                        gives(v2::unseal_membership_roster(keys.root_key, *m->membership->roster, m->account_number_hash.bytes), kText) &&
                        gives(v2::derive_items_key_v0_2(keys.root_key, *m), Bytes(keys.items_key.begin(), keys.items_key.end()));
               }});
  g.push_back({"vault_meta_ntv6.bin", [keys] { return must(v2::serialize_vault_meta_ntv6(keys.shared_meta())); }, true,
               [keys](const Bytes& b) {
                 auto m = v2::parse_vault_meta_ntv6(b);
                 if (!m) return false;
                 // Two steps instead of one: the root key unlocks the group key, and the group key
                 // unlocks the items key. Comparing the items key therefore checks both wraps.
                 auto group = v2::unlock_group_key_ntv6(*m, keys.root_key);
                 return group && gives(v2::unlock_items_key_ntv6(*m, *group), Bytes(keys.items_key.begin(), keys.items_key.end()));
               }});
  // The raw form takes the file key and both nonces from outside, which is what makes the result
  // repeatable. Opening gets only kKey and the ids, so the file key must come back out of the
  // blob.
  g.push_back({"note_kl01.bin", [] { return must(protocol::blob::encode_new_note_blob_raw(kKey, kKeyId, kNoteId, kFileKey, kNonceA, kNonceB, kText)); }, true,
               [](const Bytes& b) {
                 auto n = protocol::blob::decode_note(b, kNoteId, kKey, kKeyId);
                 return n && Bytes(n->text().begin(), n->text().end()) == kText;
               }});
  g.push_back({"note_nc05.bin", [] { return must(protocol::crdt_note_blob::encode_crdt_note_blob_raw(kKey, kKeyId, kNoteId, kFileKey, kNonceA, kNonceB, kText)); }, true,
               [](const Bytes& b) { return gives(protocol::crdt_note_blob::decode_crdt_note_blob(b, kNoteId, kKey, kKeyId), kText); }});
  const Bytes type = fixtures::bytes_of("text/markdown");
  // The content type is given again at opening, so the same captured value has to serve both
  // lambdas.
  g.push_back({"attachment_kla1.bin", [type] { return must(protocol::attachment_blob::encode_attachment_blob_raw(kKey, kKeyId, kAttachmentId, type, kText, kFileKey, kNonceA, kNonceB)); }, true,
               [type](const Bytes& b) { return gives(protocol::attachment_blob::decode_attachment_blob(b, kAttachmentId, type, kKey, kKeyId), kText); }});
  // Opened with the same decoder as the KLA1 file and without a version argument, so the decoder
  // has to tell the two layouts apart from the blob itself.
  g.push_back({"attachment_kla5.bin", [type] { return must(protocol::attachment_blob::encode_attachment_blob_v0_2_raw(kKey, kKeyId, kAttachmentId, type, kText, kFileKey, kNonceA, kNonceB)); }, true,
               [type](const Bytes& b) { return gives(protocol::attachment_blob::decode_attachment_blob(b, kAttachmentId, type, kKey, kKeyId), kText); }});
  // An attachment id is computed from the key and the content and has nothing to open. Both
  // lambdas recompute it, and opens compares the result with the file.
  g.push_back({"attachment_id.bin", [] { auto id = protocol::attachment_blob::compute_attachment_id(kKey, kText); return Bytes(id.begin(), id.end()); }, true,
               [](const Bytes& b) { auto id = protocol::attachment_blob::compute_attachment_id(kKey, kText); return Bytes(id.begin(), id.end()) == b; }});
  // The vault id and attachment id are passed again at opening because they are bound as
  // associated data; with another id the file would not open.
  g.push_back({"attachment_text_kle1.bin", [] { return must(protocol::attachment_text_blob::encode_attachment_text_blob_raw(kKey, kVault, kAttachmentId, kText, kNonceA)); }, true,
               [](const Bytes& b) { return gives(protocol::attachment_text_blob::decode_attachment_text_blob(kKey, kVault, kAttachmentId, b), kText); }});
  const kelo::Uuid registry{kRecordId};
  g.push_back({"vault_label_kll1.bin", [registry] { return must(protocol::vault_label_blob::encode_vault_label_blob_raw(kKey, registry, kText, kNonceA)); }, true,
               [registry](const Bytes& b) { return gives(protocol::vault_label_blob::decode_vault_label_blob(kKey, registry, b), kText); }});
  // The sealed secret here is kFileKey, not kText. The 2 and kKeyId go in at sealing but are not
  // asked for at opening.
  g.push_back({"quick_unlock_klq1.bin", [] { return must(protocol::quick_unlock_blob::encode_quick_unlock_blob_raw(kKey, kVault.bytes, 2, kKeyId, kFileKey, kNonceA)); }, true,
               [](const Bytes& b) { return gives(protocol::quick_unlock_blob::decode_quick_unlock_blob(kKey, kVault.bytes, b), Bytes(kFileKey.begin(), kFileKey.end())); }});
  const protocol::search_delta::SearchDeltaHeader delta_header{kKeyId, 5};
  // This file is a small log: the header bytes come first and one sealed record follows. The
  // reader expects that order, so the header has to be written before the record is appended.
  g.push_back({"search_delta_kls2.bin",
               [delta_header] {
                 auto h = *delta_header.to_bytes();
                 Bytes log(h.begin(), h.end());
                 auto rec = must(protocol::search_delta::encode_search_delta_record_raw(kKey, kVault, delta_header, kText, kNonceA));
                 log.insert(log.end(), rec.begin(), rec.end());
                 return log;
               },
               true,
               [delta_header](const Bytes& b) {
                 // The reader gets the base tag of the expected header, while the rest of the
                 // header has to come from the stored bytes.
                 auto r = protocol::search_delta::SearchDeltaReader::open(kKey, kVault, delta_header.base_tag, b);
                 if (!r) return false;
                 auto rec = r->next_record();
                 // next_record can also return something other than a record, so the kind is
                 // checked first. The get<0> on the next line relies on SearchDeltaRecord being
                 // the first alternative of the variant; reordering the alternatives would break
                 // it.
                 return rec && std::holds_alternative<protocol::search_delta::SearchDeltaRecord>(*rec) &&
                        Bytes(std::get<0>(*rec).payload.begin(), std::get<0>(*rec).payload.end()) == kText;
               }});
  // The version is named at opening and must match the encoder used: V0_2 goes with the v0_2 raw
  // encoder here, V0_1 with the memory entry below.
  g.push_back({"chat_conversation_klj5.bin", [] { return must(protocol::chats_blob::encode_chats_blob_v0_2_raw(kKey, kVault, kRecordId, kText, kNonceA)); }, true,
               [](const Bytes& b) { return gives(protocol::chats_blob::decode_chats_blob_versioned(AadVersion::V0_2, kKey, kVault, kRecordId, b), kText); }});
  g.push_back({"agent_memory_entry_klx1.bin", [] { return must(protocol::agent_memory_entry_blob::encode_agent_memory_blob_raw(kKey, kVault, kRecordId, kText, kNonceA)); }, true,
               [](const Bytes& b) { return gives(protocol::agent_memory_entry_blob::decode_agent_memory_blob_versioned(AadVersion::V0_1, kKey, kVault, kRecordId, b), kText); }});
  // Encoders that draw their own nonce: stored once, opened every time.
  const protocol::attachments_catalog::AttachmentsCatalog catalog{{"ab", {"image/png", 1700000000, std::nullopt, "a.png", "Trips", {}, 3, 1700000001, 2}}};
  // Gives one file for each version from the same catalog. The version is captured by value, as
  // the loop variable is gone by the time the lambdas run.
  for (const AadVersion version : {AadVersion::V0_1, AadVersion::V0_2}) {
    g.push_back({version == AadVersion::V0_2 ? "attachments_catalog_klc5.bin" : "attachments_catalog_klc1.bin",
                 [catalog, version] { return must(protocol::attachments_catalog::encode_attachments_catalog_versioned(version, kKey, kVault, catalog)); }, false,
                 [catalog, version](const Bytes& b) {
                   auto c = protocol::attachments_catalog::decode_attachments_catalog_versioned(version, kKey, kVault, b);
                   // Compares the decoded structure with the original, so each field that its
                   // equality covers has to survive, including the empty optional and the one that
                   // is set.
                   return c && *c == catalog;
                 }});
  }
  // From here to the end of the table the stored bytes differ from what make would give now, so
  // the flag stays false; setting it to true would make the comparison fail on nearly every run.
  g.push_back({"chats_catalog_klm5.bin", [] { return must(protocol::chats_catalog_blob::encode_chats_catalog_blob_versioned(AadVersion::V0_2, kKey, kVault, kText)); }, false,
               [](const Bytes& b) { return gives(protocol::chats_catalog_blob::decode_chats_catalog_blob_versioned(AadVersion::V0_2, kKey, kVault, b), kText); }});
  g.push_back({"agent_memory_catalog_kln1.bin", [] { return must(protocol::agent_memory_catalog_blob::encode_agent_memory_catalog_blob_versioned(AadVersion::V0_1, kKey, kVault, kText)); }, false,
               [](const Bytes& b) { return gives(protocol::agent_memory_catalog_blob::decode_agent_memory_catalog_blob_versioned(AadVersion::V0_1, kKey, kVault, b), kText); }});
  g.push_back({"agent_personality_klz5.bin", [] { return must(protocol::agent_personality_blob::encode_agent_personality_blob_versioned(AadVersion::V0_2, kKey, kVault, kText)); }, false,
               [](const Bytes& b) { return gives(protocol::agent_personality_blob::decode_agent_personality_blob_versioned(AadVersion::V0_2, kKey, kVault, b), kText); }});
  g.push_back({"dictionary_kld1.bin", [] { return must(protocol::dictionary_blob::encode_dictionary_blob_versioned(AadVersion::V0_1, kKey, kVault, kText)); }, false,
               [](const Bytes& b) { return gives(protocol::dictionary_blob::decode_dictionary_blob_versioned(AadVersion::V0_1, kKey, kVault, b), kText); }});
  g.push_back({"themes_klt5.bin", [] { return must(protocol::themes_blob::encode_themes_blob_versioned(AadVersion::V0_2, kKey, kVault, kText)); }, false,
               [](const Bytes& b) { return gives(protocol::themes_blob::decode_themes_blob_versioned(AadVersion::V0_2, kKey, kVault, b), kText); }});
  // This encoder and those after it take no version argument, so each of these formats has a
  // single file.
  g.push_back({"graph_layout_klg1.bin", [] { return must(protocol::graph_layout_blob::encode_graph_layout_blob(kKey, kVault, kText)); }, false,
               [](const Bytes& b) { return gives(protocol::graph_layout_blob::decode_graph_layout_blob(kKey, kVault, b), kText); }});
  g.push_back({"search_index_kls1.bin", [] { return must(protocol::search_blob::encode_search_index_blob(kKey, kVault, kText)); }, false,
               [](const Bytes& b) { return gives(protocol::search_blob::decode_search_index_blob(kKey, kVault, b), kText); }});
  g.push_back({"workspace_klw1.bin", [] { return must(protocol::workspace_blob::encode_workspace_blob(kKey, kVault, kText)); }, false,
               [](const Bytes& b) { return gives(protocol::workspace_blob::decode_workspace_blob(kKey, kVault, b), kText); }});
  g.push_back({"vault_indices_kli1.bin", [] { return must(protocol::vault_indices_blob::encode_vault_indices_blob(kKey, kVault, kText)); }, false,
               [](const Bytes& b) { return gives(protocol::vault_indices_blob::decode_vault_indices_blob(kKey, kVault, b), kText); }});
  // The record id comes before the vault id in these two calls, the other way round from the chat
  // and memory entry calls above.
  g.push_back({"person_profile_kly5.bin", [] { return must(protocol::person_profile_blob::encode_person_profile_blob(kKey, kRecordId, kVault, kText)); }, false,
               [](const Bytes& b) { return gives(protocol::person_profile_blob::decode_person_profile_blob(kKey, kRecordId, kVault, b), kText); }});
  return g;
}

// KELO_TEST_DATA_DIR is a macro the build has to define as a string; the path does not depend on
// the directory the test is started from if that string is absolute.
std::filesystem::path golden_dir() { return std::filesystem::path(KELO_TEST_DATA_DIR) / "golden"; }

}  // namespace

TEST(VaultGolden, StoredFilesStillMatchAndOpen) {
  // Only the presence of the variable counts, so KELO_WRITE_GOLDEN=0 also rewrites the files.
  const bool write = std::getenv("KELO_WRITE_GOLDEN") != nullptr;
  for (const auto& g : goldens()) {
    const auto path = golden_dir() / g.file;
    // Writing comes before reading, so a write run also checks what it has just stored. It
    // replaces every file in the table, including those whose bytes change from run to run. The
    // byte comparison then only shows that an encoder repeats itself, not that it matches the
    // earlier file.
    if (write) {
      std::filesystem::create_directories(golden_dir());
      const Bytes b = g.make();
      // The stream is a temporary that closes at the end of this statement, so the bytes are on
      // file before the read below opens it. Binary mode keeps newline bytes in the sealed data
      // from being translated on platforms that do so.
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
    std::ifstream in(path, std::ios::binary);
    // A missing file ends the whole test here, so the files after it in the table are not checked
    // in that run.
    ASSERT_TRUE(in) << "missing golden file " << path;
    // The extra parentheses around the first iterator are needed; without them the line would
    // declare a function instead of reading the file.
    const Bytes stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (g.deterministic) {
      EXPECT_EQ(g.make(), stored) << g.file << ": the encoder no longer writes the stored bytes";
    }
    // Runs for both kinds of entry. For a repeatable format it adds that the decoder still accepts
    // the bytes, which an unchanged encoder alone does not show.
    EXPECT_TRUE(g.opens(stored)) << g.file << ": the stored file no longer opens";
  }
}

}  // namespace vault_golden_test
