#include "desktop/desktop_host.hpp"

#include "kelo_format/std_vault_io.hpp"

namespace desktop {

void DesktopHost::emit(std::string_view event, kelo_core::EventPayload payload) const {
  try {
    app_.emit(event, payload.to_json_text());
  } catch (...) {
    // Emission never fails its caller.
  }
}

std::shared_ptr<DesktopHost> desktop_host(App& app, const AppDirs& dirs) {
  if (auto host = app.states().get<DesktopHost>()) return host;
  app.states().manage(std::make_shared<DesktopHost>(dirs, app));
  return app.states().get<DesktopHost>();  // the first one wins a race
}

std::shared_ptr<kelo_format::StdVaultIo> desktop_vault_io(App& app) {
  if (auto io = app.states().get<kelo_format::StdVaultIo>()) return io;
  app.states().manage(std::make_shared<kelo_format::StdVaultIo>(app.runtime()));
  return app.states().get<kelo_format::StdVaultIo>();
}

}  // namespace desktop
