// The small per-vault sync files: the content epoch, the head baseline with
// its candidate choice, and the meta-dirty marker.
#include "kelo_core/sync_state.hpp"

#include <gtest/gtest.h>

#include "kelo_format/testing/fake_vault_io.hpp"

namespace sync_files_test {

namespace {

using kelo_format::testing::bytes_of;

using namespace kelo_core::plugins::sync::state;
using kelo_format::IoFailureKind;
using kelo_format::testing::FakeVaultIo;
using kelo_format::testing::Op;
using protocol::vault_head::VaultHead;
using protocol::vault_head::VaultHeadError;

const std::filesystem::path kRoot = "/v";

// GoogleTest builds a new fixture object for each test, so files, planned failures and candidate
// lists do not carry over. Only the vault directory is created here, which lets every test begin
// with its state file absent.
struct SyncFilesFixture : ::testing::Test {
  FakeVaultIo io;
  void SetUp() override { io.add_dir(kRoot); }
};

TEST_F(SyncFilesFixture, ContentEpoch) {
  // A missing file is a successful read that holds no value. That keeps "nothing recorded yet"
  // apart from the stored epoch 0 checked a few lines below.
  EXPECT_EQ(read_content_epoch(io, kRoot).value(), std::nullopt);
  ASSERT_TRUE(write_content_epoch(io, kRoot, 0));
  EXPECT_EQ(io.file_text("/v/vault.content-epoch"), "{\"version\":1,\"epoch\":0}");
  EXPECT_EQ(io.write_options("/v/vault.content-epoch"), kelo_format::WriteOptions::vault_file());
  EXPECT_EQ(read_content_epoch(io, kRoot).value(), std::optional<std::uint64_t>(0));
  // The reader also takes the record as a JSON array, in the order version, epoch: [1,5] is
  // version 1 with epoch 5.
  io.add_file("/v/vault.content-epoch", "[1,5]");
  EXPECT_EQ(read_content_epoch(io, kRoot).value(), std::optional<std::uint64_t>(5));
  // The epoch field is still readable here, but an unknown version makes the whole record a parse
  // error instead of yielding 5.
  io.add_file("/v/vault.content-epoch", "{\"version\":2,\"epoch\":5}");
  EXPECT_EQ(read_content_epoch(io, kRoot).error(), SyncConfigError::of(SyncConfigErrorKind::Parse));
  // The file still exists, so this checks that a failed read keeps its I/O kind and is not
  // mistaken for an absent or unparsable epoch.
  io.fail_next(Op::Read, IoFailureKind::PermissionDenied);
  EXPECT_EQ(read_content_epoch(io, kRoot).error(), SyncConfigError::from_io(IoFailureKind::PermissionDenied));
}

// Opens a stored head when its bytes are "good"; remembers what it was given.
class FakeAuthority : public HeadBaselineAuthority {
 public:
  explicit FakeAuthority(bool signed_context) : signed_(signed_context) {}
  bool has_signed_head_context() const override { return signed_; }
  kelo::Result<VaultHead, VaultHeadError> open(std::span<const std::uint8_t> stored) const override {
    // The span carries no terminating zero, so the view is built with an explicit length; "bad"
    // and even "good" with extra bytes would be refused.
    if (std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size()) != "good")
      return kelo::err(VaultHeadError::MacMismatch);
    VaultHead h;
    // An arbitrary marker value: finding 77 in the baseline shows that the head came from this
    // call and not from the stored bytes.
    h.sequence = 77;
    return h;
  }

 private:
  bool signed_;
};

// Frames a body as the head-state file does: the magic in bytes 0 to 3, the version in byte 4, the
// state in byte 5, then the stored head.
kelo_format::Bytes record(std::uint8_t state, std::string_view body) {
  return protocol::vault_head::encode_head_state(bytes_of(body), state);
}

TEST_F(SyncFilesFixture, HeadBaselineTakesTheFirstGoodCandidate) {
  const FakeAuthority unsigned_ctx(false), signed_ctx(true);
  EXPECT_EQ(read_head_baseline(io, kRoot, unsigned_ctx).value(), std::nullopt);

  ASSERT_TRUE(write_head_baseline(io, kRoot, bytes_of("good"), 1));
  EXPECT_EQ(io.file("/v/vault.head-state"), record(1, "good"));
  EXPECT_TRUE(io.is_private("/v/vault.head-state"));
  auto base = read_head_baseline(io, kRoot, unsigned_ctx).value();
  ASSERT_TRUE(base);
  EXPECT_EQ(base->state, 1);
  EXPECT_EQ(base->stored_head, bytes_of("good"));
  EXPECT_EQ(base->head.sequence, 77u);

  struct Case {
    const char* name;
    kelo_format::Bytes first;
    bool signed_context;
    VaultHeadError reason;
  };
  // Takes the bytes by value, so the caller's record stays intact. The index is not checked and
  // must lie inside the record; index 4 hits the version.
  auto with_byte = [](kelo_format::Bytes b, std::size_t at, std::uint8_t v) {
    b[at] = v;
    return b;
  };
  const Case cases[] = {
      {"five bytes", bytes_of("KLH1\x01"), false, VaultHeadError::TooShort},
      {"another magic", bytes_of("KLS1\x01\x01good"), false, VaultHeadError::BadMagic},
      {"version 2", with_byte(record(1, "good"), 4, 2), false, VaultHeadError::BadVersion},
      {"state 1 with a signed context", record(1, "good"), true, VaultHeadError::ModeMismatch},
      {"state 2 without one", record(2, "good"), false, VaultHeadError::ModeMismatch},
      {"state 3 without one", record(3, "good"), false, VaultHeadError::ModeMismatch},
      {"a head that does not open", record(1, "bad"), false, VaultHeadError::MacMismatch},
  };
  for (const auto& c : cases) {
    const auto& ctx = c.signed_context ? signed_ctx : unsigned_ctx;
    // The state byte has to suit the authority: without a signed context 1 is accepted and 2 and 3
    // are refused, while with one 1 is refused and 3 accepted.
    const std::uint8_t good_state = c.signed_context ? 3 : 1;
    // With a single bad candidate its own reason must come back as the error, not an empty
    // baseline, which would look like a vault that has none.
    io.set_candidates("/v/vault.head-state", {c.first});
    auto alone = read_head_baseline(io, kRoot, ctx);
    ASSERT_FALSE(alone) << c.name;
    EXPECT_EQ(alone.error(), HeadBaselineError(c.reason)) << c.name;
    // The same bad candidate now stands before a good one. The read must skip it and succeed, so
    // one damaged copy does not hide a usable one.
    io.set_candidates("/v/vault.head-state", {c.first, record(good_state, "good")});
    auto second = read_head_baseline(io, kRoot, ctx);
    // Two layers are tested: the result must be a success, and the optional inside it must hold a
    // baseline.
    ASSERT_TRUE(second && *second) << c.name;
    EXPECT_EQ((*second)->state, good_state) << c.name;
  }
  io.fail_next(Op::ReadCandidates, IoFailureKind::Other);
  EXPECT_EQ(read_head_baseline(io, kRoot, unsigned_ctx).error(), HeadBaselineError(IoFailureKind::Other));
}

TEST_F(SyncFilesFixture, MetaDirtyMarker) {
  EXPECT_FALSE(is_vault_meta_dirty(io, kRoot));
  ASSERT_TRUE(mark_vault_meta_dirty(io, kRoot));
  // Marking is repeatable: a marker that already exists is no error. The file stays empty because
  // its presence alone carries the meaning.
  ASSERT_TRUE(mark_vault_meta_dirty(io, kRoot));
  EXPECT_EQ(io.file("/v/vault.meta-dirty"), kelo_format::Bytes{});
  EXPECT_TRUE(io.is_private("/v/vault.meta-dirty"));
  EXPECT_TRUE(is_vault_meta_dirty(io, kRoot));
  io.fail_next(Op::Exists, IoFailureKind::PermissionDenied);
  EXPECT_FALSE(is_vault_meta_dirty(io, kRoot));  // a failed test reads as clean
  // Clearing twice must succeed too, so a marker that is already gone counts as cleared.
  ASSERT_TRUE(clear_vault_meta_dirty(io, kRoot));
  ASSERT_TRUE(clear_vault_meta_dirty(io, kRoot));
  EXPECT_FALSE(is_vault_meta_dirty(io, kRoot));
  // The marker is already absent at this point, yet a failing removal is still reported. Unlike
  // the dirty test, marking and clearing pass I/O failures on to the caller.
  io.fail_next(Op::RemoveFile, IoFailureKind::PermissionDenied);
  EXPECT_EQ(clear_vault_meta_dirty(io, kRoot).error(), SyncConfigError::from_io(IoFailureKind::PermissionDenied));
  io.fail_next(Op::Write, IoFailureKind::NoSpace);
  EXPECT_EQ(mark_vault_meta_dirty(io, kRoot).error(), SyncConfigError::from_io(IoFailureKind::NoSpace));
}

}  // namespace

}  // namespace sync_files_test
