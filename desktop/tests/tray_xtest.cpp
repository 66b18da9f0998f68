// The meeting tray icon as a StatusNotifierItem on a private bus, with a
// stand-in StatusNotifierWatcher that reads the item's properties and
// clicks it the way a tray host does.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <future>
#include <thread>

#include "desktop/app_context.hpp"
#include "desktop/headless_shell.hpp"
#include "desktop/tray.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/testing/log_capture.hpp"

namespace tray_xtest {

namespace {

namespace tray = desktop::tray;

// Drives the tray icon through real D-Bus calls while the checks stay on the test thread. Peer
// hands its calls to a loop thread of its own and waits for them, so the tests read in sequence
// while registrations are still served. The fixture provides a private bus and an app on a
// headless shell, whose recorded events show whether a click arrived. The watcher must hold its
// bus name before the icon is shown, because showing is what registers it.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  </interface>
</node>)";

// A connection to `address` whose calls are served on a thread of its own;
// when `watch`, it owns the watcher's name and takes registrations.
class Peer {
 public:
  Peer(const std::string& address, bool watch) {
    // Started in the body, when all members are initialized: the loop thread uses context_ and
    // loop_, and a served call appends to registered_, which is declared after thread_.
    thread_ = std::thread([this] {
      // GDBus delivers a registered object's calls to the context that was the thread default at
      // registration. Without this push they would go to the global default context instead of
      // this loop.
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    run([&] {
      bus_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      if (!bus_ || !watch) return;
      node_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
      static const GDBusInterfaceVTable vtable{
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* args,
             GDBusMethodInvocation* invocation, gpointer data) {
            const gchar* service = nullptr;
            g_variant_get(args, "(&s)", &service);
            static_cast<Peer*>(data)->registered_.push_back(service);
            g_dbus_method_invocation_return_value(invocation, nullptr);
          },
          nullptr, nullptr, {}};
      // The object is registered before the name is requested, so whoever sees the name appear
      // finds the object already answering.
      g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node_->interfaces[0], &vtable, this, nullptr,
                                        nullptr);
      GVariant* owned = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "RequestName",
                                                    g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                                    nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (owned) g_variant_unref(owned);
    });
  }
  ~Peer() {
    // Besides releasing the handles, this wait proves that the loop is running. A quit sent before
    // g_main_loop_run would be lost and leave the join below waiting forever.
    run([&] {
      if (bus_) g_object_unref(bus_);
      if (node_) g_dbus_node_info_unref(node_);
    });
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  std::vector<std::string> registered() {
    std::vector<std::string> out;
    // Copied on the loop thread, the one that appends, so the vector needs no lock.
    run([&] { out = registered_; });
    return out;
  }

  // A property of the item `service`; null when it cannot be read.
  GVariant* property(const std::string& service, const char* name) {
    GVariant* value = nullptr;
    run([&] {
      GVariant* reply = g_dbus_connection_call_sync(
          bus_, service.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
          g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000,
          nullptr, nullptr);
      if (!reply) return;
      // "(v)" hands out a reference of its own, so the value outlives the reply and the caller of
      // property() must unref it.
      g_variant_get(reply, "(v)", &value);
      g_variant_unref(reply);
    });
    return value;
  }
  std::string text_property(const std::string& service, const char* name) {
    GVariant* v = property(service, name);
    // A failed read becomes a marker text, so the caller's comparison fails readably instead of a
    // null reaching g_variant_get_string.
    if (!v) return "<unreadable>";
    std::string out = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    return out;
  }
  std::string tooltip(const std::string& service) {
    GVariant* v = property(service, "ToolTip");
    if (!v) return "<unreadable>";
    const gchar* title = nullptr;
    // ToolTip holds an icon name, pixmaps, a title and a description, so child 2 is the title. The
    // text is borrowed from v and must be copied before the unref.
    g_variant_get_child(v, 2, "&s", &title);
    std::string out = title;
    g_variant_unref(v);
    return out;
  }
  // True means only that the item replied without an error within 2000 ms; what the click caused
  // is checked separately, through stops().
  bool click(const std::string& service, const char* method) {
    bool ok = false;
    run([&] {
      GVariant* reply =
          g_dbus_connection_call_sync(bus_, service.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                      method, g_variant_new("(ii)", 10, 10), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000,
                                      nullptr, nullptr);
      ok = reply != nullptr;
      if (reply) g_variant_unref(reply);
    });
    return ok;
  }

 private:
  // Queues fn on the loop's context and blocks until it has run; a job queued before the loop
  // starts simply waits there. The blocking is what allows job, fn and its captured references to
  // live on the caller's stack.
  template <class F>
  void run(F fn) {
    struct Job {
      F* fn;
      std::promise<void> done;
    } job{&fn, {}};
    auto f = job.done.get_future();
    g_main_context_invoke(
        context_,
        [](gpointer p) -> gboolean {
          auto* j = static_cast<Job*>(p);
          (*j->fn)();
          j->done.set_value();
          // One run only: a repeat would touch job after the caller's frame has gone.
          return G_SOURCE_REMOVE;
        },
        &job);
    f.get();
  }

  GMainContext* context_ = g_main_context_new();
  GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
  std::thread thread_;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  std::vector<std::string> registered_;  // on the peer's thread
};

class MeetingTrayBus : public ::testing::Test {
 protected:
  MeetingTrayBus() {
    // This also points DBUS_SESSION_BUS_ADDRESS at the private bus, so code that looks up the
    // session bus itself lands here too.
    g_test_dbus_up(dbus_);
    address_ = g_test_dbus_get_bus_address(dbus_);
    auto ctx = desktop::generate_context();
    EXPECT_TRUE(ctx.has_value());
    auto built = desktop::AppBuilder().build(std::move(*ctx), shell_, rt_);
    EXPECT_TRUE(built.has_value());
    app_ = std::move(*built);
  }
  ~MeetingTrayBus() override {
    // The runtime stops while the app still exists, and the app goes while the bus still runs, so
    // the tray's connection is released before its daemon ends.
    rt_.shutdown();
    app_.reset();  // and the tray it manages, with its connection
    g_test_dbus_down(dbus_);
    g_object_unref(dbus_);
  }

  std::size_t stops() const {
    std::size_t n = 0;
    for (const auto& e : shell_.events()) n += e.event == "meeting:tray-stop" && e.payload_json == "null";
    return n;
  }

  GTestDBus* dbus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
  std::string address_;
  kelo::runtime::Runtime rt_{{.workers = 1, .blocking = 1}};
  desktop::HeadlessShell shell_;
  std::unique_ptr<desktop::App> app_;
};

}  // namespace

TEST(MeetingTrayText, TheTooltipCountsMinutesThenHours) {
  // 3599 and 3600 sit on either side of the switch to hours. Minutes are padded only after an
  // hour: 43389 is 12 * 3600 + 3 * 60 + 9, hence 12:03:09.
  const std::pair<std::uint64_t, const char*> rows[] = {
      {0, "0:00"}, {5, "0:05"}, {59, "0:59"}, {3599, "59:59"}, {3600, "1:00:00"}, {43389, "12:03:09"},
  };
  for (const auto& [seconds, text] : rows)
    EXPECT_EQ(tray::elapsed_tooltip(seconds), std::string("Meeting session \xc2\xb7 ") + text) << seconds;
}

TEST_F(MeetingTrayBus, ShownHiddenAndClickedThroughTheWatcher) {
  Peer watcher(address_, true);
  // The click callback emits through app_, so a click ends up in the shell's events, where stops()
  // counts it.
  tray::StatusNotifierTray icon({address_, "kelo", [this] { app_->emit("meeting:tray-stop", "null"); }});
  // Before the first show there is no icon to change.
  icon.hide();
  icon.set_elapsed(59);
  EXPECT_TRUE(watcher.registered().empty());

  icon.show();
  const std::string name = icon.bus_name();
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(watcher.registered(), std::vector<std::string>{name});
  EXPECT_EQ(watcher.text_property(name, "Id"), "meeting-session");
  EXPECT_EQ(watcher.text_property(name, "Status"), "Active");
  EXPECT_EQ(watcher.tooltip(name), "Meeting session running");
  icon.set_elapsed(43389);
  EXPECT_EQ(watcher.tooltip(name), "Meeting session \xc2\xb7 12:03:09");

  // Hidden and shown again: the same icon, the last tooltip kept.
  icon.hide();
  EXPECT_EQ(watcher.text_property(name, "Status"), "Passive");
  icon.show();
  EXPECT_EQ(icon.bus_name(), name);
  // Still one registration: the second show reactivated the existing item instead of announcing
  // another.
  EXPECT_EQ(watcher.registered().size(), 1u);
  EXPECT_EQ(watcher.text_property(name, "Status"), "Active");
  EXPECT_EQ(watcher.tooltip(name), "Meeting session \xc2\xb7 12:03:09");

  // Only the primary click stops the meeting.
  EXPECT_TRUE(watcher.click(name, "SecondaryActivate"));
  EXPECT_TRUE(watcher.click(name, "ContextMenu"));
  EXPECT_EQ(stops(), 0u);
  EXPECT_TRUE(watcher.click(name, "Activate"));
  EXPECT_EQ(stops(), 1u);
}

TEST_F(MeetingTrayBus, WithoutAWatcherCreationFailsAndIsTriedAgain) {
  // Managed beforehand, so tray::show works on this object and the test can inspect it after the
  // failure.
  auto icon = tray::meeting_tray(*app_, address_);
  app_->states().manage(icon);
  {
    kelo_core::testing::LogCapture log;
    tray::show(*app_);
    std::size_t warned = 0;
    for (const auto& l : *log.lines)
      warned += l.find("WARN") != l.npos && l.find("tray creation failed") != l.npos &&
                l.find("stage=\"meeting_tray\"") != l.npos;
    EXPECT_EQ(warned, 1u);
    // The total is checked as well, so the failed show may log nothing besides its one warning.
    EXPECT_EQ(log.lines->size(), 1u);
  }
  EXPECT_TRUE(static_cast<tray::StatusNotifierTray&>(*icon).bus_name().empty());
  // A watcher appears: the next show creates the icon, and its click
  // reaches the web UI.
  Peer watcher(address_, true);
  tray::show(*app_);
  const std::string name = static_cast<tray::StatusNotifierTray&>(*icon).bus_name();
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(watcher.registered(), std::vector<std::string>{name});
  tray::set_elapsed(*app_, 3600);
  EXPECT_EQ(watcher.tooltip(name), "Meeting session \xc2\xb7 1:00:00");
  EXPECT_TRUE(watcher.click(name, "Activate"));
  EXPECT_EQ(stops(), 1u);
}

// The first show brings the tray into being on the session bus (here the
// private one); before it there is nothing to hide or update.
TEST_F(MeetingTrayBus, TheFirstShowBringsTheTrayIntoBeing) {
  tray::hide(*app_);
  tray::set_elapsed(*app_, 5);
  EXPECT_FALSE(app_->states().get<tray::MeetingTray>());
  Peer watcher(address_, true);
  // No address is given here; the new icon finds the private bus through the session address the
  // fixture has set.
  tray::show(*app_);
  const auto icon = app_->states().get<tray::MeetingTray>();
  ASSERT_TRUE(icon);
  const std::string name = static_cast<tray::StatusNotifierTray&>(*icon).bus_name();
  ASSERT_FALSE(name.empty());
  tray::show(*app_);
  // A repeated show must keep the managed object, and the single registration below confirms that
  // no second item was made.
  EXPECT_EQ(app_->states().get<tray::MeetingTray>(), icon);
  EXPECT_EQ(watcher.registered(), std::vector<std::string>{name});
  EXPECT_TRUE(watcher.click(name, "Activate"));
  EXPECT_EQ(stops(), 1u);
}

}  // namespace tray_xtest
