// The "attachments" plugin and the attachment: scheme over a real vault:
// import, the library listing, the scope of an import, and which webviews
// the scheme serves, with and without an unlocked vault.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/attachment_scheme.hpp"
#include "desktop/sync_signals.hpp"
#include "kelo/base64.hpp"
#include "unlocked_app.hpp"

namespace attachments_plugin_test {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A 1x1 GIF: sniffed as an image, never recompressed.
json gif_bytes(std::uint8_t variant = 0) {
  return json::array({0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0xff, 0xff,
                      0xff, 0x00, 0x00, variant, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00,
                      0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b});
}

class AttachmentsPlugin : public ::testing::Test {
 protected:
  desktop::IpcAnswer call(std::string plugin, std::string command, std::string args = "{}") {
    return rig_.call_text(std::move(plugin), std::move(command), std::move(args));
  }
  desktop::IpcAnswer attachments(std::string command, const json& args = json::object()) {
    return call("attachments", std::move(command), args.dump());
  }

  // A new vault, unlocked.
  void unlocked_vault() { ASSERT_FALSE(rig_.create_and_unlock().empty()); }

  std::string import_gif(std::uint8_t variant, const json& extra = json::object()) {
    json args = extra;
    args["source"] = {{"kind", "bytes"}, {"bytes", gif_bytes(variant)}, {"filename", "dot.gif"}};
    const auto answer = attachments("attachment_import", args);
    EXPECT_TRUE(answer.ok) << answer.json;
    return answer.ok ? json::parse(answer.json).at("id").get<std::string>() : "";
  }

  std::string import_text(const std::string& content) {
    const auto b64 = kelo::base64::encode(
        std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    const auto answer = attachments("attachment_import", {{"source", {{"kind", "bytes_b64"}, {"bytes_b64", b64}}}});
    EXPECT_TRUE(answer.ok) << answer.json.substr(0, 200);
    return answer.ok ? json::parse(answer.json).at("id").get<std::string>() : "";
  }

  std::vector<std::string> listed() {
    const auto answer = attachments("catalog_list");
    EXPECT_TRUE(answer.ok) << answer.json;
    std::vector<std::string> ids;
    if (answer.ok)
      for (const auto& row : json::parse(answer.json)) ids.push_back(row.at("id").get<std::string>());
    return ids;
  }

  int status(std::string_view label, std::string_view uri) {
    return desktop::attachment_scheme_response(*rig_.app, label, uri).status;
  }

  unlocked_app::UnlockedApp rig_;
};

}  // namespace

// Only the exact "chat" files an import as a chat attachment, which the
// library leaves out; the same bytes again are deduplicated.
TEST_F(AttachmentsPlugin, ImportScopeAndTheLibrary) {
  unlocked_vault();
  const auto note = import_gif(1);
  const auto chat = import_gif(2, {{"scope", "chat"}});
  const auto capital = import_gif(3, {{"scope", "Chat"}});
  const auto spaced = import_gif(4, {{"scope", "chat "}});
  const auto dated = import_gif(5, {{"createdAt", nullptr}});
  const auto shown = listed();
  for (const auto& id : {note, capital, spaced, dated})
    EXPECT_NE(std::find(shown.begin(), shown.end(), id), shown.end()) << id;
  EXPECT_EQ(std::find(shown.begin(), shown.end(), chat), shown.end());

  // A new import wakes the sync loop; the same bytes again do not.
  const auto changes = rig_.app->states().get<desktop::SyncLocalChange>();
  ASSERT_TRUE(changes);
  const auto before = changes->count.load();
  json again{{"source", {{"kind", "bytes"}, {"bytes", gif_bytes(1)}}}};
  const auto second = attachments("attachment_import", again);
  ASSERT_TRUE(second.ok) << second.json;
  EXPECT_TRUE(json::parse(second.json).at("deduplicated").get<bool>());
  EXPECT_EQ(json::parse(second.json).at("id"), note);
  EXPECT_EQ(changes->count.load(), before);
  import_gif(6);
  EXPECT_EQ(changes->count.load(), before + 1);
}

// Renamed, filed, then deleted (which needs the sync queue's owner).
TEST_F(AttachmentsPlugin, RenameAndPlacement) {
  unlocked_vault();
  const auto id = import_gif(7);
  ASSERT_TRUE(attachments("attachment_rename", {{"id", id}, {"filename", "harbour.gif"}}).ok);
  ASSERT_TRUE(attachments("attachment_set_folders", {{"assignments", {{{"id", id}, {"folder", " Trips/2026 "}}}}}).ok);
  const auto rows = json::parse(attachments("catalog_list").json);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("filename"), "harbour.gif");
  EXPECT_EQ(rows[0].at("folder"), "Trips/2026/");
  EXPECT_EQ(json::parse(attachments("attachment_rename", {{"id", "zz"}, {"filename", "x"}}).json).at("kind"),
            "InvalidId");
}

TEST_F(AttachmentsPlugin, TheSchemeServesOnlyItsOwnViews) {
  // No vault unlocked: allowed views are refused, others too, and a URL
  // without an id is a bad request first.
  EXPECT_EQ(status("main", "attachment://localhost/abcd"), 403);
  EXPECT_EQ(status("main", "attachment://localhost///"), 400);
  EXPECT_EQ(status("other", "attachment://localhost///"), 403);

  unlocked_vault();
  const auto id = import_gif(9);
  const std::string url = "attachment://localhost/" + id;
  for (const char* label : {"main", "pdf-export", "note-", "note-x"}) {
    SCOPED_TRACE(label);
    const auto served = desktop::attachment_scheme_response(*rig_.app, label, url);
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, gif_bytes(9).get<std::vector<std::uint8_t>>());
  }
  for (const char* label : {"Main", "note", "pdf-export2", "main-2", "notes", ""})
    EXPECT_EQ(status(label, url), 403) << label;
  EXPECT_EQ(status("main", "attachment://localhost/"), 400);
  EXPECT_EQ(status("main", "attachment://localhost/" + std::string(64, 'a')), 404);

  ASSERT_TRUE(call("vault-unlock", "lock").ok);
  EXPECT_EQ(status("main", url), 403);
}

// The decrypted content as text: 2 MiB at most, cut bytes and other
// invalid sequences replaced.
TEST_F(AttachmentsPlugin, TextReads) {
  const std::string some_id(64, 'a');
  for (const char* command : {"attachment_read_text", "attachment_read_extracted_text"})
    EXPECT_EQ(attachments(command, {{"id", some_id}}).json, R"({"kind":"Locked"})") << command;

  unlocked_vault();
  constexpr std::size_t kCap = 2097152;
  struct Case {
    std::string content;
    std::size_t text_size;
    bool truncated;
    std::string_view tail;
  } cases[] = {
      {std::string(kCap, 'a'), kCap, false, "a"},
      {std::string(kCap, 'b') + "c", kCap, true, "b"},
      {std::string(kCap - 1, 'd') + "\xc3\xa9", kCap - 1 + 3, true, "\xef\xbf\xbd"},
      {"gr\xff\xfe" "en", 10, false, "\xef\xbf\xbd" "en"},
  };
  for (const auto& c : cases) {
    const auto id = import_text(c.content);
    const auto answer = attachments("attachment_read_text", {{"id", id}});
    ASSERT_TRUE(answer.ok) << answer.json.substr(0, 200);
    const auto read = json::parse(answer.json);
    const auto text = read.at("text").get<std::string>();
    EXPECT_EQ(text.size(), c.text_size);
    EXPECT_TRUE(text.ends_with(c.tail));
    EXPECT_EQ(read.at("truncated"), c.truncated);
  }

  EXPECT_EQ(attachments("attachment_read_text", {{"id", std::string(63, 'a')}}).json, R"({"kind":"Denied"})");
  EXPECT_EQ(attachments("attachment_read_text", {{"id", std::string(64, 'A')}}).json, R"({"kind":"Denied"})");
  EXPECT_EQ(attachments("attachment_read_text", {{"id", some_id}}).json, R"({"kind":"NotFound"})");
  // No cache entry, or an id of another form: null, not an error.
  const auto stored = import_text("plain words");
  for (const auto& id : {stored, std::string(63, 'a'), some_id}) {
    const auto answer = attachments("attachment_read_extracted_text", {{"id", id}});
    EXPECT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, "null");
  }
  EXPECT_EQ(json::parse(attachments("attachment_read_text", json::object()).json).at("kind"), "InvalidArgs");
}

// No vault is needed; the name is trimmed or "Untitled"; only the bytes
// kind is taken. Plain text is not sniffed: without a name it is
// "unsupported"; white space alone is "empty" with its characters counted.
TEST_F(AttachmentsPlugin, EphemeralExtraction) {
  const json source{{"kind", "bytes"}, {"bytes", {104, 105}}, {"filename", "  notes.txt \n"}};
  const auto named = attachments("attachment_extract_ephemeral", {{"source", source}});
  ASSERT_TRUE(named.ok) << named.json;
  EXPECT_EQ(named.json, R"({"name":"notes.txt","text":"hi","status":"ok","char_count":2,"truncated":false})");
  const auto untitled = attachments("attachment_extract_ephemeral",
                                    {{"source", {{"kind", "bytes"}, {"bytes", {104}}, {"filename", nullptr}}}});
  ASSERT_TRUE(untitled.ok) << untitled.json;
  EXPECT_EQ(untitled.json,
            R"({"name":"Untitled","text":"","status":"unsupported","char_count":0,"truncated":false})");
  const auto blank = attachments("attachment_extract_ephemeral",
                                 {{"source", {{"kind", "bytes"}, {"bytes", {32, 10, 32}}, {"filename", "notes.txt"}}}});
  EXPECT_EQ(blank.json, R"({"name":"notes.txt","text":"","status":"empty","char_count":3,"truncated":false})");
  for (const json& source : {json{{"kind", "path"}, {"path", "/etc/hostname"}}, json{{"kind", "bytes"}},
                             json{{"kind", "bytes"}, {"bytes", "hi"}}}) {
    const auto refused = attachments("attachment_extract_ephemeral", {{"source", source}});
    EXPECT_EQ(json::parse(refused.json).at("kind"), "InvalidArgs") << source.dump();
  }
}

// The asynchronous path answers once, off the caller's thread.
TEST_F(AttachmentsPlugin, TheSchemeAnswersAsynchronously) {
  std::promise<int> answered;
  auto got = answered.get_future();
  desktop::handle_attachment_request(*rig_.app, "main", "attachment://localhost/abcd",
                                     [&](kelo_core::plugins::attachments::SchemeResponse r) {
                                       answered.set_value(r.status);
                                     });
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(got.get(), 403);
}

}  // namespace attachments_plugin_test
