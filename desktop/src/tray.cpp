/*
 * Shows the meeting icon as a StatusNotifierItem on D-Bus, served by a thread that runs its own
 * GLib main loop. The tray's show, hide and set_elapsed hand their work to Impl::run, which
 * executes it on that thread and waits, so the bus state needs no lock. A primary click comes back
 * on the same thread through on_stop and becomes an app event. The free functions look the tray up
 * in the app's states, and only show creates it.
 */
#include "desktop/tray.hpp"

#include <gio/gio.h>

#include <future>
#include <mutex>
#include <thread>

#include "desktop/app.hpp"
#include "kelo/log/log.hpp"

namespace desktop::tray {

namespace {

constexpr const char* kTrayTarget = "kelo_desktop_lib::tray";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kCreationTooltip = "Meeting session running";
// Bounds the registration call, which the caller of show waits for.
constexpr gint kWatcherTimeoutMs = 2000;

// The names and types here must match what on_property returns and signal sends; ToolTip, for one,
// is built there with this same signature.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// "m:ss" below an hour, "h:mm:ss" from one.
std::string clock_text(std::uint64_t s) {
  const auto two = [](std::uint64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  // 75 gives 0, 1 and 15, so "1:15"; 3661 gives 1, 1 and 1, so "1:01:01".
  const std::uint64_t h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  if (h == 0) return std::to_string(m) + ":" + two(sec);
  return std::to_string(h) + ":" + two(m) + ":" + two(sec);
}

}  // namespace

std::string elapsed_tooltip(std::uint64_t seconds) { return "Meeting session \xc2\xb7 " + clock_text(seconds); }

struct StatusNotifierTray::Impl {
  Options options;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread;

  // On the icon's thread only.
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  // Nonzero while the object is exported; 0 before the first show and after a failed create.
  guint registration = 0;
  // Separate from registration: a hidden icon stays exported and reports "Passive".
  bool visible = false;
  std::string tooltip = kCreationTooltip;

  // The name is written on the icon's thread but read by bus_name on any other.
  mutable std::mutex name_mu;
  std::string name;  // the registered bus name

  Impl() {
    thread = std::thread([this] {
      // GDBus delivers method and property calls to the context that is the thread default when
      // the object is registered; without this they would go to the global one.
      g_main_context_push_thread_default(context);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
    });
  }

  ~Impl() {
    // Waiting for this job also proves the loop is running, so the quit below cannot come before
    // the run and be lost.
    run([this] { drop(); });
    g_main_loop_quit(loop);
    thread.join();
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  // Runs `fn` on the icon's thread and waits for it.
  template <class F>
  auto run(F fn) -> decltype(fn()) {
    // Queueing here would deadlock, the thread waiting for itself; this happens when on_stop calls
    // hide, for example.
    if (std::this_thread::get_id() == thread.get_id()) return fn();
    using R = decltype(fn());
    // Lives on the caller's stack, so run must not return before the answer has arrived.
    struct Job {
      F fn;
      std::promise<R> done;
    } job{std::move(fn), {}};
    auto answer = job.done.get_future();
    g_main_context_invoke(
        context,
        [](gpointer p) -> gboolean {
          auto* j = static_cast<Job*>(p);
          // A void result cannot be passed to set_value, so the call and the signal are two steps.
          if constexpr (std::is_void_v<R>) {
            j->fn();
            j->done.set_value();
          } else {
            j->done.set_value(j->fn());
          }
          return G_SOURCE_REMOVE;
        },
        &job);
    return answer.get();
  }

  void signal(const char* name_of_signal, GVariant* args) {
    if (registration == 0) return;
    (void)g_dbus_connection_emit_signal(bus, nullptr, kItemPath, kItemInterface, name_of_signal, args, nullptr);
  }

  // Unregisters while the connection is still held, then releases it. Each field is reset, so a
  // second call, as from the destructor after a failed create, does nothing.
  void drop() {
    if (registration) g_dbus_connection_unregister_object(bus, registration);
    registration = 0;
    if (bus) g_object_unref(bus);
    bus = nullptr;
    if (node) g_dbus_node_info_unref(node);
    node = nullptr;
    std::lock_guard lock(name_mu);
    name.clear();
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The tray host's primary click: the left button, released.
    if (g_strcmp0(method, "Activate") == 0 && self->options.on_stop) self->options.on_stop();
    // Every declared method gets an empty reply; for Activate it leaves after on_stop returns.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                               GError**, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string_view p = property;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(kTrayId);
    if (p == "Title") return g_variant_new_string("Kelo");
    if (p == "Status") return g_variant_new_string(self->visible ? "Active" : "Passive");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconName") return g_variant_new_string(self->options.icon_name.c_str());
    // No pixels are supplied; the icon is given by IconName.
    if (p == "IconPixmap") return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    if (p == "ToolTip") {
      GVariant* none = g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
      // The @ inserts the array already built, and the new tuple takes over its floating
      // reference.
      return g_variant_new("(s@a(iiay)ss)", self->options.icon_name.c_str(), none, self->tooltip.c_str(), "");
    }
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    // The type requires a valid object path, so a placeholder stands for having no menu.
    if (p == "Menu") return g_variant_new_object_path("/NO_DBUSMENU");
    return nullptr;
  }

  // On the icon's thread: the object exported and known to the watcher.
  bool create() {
    // Each step below runs only if the one before succeeded. Any failure ends in drop, so the tray
    // is either fully registered or absent and the next show can try again.
    GError* error = nullptr;
    // An explicit address opens a separate connection; the message bus flag makes it join as a
    // client and receive a unique name.
    bus = options.bus_address.empty()
              ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)
              : g_dbus_connection_new_for_address_sync(
                    options.bus_address.c_str(),
                    static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                    nullptr, nullptr, &error);
    if (bus) node = g_dbus_node_info_new_for_xml(kItemXml, &error);
    static const GDBusInterfaceVTable vtable{on_method, on_property, nullptr, {}};
    if (node)
      registration =
          g_dbus_connection_register_object(bus, kItemPath, node->interfaces[0], &vtable, this, nullptr, &error);
    if (registration) {
      // Set before the watcher hears of the item, so a host's first Status read gives "Active".
      visible = true;
      tooltip = kCreationTooltip;
      const char* unique = g_dbus_connection_get_unique_name(bus);
      GVariant* reply = g_dbus_connection_call_sync(
          bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
          g_variant_new("(s)", unique ? unique : ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kWatcherTimeoutMs,
          nullptr, &error);
      if (reply) {
        g_variant_unref(reply);
        std::lock_guard lock(name_mu);
        // Published only after the watcher accepted the item, so bus_name is empty until then.
        name = unique ? unique : "";
        return true;
      }
    }
    if (error) g_error_free(error);
    drop();
    return false;
  }
};

StatusNotifierTray::StatusNotifierTray(Options options) : impl_(std::make_unique<Impl>()) {
  // The thread is already running, so the options are set there, where the callbacks read them.
  impl_->run([&] { impl_->options = std::move(options); });
}

StatusNotifierTray::~StatusNotifierTray() = default;

void StatusNotifierTray::show() {
  const bool ok = impl_->run([impl = impl_.get()] {
    // Only the first successful show registers; later ones just change the status, keeping the
    // last tooltip.
    if (impl->registration == 0) return impl->create();
    impl->visible = true;
    impl->signal("NewStatus", g_variant_new("(s)", "Active"));
    return true;
  });
  if (!ok) kelo::log::warn(kTrayTarget, "tray creation failed", {{"stage", "meeting_tray"}});
}

void StatusNotifierTray::hide() {
  impl_->run([impl = impl_.get()] {
    if (impl->registration == 0) return;
    impl->visible = false;
    impl->signal("NewStatus", g_variant_new("(s)", "Passive"));
  });
}

void StatusNotifierTray::set_elapsed(std::uint64_t seconds) {
  // The text is made on the caller's thread. Before the first show it is discarded, and create
  // starts from kCreationTooltip.
  impl_->run([impl = impl_.get(), text = elapsed_tooltip(seconds)] {
    if (impl->registration == 0) return;
    impl->tooltip = text;
    // Carries no text: the host is expected to read ToolTip again.
    impl->signal("NewToolTip", nullptr);
  });
}

std::string StatusNotifierTray::bus_name() const {
  std::lock_guard lock(impl_->name_mu);
  return impl_->name;
}

std::shared_ptr<MeetingTray> meeting_tray(App& app, std::string bus_address) {
  return std::make_shared<StatusNotifierTray>(StatusNotifierTray::Options{
      std::move(bus_address), app.config().identifier, [&app] { app.emit("meeting:tray-stop", "null"); }});
}

void show(App& app) {
  // The first show brings the tray into being, for the rest of the process;
  // a show racing it may manage its own first, and that one is used.
  if (!app.states().get<MeetingTray>()) (void)app.states().manage<MeetingTray>(meeting_tray(app));
  if (const auto t = app.states().get<MeetingTray>()) t->show();
}

void hide(App& app) {
  // Without a tray there is nothing to hide, and none is created.
  if (const auto t = app.states().get<MeetingTray>()) t->hide();
}

void set_elapsed(App& app, std::uint64_t seconds) {
  if (const auto t = app.states().get<MeetingTray>()) t->set_elapsed(seconds);
}

}  // namespace desktop::tray
