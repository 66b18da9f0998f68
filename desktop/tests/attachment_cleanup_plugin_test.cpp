// Deleting attachments, listing the unused ones and cleaning them up through
// the "attachments" plugin, with the neighbours setup manages: each deletion
// queued for the next sync push, a vault never synced counting as wholly on
// this device, a vault without saved conversations mentioning nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "unlocked_app.hpp"

namespace attachment_cleanup_plugin_test {
namespace {

using unlocked_app::json;
using unlocked_app::UnlockedApp;

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The attachment ids queued in "pending-attachment-tombstones", in file order.
std::vector<std::string> queued(const UnlockedApp& a) {
  std::vector<std::string> ids;
  std::istringstream lines(testkit::read_text(a.root() / "pending-attachment-tombstones"));
  for (std::string line; std::getline(lines, line);) ids.push_back(line.substr(33, 64));
  return ids;
}

TEST(AttachmentCleanupPlugin, DeleteThenListTheUnusedThenCleanUp) {
  UnlockedApp a;
  // Made and unlocked as a person would, with a working keychain: its
  // vault.meta carries the owner's membership.
  a.create_and_unlock();
  EXPECT_EQ(testkit::read_text(a.root() / "vault.meta")[5], '\x01');
  const auto import_old = [&](std::string_view content) {
    const auto b64 = kelo::base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    return a.ok("attachments", "attachment_import",
                {{"source", {{"kind", "bytes_b64"}, {"bytes_b64", b64}}}, {"createdAt", 1'700'000'000}})
        .at("id")
        .get<std::string>();
  };
  const auto kept = import_old("embedded in a note");
  const auto deleted = import_old("deleted by hand");
  const auto unused = import_old("never embedded");
  const auto young = a.import_text("imported just now");
  a.create_note("# Kept\n![[att:" + kept + "]]\n");
  const auto catalog = [&] {
    std::vector<std::string> ids;
    for (const auto& row : a.ok("attachments", "catalog_list")) ids.push_back(row.at("id"));
    return sorted(ids);
  };

  a.ok("attachments", "attachment_delete", {{"id", deleted}});
  EXPECT_EQ(catalog(), sorted({kept, unused, young}));
  EXPECT_EQ(queued(a), std::vector<std::string>{deleted});

  const auto rows = a.ok("attachments", "attachment_unused_list");
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0].at("id"), unused);

  const auto report = a.ok("attachments", "attachment_clean_unused", {{"ids", {unused, kept, young}}});
  EXPECT_EQ(report.at("deleted"), 1) << report.dump();
  EXPECT_EQ(report.at("skipped"), 2) << report.dump();
  EXPECT_EQ(catalog(), sorted({kept, young}));
  EXPECT_EQ(queued(a), sorted({deleted, unused}));
}

}  // namespace
}  // namespace attachment_cleanup_plugin_test
