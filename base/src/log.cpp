/*
 * Routes log events to the outputs of a subscriber. An event goes to the calling thread's override
 * if one is set, otherwise to the process-wide subscriber, and is dropped when there is neither.
 * Dispatch then asks each output's filter and optional active check, formats the record, and hands
 * the line to the output's write callback. Filters are built in code or parsed from a
 * comma-separated string, and the longest matching target prefix decides the level.
 */
#include "kelo/log/log.hpp"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace kelo::log {

namespace {

// Not an owner; install keeps the subscriber alive. The release store there pairs with the acquire
// load in current, so a thread that sees the pointer also sees the finished object.
std::atomic<const Subscriber*> g_global{nullptr};
thread_local const Subscriber* t_override = nullptr;

const Subscriber* current() noexcept {
  if (t_override != nullptr) return t_override;
  return g_global.load(std::memory_order_acquire);
}

bool level_passes(Level level, LevelFilter max) noexcept {
  if (max == LevelFilter::Off) return false;
  // Error (4) passes every filter but Off; Trace (0) only Trace.
  return static_cast<int>(level) >= 5 - static_cast<int>(max);
}

std::optional<LevelFilter> parse_level(std::string_view text) {
  std::string lower;
  // Folds ASCII by hand, so the result does not depend on the locale: 'W' (87) becomes 'w' (119).
  for (char c : text) lower.push_back(static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c));
  if (lower == "off") return LevelFilter::Off;
  if (lower == "error") return LevelFilter::Error;
  if (lower == "warn") return LevelFilter::Warn;
  if (lower == "info") return LevelFilter::Info;
  if (lower == "debug") return LevelFilter::Debug;
  if (lower == "trace") return LevelFilter::Trace;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Indexed by the numeric value of Level, as is the colour table, so the order must follow the
// enum. Names are padded to five characters to keep targets aligned.
constexpr std::string_view kLevelText[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
constexpr std::string_view kLevelColour[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m",
                                             "\x1b[31m"};

void append_time(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  long frac = static_cast<long>(micros % 1000000);
  // Division truncates toward zero, so times before the epoch leave a negative remainder. One
  // microsecond before it gives secs 0 and frac -1, corrected to secs -1 and frac 999999.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  out += buf;
}

// Quoted with escapes, so a value can never end the field or the line.
void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// Message text and debug forms are the code's own, but a stray line break
// would still split a record in two.
void append_single_line(std::string& out, std::string_view s) {
  for (char c : s) out.push_back(c == '\n' || c == '\r' ? ' ' : c);
}

// Only strings are quoted. Debug text stays bare and merely loses its line breaks, so it may
// contain spaces or quotes.
void append_value(std::string& out, const Field::Value& v) {
  struct Visitor {
    std::string& out;
    void operator()(const std::string& s) const { append_quoted(out, s); }
    void operator()(std::int64_t i) const { out += std::to_string(i); }
    void operator()(std::uint64_t u) const { out += std::to_string(u); }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(const Debug& d) const { append_single_line(out, d.text); }
  };
  std::visit(Visitor{out}, v);
}

}  // namespace

TargetFilter& TargetFilter::with(std::string target_prefix, LevelFilter max) {
  directives_.push_back({std::move(target_prefix), max});
  return *this;
}

// Prefixes are compared as plain text, so "kelo_core" also matches "kelo_core2". Among matches the
// longest wins, and >= lets a later directive replace an earlier one of equal length. The fallback
// applies when none matches.
bool TargetFilter::accepts(Level level, std::string_view target) const noexcept {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (target.starts_with(d.prefix) && (best == nullptr || d.prefix.size() >= best->prefix.size()))
      best = &d;
  }
  return level_passes(level, best != nullptr ? best->max : fallback_);
}

// A bare level sets the fallback, a bare target is let through at Trace, and target=level sets
// both. "warn,db=debug" gives debug for targets starting with "db" and warn for the rest. One
// malformed entry rejects the whole string, and so does a string with no entries, such as " , ".
std::optional<TargetFilter> TargetFilter::parse(std::string_view directives) {
  TargetFilter filter(LevelFilter::Off);
  bool any = false;
  while (!directives.empty()) {
    const auto comma = directives.find(',');
    const std::string_view entry = trim(directives.substr(0, comma));
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (entry.empty()) continue;
    any = true;
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) {
      // Level names are tried first, so a bare "info" is never taken as a target.
      if (auto level = parse_level(entry)) {
        filter.fallback_ = *level;
      } else if (valid_target(entry)) {
        filter.with(std::string(entry), LevelFilter::Trace);
      } else {
        return std::nullopt;
      }
      continue;
    }
    const std::string_view target = trim(entry.substr(0, eq));
    const auto level = parse_level(trim(entry.substr(eq + 1)));
    if (!level || !valid_target(target)) return std::nullopt;
    filter.with(std::string(target), *level);
  }
  if (!any) return std::nullopt;
  return filter;
}

TargetFilter file_filter() {
  TargetFilter f(LevelFilter::Off);
  for (const char* own :
       {"kelo::", "vault_migrate", "kelo_core", "kelo_desktop_lib", "kelo_format", "protocol"})
    f.with(own, LevelFilter::Info);
  // Longer than "kelo_core", so it wins for agent targets regardless of the order in which the
  // directives were added.
  f.with("kelo_core::agent", LevelFilter::Debug);
  return f;
}

std::string format_record(std::chrono::system_clock::time_point time, Level level,
                          std::string_view target, std::string_view message, Fields fields,
                          bool ansi) {
  std::string out;
  out.reserve(128);
  append_time(out, time);
  out.push_back(' ');
  const auto li = static_cast<std::size_t>(level);
  if (ansi) out += kLevelColour[li];
  out += kLevelText[li];
  // Ends the level's colour, then dims the target; the reset after the colon ends the dimming.
  if (ansi) out += "\x1b[0m\x1b[2m";
  out.push_back(' ');
  out += target;
  out += ':';
  if (ansi) out += "\x1b[0m";
  out.push_back(' ');
  // Tracks whether a separator is due, so a record with an empty message does not get two spaces
  // before its first field.
  bool first = true;
  if (!message.empty()) {
    append_single_line(out, message);
    first = false;
  }
  for (const auto& f : fields) {
    if (!first) out.push_back(' ');
    first = false;
    out += f.name;
    out.push_back('=');
    append_value(out, f.value);
  }
  out.push_back('\n');
  return out;
}

// An output without an active callback counts as active.
bool Subscriber::enabled(Level level, std::string_view target) const noexcept {
  for (const auto& o : outputs_) {
    if (o.filter.accepts(level, target) && (!o.active || o.active())) return true;
  }
  return false;
}

void Subscriber::dispatch(Level level, std::string_view target, std::string_view message,
                          Fields fields) const {
  // Taken once, so the same event carries the same timestamp in each output.
  const auto now = std::chrono::system_clock::now();
  std::optional<std::string> plain;
  std::optional<std::string> coloured;
  for (const auto& o : outputs_) {
    if (!o.filter.accepts(level, target) || (o.active && !o.active()) || !o.write) continue;
    // Each style is formatted when the first output needs it and reused by later ones. With no
    // accepting output, nothing is formatted.
    auto& line = o.ansi ? coloured : plain;
    if (!line) line = format_record(now, level, target, message, fields, o.ansi);
    o.write(*line);
  }
}

namespace {

// Orders installs and install scopes; events read g_global without it.
std::mutex& install_mutex() {
  // Never deleted, so threads still running during exit cannot meet a destroyed mutex.
  static auto* mu = new std::mutex();  // lives for the process
  return *mu;
}

}  // namespace

bool install(std::shared_ptr<const Subscriber> subscriber) {
  // Kept for the life of the process: events may arrive from any thread
  // until the very end.
  static auto* keep = new std::vector<std::shared_ptr<const Subscriber>>();
  // Read before the move further down empties the shared_ptr.
  const Subscriber* raw = subscriber.get();
  if (raw == nullptr) return false;
  std::lock_guard lock(install_mutex());
  // Check and store happen under one lock, so of two racing installs only one succeeds.
  if (g_global.load(std::memory_order_acquire) != nullptr) return false;
  // Ownership is secured before the pointer is published. If push_back throws, the global is still
  // null.
  keep->push_back(std::move(subscriber));
  g_global.store(raw, std::memory_order_release);
  return true;
}

// Sets the global subscriber aside so that install can succeed again inside the scope. The
// destructor puts the old one back, so scopes must end in reverse order. A subscriber installed
// meanwhile stays owned by install's list.
InstallScope::InstallScope() {
  std::lock_guard lock(install_mutex());
  previous_ = g_global.exchange(nullptr, std::memory_order_acq_rel);
}

InstallScope::~InstallScope() {
  std::lock_guard lock(install_mutex());
  g_global.store(previous_, std::memory_order_release);
}

// The override is thread-local, so the scope must end on the thread that began it, and nested
// scopes in reverse order. subscriber_ keeps the object alive while t_override points at it. A
// null subscriber makes current fall back to the global one.
ScopedSubscriber::ScopedSubscriber(std::shared_ptr<const Subscriber> subscriber)
    : subscriber_(std::move(subscriber)), previous_(t_override) {
  t_override = subscriber_.get();
}

// The body runs before subscriber_ is released, so the override never points at a subscriber this
// scope has let go.
ScopedSubscriber::~ScopedSubscriber() { t_override = previous_; }

bool enabled(Level level, std::string_view target) noexcept {
  const Subscriber* s = current();
  return s != nullptr && s->enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message, Fields fields) {
  const Subscriber* s = current();
  if (s == nullptr) return;
  try {
    s->dispatch(level, target, message, fields);
  } catch (...) {
    // A logger cannot log its own failures; the record is lost.
  }
}

}  // namespace kelo::log
