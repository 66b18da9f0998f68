// An IPC call from a page and its answer. A page calls a command addressed as
// "plugin:" + plugin + "|" + command with a JSON object of arguments; the
// answer is the command's JSON result or an error object {"detail","kind"}
// (the command's own, or the shell's for calls that never reach a body).
//
// Thread safety: Responder and Invocation belong to one call; a Responder may
// be moved to and answered from any thread.
#pragma once

#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kelo/enum_names.hpp"

#include "desktop/command_authority.hpp"

namespace desktop {

class App;

struct IpcCall {
  std::string window_label;
  std::string webview_label;
  CallOrigin origin;
  std::string plugin;
  std::string command;
  std::string args_json = "{}";  // a JSON object, camelCase keys
};

struct IpcAnswer {
  bool ok = false;
  std::string json;  // the result, or the error object
  friend bool operator==(const IpcAnswer&, const IpcAnswer&) = default;
};

// Called exactly once per call, on the thread that answers it (the
// delivering thread for refusals and direct commands, a worker otherwise).
using IpcCompletion = std::move_only_function<void(IpcAnswer)>;

// The shell's own answers, for calls whose body does not run or ends without
// an answer of its own.
#define KELO_SHELL_ERROR_KINDS(X)                                                               \
  X(CommandNotAllowed) /* the authority refused the caller (detail: the key) */                 \
  X(MissingCommand) /* no plugin answers this command (detail: the key) */                      \
  X(InvalidArgs) /* the arguments are not a JSON object, or a member is missing or mistyped */  \
  X(StateNotManaged) /* a state the command needs is not under management (detail: its name) */ \
  X(CommandFailed) /* the body ended by an exception */                                         \
  X(CommandDropped) /* the body ended without answering, or its task was dropped */
enum class ShellError { KELO_SHELL_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };

std::string_view to_string(ShellError error) noexcept;

// The error object of a shell error, as JSON text.
std::string shell_error_json(ShellError error, std::string_view detail = {});

// `text` as a JSON string, byte for byte as the answers' JSON writer puts it
// (invalid UTF-8 replaced by U+FFFD), written straight into one buffer sized
// for it: no intermediate copy of the text is left behind to free unwiped.
std::string json_string_text(std::string_view text);

namespace detail {
struct CallSlot;
}

// Answers one call exactly once. A Responder destroyed unanswered answers
// CommandDropped, so a task dropped by a pool shutdown still answers.
class Responder {
 public:
  explicit Responder(std::shared_ptr<detail::CallSlot> slot);
  Responder(Responder&&) noexcept;
  Responder& operator=(Responder&&) = delete;
  Responder(const Responder&) = delete;
  ~Responder();

  void resolve(const nlohmann::json& result);
  // A result the core wrote as JSON text itself (its key order kept).
  void resolve_text(std::string json_text);
  // A result that is secret text (a note's markdown) answered as a JSON
  // string; the caller keeps and wipes its own copy.
  void resolve_secret_text(std::string_view text);
  // `error` is the command's error object (kelo::command_error_json).
  void reject(const nlohmann::json& error);
  void fail(ShellError error, std::string_view detail = {});
  // Later answers are ignored; returns whether this call has been answered.
  bool answered() const;

 private:
  std::shared_ptr<detail::CallSlot> slot_;
};

// What a plugin's command handler gets: the call that passed the authority,
// its parsed arguments, the scopes of the matching grants, and the means to
// answer directly or from a task on the worker pool. It lives only while the
// handler runs: a task takes what it needs (shared_args, a copy of the
// scopes, the responder through spawn).
class Invocation {
 public:
  Invocation(App& app, const IpcCall& call, std::shared_ptr<nlohmann::json> args, CommandScopes scopes,
             Responder responder);
  Invocation(const Invocation&) = delete;
  Invocation& operator=(const Invocation&) = delete;

  std::string_view plugin() const { return call_.plugin; }
  std::string_view command() const { return call_.command; }
  std::string_view window_label() const { return call_.window_label; }
  std::string_view webview_label() const { return call_.webview_label; }
  const nlohmann::json& args() const { return *args_; }
  // Writable, for a handler that moves a secret out of its argument and
  // wipes the member there (command_args.hpp), before any task shares them.
  nlohmann::json& mutable_args() { return *args_; }
  // The call's argument text: wiped once it was parsed.
  std::string_view args_text() const { return call_.args_json; }
  // Shared, so a task can keep the arguments past the handler's return.
  std::shared_ptr<const nlohmann::json> shared_args() const { return args_; }
  const CommandScopes& scopes() const { return scopes_; }
  App& app() const { return app_; }

  // Direct answers, on the delivering thread; ignored once the responder
  // has been handed over.
  void resolve(const nlohmann::json& result);
  // A result the core wrote as JSON text itself (its key order kept).
  void resolve_text(std::string json_text);
  void reject(const nlohmann::json& error);
  void fail(ShellError error, std::string_view detail = {});

  // Runs `body` as a task on the worker pool; the task answers through the
  // responder it is given. An exception escaping `body` answers
  // CommandFailed and writes the crash record (located at the spawn); a
  // task the pool drops answers CommandDropped.
  void spawn(std::move_only_function<void(Responder&)> body,
             std::source_location where = std::source_location::current());

  // Hands the responder over (at most once), for bodies that answer later
  // by other means.
  Responder take_responder();
  bool has_responder() const { return responder_ != nullptr; }

 private:
  App& app_;
  const IpcCall& call_;
  std::shared_ptr<nlohmann::json> args_;
  CommandScopes scopes_;
  std::unique_ptr<Responder> responder_;
};

// A plugin's command handler: compares the command name with its own names
// exactly and answers; returns false, without answering, for a name that is
// not the plugin's.
using CommandHandler = std::function<bool(Invocation&)>;

}  // namespace desktop
