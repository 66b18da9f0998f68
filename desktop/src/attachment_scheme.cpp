/*
 * Answers attachment requests from webviews off the calling thread. The handler moves label and
 * URI into a blocking task, which checks the label, extracts the id and reads the attachment
 * through the managed vault state and host. Each failure maps to its own status: 403, 400 or 500.
 * The task refers to the app by reference, so the app must outlive it.
 */
#include "desktop/attachment_scheme.hpp"

#include <memory>
#include <utility>

#include "desktop/app.hpp"
#include "desktop/desktop_host.hpp"
#include "kelo/log/log.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_format/std_vault_io.hpp"

namespace desktop {

namespace {
constexpr std::string_view kSchemeTarget = "kelo_desktop_lib::attachment_scheme";
}  // namespace

// Two labels must match exactly, notes by prefix: "note-7" passes, while "note" and "main2" do
// not.
bool attachment_label_allowed(std::string_view label) noexcept {
  return label == "main" || label == "pdf-export" || label.starts_with("note-");
}

kelo_core::plugins::attachments::SchemeResponse attachment_scheme_response(App& app, std::string_view label,
                                                                           std::string_view uri) {
  namespace att = kelo_core::plugins::attachments;
  // Comes before the URI is parsed, so a webview outside the list gets 403 even when its URI is
  // malformed.
  if (!attachment_label_allowed(label)) {
    kelo::log::warn(kSchemeTarget, "attachment:// request from a webview outside the allowlist rejected",
                    {{"stage", "scheme_label_check"}, {"status", 403}});
    return att::forbidden();
  }
  auto id = att::extract_id(uri);
  if (!id) {
    kelo::log::debug(kSchemeTarget, "attachment:// request without an attachment id",
                     {{"stage", "scheme_id_parse"}, {"status", 400}});
    return att::bad_request();
  }
  const auto state = app.states().get<kelo_core::VaultRuntimeState>();
  const auto host = app.states().get<DesktopHost>();
  if (!state || !host) return att::server_error();
  static kelo_core::NoopHooks no_hooks;
  const auto io = desktop_vault_io(app);
  const kelo_core::CommandEnv env{app.runtime(), *state, *host, *io, no_hooks};
  auto answer = att::attachment_scheme_answer(env, *id);
  // Only a locked vault is told apart here; any other read error falls through to the 500 below.
  if (!answer && answer.error() == att::AttachmentReadError::Locked) {
    kelo::log::debug(kSchemeTarget, "attachment:// request while no vault is unlocked",
                     {{"stage", "scheme_slot_check"}, {"status", 403}});
    kelo::wipe_string(*id);
    return att::forbidden();
  }
  auto response = answer ? std::move(*answer) : att::server_error();
  kelo::wipe_string(*id);
  return response;
}

void handle_attachment_request(App& app, std::string label, std::string uri, AttachmentResponder respond) {
  // Answers 500 when dropped unanswered (a task the pool drops or one that
  // throws), so no request is left waiting.
  struct Once {
    AttachmentResponder respond;
    bool answered = false;
    void operator()(kelo_core::plugins::attachments::SchemeResponse r) {
      // Set before the call, so a responder that throws is not called again by the destructor.
      answered = true;
      respond(std::move(r));
    }
    ~Once() {
      if (!answered) respond(kelo_core::plugins::attachments::server_error());
    }
  };
  // Shared so that copies of the task's closure hold one responder, and the fallback runs only
  // when the last copy goes.
  auto once = std::make_shared<Once>(std::move(respond));
  (void)app.runtime().spawn_blocking([&app, label = std::move(label), uri = std::move(uri), once] {
    (*once)(attachment_scheme_response(app, label, uri));
  });
}

}  // namespace desktop
