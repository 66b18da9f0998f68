#include "recent_files.hpp"

#include <gtk/gtk.h>

#include <map>

namespace desktop::recent_files {
namespace {

// Long enough for a print of a long note to finish; a URI named here is one
// this program made or the person picked in it a moment ago.
constexpr gint64 kKeptOutUs = 10 * 60 * G_USEC_PER_SEC;

struct KeptOut {
  std::map<std::string, gint64> until;  // URI -> monotonic deadline
  gulong handler = 0;
};

KeptOut& kept_out() {
  static KeptOut k;
  return k;
}

void sweep(GtkRecentManager* recent) {
  const gint64 now = g_get_monotonic_time();
  auto& k = kept_out();
  for (auto it = k.until.begin(); it != k.until.end();) {
    if (it->second < now) {
      it = k.until.erase(it);
      continue;
    }
    if (gtk_recent_manager_has_item(recent, it->first.c_str()))
      gtk_recent_manager_remove_item(recent, it->first.c_str(), nullptr);
    ++it;
  }
}

}  // namespace

void keep_out(const std::string& uri) {
  GtkRecentManager* recent = gtk_recent_manager_get_default();
  auto& k = kept_out();
  // The list says "changed" once an addition is in it (and written), and
  // when another process rewrote the file.
  if (k.handler == 0)
    k.handler = g_signal_connect(recent, "changed", G_CALLBACK(+[](GtkRecentManager* m, gpointer) { sweep(m); }), nullptr);
  k.until[uri] = g_get_monotonic_time() + kKeptOutUs;
  sweep(recent);
}

}  // namespace desktop::recent_files
