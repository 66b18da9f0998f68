#include "kelo_format/vault_io.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using namespace kelo_format;

namespace {

// Only the required operations, over a map, so the interface's default
// bodies (append, truncate, read_candidates, stat, ...) are what runs.
class MapIo : public VaultIo {
 public:
  mutable std::map<fs::path, Bytes> files;
  std::optional<IoFailureKind> read_failure;
  mutable std::vector<std::pair<fs::path, WriteOptions>> writes;

  IoResult<Bytes> read(const fs::path& p) const override {
    if (read_failure) return kelo::err(*read_failure);
    auto it = files.find(p);
    if (it == files.end()) return kelo::err(IoFailureKind::NotFound);
    return it->second;
  }
  IoResult<Bytes> read_prefix(const fs::path&, std::uint64_t) const override {
    return kelo::err(IoFailureKind::Other);
  }
  IoResult<void> write(const fs::path& p, Bytes b, WriteOptions o) const override {
    writes.emplace_back(p, o);
    files[p] = std::move(b);
    return {};
  }
  IoResult<void> remove_file(const fs::path&) const override { return {}; }
  IoResult<void> remove_dir_all(const fs::path&) const override { return {}; }
  IoResult<void> create_dir_all(const fs::path&) const override { return {}; }
  IoResult<std::vector<DirEntry>> read_dir(const fs::path&) const override {
    return std::vector<DirEntry>{};
  }
  IoResult<bool> exists(const fs::path& p) const override { return files.count(p) > 0; }
  IoResult<bool> is_dir(const fs::path&) const override { return false; }
  IoResult<void> rename(const fs::path&, const fs::path&) const override { return {}; }
};

Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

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
    EXPECT_EQ(io_failure_kind_name(r.kind), r.name);
    // A bare string, as a value and as text.
    nlohmann::json j = r.kind;
    EXPECT_TRUE(j.is_string());
    EXPECT_EQ(j.dump(), std::string("\"") + r.name + "\"");
    nlohmann::json wrapped = {{"io_error_kind", r.kind}};
    EXPECT_EQ(wrapped.dump(), std::string("{\"io_error_kind\":\"") + r.name + "\"}");
    EXPECT_EQ(j.get<IoFailureKind>(), r.kind);
  }
  EXPECT_THROW(nlohmann::json("Nope").get<IoFailureKind>(), nlohmann::json::exception);
  EXPECT_THROW(nlohmann::json(2).get<IoFailureKind>(), nlohmann::json::exception);
}

TEST(IoFailureKind, FromOsErrors) {
  struct Row {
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

TEST(VaultIoDefaults, ReadCandidates) {
  MapIo io;
  auto missing = io.read_candidates("/v/x");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  io.files["/v/x"] = b("abc");
  auto one = io.read_candidates("/v/x");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0], b("abc"));

  io.read_failure = IoFailureKind::PermissionDenied;
  auto denied = io.read_candidates("/v/x");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), IoFailureKind::PermissionDenied);
}

TEST(VaultIoDefaults, AppendReadsModifiesAndWritesPrivately) {
  MapIo io;
  ASSERT_TRUE(io.append("/v/log", b("one")));
  EXPECT_EQ(io.files["/v/log"], b("one"));
  ASSERT_TRUE(io.append("/v/log", b("two")));
  EXPECT_EQ(io.files["/v/log"], b("onetwo"));
  ASSERT_EQ(io.writes.size(), 2u);
  EXPECT_EQ(io.writes[0].second, (WriteOptions{true, true, false}));

  io.read_failure = IoFailureKind::NoSpace;
  auto r = io.append("/v/log", b("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), IoFailureKind::NoSpace);
}

TEST(VaultIoDefaults, Truncate) {
  MapIo io;
  auto missing = io.truncate("/v/t", 4);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), IoFailureKind::NotFound);
  EXPECT_EQ(io.files.count("/v/t"), 0u);

  struct Row {
    std::uint64_t len;
    Bytes want;
  } rows[] = {{0, {}}, {2, b("ab")}, {3, b("abc")}, {5, Bytes{'a', 'b', 'c', 0, 0}}};
  for (const auto& r : rows) {
    io.files["/v/t"] = b("abc");
    ASSERT_TRUE(io.truncate("/v/t", r.len));
    EXPECT_EQ(io.files["/v/t"], r.want) << r.len;
  }
  EXPECT_EQ(io.writes.back().second, (WriteOptions{true, true, false}));
}

TEST(VaultIoDefaults, StatAndCredentialFlag) {
  MapIo io;
  io.files["/v/x"] = b("abc");
  auto st = io.stat("/v/x");
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->has_value());
  EXPECT_TRUE(io.keeps_person_credential_at_rest());
}
