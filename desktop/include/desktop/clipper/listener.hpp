// The clipper socket: "clipper.sock" in the app data directory, owner only,
// where the browsers' native-messaging host relays the extension's frames.
// One accept thread, "clipper-relay", for the process's life (never joined,
// never restarted); each admitted connection on its own "clipper-conn"
// thread, at most 16 at once, all sharing one request limiter. A peer of
// another user is refused at accept.
//
// Thread safety: spawn from any thread; the threads share only the limiter
// and the connection count, which guard themselves.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "desktop/app.hpp"
#include "desktop/app_dirs.hpp"
#include "desktop/clipper/ingest.hpp"
#include "desktop/clipper/relay.hpp"

namespace desktop::clipper_pairing {
class PairingState;
}

namespace desktop::clipper::listener {

inline constexpr const char* kSocketName = "clipper.sock";
inline constexpr int kMaxConnections = 16;

// What one connection is served with, built when it starts.
struct ConnectionServices {
  std::shared_ptr<const clipper_pairing::PairingState> pairing;  // null: nobody is paired
  std::unique_ptr<ingest::VaultStatusSource> status;
  std::unique_ptr<ingest::ClipAssembler> clips;
  std::unique_ptr<ingest::PairingDispatcher> pairings;
};
using ServicesFactory = std::function<ConnectionServices()>;

struct ListenerOptions {
  std::chrono::milliseconds idle_limit = relay::kIdleLimit;
};

// Starts "clipper-relay", which binds `socket_path` (a stale file there is
// replaced) and accepts until the process ends; a failed bind is logged at
// ERROR and ends the thread.
void spawn_listener_at(std::filesystem::path socket_path, ServicesFactory services, ListenerOptions options = {});

// Whether the application counts as locked: true unless the active vault's
// slot is Unlocked, and true without a managed vault state.
class AppVaultStatus final : public ingest::VaultStatusSource {
 public:
  explicit AppVaultStatus(App& app) : app_(app) {}
  bool vault_status() override;

 private:
  App& app_;
};

// The application's pairing state (when managed), its vault status, and
// the clip and pairing hand-offs to the web UI (which answer "..._unavailable"
// until the clipper-pairing plugin manages their registries).
ConnectionServices app_connection_services(App& app);

// Creates the app data directory and listens at "clipper.sock" in it; an
// unresolved directory is logged at ERROR and leaves the relay off. Each
// connection reaches `app` when it starts and while it is served, so the
// application must outlive every connection, as it does in the program.
void spawn_relay_listener(App& app, const AppDirs& dirs);

}  // namespace desktop::clipper::listener
