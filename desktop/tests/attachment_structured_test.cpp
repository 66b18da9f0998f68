// The structured read of an attachment through the "attachments" plugin: a
// spreadsheet as a grid, a document as blocks, and the errors of the read
// (locked, a malformed id, an unknown one, a kind other than "xlsx" or
// "docx").
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "kelo/base64.hpp"
#include "unlocked_app.hpp"

namespace attachment_structured_test {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The generated fixture files are shared by the whole suite, while each test gets its own rig_,
// whose vault stays locked until unlocked_vault() runs.
class StructuredRead : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixtures_ = new testkit::TempDir();
    const std::string command = "/usr/bin/python3 '" KELO_TEST_DATA_DIR "/extraction_fixtures.py' '" +
                                fixtures_->path().string() + "' > /dev/null";
    // std::system gives 0 only if the shell ran and the script exited with 0, so a missing
    // interpreter stops the setup here too.
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  static void TearDownTestSuite() { delete fixtures_; }

  desktop::IpcAnswer call(std::string plugin, std::string command, const json& args) {
    return rig_.call(std::move(plugin), std::move(command), args);
  }
  // Drops the answer's ok flag: successes and errors alike are told apart by the "kind" in their
  // JSON.
  std::string read(const json& args) { return call("attachments", "attachment_read_structured", args).json; }

  void unlocked_vault() { ASSERT_FALSE(rig_.create_and_unlock().empty()); }

  std::string import(const std::vector<std::uint8_t>& bytes, std::string_view filename) {
    const auto answer = call("attachments", "attachment_import",
                             {{"source", {{"kind", "bytes_b64"}, {"bytes_b64", kelo::base64::encode(bytes)},
                                          {"filename", filename}}}});
    EXPECT_TRUE(answer.ok) << answer.json.substr(0, 200);
    // ASSERT macros need a function returning void, so a failed import is recorded by the EXPECT
    // above and yields an empty id.
    return answer.ok ? json::parse(answer.json).at("id").get<std::string>() : "";
  }
  static std::vector<std::uint8_t> fixture(std::string_view name) {
    std::ifstream in(fixtures_->path() / name, std::ios::binary);
    // A file that cannot be opened reads as an empty vector, without an error here.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  static testkit::TempDir* fixtures_;
  unlocked_app::UnlockedApp rig_;
};

testkit::TempDir* StructuredRead::fixtures_ = nullptr;

}  // namespace

TEST_F(StructuredRead, GridsBlocksAndTheirErrors) {
  const std::string some_id(64, 'a');
  // Must run before the unlock. The id has the full 64 characters, so the answer is about the
  // vault and not the id's form.
  EXPECT_EQ(read({{"id", some_id}, {"kind", "xlsx"}}), R"({"kind":"Locked"})");

  unlocked_vault();
  const auto sheet = import(fixture("cells.xlsx"), "cells.xlsx");
  // Compared as raw text, which also fixes the key order. The gap between "a" and "c" becomes "",
  // the number 42 a string, and the second row keeps its two cells without padding to three.
  EXPECT_EQ(read({{"id", sheet}, {"kind", "xlsx"}}), R"({"kind":"grid","rows":[["a","","c"],["","42"]]})");
  const auto doc = import(fixture("blocks.docx"), "blocks.docx");
  const auto blocks = json::parse(read({{"id", doc}, {"kind", "docx"}}));
  ASSERT_EQ(blocks.at("kind"), "blocks");
  // dump() sorts the keys, so unlike the grid check this one does not depend on the order in the
  // answer.
  EXPECT_EQ(blocks.at("blocks").at(0).dump(), R"({"heading_level":2,"text":"Two"})");
  EXPECT_EQ(blocks.at("blocks").at(4).dump(), R"({"heading_level":null,"text":"Not a heading"})");

  // The kind is compared exactly, after the attachment opened.
  for (const char* kind : {"pdf", "XLSX", ""})
    EXPECT_EQ(read({{"id", sheet}, {"kind", kind}}), R"({"kind":"NotFound"})") << kind;
  const std::string text = "not a zip archive";
  const auto plain = import(std::vector<std::uint8_t>(text.begin(), text.end()), "plain.txt");
  // Bytes that are no archive give an empty result of the requested kind, not an error.
  EXPECT_EQ(read({{"id", plain}, {"kind", "docx"}}), R"({"kind":"blocks","blocks":[]})");
  EXPECT_EQ(read({{"id", plain}, {"kind", "xlsx"}}), R"({"kind":"grid","rows":[]})");
  // The id that gave "Locked" at the start is now looked up and not found.
  EXPECT_EQ(read({{"id", some_id}, {"kind", "xlsx"}}), R"({"kind":"NotFound"})");
  EXPECT_EQ(read({{"id", std::string(63, 'a')}, {"kind", "xlsx"}}), R"({"kind":"Denied"})");
  // A missing or numeric kind fails as an argument, whereas the empty string above is a valid
  // argument that matches no kind.
  EXPECT_EQ(json::parse(read({{"id", sheet}})).at("kind"), "InvalidArgs");
  EXPECT_EQ(json::parse(read({{"id", sheet}, {"kind", 1}})).at("kind"), "InvalidArgs");
}

}  // namespace attachment_structured_test
