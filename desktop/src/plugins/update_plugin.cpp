// The "update" plugin: the device-wide "auto_check" setting, checking the
// release endpoint and installing an offered release with progress events,
// then restarting. Errors are bare strings ("unreachable", "verification",
// "unsupported", "other"); every failure is logged with its stage.
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "desktop/update_prefs.hpp"
#include "desktop/update_release.hpp"
#include "desktop/updater.hpp"
#include "kelo/log/log.hpp"
#include "plugins/plugins.hpp"

namespace desktop::plugins {

namespace {

constexpr std::string_view kUpdateLogTarget = "kelo_desktop_lib::plugins::update";

// One install at a time in the whole process; set until the restart.
std::atomic<bool> g_install_in_flight{false};

// The install's call once the restart is under way: it is never answered,
// and goes with the application.
struct UpdateUnansweredCalls {
  // Guards calls; hold it while adding to the vector.
  std::mutex mu;
  std::vector<Responder> calls;
};

nlohmann::json update_error_text(update::UpdateFailureKind kind) {
  return nlohmann::json(std::string(update::check_error_text(kind)));
}

// Logs a failure of the configuration stage; the answer's text.
nlohmann::json update_config_failed(update::UpdateFailureKind kind, std::optional<kelo_format::IoFailureKind> io) {
  const std::string kind_name(update::failure_kind_name(kind));
  // The log line carries io_kind only when an I/O kind is known, so its absence means that the
  // failure did not come from the file system or that no kind was given.
  if (io) {
    kelo::log::warn(kUpdateLogTarget, "",
                    {{"event", "update_step_failed"},
                     {"stage", "config"},
                     {"kind", kind_name},
                     {"io_kind", std::string(kelo_format::to_string(*io))}});
  } else {
    kelo::log::warn(kUpdateLogTarget, "", {{"event", "update_step_failed"}, {"stage", "config"}, {"kind", kind_name}});
  }
  return update_error_text(kind);
}

// How far an install had come when a step failed. Both values go into the failure's log line.
struct UpdateProgressSoFar {
  std::uint64_t bytes = 0;
  std::uint64_t elapsed_ms = 0;
};

// Logs a failure of the updater at `stage` (a check always at "check"); the
// answer's text.
nlohmann::json update_failed(std::string_view stage, const update::UpdaterError& error,
                             std::optional<UpdateProgressSoFar> progress) {
  // One classification yields both the logged kind and the text of the answer, so the two cannot
  // disagree.
  const auto kind = update::classify(error.failure).kind;
  const std::string kind_name(update::failure_kind_name(kind));
  const std::string stage_text(stage);
  const std::string io = error.io ? std::string(kelo_format::to_string(*error.io)) : std::string();
  // The four branches differ only in which fields they log: io_kind needs an I/O error, bytes and
  // elapsed_ms need progress. A field without a value is left out rather than logged as empty or
  // 0. Failures of a check pass no progress.
  if (progress && error.io) {
    kelo::log::warn(kUpdateLogTarget, "",
                    {{"event", "update_step_failed"}, {"stage", stage_text}, {"kind", kind_name}, {"io_kind", io},
                     {"bytes", progress->bytes}, {"elapsed_ms", progress->elapsed_ms}});
  } else if (progress) {
    kelo::log::warn(kUpdateLogTarget, "",
                    {{"event", "update_step_failed"}, {"stage", stage_text}, {"kind", kind_name},
                     {"bytes", progress->bytes}, {"elapsed_ms", progress->elapsed_ms}});
  } else if (error.io) {
    kelo::log::warn(kUpdateLogTarget, "",
                    {{"event", "update_step_failed"}, {"stage", stage_text}, {"kind", kind_name}, {"io_kind", io}});
  } else {
    kelo::log::warn(kUpdateLogTarget, "", {{"event", "update_step_failed"}, {"stage", stage_text}, {"kind", kind_name}});
  }
  return update_error_text(kind);
}

// Both failures, no configuration directory and no usable path in it, are logged here. The error
// is the finished answer, so callers only pass it to reject and must not log it again.
kelo::Result<std::filesystem::path, nlohmann::json> update_prefs_path(const PluginTableOptions& o) {
  if (!o.dirs.config) return kelo::err(update_config_failed(update::UpdateFailureKind::Other, std::nullopt));
  auto path = update::prefs::path_in(*o.dirs.config);
  if (!path) return kelo::err(update_config_failed(update::UpdateFailureKind::Other, path.error()));
  return std::move(*path);
}

kelo::Result<update::Updater, nlohmann::json> updater_for(const PluginTableOptions& o) {
  // A settings function in the options takes precedence over the defaults. It is called for every
  // check and install, since no Updater is kept between commands.
  auto built = update::Updater::build(o.updater_settings ? o.updater_settings() : update::default_updater_settings());
  if (!built) return kelo::err(update_config_failed(built.error(), std::nullopt));
  return std::move(*built);
}

// An offered release without notes gives "notes": null, so the key is present whenever the kind is
// "available".
nlohmann::json update_status(const std::optional<update::Release>& offered) {
  if (!offered) return {{"kind", "up_to_date"}};
  return {{"kind", "available"},
          {"version", offered->version},
          {"notes", offered->notes ? nlohmann::json(*offered->notes) : nlohmann::json(nullptr)}};
}

// Does not claim g_install_in_flight, so a check may run while an install is under way.
void update_check(const PluginTableOptions& o, Responder& r) {
  auto updater = updater_for(o);
  if (!updater) return r.reject(updater.error());
  auto offered = updater->check();
  if (!offered) return r.reject(update_failed("check", offered.error(), std::nullopt));
  // Two layers: the outer result, tested above, says whether the check worked; the inner optional
  // is empty when there is nothing newer to offer.
  if (*offered) {
    kelo::log::info(kUpdateLogTarget, "",
                    {{"event", "update_check_outcome"}, {"outcome", "available"}, {"offered", (*offered)->version}});
  } else {
    kelo::log::info(kUpdateLogTarget, "", {{"event", "update_check_outcome"}, {"outcome", "up_to_date"}});
  }
  r.resolve(update_status(*offered));
}

void update_install(const PluginTableOptions& o, App& app, Responder& r) {
  bool expected = false;
  // Test and claim are one atomic step. With a separate load and store, two calls arriving
  // together could both see false and both install.
  if (!g_install_in_flight.compare_exchange_strong(expected, true)) {
    kelo::log::warn(kUpdateLogTarget, "",
                    {{"event", "update_install_refused"}, {"reason", "in_flight"}, {"stage", "claim"}});
    // Rejects directly instead of through answer_error, which would clear the flag that belongs to
    // the install already running.
    return r.reject(update_error_text(update::UpdateFailureKind::Other));
  }
  // After the claim, each failure has to leave through here, or later installs would be refused
  // until the process ends. The flag is cleared before the answer goes out, so a retry sent on
  // receiving it can claim again.
  const auto answer_error = [&](const nlohmann::json& error) {
    g_install_in_flight.store(false);
    r.reject(error);
  };
  auto updater = updater_for(o);
  if (!updater) return answer_error(updater.error());
  // The command takes no version from its caller, so the release is looked up afresh. It may
  // differ from the one an earlier update_check showed, or be gone.
  auto offered = updater->check();
  if (!offered) return answer_error(update_failed("check", offered.error(), std::nullopt));
  if (!*offered) {
    kelo::log::warn(kUpdateLogTarget, "", {{"event", "update_offer_gone"}, {"stage", "check"}});
    return answer_error(update_error_text(update::UpdateFailureKind::Other));
  }
  // Refers into offered, which therefore has to stay unchanged until the last use of release
  // below.
  const update::Release& release = **offered;
  kelo::log::info(kUpdateLogTarget, "", {{"event", "update_install_started"}, {"offered", release.version}});
  // A steady clock, so setting the system time does not distort the durations. It starts after the
  // check, whose time is not counted.
  const auto started = std::chrono::steady_clock::now();
  const auto elapsed_ms = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  };
  update::ProgressThinner thinner;
  // Evaluated when called, so a failing step logs the bytes and time reached at that moment.
  const auto progress = [&] { return UpdateProgressSoFar{thinner.received(), elapsed_ms()}; };
  const auto emit = [&](const nlohmann::json& payload) { app.emit("update:progress", payload.dump()); };

  // The thinner is told of each chunk, but an event is sent only when on_chunk returns true. The
  // total is null when the size is not known.
  auto package = updater->download(release, [&](std::uint64_t len, std::optional<std::uint64_t> total) {
    if (thinner.on_chunk(len, total))
      emit({{"phase", "downloading"},
            {"downloaded", thinner.received()},
            {"total", total ? nlohmann::json(*total) : nlohmann::json(nullptr)}});
  });
  // The stage comes from the kind of failure and not from the step that returned it; the same
  // holds for verify and install below.
  if (!package) return answer_error(update_failed(update::classify(package.error().failure).install_stage,
                                                  package.error(), progress()));
  emit({{"phase", "verifying"}});
  // Nothing is handed to install until verify has accepted the downloaded package for this
  // release. Keep this order, and keep the package unchanged between the two steps. Each phase
  // event goes out before its step begins, so "installing" also means that verification succeeded.
  if (auto verified = updater->verify(release, *package); !verified)
    return answer_error(update_failed(update::classify(verified.error().failure).install_stage, verified.error(),
                                      progress()));
  emit({{"phase", "installing"}});
  if (auto installed = updater->install(*package); !installed)
    return answer_error(update_failed(update::classify(installed.error().failure).install_stage, installed.error(),
                                      progress()));
  kelo::log::info(kUpdateLogTarget, "",
                  {{"event", "update_installed"},
                   {"bytes", static_cast<std::uint64_t>(package->size())},
                   {"elapsed_ms", elapsed_ms()}});
  kelo::log::info(kUpdateLogTarget, "", {{"event", "update_restarting"}, {"offered", release.version}});
  // The command never answers: the program ends and the new one starts.
  // The in-flight flag stays set so nothing installs over the new tree.
  app.states().manage_new<UpdateUnansweredCalls>();
  if (auto held = app.states().get<UpdateUnansweredCalls>()) {
    std::lock_guard lock(held->mu);
    // The responder is moved out, so r must not be used after this. Storing it in the
    // application's state keeps it alive beyond this function without an answer.
    held->calls.push_back(std::move(r));
  }
  // Comes last, because the process may end here: the log lines are written and the call is stored
  // by now. Without a restart function the call stays pending, and further installs in this
  // process are refused.
  if (o.restart) o.restart();
}

// Returns true when the command is one of this plugin's, whatever its outcome, and false for an
// unknown name. The answer itself comes from the spawned job.
bool handle_update(const Options& o, Invocation& inv) {
  const std::string_view c = inv.command();
  if (c == "update_check") {
    // The job takes its own copy of o, since the parameter is only a reference and may be gone by
    // the time the job runs.
    inv.spawn([o](Responder& r) { update_check(*o, r); });
    return true;
  }
  if (c == "update_install") {
    // The application is captured by reference and must outlive the job, which emits progress
    // events and stores the responder through it.
    inv.spawn([o, &app = inv.app()](Responder& r) { update_install(*o, app, r); });
    return true;
  }
  if (c == "update_get_auto_check") {
    inv.spawn([o](Responder& r) {
      auto path = update_prefs_path(*o);
      if (!path) return r.reject(path.error());
      r.resolve(update::prefs::read(*path));
    });
    return true;
  }
  if (c == "update_set_auto_check") {
    ArgReader args(inv);
    // Read before the job starts, which then carries only the plain value and does not need the
    // invocation.
    const bool enabled = args.boolean("enabled");
    // Still true, because the command was recognised; no job starts and the stored setting stays
    // as it was.
    if (!args.ok()) return true;
    inv.spawn([o, enabled](Responder& r) {
      auto path = update_prefs_path(*o);
      if (!path) return r.reject(path.error());
      // A failed write is logged at the configuration stage with its I/O kind, while the caller
      // sees only the general error text.
      if (auto written = update::prefs::write(*path, enabled); !written)
        return r.reject(update_config_failed(update::UpdateFailureKind::Other, written.error()));
      r.resolve(nullptr);
    });
    return true;
  }
  return false;
}

}  // namespace

Plugin update_plugin(Options o) { return make_plugin("update", std::move(o), handle_update); }

}  // namespace desktop::plugins
