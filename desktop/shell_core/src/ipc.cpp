#include "desktop/ipc.hpp"

#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "desktop/app.hpp"
#include "desktop/command_authority.hpp"
#include "ipc_internal.hpp"
#include "kelo/command_error.hpp"
#include "kelo/log/crash.hpp"
#include "kelo/log/log.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo/zeroizing.hpp"

namespace desktop {

namespace {
constexpr std::string_view kIpcTimingTarget = "kelo_desktop_lib::ipc";
}  // namespace

namespace detail {

// The one answer of a call: the first answer wins, later ones are dropped.
struct CallSlot {
  explicit CallSlot(IpcCompletion done) : done(std::move(done)) {}

  void answer(IpcAnswer a) {
    IpcCompletion f;
    {
      std::lock_guard lock(mu);
      if (!answered) {
        answered = true;
        f = std::move(done);
      }
    }
    if (f) f(std::move(a));  // outside the lock: the completion may take its time
    // An answer may carry note text: whatever is left of it here (a dropped
    // answer, or the short-string bytes a move leaves behind) is wiped.
    kelo::wipe_string(a.json);
  }

  std::mutex mu;
  bool answered = false;
  IpcCompletion done;
};

std::shared_ptr<CallSlot> make_call_slot(IpcCompletion done) {
  return std::make_shared<CallSlot>(std::move(done));
}

}  // namespace detail

namespace {

// Text from a page or a command may hold invalid UTF-8; it is replaced
// rather than allowed to throw out of the dispatcher.
std::string dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Length of the UTF-8 sequence at text[i] and whether it is well formed.
// A malformed sequence ends at the first byte that cannot continue it, so
// that byte is read again as a start, as the JSON writer's decoder does.
std::size_t utf8_sequence(std::string_view text, std::size_t i, bool& well_formed) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  well_formed = true;
  if (lead < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) need = 2;
  else if (lead == 0xE0) need = 3, lo = 0xA0;
  else if (lead == 0xED) need = 3, hi = 0x9F;
  else if (lead >= 0xE1 && lead <= 0xEF) need = 3;
  else if (lead == 0xF0) need = 4, lo = 0x90;
  else if (lead >= 0xF1 && lead <= 0xF3) need = 4;
  else if (lead == 0xF4) need = 4, hi = 0x8F;
  if (need == 0) {
    well_formed = false;
    return 1;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= text.size()) {  // cut off by the end of the text
      well_formed = false;
      return text.size() - i;
    }
    const unsigned char b = byte(i + k);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) {
      well_formed = false;
      return k;
    }
  }
  return need;
}

// Feeds `put` the pieces of `text` as a JSON string, quotes included.
template <class Put>
void json_string_pieces(std::string_view text, Put&& put) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  put(std::string_view("\"", 1));
  std::size_t i = 0;
  while (i < text.size()) {
    bool well_formed = true;
    const std::size_t n = utf8_sequence(text, i, well_formed);
    if (!well_formed) {
      put(kReplacement);
    } else if (n > 1) {
      put(text.substr(i, n));
    } else {
      const char c = text[i];
      switch (c) {
        case '"': put(std::string_view("\\\"", 2)); break;
        case '\\': put(std::string_view("\\\\", 2)); break;
        case '\b': put(std::string_view("\\b", 2)); break;
        case '\t': put(std::string_view("\\t", 2)); break;
        case '\n': put(std::string_view("\\n", 2)); break;
        case '\f': put(std::string_view("\\f", 2)); break;
        case '\r': put(std::string_view("\\r", 2)); break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            const char esc[6] = {'\\', 'u', '0', '0', kHex[(c >> 4) & 0xF], kHex[c & 0xF]};
            put(std::string_view(esc, sizeof esc));
          } else {
            put(std::string_view(&text[i], 1));
          }
      }
    }
    i += n;
  }
  put(std::string_view("\"", 1));
}

}  // namespace

std::string json_string_text(std::string_view text) {
  std::size_t size = 0;
  json_string_pieces(text, [&](std::string_view piece) { size += piece.size(); });
  std::string out;
  out.reserve(size);
  json_string_pieces(text, [&](std::string_view piece) { out.append(piece); });
  return out;
}

std::string_view to_string(ShellError e) noexcept {
  return KELO_ENUM_NAMES(ShellError, KELO_SHELL_ERROR_KINDS).name(e, "CommandFailed");
}

std::string shell_error_json(ShellError error, std::string_view detail) {
  if (detail.empty()) return dump(kelo::command_error_json(to_string(error)));
  return dump(kelo::command_error_json(to_string(error), std::string(detail)));
}

Responder::Responder(std::shared_ptr<detail::CallSlot> slot) : slot_(std::move(slot)) {}
Responder::Responder(Responder&& other) noexcept : slot_(std::move(other.slot_)) {}

Responder::~Responder() {
  if (slot_ && !answered()) fail(ShellError::CommandDropped);
}

void Responder::resolve(const nlohmann::json& result) {
  if (slot_) slot_->answer({true, dump(result)});
}
void Responder::resolve_text(std::string json_text) {
  if (slot_) slot_->answer({true, std::move(json_text)});
}
void Responder::resolve_secret_text(std::string_view text) {
  if (slot_) slot_->answer({true, json_string_text(text)});
}
void Responder::reject(const nlohmann::json& error) {
  if (slot_) slot_->answer({false, dump(error)});
}
void Responder::fail(ShellError error, std::string_view detail) {
  if (slot_) slot_->answer({false, shell_error_json(error, detail)});
}

bool Responder::answered() const {
  if (!slot_) return true;  // moved from: nothing left to answer
  std::lock_guard lock(slot_->mu);
  return slot_->answered;
}

Invocation::Invocation(App& app, const IpcCall& call, std::shared_ptr<nlohmann::json> args,
                       CommandScopes scopes, Responder responder)
    : app_(app),
      call_(call),
      args_(std::move(args)),
      scopes_(std::move(scopes)),
      responder_(std::make_unique<Responder>(std::move(responder))) {}

void Invocation::resolve(const nlohmann::json& result) {
  if (responder_) responder_->resolve(result);
}
void Invocation::resolve_text(std::string json_text) {
  if (responder_) responder_->resolve_text(std::move(json_text));
}
void Invocation::reject(const nlohmann::json& error) {
  if (responder_) responder_->reject(error);
}
void Invocation::fail(ShellError error, std::string_view detail) {
  if (responder_) responder_->fail(error, detail);
}

Responder Invocation::take_responder() {
  if (!responder_) return Responder(nullptr);  // already handed over: answers nothing
  Responder out(std::move(*responder_));
  responder_.reset();
  return out;
}

void Invocation::spawn(std::move_only_function<void(Responder&)> body, std::source_location where) {
  if (!responder_) return;
  // How long a call waited for a worker and ran there, for a debug log
  // that tells a slow command from a slow bridge.
  const auto queued = std::chrono::steady_clock::now();
  auto task = [r = take_responder(), body = std::move(body), where, queued,
               name = command_key(plugin(), command())]() mutable {
    const auto began = std::chrono::steady_clock::now();
    try {
      body(r);
    } catch (...) {
      kelo::log::crash::record_task_failure(where);
      r.fail(ShellError::CommandFailed);  // ignored when the body answered before throwing
    }
    if (kelo::log::enabled(kelo::log::Level::Debug, kIpcTimingTarget)) {
      const auto us = [](auto d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); };
      kelo::log::debug(kIpcTimingTarget, "command ran",
                       {{"event", "command_timing"},
                        {"command", name},
                        {"queued_us", us(began - queued)},
                        {"ran_us", us(std::chrono::steady_clock::now() - began)}});
    }
  };
  // A pool that is shut down destroys the task unrun; its responder then
  // answers CommandDropped.
  app_.runtime().workers().post(std::move(task));
}

}  // namespace desktop
