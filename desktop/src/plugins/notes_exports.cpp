// The adapters of "note_snapshot_flush", "note_export_as_markdown",
// "note_export_html", "note_image_export", "note_export_attachments" and
// "note_export_html_attachments".
#include "plugins/notes_exports.hpp"

#include <cstdint>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelo/zeroizing.hpp"
#include "kelo_core/notes.hpp"

namespace desktop::plugins {

namespace {

namespace exports = kelo_core::plugins::notes::note_exports;
namespace with_attachments = kelo_core::plugins::notes::note_export_attachments;

// An array of integers 0 to 255.
std::vector<std::uint8_t> read_byte_array(ArgReader& args, std::string_view key) {
  const nlohmann::json& v = args.value(key);
  std::vector<std::uint8_t> out;
  if (!args.ok()) return out;
  if (!v.is_array()) return args.refuse(key), out;
  out.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_number_unsigned() || item.get<std::uint64_t>() > 255) return args.refuse(key), std::vector<std::uint8_t>();
    out.push_back(static_cast<std::uint8_t>(item.get<std::uint64_t>()));
  }
  return out;
}

}  // namespace

bool handle_notes_exports(const Options& o, Invocation& inv) {
  const std::string_view c = inv.command();
  ArgReader args(inv);
  if (c == "note_snapshot_flush") {
    auto id = args.text("noteId");
    if (!args.ok()) return true;
    auto e = call_env(inv, *o, Needs::State);
    if (!e) return true;
    inv.spawn([e = *e, id](Responder& r) {
      answer_null(r, exports::note_snapshot_flush(e.runtime(), *e.host, *e.io, *e.state, id));
    });
    return true;
  }
  if (c == "note_export_as_markdown" || c == "note_export_html") {
    const bool markdown = c == "note_export_as_markdown";
    std::string id;
    std::string html;
    if (markdown) id = args.text("noteId");
    else html = args.text("html");
    const auto target = args.text("targetPath");
    const bool overwrite = args.boolean("overwrite");
    if (!args.ok()) return true;
    auto e = call_env(inv, *o, Needs::State);
    if (!e) return true;
    inv.spawn([e = *e, markdown, id, html = std::move(html), target, overwrite](Responder& r) {
      if (markdown) {
        return answer_null(r, exports::note_export_as_markdown(e.runtime(), *e.host, *e.io, *e.state, id, target,
                                                               overwrite));
      }
      answer_null(r, exports::note_export_html(e.runtime(), *e.host, *e.state, html, target, overwrite));
    });
    return true;
  }
  if (c == "note_image_export") {
    auto bytes = read_byte_array(args, "imageBytes");
    const auto target = args.text("targetPath");
    const bool overwrite = args.boolean("overwrite");
    if (!args.ok()) return true;
    auto e = call_env(inv, *o, Needs::Host);
    if (!e) return true;
    inv.spawn([e = *e, bytes = std::move(bytes), target, overwrite](Responder& r) {
      answer_null(r, exports::note_image_export(e.runtime(), *e.host, target, bytes, overwrite));
    });
    return true;
  }
  if (c == "note_export_attachments" || c == "note_export_html_attachments") {
    const bool html_variant = c == "note_export_html_attachments";
    auto id = args.text("noteId");
    kelo::SecretString html;
    if (html_variant) {
      std::string text = args.text("html");
      html = kelo::SecretString(text);
      kelo::wipe_string(text);
    }
    const auto target_dir = args.text("targetDir");
    auto filename = args.text("noteFilename");
    const bool overwrite = args.boolean("overwrite");
    if (!args.ok()) return true;
    auto e = call_env(inv, *o, Needs::State);
    if (!e) return true;
    inv.spawn([e = *e, html_variant, id, html = std::make_shared<kelo::SecretString>(std::move(html)), target_dir,
               filename, overwrite](Responder& r) {
      if (html_variant) {
        return answer_json(r, with_attachments::note_export_html_attachments(e.runtime(), *e.host, *e.io, *e.state,
                                                                             id, std::move(*html), target_dir,
                                                                             filename, overwrite));
      }
      answer_json(r, with_attachments::note_export_attachments(e.runtime(), *e.host, *e.io, *e.state, id, target_dir,
                                                               filename, overwrite));
    });
    return true;
  }
  return false;
}

}  // namespace desktop::plugins
