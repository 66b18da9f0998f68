/*
 * Keeps the host's settings and an event log in memory, so a test sets values through the setters
 * and the code under test reads them back through the HostCtx overrides. One mutex guards the
 * directories, the cap, the vault id and the log, while the two clocks are atomics outside it.
 * Getters return copies, so a caller's result stays unchanged when a later setter or emit runs.
 */
#include "kelo_core/testing/fake_host.hpp"

namespace kelo_core::testing {

// An omitted config_dir stays empty; it isn't derived from data_dir.
FakeHost::FakeHost(std::filesystem::path data_dir, std::optional<std::filesystem::path> config_dir)
    : data_dir_(std::move(data_dir)), config_dir_(std::move(config_dir)) {}

void FakeHost::set_app_data_dir(std::optional<std::filesystem::path> dir) {
  std::lock_guard lk(mu_);
  data_dir_ = std::move(dir);
}
void FakeHost::set_app_config_dir(std::optional<std::filesystem::path> dir) {
  std::lock_guard lk(mu_);
  config_dir_ = std::move(dir);
}
void FakeHost::set_app_log_dir(std::optional<std::filesystem::path> dir) {
  std::lock_guard lk(mu_);
  log_dir_ = std::move(dir);
}
void FakeHost::set_max_kdf_memory_kib(std::optional<std::uint32_t> kib) {
  std::lock_guard lk(mu_);
  kdf_cap_ = kib;
}
void FakeHost::set_sole_vault_id(std::optional<VaultId> id) {
  std::lock_guard lk(mu_);
  sole_ = id;
}

std::vector<FakeHost::Event> FakeHost::events() const {
  std::lock_guard lk(mu_);
  return events_;
}
// Matches the whole name exactly and keeps emission order; no match gives an empty vector.
std::vector<FakeHost::Event> FakeHost::events_named(std::string_view name) const {
  std::lock_guard lk(mu_);
  std::vector<Event> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}
// Drops only the log; directories, clocks, cap and vault id keep their values.
void FakeHost::clear_events() {
  std::lock_guard lk(mu_);
  events_.clear();
}

std::optional<std::filesystem::path> FakeHost::app_data_dir() const {
  std::lock_guard lk(mu_);
  return data_dir_;
}
std::optional<std::filesystem::path> FakeHost::app_config_dir() const {
  std::lock_guard lk(mu_);
  return config_dir_;
}
std::optional<std::filesystem::path> FakeHost::app_log_dir() const {
  std::lock_guard lk(mu_);
  return log_dir_;
}
// Const because the interface has it so; mu_ and events_ are mutable for this. The name is copied
// into an owned string, since the view may not outlive the call.
void FakeHost::emit(std::string_view event, EventPayload payload) const {
  std::lock_guard lk(mu_);
  events_.push_back(Event{std::string(event), std::move(payload)});
}
std::optional<std::uint32_t> FakeHost::max_kdf_memory_kib() const {
  std::lock_guard lk(mu_);
  return kdf_cap_;
}
std::optional<VaultId> FakeHost::sole_vault_id() const {
  std::lock_guard lk(mu_);
  return sole_;
}

}  // namespace kelo_core::testing
