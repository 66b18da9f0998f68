// The attachment: scheme core: which id a URI names, the statuses of every
// failure, the answer's headers (sniffed type, SVG sandbox, page origin) and
// the text preview's 2 MiB cut.
#include <gtest/gtest.h>

#include "attachment_rig.hpp"
#include "kelo_core/attachments.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "plugins/attachments/scheme_core.hpp"

namespace attachment_scheme_test {
namespace {

namespace fs = std::filesystem;
namespace att = kelo_core::plugins::attachments;
using attachment_rig::Rig;

const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + "pixels";

// extract_id only picks the id out of the URI and does not judge its form: `x` comes back from
// x.localhost:8080 as it is. Length and case are judged later, in build_response, which answers
// 403.
TEST(AttachmentScheme, ExtractId) {
  const std::string id(64, 'c');
  struct Row {
    std::string uri;
    std::optional<std::string> want;
  };
  // The id may stand in the host, alone or before .localhost, or be the last path segment that is
  // not empty: /a/ID// gives ID. A bare `localhost` is not taken for an id, so ID/localhost falls
  // back to the host. Query, fragment and port are dropped.
  const Row rows[] = {
      {"attachment://localhost/" + id, id},
      {"attachment://" + id, id},
      {"attachment://" + id + "/", id},
      {"attachment://" + id + ".localhost/", id},
      {"attachment://other/" + id, id},
      {"attachment://localhost/", std::nullopt},
      {"attachment://localhost", std::nullopt},
      {"attachment://" + id + "/localhost", id},
      {"attachment://localhost/" + id + "?size=2", id},
      {"attachment://localhost/" + id + "#frag", id},
      {"attachment://localhost/a/" + id + "//", id},
      {"attachment:" + id, id},
      {"attachment:/", std::nullopt},
      {"attachment://.localhost/", std::nullopt},
      {"attachment://x.localhost:8080/", "x"},
      {"no scheme at all", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(att::extract_id(row.uri), row.want) << row.uri;
}

// `cat` mirrors the catalog on disk. Tests add to it and then call put_catalog again, since
// build_response gets only the vault root and has to find the entries there.
struct SchemeRig : Rig {
  attachment_rig::catalog::AttachmentsCatalog cat;
  std::string png_id;
  SchemeRig() {
    // Listed as octet-stream, served as what the bytes are.
    png_id = put_blob(kPng, "application/octet-stream");
    // The entry repeats the type the blob was sealed with; a different one would keep the blob
    // from opening.
    cat[png_id] = entry("application/octet-stream", kPng.size());
    put_catalog(cat);
  }
  att::ServeKeys keys() const { return att::ServeKeys::from(*state.peek_unlocked_attachment_material()); }
  // With no `io` the rig's own disk is used; a test passes a wrapper around it to inject failures.
  att::SchemeResponse serve(std::string_view id, const kelo_format::VaultIo* io = nullptr) const {
    return att::build_response(io ? *io : disk, root(), keys(), id);
  }
};

// Returns the first header of exactly this name, case included, or nothing if it is absent, so a
// test can tell a missing header from an empty one.
std::optional<std::string> header(const att::SchemeResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return std::nullopt;
}

TEST(AttachmentScheme, ServesTheSniffedTypeToThePageOriginOnly) {
  SchemeRig rig;
  const auto ok = rig.serve(rig.png_id);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(std::string(ok.body.begin(), ok.body.end()), kPng);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Content-Type", "image/png"},
      {"Content-Length", std::to_string(kPng.size())},
      {"Access-Control-Allow-Origin", "kelo-app://localhost"},
      {"X-Content-Type-Options", "nosniff"}};
  // Comparing the whole list fixes the order too and rules out an extra header.
  EXPECT_EQ(ok.headers, want);

  // An SVG document is sandboxed: no script, no fetches.
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>fetch('/')</script></svg>";
  const auto svg_id = rig.add(svg, "image/svg+xml", rig.cat);
  // Empty content is served too.
  const auto empty_id = rig.add("", "application/octet-stream", rig.cat);
  rig.put_catalog(rig.cat);
  const auto svg_answer = rig.serve(svg_id);
  EXPECT_EQ(svg_answer.status, 200);
  EXPECT_EQ(header(svg_answer, "Content-Type"), "image/svg+xml");
  EXPECT_EQ(header(svg_answer, "Content-Security-Policy"), "sandbox; default-src 'none'; style-src 'unsafe-inline'");
  EXPECT_EQ(header(svg_answer, "Access-Control-Allow-Origin"), "kelo-app://localhost");
  EXPECT_FALSE(header(ok, "Content-Security-Policy"));
  const auto empty = rig.serve(empty_id);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(header(empty, "Content-Length"), "0");
  EXPECT_EQ(header(empty, "Content-Type"), "application/octet-stream");
}

TEST(AttachmentScheme, StatusOfEveryFailure) {
  SchemeRig rig;
  const std::string unknown(64, 'd');
  // Left behind beside a tombstone: the empty type no longer opens it.
  const auto tomb_id = rig.add("%PDF-1.4 gone", "application/pdf", rig.cat);
  rig.cat[tomb_id] = attachment_rig::catalog::AttachmentMeta(rig.cat[tomb_id]).into_tombstone(1'700'000'100);
  // A blob sealed by another vault (other binding id).
  const std::string foreign = "%PDF-1.4 elsewhere";
  const auto foreign_id = rig.add(foreign, "application/pdf", rig.cat);
  {
    // Seals the same content under the same id and items key again, over the file add() just
    // wrote, so the binding id is the only thing that can keep it from opening.
    const auto id = protocol::attachment_blob::compute_attachment_id(attachment_rig::vault().root_key,
                                                                     attachment_rig::bytes_of(foreign));
    std::array<std::uint8_t, 16> other_binding{};
    other_binding.fill(0x5A);
    rig.put(rig.root() / "attachments" / foreign_id,
            *protocol::attachment_blob::encode_attachment_blob_v0_2(attachment_rig::vault().items_key, other_binding, id,
                                                                    attachment_rig::bytes_of("application/pdf"),
                                                                    attachment_rig::bytes_of(foreign)));
  }
  const auto gone_id = rig.add("%PDF-1.4 blob removed", "application/pdf", rig.cat);
  // The entry stays in the catalog, so this 404 comes from the missing file and not from an
  // unknown id.
  fs::remove(rig.root() / "attachments" / gone_id);
  rig.put_catalog(rig.cat);

  struct Row {
    const char* name;
    std::string id;
    int status;
  };
  // A malformed id or a blob that does not open gives 403; an id without an entry or an entry
  // without a file gives 404. The first two rows sit one character either side of 64.
  const Row rows[] = {
      {"63 characters", rig.png_id.substr(1), 403},
      {"65 characters", rig.png_id + "0", 403},
      {"upper case", std::string(64, 'D'), 403},
      {"unknown id", unknown, 404},
      {"blob gone", gone_id, 404},
      {"tombstone with its blob left", tomb_id, 403},
      {"another vault's blob", foreign_id, 403},
  };
  for (const auto& row : rows) {
    const auto r = rig.serve(row.id);
    EXPECT_EQ(r.status, row.status) << row.name;
    EXPECT_TRUE(r.body.empty()) << row.name;
    EXPECT_EQ(header(r, "Content-Length"), "0") << row.name;
    EXPECT_EQ(r.headers.size(), 2u) << row.name;
  }

  // An unreadable blob: 500 and one ERROR line.
  kelo_format::testing::FaultyVaultIo faulty(rig.disk);
  // The fault is tied to the blob's path, so vault.meta and the catalog still read normally and
  // the 500 can only come from the blob.
  faulty.fail_on(kelo_format::testing::Op::Read, rig.root() / "attachments" / rig.png_id,
                 kelo_format::IoFailureKind::PermissionDenied);
  {
    // The capture lives only in this block, so lines logged by other requests are not counted.
    kelo_core::testing::LogCapture log;
    EXPECT_EQ(rig.serve(rig.png_id, &faulty).status, 500);
    std::size_t errors = 0;
    for (const auto& l : *log.lines) errors += l.find("ERROR") != l.npos;
    EXPECT_EQ(errors, 1u);
  }
  // No catalog: every id is unknown. No vault.meta: 500.
  fs::remove(rig.root() / "vault.attachments");
  // The order of removal matters: with vault.meta still there a missing catalog acts as an empty
  // one, but once both are gone the missing vault.meta decides.
  EXPECT_EQ(rig.serve(rig.png_id).status, 404);
  fs::remove(rig.root() / "vault.meta");
  EXPECT_EQ(rig.serve(rig.png_id).status, 500);

  EXPECT_EQ(att::bad_request().status, 400);
  EXPECT_EQ(att::forbidden().status, 403);
  EXPECT_EQ(att::server_error().headers,
            (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/octet-stream"},
                                                              {"Content-Length", "0"}}));
}

TEST(AttachmentScheme, TextPreviewStopsAtTwoMebibytes) {
  SchemeRig rig;
  const std::string exact(att::kTextPreviewCap, 'x');
  // One more byte, and a two-byte character cut by the boundary.
  const std::string over = std::string(att::kTextPreviewCap - 1, 'y') + "\xC3\xA9";
  const auto exact_id = rig.add(exact, "application/octet-stream", rig.cat);
  const auto over_id = rig.add(over, "application/octet-stream", rig.cat);
  rig.put_catalog(rig.cat);

  const auto whole = att::read_attachment_text(rig.disk, rig.root(), rig.keys(), exact_id);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->truncated);
  EXPECT_EQ(whole->text, exact);
  const auto cut = att::read_attachment_text(rig.disk, rig.root(), rig.keys(), over_id);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->truncated);
  // The lone 0xC3 turns into U+FFFD, which takes three bytes, so the returned text is cap + 2
  // bytes long: the cap limits what is kept of the content, not the size of the answer.
  EXPECT_EQ(cut->text, std::string(att::kTextPreviewCap - 1, 'y') + "\xEF\xBF\xBD");
  EXPECT_EQ(att::read_attachment_text(rig.disk, rig.root(), rig.keys(), std::string(64, 'e')).error(),
            att::PlaintextError::NotFound);
}

}  // namespace
}  // namespace attachment_scheme_test
