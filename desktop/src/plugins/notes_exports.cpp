// The adapters of "note_snapshot_flush", "note_export_as_markdown",
// "note_export_html", "note_image_export", "note_export_attachments" and
// "note_export_html_attachments".
#include "plugins/notes_exports.hpp"

#include <cstdint>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelo/zeroizing.hpp"
#include "kelo_core/plugins/export/note_exports.hpp"

namespace desktop::plugins {

namespace {

namespace exports = kelo_core::plugins::notes::note_exports;
namespace with_attachments = kelo_core::plugins::notes::note_export_attachments;

// An array of integers 0 to 255.
std::vector<std::uint8_t> read_byte_array(ArgReader& args, std::string_view key) {
  const nlohmann::json& v = args.value(key);
  std::vector<std::uint8_t> out;
  // This test comes before v is looked at, so a reader that has already failed returns an empty
  // vector without a second refusal.
  if (!args.ok()) return out;
  if (!v.is_array()) return args.refuse(key), out;
  out.reserve(v.size());
  for (const auto& item : v) {
    // nlohmann stores a parsed non-negative integer as unsigned, so -1, 2.0 and "7" fail the first
    // test and 256 fails the second. Comparing the 64-bit value before the cast keeps 256 from
    // wrapping to 0. One bad item discards the bytes collected so far.
    if (!item.is_number_unsigned() || item.get<std::uint64_t>() > 255) return args.refuse(key), std::vector<std::uint8_t>();
    out.push_back(static_cast<std::uint8_t>(item.get<std::uint64_t>()));
  }
  return out;
}

// The target and "overwrite".
exports::ExportTarget read_target(ArgReader& args, std::string_view key) {
  exports::ExportTarget target;
  target.path = args.text(key);
  target.overwrite = args.boolean("overwrite");
  return target;
}

// "noteId", then (with `html`) the page's "html", moved into `*html` and
// wiped, then "targetDir", "noteFilename" and "overwrite".
with_attachments::AttachmentsExportRequest read_attachments_export(ArgReader& args, kelo::SecretString* html) {
  with_attachments::AttachmentsExportRequest request;
  request.note_id = args.text("noteId");
  // A null `html` means the command takes no page, so its "html" argument is not read at all.
  if (html) {
    std::string text = args.text("html");
    *html = kelo::SecretString(text);
    // A plain std::string does not clear its characters when destroyed, so the local is wiped by
    // hand.
    kelo::wipe_string(text);
  }
  request.target_dir = args.text("targetDir");
  request.note_filename = args.text("noteFilename");
  request.overwrite = args.boolean("overwrite");
  return request;
}

}  // namespace

kelo_core::CommandEnv env_of(const CallEnv& e, kelo_core::NoopHooks& none) {
  // state, host and io are dereferenced without a test, so a row that calls this must declare
  // needs that provide them; the rows below that do so use Needs::State. The caller owns `none`
  // and keeps it in scope for the whole command.
  return {e.runtime(), *e.state, *e.host, *e.io, e.hooks ? *e.hooks : none, e.core_states.get()};
}

std::span<const CommandRow> notes_export_rows() {
  // Static storage keeps the returned span valid after the call. In each row the first lambda
  // reads the arguments and returns a body that owns them, because the body runs later, when the
  // ArgReader may be gone.
  static constexpr CommandRow rows[] = {
      {"note_snapshot_flush", Needs::State,
       [](Invocation&, ArgReader& args) -> Body {
         auto id = args.text("noteId");
         return [id = std::move(id)](const CallEnv& e, Responder& r) {
           kelo_core::NoopHooks none;
           answer_null(r, exports::note_snapshot_flush(env_of(e, none), id));
         };
       }},
      {"note_export_as_markdown", Needs::State,
       [](Invocation&, ArgReader& args) -> Body {
         auto id = args.text("noteId");
         auto target = read_target(args, "targetPath");
         return [id = std::move(id), target = std::move(target)](const CallEnv& e, Responder& r) {
           kelo_core::NoopHooks none;
           answer_null(r, exports::note_export_as_markdown(env_of(e, none), id, target));
         };
       }},
      {"note_export_html", Needs::State,
       [](Invocation&, ArgReader& args) -> Body {
         auto html = args.text("html");
         auto target = read_target(args, "targetPath");
         return [html = std::move(html), target = std::move(target)](const CallEnv& e, Responder& r) {
           kelo_core::NoopHooks none;
           answer_null(r, exports::note_export_html(env_of(e, none), html, target));
         };
       }},
      {"note_image_export", Needs::Host,
       [](Invocation&, ArgReader& args) -> Body {
         auto bytes = read_byte_array(args, "imageBytes");
         auto target = read_target(args, "targetPath");
         return [bytes = std::move(bytes), target = std::move(target)](const CallEnv& e, Responder& r) {
           // This export works from the runtime and host alone, so it builds no CommandEnv and
           // needs no vault state.
           answer_null(r, exports::note_image_export(e.runtime(), *e.host, bytes, target));
         };
       }},
      {"note_export_attachments", Needs::State,
       [](Invocation&, ArgReader& args) -> Body {
         auto request = read_attachments_export(args, nullptr);
         return [request = std::move(request)](const CallEnv& e, Responder& r) {
           kelo_core::NoopHooks none;
           answer_json(r, with_attachments::note_export_attachments(env_of(e, none), request));
         };
       }},
      {"note_export_html_attachments", Needs::State,
       [](Invocation&, ArgReader& args) -> Body {
         kelo::SecretString html;
         auto request = read_attachments_export(args, &html);
         // The body lambda is not mutable, so its captures are const. Holding the page through a
         // shared_ptr still gives access to a non-const SecretString, which the call below can
         // move from.
         return [request = std::move(request), html = std::make_shared<kelo::SecretString>(std::move(html))](
                    const CallEnv& e, Responder& r) {
           kelo_core::NoopHooks none;
           // The move hands the page over, so the body is good for one run; a second would find a
           // moved-from value.
           answer_json(r, with_attachments::note_export_html_attachments(env_of(e, none), request, std::move(*html)));
         };
       }},
  };
  return rows;
}

}  // namespace desktop::plugins
