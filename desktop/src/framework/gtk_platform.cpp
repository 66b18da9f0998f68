// The framework's platform on GTK. Dialogs are native file choosers (the
// desktop portal's when one runs, GTK's own otherwise), modal to the window
// that asked; launches go to GIO's default handlers, which start the
// handler's program directly, never through a shell.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <set>

#include "desktop/framework.hpp"
#include "desktop/gtk_shell.hpp"
#include "recent_files.hpp"

namespace desktop::framework {
namespace {

// Runs `fn` on the GTK thread: now when this is it, else from its loop.
void on_gtk(std::function<void()> fn) {
  // GLib carries a plain function and one pointer, so the callable travels on the heap. The
  // callback takes ownership before it calls, which frees the callable after its single run.
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(data));
        (*f)();
        // Matters when the call was queued: a source left in place would run again with a pointer
        // already freed.
        return G_SOURCE_REMOVE;
      },
      heap);
}

// Null when the shell is not the GTK one or has no window under this label; the dialog then opens
// without a parent. It is called on the GTK thread as the dialog is built, so a window closed in
// the meantime is noticed.
GtkWindow* parent_of(Shell& shell, const std::string& label) {
  auto* gtk = dynamic_cast<GtkShell*>(&shell);
  GtkWidget* w = gtk ? gtk->gtk_window(label) : nullptr;
  return w ? GTK_WINDOW(w) : nullptr;
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const FileFilter& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& ext : f.extensions) {
      // A lone star stands for every file. Sent through the loop below it would be escaped to
      // "*.[*]" and match just names that end in a literal star.
      if (ext == "*") {
        gtk_file_filter_add_pattern(filter, "*");
        continue;
      }
      // Extensions are matched without regard to case, as a person expects.
      std::string pattern = "*.";
      // Each ASCII letter becomes a set of its two cases and other characters stay as they are:
      // "Pdf" gives "*.[pP][dD][fF]", and "7z" gives "*.7[zZ]".
      for (const char c : ext) {
        const auto u = static_cast<unsigned char>(c);
        if (g_ascii_isalpha(u)) {
          pattern += '[';
          pattern += static_cast<char>(g_ascii_tolower(u));
          pattern += static_cast<char>(g_ascii_toupper(u));
          pattern += ']';
        } else if (c == '[' || c == ']' || c == '*' || c == '?') {
          // Inside brackets a glob character stands for itself, so an extension cannot widen its
          // own pattern.
          pattern += '[';
          pattern += c;
          pattern += ']';
        } else {
          pattern += c;
        }
      }
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    // The chooser takes over the new filter's floating reference, so there is nothing to release
    // here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// The folder to start in and, for a file, its name.
void start_at(GtkFileChooser* chooser, const std::optional<std::string>& default_path, bool saving) {
  // Without a folder of its own, the home folder: the program's working
  // directory means nothing to the person.
  if (!default_path || default_path->find('/') == std::string::npos)
    gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
  if (!default_path || default_path->empty()) return;
  const std::string& p = *default_path;
  // A path that is itself a folder is where the dialog opens, and no file name is proposed.
  if (g_file_test(p.c_str(), G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(chooser, p.c_str());
    return;
  }
  if (p.find('/') != std::string::npos) {
    gchar* dir = g_path_get_dirname(p.c_str());
    // A parent folder that no longer exists is passed over, but the name below is still proposed
    // when saving.
    if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, dir);
    g_free(dir);
  }
  gchar* name = g_path_get_basename(p.c_str());
  // A file to be saved need not exist, so its name is just typed in: "/tmp/out/a.zip" opens
  // /tmp/out with "a.zip" filled in. When opening, the file is preselected only if it is there.
  if (saving) {
    gtk_file_chooser_set_current_name(chooser, name);
  } else if (g_file_test(p.c_str(), G_FILE_TEST_EXISTS)) {
    gtk_file_chooser_set_filename(chooser, p.c_str());
  }
  g_free(name);
}

// Lives on the heap from show_chooser() until the dialog's response, where on_chooser_response()
// takes ownership and frees it.
struct ChooserCall {
  // Receives the picked paths, or nothing when the dialog was not accepted.
  std::function<void(std::optional<std::vector<std::string>>)> done;
  // What the desktop's recently used list held before the dialog showed.
  std::set<std::string> recent_before;
};

std::set<std::string> recent_uris() {
  std::set<std::string> out;
  GList* items = gtk_recent_manager_get_items(gtk_recent_manager_get_default());
  for (GList* i = items; i != nullptr; i = i->next) {
    const auto* info = static_cast<GtkRecentInfo*>(i->data);
    if (const char* uri = gtk_recent_info_get_uri(const_cast<GtkRecentInfo*>(info))) out.emplace(uri);
  }
  // The URIs were copied into the set, so the list and its references can go.
  g_list_free_full(items, reinterpret_cast<GDestroyNotify>(gtk_recent_info_unref));
  return out;
}

// GTK's chooser adds every file and folder picked to the desktop's recently
// used list, where it outlives the lock: attachment names, a backup's path,
// an imported folder, an export named after a note. The picks this program
// made stay out of the list; what the list held before, of other programs,
// stays (turning the list off for this process would empty it on the next
// write).
void forget_recent(const std::vector<std::string>& picked, const std::set<std::string>& before) {
  for (const std::string& path : picked) {
    // The recent list is keyed by URI, so paths are converted before they are compared. A path
    // that cannot be converted gives null and is skipped, and g_free() accepts null.
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (uri != nullptr && !before.contains(uri)) recent_files::keep_out(uri);
    g_free(uri);
  }
}

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<ChooserCall> call(static_cast<ChooserCall*>(data));
  std::optional<std::vector<std::string>> picked;
  // Every other response, such as cancelling or closing the dialog, leaves the result without a
  // value.
  if (response == GTK_RESPONSE_ACCEPT) {
    picked.emplace();
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f != nullptr; f = f->next) picked->emplace_back(static_cast<const char*>(f->data));
    // The caller owns both the list and its strings; they have been copied by now.
    g_slist_free_full(files, g_free);
    forget_recent(*picked, call->recent_before);
  }
  // A native chooser is not a widget that GTK destroys with its window, so the reference from its
  // creation is dropped here. The callback comes last, when nothing of this dialog is needed any
  // more, and may open another.
  g_object_unref(dialog);
  call->done(std::move(picked));
}

void show_chooser(GtkWindow* parent, GtkFileChooserAction action, const std::string& title,
                  const std::vector<FileFilter>& filters, const std::optional<std::string>& default_path,
                  bool multiple, std::function<void(std::optional<std::vector<std::string>>)> done) {
  const bool saving = action == GTK_FILE_CHOOSER_ACTION_SAVE;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), parent, action,
                                  saving ? "_Save" : "_Open", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple ? TRUE : FALSE);
  // The result is read as file names, so the choice is limited to files that have a local path.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (saving) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, filters);
  start_at(chooser, default_path, saving);
  // The recent list has to be recorded before the dialog shows; afterwards, the entries from
  // earlier could not be told from those this pick added.
  auto* call = new ChooserCall{std::move(done), recent_uris()};
  g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), call);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

struct MessageCall {
  std::function<void(bool)> done;
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<MessageCall> call(static_cast<MessageCall*>(data));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // OK alone counts as yes: the cancel button and closing the window both answer false. The dialog
  // is destroyed first, so the callback may open a new one.
  call->done(response == GTK_RESPONSE_OK);
}

// Dialog and clipboard work is handed to the GTK thread, while launching and revealing run on the
// calling thread. The dialog methods do not wait for the person: the answer arrives later through
// done, on the GTK thread. The shell is captured by reference, so it must outlive work that is
// still queued.
class GtkPlatform final : public FrameworkPlatform {
 public:
  void open_dialog(Shell& shell, std::string_view window_label, OpenRequest request,
                   std::function<void(std::optional<std::vector<std::string>>)> done) override {
    // The label arrives as a view and is copied, since the lambda may run after the caller's text
    // is gone.
    on_gtk([&shell, label = std::string(window_label), request = std::move(request), done = std::move(done)] {
      show_chooser(parent_of(shell, label),
                   request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
                   request.title, request.filters, request.default_path, request.multiple, done);
    });
  }

  void save_dialog(Shell& shell, std::string_view window_label, SaveRequest request,
                   std::function<void(std::optional<std::string>)> done) override {
    on_gtk([&shell, label = std::string(window_label), request = std::move(request), done = std::move(done)] {
      show_chooser(parent_of(shell, label), GTK_FILE_CHOOSER_ACTION_SAVE, request.title, request.filters,
                   request.default_path, false, [done](std::optional<std::vector<std::string>> picked) {
                     // The shared chooser reports a list, while a save has one path. No answer and
                     // an empty list both become no path.
                     if (!picked || picked->empty()) return done(std::nullopt);
                     done(picked->front());
                   });
    });
  }

  void message_dialog(Shell& shell, std::string_view window_label, MessageRequest request,
                      std::function<void(bool)> done) override {
    on_gtk([&shell, label = std::string(window_label), request = std::move(request), done = std::move(done)] {
      const GtkMessageType type = request.kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                                  : request.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                                         : GTK_MESSAGE_INFO;
      // The message is passed as an argument to "%s", so a percent sign in it stays plain text. No
      // stock buttons are used because the labels come from the request.
      GtkWidget* dialog = gtk_message_dialog_new(
          parent_of(shell, label), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
          type, GTK_BUTTONS_NONE, "%s", request.message.c_str());
      if (!request.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
      // Without a cancel label the dialog has a single button and serves as a notice.
      if (request.cancel_label)
        gtk_dialog_add_button(GTK_DIALOG(dialog), request.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(dialog), request.ok_label.c_str(), GTK_RESPONSE_OK);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
      // on_message_response() takes ownership of this object and frees it.
      g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), new MessageCall{done});
      gtk_widget_show_all(dialog);
    });
  }

  bool launch_uri(const std::string& uri) override {
    GError* error = nullptr;
    const bool ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error) != FALSE;
    // The caller learns only whether the launch worked; the details are freed here. Clearing a
    // null error does nothing.
    g_clear_error(&error);
    return ok;
  }

  bool reveal_item(const std::filesystem::path& item) override {
    if (show_in_file_manager(item)) return true;
    // When no file manager answers, the containing folder is opened instead, without the item
    // selected: for "/a/b.txt" that is "/a". A relative path has no URI form, so the result is
    // then false.
    gchar* uri = g_filename_to_uri(item.parent_path().c_str(), nullptr, nullptr);
    const bool ok = uri != nullptr && launch_uri(uri);
    g_free(uri);
    return ok;
  }

  bool write_clipboard_text(const kelo::SecretString& text) override {
    // The lambda may run after this method has returned, so it holds its own copy of the secret.
    // The shared pointer lets the lambda be copied, as std::function requires.
    auto copy = std::make_shared<kelo::SecretString>(text.clone());
    on_gtk([copy] {
      GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      // GTK makes its own copy of the text, and the length is given, so no terminating zero is
      // relied on.
      gtk_clipboard_set_text(clipboard, copy->data(), static_cast<gint>(copy->size()));
    });
    // True says the text was handed over; when called from another thread, the clipboard may not
    // hold it yet.
    return true;
  }
};

}  // namespace

// Asks the desktop's file manager over the session bus to show the item. The call blocks the
// calling thread until a reply, an error or the timeout of 10000 milliseconds. False covers a
// missing bus, a path without a URI form and a failed call alike, and reveal_item() then falls
// back to the folder.
bool show_in_file_manager(const std::filesystem::path& item) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  gchar* uri = g_filename_to_uri(item.c_str(), nullptr, nullptr);
  bool ok = false;
  if (uri) {
    // The array needs its closing null, since the "^as" format reads strings until it finds one.
    const gchar* uris[] = {uri, nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    ok = reply != nullptr;
    if (reply) g_variant_unref(reply);
    g_clear_error(&error);
    g_free(uri);
  }
  // g_bus_get_sync() returned a reference to the shared connection; this gives it back without
  // closing the bus for others.
  g_object_unref(bus);
  return ok;
}

std::shared_ptr<FrameworkPlatform> gtk_platform() { return std::make_shared<GtkPlatform>(); }

}  // namespace desktop::framework
