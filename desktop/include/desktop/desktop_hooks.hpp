// The desktop's lifecycle hooks: the core's hooks over the core states the
// app manages, extended with what needs the window system, the sound card
// or the desktop's own states (spell, recording, detached windows, screen
// capture, the sync counter, events to the web UI, the OCR backlog after a
// hydration). Every managed state is looked up when an operation runs; one
// that is not managed makes that operation do nothing.
//
// Built once at set-up and managed for the whole process, so it borrows the
// app, the host and the vault I/O rather than owning handles to them; all
// three must outlive it.
//
// Thread safety: no state of its own; every operation may run on any thread
// concurrently with any other (each state it reaches has its own locks).
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "kelo_core/core_hooks.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core {
class HostCtx;
struct CoreStates;
}

namespace desktop {

class App;

// The core states among the app's managed ones, as a command's environment
// carries them; a member is null where the app manages no such state.
std::shared_ptr<kelo_core::CoreStates> managed_core_states(App& app);

class DesktopHooks final : public kelo_core::CoreHooks {
 public:
  DesktopHooks(App& app, const kelo_core::HostCtx& host, kelo_format::VaultIo& io);

  // --- After unlock and at lock. ---
  void hydrate_spell(kelo_core::VaultRuntimeState& state) override;
  // The unlocked vault's paired extensions become the live registry.
  void hydrate_clipper_pairing(const std::vector<protocol::paired_extension::PairedExtension>& pairings) override;

  // --- Wipes and teardowns. ---
  void zeroize_spell() override;
  // The core's wipe, then the local-inference teardown (jobs cancelled, models dropped).
  void zeroize_vault_indices() override;
  void abort_active_recording() override;
  void detached_windows_teardown_on_lock() override;
  // Every live agent run cancelled, the last applied run wiped.
  void agent_teardown_on_lock() override;
  void pdf_export_teardown_on_lock() override;

  // --- Screen capture, the sync counter and events. ---
  void apply_screen_capture(bool protect, std::string_view reason) override;
  void bump_local_change() override;
  void emit_snapshot_write_failed(std::string_view note_id) override;
  void emit_notes_deleted(std::string_view note_id) override;

 protected:
  std::shared_ptr<const kelo_core::CoreStates> states() const override;
  // The managed extractors without OCR; none when no engine is built in.
  TextExtractor hydration_extractor() const override;
  // The core's hydration, then the OCR backlog (a skipped hydration too).
  void hydrate_search_index_from(kelo_core::VaultRuntimeState& state,
                                 const kelo_core::note_nonce::HeadersRead& headers) override;

 private:
  App& app_;
  const kelo_core::HostCtx& host_;
  kelo_format::VaultIo& io_;
};

}  // namespace desktop
