// A HostCtx for tests: settable directories (no log directory unless set)
// and clocks, a settable key derivation cap and sole vault, and a record of
// every emitted event.
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelo_core/host.hpp"

namespace kelo_core::testing {

class FakeHost : public HostCtx {
 public:
  struct Event {
    std::string name;
    EventPayload payload;
    friend bool operator==(const Event&, const Event&) = default;
  };

  FakeHost() = default;
  explicit FakeHost(std::filesystem::path data_dir,
                    std::optional<std::filesystem::path> config_dir = std::nullopt);

  void set_app_data_dir(std::optional<std::filesystem::path> dir);
  void set_app_config_dir(std::optional<std::filesystem::path> dir);
  void set_app_log_dir(std::optional<std::filesystem::path> dir);
  void set_now_millis(std::uint64_t ms) { now_ms_ = ms; }
  void set_monotonic_millis(std::uint64_t ms) { mono_ms_ = ms; }
  // Moves both clocks forward.
  void advance_millis(std::uint64_t ms) {
    now_ms_ += ms;
    mono_ms_ += ms;
  }
  void set_max_kdf_memory_kib(std::optional<std::uint32_t> kib);
  void set_sole_vault_id(std::optional<VaultId> id);

  std::vector<Event> events() const;
  std::vector<Event> events_named(std::string_view name) const;
  void clear_events();

  std::optional<std::filesystem::path> app_data_dir() const override;
  std::optional<std::filesystem::path> app_config_dir() const override;
  std::optional<std::filesystem::path> app_log_dir() const override;
  void emit(std::string_view event, EventPayload payload) const override;
  std::uint64_t now_unix_millis() const override { return now_ms_; }
  std::optional<std::uint32_t> max_kdf_memory_kib() const override;
  std::optional<VaultId> sole_vault_id() const override;
  std::uint64_t monotonic_millis() const override { return mono_ms_; }

 private:
  mutable std::mutex mu_;
  std::optional<std::filesystem::path> data_dir_;
  std::optional<std::filesystem::path> config_dir_;
  std::optional<std::filesystem::path> log_dir_;
  std::optional<std::uint32_t> kdf_cap_;
  std::optional<VaultId> sole_;
  mutable std::vector<Event> events_;
  std::atomic<std::uint64_t> now_ms_{0};
  std::atomic<std::uint64_t> mono_ms_{0};
};

}  // namespace kelo_core::testing
