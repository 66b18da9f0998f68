#include "recent_files.hpp"

#include <gtk/gtk.h>

#include <map>

namespace desktop::recent_files {
namespace {

// A URI named here is one this program made or the person picked in it a
// moment ago; GTK adds it within a second or so of the dialog's answer or
// the print's end.
constexpr gint64 kKeptOutUs = 15 * G_USEC_PER_SEC;
// GTK writes an addition to the file a quarter of a second after making
// it: looked for more often than that, it is taken out before any other
// program can read it.
constexpr guint kLookEveryMs = 40;

struct KeptOut {
  std::map<std::string, gint64> until;  // URI -> monotonic deadline
  gulong handler = 0;
  guint timer = 0;
};

KeptOut& kept_out() {
  static KeptOut k;
  return k;
}

void sweep(GtkRecentManager* recent) {
  const gint64 now = g_get_monotonic_time();
  auto& k = kept_out();
  for (auto it = k.until.begin(); it != k.until.end();) {
    if (gtk_recent_manager_has_item(recent, it->first.c_str()))
      gtk_recent_manager_remove_item(recent, it->first.c_str(), nullptr);
    if (it->second < now)
      it = k.until.erase(it);
    else
      ++it;
  }
}

gboolean look_again(gpointer) {
  sweep(gtk_recent_manager_get_default());
  auto& k = kept_out();
  if (!k.until.empty()) return G_SOURCE_CONTINUE;
  k.timer = 0;
  return G_SOURCE_REMOVE;
}

}  // namespace

void keep_out(const std::string& uri) {
  GtkRecentManager* recent = gtk_recent_manager_get_default();
  auto& k = kept_out();
  // The list also says "changed" when another process rewrote the file.
  if (k.handler == 0)
    k.handler = g_signal_connect(recent, "changed", G_CALLBACK(+[](GtkRecentManager* m, gpointer) { sweep(m); }), nullptr);
  k.until[uri] = g_get_monotonic_time() + kKeptOutUs;
  sweep(recent);
  if (k.timer == 0) k.timer = g_timeout_add(kLookEveryMs, look_again, nullptr);
}

}  // namespace desktop::recent_files
