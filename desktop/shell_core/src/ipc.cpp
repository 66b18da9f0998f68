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
      if (answered) return;
      answered = true;
      f = std::move(done);
    }
    if (f) f(std::move(a));  // outside the lock: the completion may take its time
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

}  // namespace

std::string_view to_string(ShellError e) noexcept {
  switch (e) {
    case ShellError::CommandNotAllowed: return "CommandNotAllowed";
    case ShellError::MissingCommand: return "MissingCommand";
    case ShellError::InvalidArgs: return "InvalidArgs";
    case ShellError::StateNotManaged: return "StateNotManaged";
    case ShellError::CommandFailed: return "CommandFailed";
    case ShellError::CommandDropped: return "CommandDropped";
  }
  return "CommandFailed";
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
