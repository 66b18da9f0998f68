/*
 * Pins how OS errors map to an IoFailureKind and what VaultIo's own method bodies do. The kind
 * tests run tables of expected values. The VaultIo tests prepare a FakeVaultIo, call the
 * interface's body by qualified name, then inspect the files, write count and write options the
 * fake holds. Those bodies work through the fake's own reads and writes, so a failure queued with
 * fail_next surfaces in their result.
 */
#include "kelo_format/vault_io.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <nlohmann/json.hpp>

#include "kelo_format/testing/fake_vault_io.hpp"

namespace vault_io_test {

namespace fs = std::filesystem;
using namespace kelo_format;

namespace {

using kelo_format::testing::bytes_of;

using kelo_format::testing::FakeVaultIo;
using kelo_format::testing::Op;


}  // namespace

TEST(IoFailureKind, DeclarationOrderNamesAndJson) {
  struct Row {
    IoFailureKind kind;
    int value;
    const char* name;
  } rows[] = {{IoFailureKind::PermissionDenied, 0, "PermissionDenied"},
              {IoFailureKind::NotFound, 1, "NotFound"},
              {IoFailureKind::NoSpace, 2, "NoSpace"},
              {IoFailureKind::Other, 3, "Other"}};
  for (const auto& r : rows) {
    EXPECT_EQ(static_cast<int>(r.kind), r.value) << r.name;
    EXPECT_EQ(to_string(r.kind), r.name);
    // A bare string, as a value and as text.
    nlohmann::json j = r.kind;
    EXPECT_TRUE(j.is_string());
    EXPECT_EQ(j.dump(), std::string("\"") + r.name + "\"");
    nlohmann::json wrapped = {{"io_error_kind", r.kind}};
    EXPECT_EQ(wrapped.dump(), std::string("{\"io_error_kind\":\"") + r.name + "\"}");
    EXPECT_EQ(j.get<IoFailureKind>(), r.kind);
  }
  EXPECT_THROW(nlohmann::json("Nope").get<IoFailureKind>(), nlohmann::json::exception);
  // A number is refused even though 2 is NoSpace's declared value: only the name is a valid JSON
  // form.
  EXPECT_THROW(nlohmann::json(2).get<IoFailureKind>(), nlohmann::json::exception);
}

TEST(IoFailureKind, FromOsErrors) {
  struct Row {
    // ENOENT is listed under both categories because std::error_code equality compares category as
    // well as number, so a mapping that knew only one category would miss the other. The
    // future_errc row shows that a code from an unrelated category lands in Other.
    std::error_code ec;
    IoFailureKind want;
  } rows[] = {
      {std::error_code(ENOENT, std::generic_category()), IoFailureKind::NotFound},
      {std::error_code(ENOENT, std::system_category()), IoFailureKind::NotFound},
      {std::error_code(EACCES, std::generic_category()), IoFailureKind::PermissionDenied},
      {std::error_code(EPERM, std::generic_category()), IoFailureKind::PermissionDenied},
      {std::error_code(ENOSPC, std::generic_category()), IoFailureKind::NoSpace},
      {write_zero_error(), IoFailureKind::NoSpace},
      {std::error_code(EEXIST, std::generic_category()), IoFailureKind::Other},
      {std::error_code(EDQUOT, std::generic_category()), IoFailureKind::Other},
      {std::error_code(EROFS, std::generic_category()), IoFailureKind::Other},
      {std::error_code(EIO, std::generic_category()), IoFailureKind::Other},
      {std::make_error_code(std::future_errc::broken_promise), IoFailureKind::Other},
  };
  for (const auto& r : rows) EXPECT_EQ(from_io_error_kind(r.ec), r.want) << r.ec.message();
}

// The fake keeps the interface's own append and truncate and falls back to
// its read_candidates; the qualified calls below reach the interface's
// bodies directly where the fake has its own.
TEST(VaultIoDefaults, ReadCandidates) {
  FakeVaultIo io;
  auto missing = io.VaultIo::read_candidates("/v/x");
  ASSERT_TRUE(missing);
  // A missing file is a success with no candidates, so callers can tell absence from a failed
  // read.
  EXPECT_TRUE(missing->empty());

  io.add_file("/v/x", bytes_of("abc"));
  auto one = io.VaultIo::read_candidates("/v/x");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0], bytes_of("abc"));

  // The file still exists here; only NotFound turns into an empty list, while other read failures
  // reach the caller unchanged.
  io.fail_next(Op::Read, IoFailureKind::PermissionDenied);
  auto denied = io.VaultIo::read_candidates("/v/x");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), IoFailureKind::PermissionDenied);
}

TEST(VaultIoDefaults, AppendReadsModifiesAndWritesPrivately) {
  FakeVaultIo io;
  io.add_dir("/v");
  // The log does not exist yet, so append has to start from empty contents instead of returning
  // NotFound.
  ASSERT_TRUE(io.VaultIo::append("/v/log", bytes_of("one")));
  EXPECT_EQ(io.file("/v/log"), bytes_of("one"));
  ASSERT_TRUE(io.VaultIo::append("/v/log", bytes_of("two")));
  EXPECT_EQ(io.file("/v/log"), bytes_of("onetwo"));
  // One write per append: the second puts back all of "onetwo", not just the added "two".
  EXPECT_EQ(io.count(Op::Write), 2u);
  EXPECT_EQ(io.write_options("/v/log"), (WriteOptions{true, true, false}));

  // A read failure other than NotFound has to end the append. Treated as an empty file, it would
  // lead to a write that replaces "onetwo" with "x".
  io.fail_next(Op::Read, IoFailureKind::NoSpace);
  auto r = io.VaultIo::append("/v/log", bytes_of("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), IoFailureKind::NoSpace);
}

TEST(VaultIoDefaults, Truncate) {
  FakeVaultIo io;
  io.add_dir("/v");
  auto missing = io.VaultIo::truncate("/v/t", 4);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), IoFailureKind::NotFound);
  // The failed truncate must not leave a new file behind.
  EXPECT_FALSE(io.has_file("/v/t"));

  struct Row {
    std::uint64_t len;
    // A length past the end extends the file with zero bytes: "abc" at 5 becomes a, b, c, 0, 0.
    Bytes want;
  } rows[] = {{0, {}}, {2, bytes_of("ab")}, {3, bytes_of("abc")}, {5, Bytes{'a', 'b', 'c', 0, 0}}};
  for (const auto& r : rows) {
    // Restores the three bytes for each row; without it the row for 2 would start from the empty
    // file the row for 0 left.
    io.add_file("/v/t", bytes_of("abc"));
    ASSERT_TRUE(io.VaultIo::truncate("/v/t", r.len));
    EXPECT_EQ(io.file("/v/t"), r.want) << r.len;
    EXPECT_EQ(io.write_options("/v/t"), (WriteOptions{true, true, false}));
  }
}

TEST(VaultIoDefaults, StatAndCredentialFlag) {
  FakeVaultIo io;
  io.add_file("/v/x", bytes_of("abc"));
  auto st = io.VaultIo::stat("/v/x");
  ASSERT_TRUE(st);
  // The call succeeds but holds no value, even for a file that exists: the default reports that it
  // has no stat data, not an error.
  EXPECT_FALSE(st->has_value());
  // Setting the fake to false shows that the qualified call answers from the interface's body,
  // which stays true.
  io.set_keeps_person_credential_at_rest(false);
  EXPECT_TRUE(io.VaultIo::keeps_person_credential_at_rest());
}

}  // namespace vault_io_test
