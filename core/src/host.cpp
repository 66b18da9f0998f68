/*
 * Renders event payloads as JSON, supplies default answers for optional host facts, reads the wall
 * and steady clocks, and checks event names. A payload takes one of two routes over the same
 * variant: to_json_text writes text directly, while to_json builds a JSON value. Both must handle
 * every alternative, so a new payload kind needs a branch in each visitor.
 */
#include "kelo_core/host.hpp"

#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

namespace kelo_core {

namespace {

// Text that is not valid UTF-8 must not make emission fail: broken bytes are
// replaced with U+FFFD.
std::string json_text(const nlohmann::json& j) {
  // An indent of -1 keeps the output on one line, and the false leaves non-ASCII characters
  // unescaped.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string EventPayload::to_json_text() const {
  struct Visitor {
    std::string operator()(const Empty&) const { return "null"; }
    std::string operator()(const Number& n) const { return std::to_string(n.value); }
    std::string operator()(const Text& t) const { return json_text(t.value); }
    std::string operator()(const TextList& l) const { return json_text(l.items); }
    // The keys are fixed text and the counts plain digits, so only the phase needs JSON quoting
    // and escaping.
    std::string operator()(const Progress& p) const {
      return "{\"done\":" + std::to_string(p.done) + ",\"total\":" + std::to_string(p.total) +
             ",\"phase\":" + json_text(p.phase) + "}";
    }
    // Passed on without parsing, so whoever fills Json must supply valid JSON; to_json below does
    // parse it.
    std::string operator()(const Json& j) const { return j.text; }
  };
  return std::visit(Visitor{}, value);
}

void to_json(nlohmann::json& j, const EventPayload& payload) {
  struct Visitor {
    nlohmann::json operator()(const EventPayload::Empty&) const { return nullptr; }
    nlohmann::json operator()(const EventPayload::Number& n) const { return n.value; }
    nlohmann::json operator()(const EventPayload::Text& t) const { return t.value; }
    nlohmann::json operator()(const EventPayload::TextList& l) const {
      return nlohmann::json(l.items);
    }
    nlohmann::json operator()(const EventPayload::Progress& p) const {
      return nlohmann::json{{"done", p.done}, {"total", p.total}, {"phase", p.phase}};
    }
    nlohmann::json operator()(const EventPayload::Json& j) const {
      // The false turns exceptions off: broken text such as "[1," yields a discarded value, which
      // becomes null.
      auto parsed = nlohmann::json::parse(j.text, nullptr, false);
      return parsed.is_discarded() ? nlohmann::json(nullptr) : parsed;
    }
  };
  j = std::visit(Visitor{}, payload.value);
}

std::uint64_t HostCtx::now_unix_secs() const { return now_unix_millis() / 1000; }
std::optional<std::filesystem::path> HostCtx::app_log_dir() const { return std::nullopt; }

std::optional<std::uint32_t> HostCtx::max_kdf_memory_kib() const { return std::nullopt; }
std::optional<VaultId> HostCtx::sole_vault_id() const { return std::nullopt; }

std::uint64_t system_unix_millis() noexcept {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0, since a negative count would wrap to a huge unsigned number.
  if (since.count() < 0) return 0;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000 +
         static_cast<std::uint64_t>(nanos.count()) / 1000000;
}

std::uint64_t process_monotonic_millis() noexcept {
  // A function-local static is initialised exactly once even under
  // concurrent first calls.
  static const auto origin = std::chrono::steady_clock::now();
  // The first call fixes the origin and returns about 0, so values compare only within one
  // process.
  auto elapsed = std::chrono::steady_clock::now() - origin;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

bool is_deliverable_event_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace kelo_core
