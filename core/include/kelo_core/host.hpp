// The host context: the one interface through which a core operation reaches
// its surroundings: where the application's data and configuration live, the
// clocks, an optional cap on key-derivation memory, an optional fixed vault,
// and emission of a named event with a small JSON payload to the web UI.
// Core code reads time only through it, so tests drive the clocks.
//
// Thread safety: implementations are shared by all worker threads and must
// be safe to call concurrently.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo_core/vault_id.hpp"

namespace kelo_core {

// The payload of a host event. Serialises without a variant tag:
// Empty -> null, Number -> number, Text -> string, TextList -> array of
// strings, Progress -> {"done":d,"total":t,"phase":p} (keys in that order).
struct EventPayload {
  struct Empty {
    friend bool operator==(const Empty&, const Empty&) = default;
  };
  struct Number {
    std::uint32_t value = 0;
    friend bool operator==(const Number&, const Number&) = default;
  };
  struct Text {
    std::string value;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct TextList {
    std::vector<std::string> items;
    friend bool operator==(const TextList&, const TextList&) = default;
  };
  struct Progress {
    std::uint32_t done = 0;
    std::uint32_t total = 0;
    std::string phase;
    friend bool operator==(const Progress&, const Progress&) = default;
  };

  // A JSON document this program encoded itself, sent as it is.
  struct Json {
    std::string text;
    friend bool operator==(const Json&, const Json&) = default;
  };

  std::variant<Empty, Number, Text, TextList, Progress, Json> value;

  static EventPayload empty() { return {Empty{}}; }
  static EventPayload number(std::uint32_t n) { return {Number{n}}; }
  static EventPayload text(std::string s) { return {Text{std::move(s)}}; }
  static EventPayload text_list(std::vector<std::string> items) {
    return {TextList{std::move(items)}};
  }
  static EventPayload json(std::string text) { return {Json{std::move(text)}}; }
  static EventPayload progress(std::uint32_t done, std::uint32_t total, std::string phase) {
    return {Progress{done, total, std::move(phase)}};
  }

  // The exact JSON text that is emitted (Progress keys in declared order).
  std::string to_json_text() const;

  friend bool operator==(const EventPayload&, const EventPayload&) = default;
};

// As a JSON value. Note that a nlohmann::json object orders its keys, so use
// to_json_text() where the key order of Progress matters.
void to_json(nlohmann::json& j, const EventPayload& payload);

class HostCtx {
 public:
  virtual ~HostCtx() = default;

  // The base under which vaults live. Absent when unknown, which makes
  // every vault-root resolution fail.
  virtual std::optional<std::filesystem::path> app_data_dir() const = 0;
  // Where the device-wide JSON files live; absent when unknown.
  virtual std::optional<std::filesystem::path> app_config_dir() const = 0;
  // Where the diagnostic log and crash record live; absent when unknown.
  // Default: absent.
  virtual std::optional<std::filesystem::path> app_log_dir() const;
  // Sends a named event with its payload to the UI. Never fails: an event
  // the host cannot deliver (a name it refuses, a payload it cannot
  // serialise) is dropped.
  virtual void emit(std::string_view event, EventPayload payload) const = 0;
  // Wall-clock seconds since the Unix epoch. Default: now_unix_millis() / 1000.
  virtual std::uint64_t now_unix_secs() const;
  // Wall-clock milliseconds since the Unix epoch; 0 when the clock reads
  // before the epoch.
  virtual std::uint64_t now_unix_millis() const = 0;
  // The largest Argon2id memory cost (KiB) the host can serve; key
  // derivation from a stored vault refuses a larger cost. Default: no cap.
  virtual std::optional<std::uint32_t> max_kdf_memory_kib() const;
  // The vault to use when none is active. Default: none.
  virtual std::optional<VaultId> sole_vault_id() const;
  // Milliseconds from a fixed process-wide origin; never goes backwards.
  // For idle and rate-limit clocks, not for timestamps.
  virtual std::uint64_t monotonic_millis() const = 0;
};

// An inert host: no directories, discards events, every clock reads 0.
class NoopHost final : public HostCtx {
 public:
  std::optional<std::filesystem::path> app_data_dir() const override { return std::nullopt; }
  std::optional<std::filesystem::path> app_config_dir() const override { return std::nullopt; }
  void emit(std::string_view, EventPayload) const override {}
  std::uint64_t now_unix_millis() const override { return 0; }
  std::uint64_t monotonic_millis() const override { return 0; }
};

// The clocks a real host uses.
// System time: whole seconds * 1000 + nanoseconds / 1000000; 0 before 1970.
std::uint64_t system_unix_millis() noexcept;
// Milliseconds since one process-wide instant fixed on the first call
// (exactly once, also under concurrent first calls).
std::uint64_t process_monotonic_millis() noexcept;
// Event names a host can deliver: non-empty, letters, digits, "-", "/", ":",
// "_" only.
bool is_deliverable_event_name(std::string_view name) noexcept;

}  // namespace kelo_core
