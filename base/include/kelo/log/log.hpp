// Structured logging for the whole program: one event per noteworthy step,
// with a target (the module path of the code that logs), a level, an
// optional human-readable message and named fields, among them a stable
// snake_case `event` code. Every layer but the pure protocol layer logs
// through here; where the events go (console, the diagnostic log file) is
// decided once at start-up by installing a Subscriber.
//
// Secrets never become a field: the wiping containers have no conversion to
// a field value, and callers log ids, kinds and counts, never contents.
//
// Thread safety: every function may be called from any thread; a Subscriber
// is immutable once installed and its outputs serialise their own writes.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "kelo/zeroizing.hpp"

namespace kelo::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// A value written in its debug form: bare, without quotes (an enum variant
// name such as an IoFailureKind).
struct Debug {
  std::string text;
};

struct Field {
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, bool, Debug>;

  Field(std::string_view n, std::string_view v) : name(n), value(std::string(v)) {}
  Field(std::string_view n, const char* v) : name(n), value(std::string(v)) {}
  Field(std::string_view n, const std::string& v) : name(n), value(v) {}
  Field(std::string_view n, Debug v) : name(n), value(std::move(v)) {}
  template <class I>
    requires std::integral<I>
  Field(std::string_view n, I v) : name(n), value(make_integral(v)) {}

  // Secret containers are never logged.
  Field(std::string_view, const SecretString&) = delete;
  Field(std::string_view, const SecretBytes&) = delete;
  template <std::size_t N>
  Field(std::string_view, const SecretArray<N>&) = delete;

  std::string_view name;
  Value value;

 private:
  template <class I>
  static Value make_integral(I v) {
    if constexpr (std::same_as<I, bool>) {
      return v;
    } else if constexpr (std::is_signed_v<I>) {
      return static_cast<std::int64_t>(v);
    } else {
      return static_cast<std::uint64_t>(v);
    }
  }
};

using Fields = std::initializer_list<Field>;

// Which levels of a target pass: "off" passes nothing, "trace" everything.
enum class LevelFilter : std::uint8_t { Off, Error, Warn, Info, Debug, Trace };

// Per target, the most specific (longest) matching prefix decides; a target
// no directive names takes the default.
class TargetFilter {
 public:
  explicit TargetFilter(LevelFilter fallback = LevelFilter::Off) : fallback_(fallback) {}
  TargetFilter& with(std::string target_prefix, LevelFilter max);
  bool accepts(Level level, std::string_view target) const noexcept;

  // The directive syntax of the console filter: comma-separated entries, each
  // a level ("info"), a target ("kelo_core", meaning trace) or target=level.
  // Nothing for text that does not parse.
  static std::optional<TargetFilter> parse(std::string_view directives);

 private:
  struct Directive {
    std::string prefix;
    LevelFilter max;
  };
  std::vector<Directive> directives_;
  LevelFilter fallback_;
};

// The diagnostic log file's rule: nothing from other libraries; the
// application's own targets at INFO and above; the agent module at DEBUG.
TargetFilter file_filter();

// One formatted record line, ending with LF: RFC 3339 UTC time with
// microseconds, the level in five characters, the target and ": ", the
// message, then the fields as name=value. `ansi` colours level and target.
std::string format_record(std::chrono::system_clock::time_point time, Level level,
                          std::string_view target, std::string_view message, Fields fields,
                          bool ansi);

// One destination of events.
struct Output {
  TargetFilter filter;
  bool ansi = false;
  // Receives every accepted record, formatted, in one call.
  std::function<void(std::string_view line)> write;
  // Optional cheap check made before formatting (the file sink being off).
  std::function<bool()> active;
};

class Subscriber {
 public:
  explicit Subscriber(std::vector<Output> outputs) : outputs_(std::move(outputs)) {}
  bool enabled(Level level, std::string_view target) const noexcept;
  void dispatch(Level level, std::string_view target, std::string_view message,
                Fields fields) const;

 private:
  std::vector<Output> outputs_;
};

// Installs the process-wide subscriber. False, and nothing changes, when one
// is installed already.
bool install(std::shared_ptr<const Subscriber> subscriber);

// Tests only: while one lives, no process-wide subscriber is installed, so
// the next install() takes as at start-up; at its end the one before it is
// back. Scopes nest. What was installed inside stays allocated for the life
// of the process: other threads may still be logging into it.
class InstallScope {
 public:
  InstallScope();
  ~InstallScope();
  InstallScope(const InstallScope&) = delete;
  InstallScope& operator=(const InstallScope&) = delete;

 private:
  const Subscriber* previous_;
};

// Routes this thread's events to `subscriber` instead of the process-wide
// one while it lives (tests).
class ScopedSubscriber {
 public:
  explicit ScopedSubscriber(std::shared_ptr<const Subscriber> subscriber);
  ~ScopedSubscriber();
  ScopedSubscriber(const ScopedSubscriber&) = delete;
  ScopedSubscriber& operator=(const ScopedSubscriber&) = delete;

 private:
  std::shared_ptr<const Subscriber> subscriber_;
  const Subscriber* previous_;
};

bool enabled(Level level, std::string_view target) noexcept;
// `message` may be empty: the event then carries only its fields.
void event(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Error, target, message, fields);
}

}  // namespace kelo::log
