// The structured read of an attachment through the "attachments" plugin: a
// spreadsheet as a grid, a document as blocks, and the errors of the read
// (locked, a malformed id, an unknown one, a kind other than "xlsx" or
// "docx").
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "desktop/app_context.hpp"
#include "desktop/headless_shell.hpp"
#include "desktop/plugin_table.hpp"
#include "desktop/setup.hpp"
#include "kelo/base64.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/testing/memory_keychain.hpp"
#include "kelo_core/vault_label/keychain.hpp"
#include "testkit/temp_dir.hpp"

namespace attachment_structured_test {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr protocol::types::KdfParams kCheapKdf{8192, 1, 1, 0x13};
constexpr std::string_view kPassword = "Kelo-structured-read-pass-6120";

void install_keychain() {
  static const kelo_core::testing::MemoryKeychain keychain;
  static const bool installed = kelo_core::vault_label::set_host_keychain(keychain);
  (void)installed;
}

class StructuredRead : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixtures_ = new testkit::TempDir();
    const std::string command = "/usr/bin/python3 '" KELO_TEST_DATA_DIR "/extraction_fixtures.py' '" +
                                fixtures_->path().string() + "' > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  static void TearDownTestSuite() { delete fixtures_; }

  void SetUp() override {
    install_keychain();
    auto ctx = desktop::generate_context();
    ASSERT_TRUE(ctx.has_value());
    desktop::AppBuilder builder;
    for (auto& p : desktop::plugin_table({dirs_, {}, kCheapKdf})) builder.plugin(std::move(p));
    auto built = builder.build(std::move(*ctx), shell_, rt_);
    ASSERT_TRUE(built.has_value());
    app_ = std::move(*built);
    desktop::setup::SetupOptions options;
    options.dirs = dirs_;
    desktop::setup::before_show(*app_, options);
    desktop::setup::after_show(*app_, options);
  }
  void TearDown() override { rt_.shutdown(); }

  desktop::IpcAnswer call(std::string plugin, std::string command, const json& args) {
    return desktop::invoke_and_wait(*app_, desktop::IpcCall{"main", "main", desktop::CallOrigin::local_asset(),
                                                            std::move(plugin), std::move(command), args.dump()});
  }
  std::string read(const json& args) { return call("attachments", "attachment_read_structured", args).json; }

  void unlocked_vault() {
    const auto begun = call("vault-creation", "begin", {{"password", kPassword}});
    ASSERT_TRUE(begun.ok) << begun.json;
    const auto token = json::parse(begun.json).at("session_token").get<std::string>();
    const auto committed = call("vault-creation", "commit", {{"sessionToken", token}});
    ASSERT_TRUE(committed.ok) << committed.json;
    const auto unlocked =
        call("vault-unlock", "unlock", {{"vaultId", json::parse(committed.json)}, {"password", kPassword}});
    ASSERT_TRUE(unlocked.ok) << unlocked.json;
  }

  std::string import(const std::vector<std::uint8_t>& bytes, std::string_view filename) {
    const auto answer = call("attachments", "attachment_import",
                             {{"source", {{"kind", "bytes_b64"}, {"bytes_b64", kelo::base64::encode(bytes)},
                                          {"filename", filename}}}});
    EXPECT_TRUE(answer.ok) << answer.json.substr(0, 200);
    return answer.ok ? json::parse(answer.json).at("id").get<std::string>() : "";
  }
  static std::vector<std::uint8_t> fixture(std::string_view name) {
    std::ifstream in(fixtures_->path() / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  static testkit::TempDir* fixtures_;
  testkit::TempDir tmp_;
  desktop::AppDirs dirs_{tmp_ / "share/app", tmp_ / "share/app/logs", tmp_ / "config/app"};
  kelo::runtime::Runtime rt_{{.workers = 4, .blocking = 4}};
  desktop::HeadlessShell shell_;
  std::unique_ptr<desktop::App> app_;
};

testkit::TempDir* StructuredRead::fixtures_ = nullptr;

}  // namespace

TEST_F(StructuredRead, GridsBlocksAndTheirErrors) {
  const std::string some_id(64, 'a');
  EXPECT_EQ(read({{"id", some_id}, {"kind", "xlsx"}}), R"({"kind":"Locked"})");

  unlocked_vault();
  const auto sheet = import(fixture("cells.xlsx"), "cells.xlsx");
  EXPECT_EQ(read({{"id", sheet}, {"kind", "xlsx"}}), R"({"kind":"grid","rows":[["a","","c"],["","42"]]})");
  const auto doc = import(fixture("blocks.docx"), "blocks.docx");
  const auto blocks = json::parse(read({{"id", doc}, {"kind", "docx"}}));
  ASSERT_EQ(blocks.at("kind"), "blocks");
  EXPECT_EQ(blocks.at("blocks").at(0).dump(), R"({"heading_level":2,"text":"Two"})");
  EXPECT_EQ(blocks.at("blocks").at(4).dump(), R"({"heading_level":null,"text":"Not a heading"})");

  // The kind is compared exactly, after the attachment opened.
  for (const char* kind : {"pdf", "XLSX", ""})
    EXPECT_EQ(read({{"id", sheet}, {"kind", kind}}), R"({"kind":"NotFound"})") << kind;
  const std::string text = "not a zip archive";
  const auto plain = import(std::vector<std::uint8_t>(text.begin(), text.end()), "plain.txt");
  EXPECT_EQ(read({{"id", plain}, {"kind", "docx"}}), R"({"kind":"blocks","blocks":[]})");
  EXPECT_EQ(read({{"id", plain}, {"kind", "xlsx"}}), R"({"kind":"grid","rows":[]})");
  EXPECT_EQ(read({{"id", some_id}, {"kind", "xlsx"}}), R"({"kind":"NotFound"})");
  EXPECT_EQ(read({{"id", std::string(63, 'a')}, {"kind", "xlsx"}}), R"({"kind":"Denied"})");
  EXPECT_EQ(json::parse(read({{"id", sheet}})).at("kind"), "InvalidArgs");
  EXPECT_EQ(json::parse(read({{"id", sheet}, {"kind", 1}})).at("kind"), "InvalidArgs");
}

}  // namespace attachment_structured_test
