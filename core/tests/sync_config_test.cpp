// The sync endpoint configuration: the URL rules, the invite code across a
// change of endpoint, set_endpoint over a fake vault I/O, and the error form.
#include "kelo_core/sync_state.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kelo_core/testing/fake_host.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"

namespace sync_config_test {

namespace {

using namespace kelo_core::plugins::sync::config;
using kelo_format::IoFailureKind;
using kelo_format::testing::FakeVaultIo;
using kelo_format::testing::Op;
using K = SyncConfigErrorKind;

TEST(SyncEndpointUrl, TableOfUrls) {
  struct Case {
    const char* url;
    std::optional<K> want;  // nothing: accepted
  };
  const Case cases[] = {
      {"https://sync.example.com", std::nullopt},
      {"https://10.0.0.5:8443/api/v1", std::nullopt},
      {"https://[2001:db8::1]:443/", std::nullopt},
      {"https://host/path@with-at", std::nullopt},  // the at sign belongs to the path
      {"http://localhost", std::nullopt},
      {"http://localhost:8080/sync", std::nullopt},
      {"http://127.0.0.1:3000", std::nullopt},
      {"http://[::1]:3000/x", std::nullopt},
      {"http://127.0.0.1?q", std::nullopt},
      {"http://sync.example.com", K::InsecureScheme},
      {"http://192.168.1.10:8080", K::InsecureScheme},
      {"http://10.0.0.1", K::InsecureScheme},
      {"http://LOCALHOST", K::InsecureScheme},
      {"http://localhost.evil.com", K::InsecureScheme},
      {"http://127.0.0.2", K::InsecureScheme},
      {"http://[::2]", K::InsecureScheme},
      {"HTTPS://sync.example.com", K::InvalidUrl},
      {"Http://localhost", K::InvalidUrl},
      {"ftp://sync.example.com", K::InvalidUrl},
      {"sync.example.com", K::InvalidUrl},
      {"://sync.example.com", K::InvalidUrl},
      {"https://", K::InvalidUrl},
      {"https:///path", K::InvalidUrl},
      {"https://user@host", K::InvalidUrl},
      {"https://:443", K::InvalidUrl},
      {"https://[::1", K::InvalidUrl},
      {"http://[::1]evil.example/", K::InvalidUrl},
      {"http://[::1].evil.example:80/", K::InvalidUrl},
      {"https://[2001:db8::1]x:443/", K::InvalidUrl},
      {"http://[::1]:8o/", K::InvalidUrl},
      {"http://[::1]:/x", std::nullopt},  // an empty port is the default one
      {"", K::InvalidUrl},
  };
  for (const auto& c : cases) {
    const auto got = validate_endpoint_url(c.url);
    // The error may be read only when validation failed, so a success is turned into nullopt
    // first. The explicit std::optional<K> gives both branches of the conditional a common type.
    EXPECT_EQ(got ? std::nullopt : std::optional<K>(got.error().kind), c.want) << c.url;
  }
}

TEST(SyncEndpointUrl, PinSourceIsTheHttpsPrefix) {
  EXPECT_TRUE(pin_source_for("https://x"));
  EXPECT_FALSE(pin_source_for("https:/"));
  EXPECT_FALSE(pin_source_for("http://localhost"));
  EXPECT_FALSE(pin_source_for("HTTPS://x"));
}

// A given code wins. Without one the old code survives only if both URLs are present and equal:
// (none, a, a, "old") gives "old", while (none, a, b, "old") gives nothing, so a code is not
// carried to a different server.
TEST(SyncEndpointInvite, CodeFollowsOnlyTheSameUrl) {
  const std::optional<std::string> none;
  const std::string a = "https://a", b = "https://b";
  EXPECT_EQ(resolve_invite_code(std::string("new"), a, a, std::string("old")), "new");
  EXPECT_EQ(resolve_invite_code(std::string(""), a, a, std::string("old")), none);
  EXPECT_EQ(resolve_invite_code(none, a, a, std::string("old")), "old");
  EXPECT_EQ(resolve_invite_code(none, a, b, std::string("old")), none);
  EXPECT_EQ(resolve_invite_code(none, none, a, std::string("old")), none);
  EXPECT_EQ(resolve_invite_code(none, a, a, none), none);
}

// gtest builds a new fixture for each TEST_F, so files, recorded calls and armed failures do not
// leak from one test into the next.
struct ConfigFixture : ::testing::Test {
  kelo_core::testing::FakeHost host;
  FakeVaultIo io;
  const std::filesystem::path dir = "/cfg/app";
  // Must equal the path the tested code derives from dir, because the tests plant and read the
  // file here directly.
  const std::filesystem::path file = "/cfg/app/sync-config.json";
  void SetUp() override { host.set_app_config_dir(dir); }
  std::string text() { return io.file_text(file).value_or("<none>"); }
};

TEST_F(ConfigFixture, SetEndpointStoresTheUrlAndTheCodeOnly) {
  auto out = set_endpoint(std::string("https://s.example"), std::string("ab:cd"), std::string("INV"), host, io);
  ASSERT_TRUE(out);
  // The second argument, ab:cd, leaves no trace: the fingerprint is empty in the outcome, and the
  // stored text below has no key for it.
  EXPECT_EQ(*out, (SetEndpointOutcome{std::nullopt, true}));
  EXPECT_EQ(nlohmann::json(*out).dump(), R"({"fingerprint":null,"pin_source":"platform_trust_store"})");
  EXPECT_EQ(text(), "{\n  \"endpoint_url\": \"https://s.example\",\n  \"invite_code\": \"INV\"\n}");
  EXPECT_EQ(io.write_options(file), kelo_format::WriteOptions::vault_file());
  EXPECT_TRUE(io.is_private(file));

  // Same URL without a code keeps it; another URL drops it.
  ASSERT_TRUE(set_endpoint(std::string("https://s.example"), std::nullopt, std::nullopt, host, io));
  EXPECT_EQ(read_config(io, file)->invite_code, "INV");
  auto local = set_endpoint(std::string("http://localhost:8080"), std::nullopt, std::nullopt, host, io);
  ASSERT_TRUE(local);
  // Agrees with pin_source_for: a loopback http endpoint is accepted, but there is no https prefix
  // and so no trust store as pin source.
  EXPECT_FALSE(local->platform_trust_store);
  EXPECT_EQ(*read_config(io, file), (SyncEndpointConfig{"http://localhost:8080", std::nullopt, std::nullopt}));

  // Clearing leaves a file whose only key is a null endpoint.
  auto cleared = set_endpoint(std::nullopt, std::nullopt, std::nullopt, host, io);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, SetEndpointOutcome{});
  EXPECT_EQ(text(), "{\n  \"endpoint_url\": null\n}");
  // A null endpoint reads back as the default configuration, the same value that a file never
  // written gives at the end of IoFailuresCarryTheirKind.
  EXPECT_EQ(*read_config(io, file), SyncEndpointConfig{});
}

TEST_F(ConfigFixture, RefusalsWriteNothing) {
  // The damage is the repeated key. Both values are equal, yet the read fails with Parse, so
  // duplicates are refused as such and not settled by taking the last.
  io.add_file(file, "{\"endpoint_url\":\"https://a\",\"endpoint_url\":\"https://a\"}");
  EXPECT_EQ(read_config(io, file).error().kind, K::Parse);
  // A damaged file survives a set with a URL, and a refused URL is not even read.
  EXPECT_EQ(set_endpoint(std::string("https://b"), std::nullopt, std::nullopt, host, io).error().kind, K::Parse);
  // The calls before this one did read the file; without the reset they would be counted in the
  // zero checks below.
  io.clear_calls();
  EXPECT_EQ(set_endpoint(std::string("http://evil.example"), std::nullopt, std::nullopt, host, io).error().kind,
            K::InsecureScheme);
  EXPECT_EQ(io.count(Op::ReadCandidates), 0u);
  EXPECT_EQ(io.count(Op::Write), 0u);
  EXPECT_EQ(text(), "{\"endpoint_url\":\"https://a\",\"endpoint_url\":\"https://a\"}");
  // Clearing does not read, so it replaces a damaged file.
  ASSERT_TRUE(set_endpoint(std::nullopt, std::nullopt, std::nullopt, host, io));
  EXPECT_EQ(text(), "{\n  \"endpoint_url\": null\n}");
}

TEST_F(ConfigFixture, IoFailuresCarryTheirKind) {
  kelo_core::testing::FakeHost no_dir;
  no_dir.set_app_config_dir(std::nullopt);
  // Without a configuration directory there is no path to work on, and both entry points report
  // that as an Io error of kind Other.
  EXPECT_EQ(config_path_for_read(no_dir).error(), SyncConfigError::from_io(IoFailureKind::Other));
  EXPECT_EQ(set_endpoint(std::nullopt, std::nullopt, std::nullopt, no_dir, io).error(),
            SyncConfigError::from_io(IoFailureKind::Other));
  // config_path_from_host creates the directory, so a refused creation surfaces there.
  // config_path_for_read takes no I/O argument and cannot create anything.
  io.fail_next(Op::CreateDirAll, IoFailureKind::PermissionDenied);
  EXPECT_EQ(config_path_from_host(host, io).error(), SyncConfigError::from_io(IoFailureKind::PermissionDenied));
  io.fail_next(Op::Write, IoFailureKind::NoSpace);
  EXPECT_EQ(set_endpoint(std::string("https://a"), std::nullopt, std::nullopt, host, io).error(),
            SyncConfigError::from_io(IoFailureKind::NoSpace));
  EXPECT_EQ(*read_config(io, file), SyncEndpointConfig{});  // nothing was written
}

TEST(SyncConfigErrorJson, IoCarriesItsKindOthersOnlyTheirName) {
  // nlohmann::json keeps object keys sorted, so detail comes before kind whatever order the
  // conversion assigns them in.
  EXPECT_EQ(nlohmann::json(SyncConfigError::from_io(IoFailureKind::NotFound)).dump(),
            R"({"detail":"NotFound","kind":"Io"})");
  EXPECT_EQ(nlohmann::json(SyncConfigError::of(K::Parse)).dump(), R"({"kind":"Parse"})");
  EXPECT_EQ(nlohmann::json(SyncConfigError::of(K::TlsFailure)).dump(), R"({"kind":"TlsFailure"})");
  const auto view = nlohmann::json(SyncEndpointView::from({"https://x", std::nullopt, std::nullopt}));
  // The view writes absent values as null, unlike the stored file, which leaves out an absent
  // invite code.
  EXPECT_EQ(view.dump(),
            R"({"cert_pin_hex":null,"endpoint_url":"https://x","invite_code":null,"pin_source":"platform_trust_store"})");
  EXPECT_TRUE(nlohmann::json(SyncEndpointView::from({})).at("pin_source").is_null());
}

}  // namespace

}  // namespace sync_config_test
