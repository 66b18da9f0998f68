// The note exports over the environment: each hands the environment's parts
// to the command's body.
#include "kelo_core/plugins/export/note_exports.hpp"

#include <utility>

#include "kelo_core/command_env.hpp"
#include "plugins/export/note_export_commands.hpp"

namespace kelo_core::plugins::notes {

namespace note_exports {

kelo::Result<void, error::NoteUpdateError> note_snapshot_flush(const CommandEnv& env, std::string_view note_id) {
  // The five-part call picks the overload declared in note_export_commands.hpp, so this doesn't
  // call itself. The parts come from `env` by reference or view and are used only while the call
  // runs.
  return note_snapshot_flush(env.runtime, env.host, env.io, env.state, note_id);
}

kelo::Result<void, NoteExportError> note_export_as_markdown(const CommandEnv& env, std::string_view note_id,
                                                            const ExportTarget& target) {
  // The body takes the path and the overwrite flag apart, so tests can call it without building an
  // ExportTarget.
  return note_export_as_markdown(env.runtime, env.host, env.io, env.state, note_id, target.path, target.overwrite);
}

kelo::Result<void, NoteExportError> note_export_html(const CommandEnv& env, std::string_view html,
                                                     const ExportTarget& target) {
  // `env.io` isn't passed on: the HTML arrives ready to write, and no note file is read for it.
  return note_export_html(env.runtime, env.host, env.state, html, target.path, target.overwrite);
}

kelo::Result<void, NoteImageExportError> note_image_export(kelo::runtime::Runtime& rt, const HostCtx& host,
                                                           std::span<const std::uint8_t> bytes,
                                                           const ExportTarget& target) {
  // The order changes here: this signature has the bytes before the target, the body has the path
  // before the bytes.
  return note_image_export(rt, host, target.path, bytes, target.overwrite);
}

}  // namespace note_exports

namespace note_export_attachments {

kelo::Result<std::uint64_t, NoteExportAttachmentsError> note_export_attachments(
    const CommandEnv& env, const AttachmentsExportRequest& request) {
  return note_export_attachments(env.runtime, env.host, env.io, env.state, request.note_id, request.target_dir,
                                 request.note_filename, request.overwrite);
}

kelo::Result<std::uint64_t, NoteExportAttachmentsError> note_export_html_attachments(
    const CommandEnv& env, const AttachmentsExportRequest& request, kelo::SecretString html) {
  // `html` is taken by value and moved on, so the secret text isn't duplicated on its way to the
  // body. It sits between the note id and the directory there, though it comes last here.
  return note_export_html_attachments(env.runtime, env.host, env.io, env.state, request.note_id, std::move(html),
                                      request.target_dir, request.note_filename, request.overwrite);
}

}  // namespace note_export_attachments

}  // namespace kelo_core::plugins::notes
