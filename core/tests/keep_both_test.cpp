// Keep-both plans, the file-name grammar of conflicts/ and quarantine/, the
// listing row's JSON and the reading of a quarantined note.
#include "plugins/sync/cycle/keep_both.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/note_id.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "protocol/vault/blob.hpp"

namespace keep_both_test {

namespace {

using namespace kelo_core::plugins::sync;
using namespace kelo_core::plugins::sync::conflict;
using kelo_format::testing::FakeVaultIo;
using kelo_format::testing::Op;

constexpr const char* kNoteUuid = "0190f5a0-1234-7abc-8def-0123456789ab";

TEST(KeepBoth, PlanCarriesTheIdAsHexAndTheRecordUnchanged) {
  std::array<std::uint8_t, 16> id{};
  // Bytes 0 to 15 all have a zero high digit, so the expected text also proves that leading zeros
  // are kept: 1 becomes "01", not "1".
  for (std::uint8_t i = 0; i < 16; ++i) id[i] = i;
  CycleRecord record{};
  record.fill(0xEE);
  // A first byte unlike the filler makes a shifted record compare unequal.
  record[0] = 1;
  const auto plan = plan_note_keep_both(id, record);
  EXPECT_EQ(plan.note_id_hex, "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(plan.cycle_record, record);
}

// The accepted form is a lowercase hyphenated id, then optionally a hyphen and at least one
// decimal digit, then ".kln".
TEST(QuarantineName, Grammar) {
  const auto want = *kelo_format::NoteId::parse(kNoteUuid);
  struct Case {
    std::string name;
    bool ok;
  };
  const std::string id = kNoteUuid;
  // The suffix is checked as text, not converted to a number: 40 nines would overflow a 64-bit
  // integer and still pass.
  const Case cases[] = {
      {id + ".kln", true},
      {id + "-1700.kln", true},
      {id + "-0.kln", true},
      {id + "-" + std::string(40, '9') + ".kln", true},  // no limit on the digits
      {"01234567-89ab-cdef-0123-456789abcdef.kln", true},  // any version and variant digits
      {id + "-.kln", false},
      {id + "-17a0.kln", false},
      {id + "-+1.kln", false},
      {id + "_1.kln", false},
      {id + "1.kln", false},
      {"0190F5A0-1234-7abc-8def-0123456789ab.kln", false},
      {"0190f5a0-1234-7abc-8def-0123456789aB.kln", false},
      {"0190f5a0-1234-7abc-8def-0123456789ag.kln", false},
      {"0190f5a01-234-7abc-8def-0123456789ab.kln", false},
      {id.substr(0, 35) + ".kln", false},
      {id + ".md", false},
      {id + ".KLN", false},
      {id, false},
      {".kln", false},
      {"kln", false},
      {"", false},
      {"../" + id.substr(3) + ".kln", false},
  };
  for (const auto& c : cases) {
    const auto got = parse_quarantine_file_name(c.name);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    // The accepted name that begins with 01234567 carries a different id, so it is left out of the
    // comparison. For the others the suffix must not alter the parsed id.
    if (got && c.name.starts_with(kNoteUuid)) {
      EXPECT_EQ(*got, want.bytes()) << c.name;
    }
  }
}

TEST(QuarantineEntryJson, MembersInOrderTimeNullWhenUnknown) {
  const QuarantineEntry a{std::string(kNoteUuid) + ".kln", kNoteUuid, 12, 1700000000000};
  const QuarantineEntry b{std::string(kNoteUuid) + "-2.kln", kNoteUuid, 0, std::nullopt};
  // The raw text is compared because nlohmann::json sorts object keys when it parses, so a parsed
  // value could not show the order in which members were written.
  EXPECT_EQ(quarantine_entry_json(b),
            std::string("{\"file_name\":\"") + kNoteUuid + "-2.kln\",\"note_id_hex\":\"" + kNoteUuid +
                "\",\"size\":0,\"modified_epoch_ms\":null}");
  const std::vector<QuarantineEntry> both{a, b};
  const auto parsed = nlohmann::json::parse(quarantine_entries_json(both));
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0].at("modified_epoch_ms"), 1700000000000);
  EXPECT_EQ(quarantine_entries_json({}), "[]");
}

TEST(QuarantineRead, OpensTheNoteOrReportsTheKind) {
  using kelo_core::VaultRuntimeState;
  FakeVaultIo io;
  VaultRuntimeState state;
  const std::filesystem::path vault = "/v";
  const std::string name = std::string(kNoteUuid) + "-3.kln";
  const auto note_id = *kelo_format::NoteId::parse(kNoteUuid);

  std::array<std::uint8_t, 32> items_key{};
  items_key.fill(0x21);
  std::array<std::uint8_t, 16> binding{};
  binding.fill(0x42);
  const std::string md = "# Title\n\nbody";
  std::array<std::uint8_t, 32> item{};
  std::array<std::uint8_t, 24> wn{}, cn{};
  item.fill(1), wn.fill(2), cn.fill(3);
  // The blob is sealed under items_key, binding and the note's id. The slot installed further down
  // carries the same key and binding, and the file name supplies the id.
  auto blob = protocol::blob::encode_new_note_blob_raw(
      items_key, binding, note_id.bytes(), item, wn, cn,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(md.data()), md.size()));
  ASSERT_TRUE(blob);
  io.add_file(vault / "quarantine" / name, *blob);

  // A name that does not parse never reaches the disk.
  EXPECT_EQ(read_quarantine_with_dir(io, vault, state, "../vault.meta").error(), SyncDeviceError::BadRequest);
  EXPECT_EQ(io.count(Op::Read), 0u);
  // This name parses but no such file exists, and the caller gets the same BadRequest as for a
  // malformed name.
  EXPECT_EQ(read_quarantine_with_dir(io, vault, state, std::string(kNoteUuid) + "-4.kln").error(),
            SyncDeviceError::BadRequest);
  EXPECT_EQ(read_quarantine_with_dir(io, vault, state, name).error(), SyncDeviceError::Internal);  // locked

  // Up to here the state had no open vault, so the same file that just answered Internal becomes
  // readable once this slot is installed.
  kelo_core::UnlockedVault v{.items_key = kelo_core::Key32(items_key), .meta_sha256 = {}, .binding_id = binding,
                             .unlocked_at_ms = 0, .root_key = kelo_core::Key32(items_key), .group_key = std::nullopt};
  // The directory "/v" does not contain this id, so the read takes its directory from the caller
  // and does not compare it with the slot's vault.
  auto id = kelo_core::VaultId::parse("0190f5a0-0000-7000-8000-000000000001");
  ASSERT_TRUE(state.set_unlocked_locking_others(*id, std::move(v), state.lock_ticket()));
  auto text = read_quarantine_with_dir(io, vault, state, name);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->view(), md);

  // Filed under another note's id: the blob is bound to its own id.
  const std::string other = "0190f5a0-1234-7abc-8def-0123456789ac.kln";
  // The name differs from the real id in its last digit, c for b. It is well formed and the file
  // exists, so the failure comes from opening the blob and is Internal, not BadRequest.
  io.add_file(vault / "quarantine" / other, *blob);
  EXPECT_EQ(read_quarantine_with_dir(io, vault, state, other).error(), SyncDeviceError::Internal);

  EXPECT_EQ(nlohmann::json(SyncDeviceError::BadRequest).dump(), R"({"kind":"BadRequest"})");
}

}  // namespace

}  // namespace keep_both_test
