/*
 * Gives the core its view of the desktop: a memory ceiling for key derivation, event emission, and
 * one shared host and vault I/O object per app, created on first use.
 */
#include "desktop/desktop_host.hpp"

#include <unistd.h>

#include <limits>

#include "kelo_format/std_vault_io.hpp"

namespace desktop {

// Half of the physical memory in KiB, or nothing when the system cannot tell. With 16 GiB, 4194304
// pages of 4096 bytes divided by 2048 give 8388608 KiB, which is 8 GiB.
std::optional<std::uint32_t> DesktopHost::max_kdf_memory_kib() const {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  // Bytes / 2 / 1024, saturating rather than wrapping on a machine with
  // more than 8 TiB.
  const auto kib = static_cast<unsigned __int128>(pages) * static_cast<unsigned long>(page_size) / 2048;
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  return kib > kMax ? kMax : static_cast<std::uint32_t>(kib);
}

void DesktopHost::emit(std::string_view event, kelo_core::EventPayload payload) const {
  try {
    // The payload is turned into text inside the try, so a failure there is swallowed too.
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
  // Read back, not returned from the line above, so that racing callers share one object.
  return app.states().get<kelo_format::StdVaultIo>();
}

}  // namespace desktop
