// Opening the files handed to the application from outside its window.
#include "desktop/plugins/plain_file.hpp"

namespace desktop::plain_file {

PlainResult<void> ingest_paths_reporting(App& app, const AppDirs& dirs, const std::vector<std::string>& paths) {
  using kelo_format::IoFailureKind;
  if (paths.empty()) return {};
  if (!dirs.config) return kelo::err(PlainFileError::io(IoFailureKind::Other));
  if (!read_gate(gate_path(*dirs.config))) return kelo::err(PlainFileError::of(PlainFileError::Kind::gate_off));
  const auto registry = app.states().get<SharedPlainFileRegistry>();
  if (!registry) return kelo::err(PlainFileError::io(IoFailureKind::Other));
  // The lock is held until the event is out, so a window collecting the
  // unclaimed files meanwhile cannot see the file before it is announced.
  return registry->with([&](PlainFileRegistry& r) -> PlainResult<void> {
    PlainFileError last = PlainFileError::io(IoFailureKind::Other);
    for (const std::string& path : paths) {
      auto opened = r.open(*dirs.config, path);
      if (!opened) {
        last = opened.error();
        continue;
      }
      app.emit_to("main", kOpenedEvent, to_json_text(*opened));
      return {};
    }
    return kelo::err(last);
  });
}

std::function<void(App&, const std::vector<std::string>&)> command_line_opener(AppDirs dirs) {
  return [dirs = std::move(dirs)](App& app, const std::vector<std::string>& files) {
    (void)ingest_paths_reporting(app, dirs, files);
  };
}

}  // namespace desktop::plain_file
