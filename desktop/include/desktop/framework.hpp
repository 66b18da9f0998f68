// The window framework's own command plugins: "window", "path", "event",
// "dialog", "opener", "clipboard" and "deep-link". What needs the desktop
// (dialogs, the default handlers, the file manager, the clipboard) goes
// through a FrameworkPlatform, so the commands run the same over GTK and
// over a test's stand-in that answers its dialogs at once.
//
// Thread safety: the handlers may be called from any thread; a platform
// must accept calls from any thread and answer each call exactly once.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app.hpp"
#include "desktop/app_dirs.hpp"
#include "desktop/command_authority.hpp"
#include "kelo/enum_names.hpp"
#include "kelo/zeroizing.hpp"

namespace desktop::framework {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" any
  friend bool operator==(const FileFilter&, const FileFilter&) = default;
};

struct OpenRequest {
  std::string title;
  std::optional<std::string> default_path;  // a folder to start in, or a file in it
  std::vector<FileFilter> filters;
  bool directory = false;  // folders, not files
  bool multiple = false;
  friend bool operator==(const OpenRequest&, const OpenRequest&) = default;
};

struct SaveRequest {
  std::string title;
  std::optional<std::string> default_path;  // a name, or a path whose folder exists
  std::vector<FileFilter> filters;
  friend bool operator==(const SaveRequest&, const SaveRequest&) = default;
};

enum class MessageKind { Info, Warning, Error };

struct MessageRequest {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::Info;
  std::string ok_label = "OK";
  std::optional<std::string> cancel_label;  // none: one button
  friend bool operator==(const MessageRequest&, const MessageRequest&) = default;
};

// What the commands need of the desktop. The window label names the window
// a dialog is modal to. Callbacks run once, on any thread.
class FrameworkPlatform {
 public:
  virtual ~FrameworkPlatform() = default;
  // None: cancelled.
  virtual void open_dialog(Shell& shell, std::string_view window_label, OpenRequest request,
                           std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
  virtual void save_dialog(Shell& shell, std::string_view window_label, SaveRequest request,
                           std::function<void(std::optional<std::string>)> done) = 0;
  // True when the person chose the OK button.
  virtual void message_dialog(Shell& shell, std::string_view window_label, MessageRequest request,
                              std::function<void(bool)> done) = 0;
  // Hands a checked URI to the desktop's default handler; false when none
  // took it.
  virtual bool launch_uri(const std::string& uri) = 0;
  // Shows the item in the file manager, else opens its folder.
  virtual bool reveal_item(const std::filesystem::path& item) = 0;
  virtual bool write_clipboard_text(const kelo::SecretString& text) = 0;
};

// The platform over GTK: GtkFileChooserNative (the desktop portal when one
// runs), GtkMessageDialog, GIO's default handlers, the FileManager1
// interface on the session bus and the CLIPBOARD selection. Every call runs
// on the GTK thread.
std::shared_ptr<FrameworkPlatform> gtk_platform();

// Asks the file manager on the session bus to show `item`; false when none
// answers.
bool show_in_file_manager(const std::filesystem::path& item);

struct FrameworkOptions {
  std::shared_ptr<FrameworkPlatform> platform;
  AppDirs dirs;
  // The program's arguments: the first "kelo:" link among them is the
  // start link.
  std::vector<std::string> argv;
};

// In the application's order.
std::vector<Plugin> framework_plugins(FrameworkOptions options);

#define KELO_FRAMEWORK_ERROR_KINDS(X)                                                      \
  X(ScopeRefused) /* the URL or path is outside what the grant allows */                  \
  X(NotFound) /* no such file, folder or window */                                        \
  X(DialogShowing) /* the window shows a dialog already */                                \
  X(LaunchFailed) /* no handler took it */                                                \
  X(ClipboardFailed)                                                                       \
  X(UnknownDirectory) /* no such base directory, or it cannot be resolved here */          \
  X(InvalidPath)
enum class FrameworkError { KELO_FRAMEWORK_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(FrameworkError e) noexcept;

// ---- the checks the opener makes (pure) ----

// The URL in the form the scope is matched on and the handler gets: the
// scheme lower-cased. None for text that is no URL (no scheme, a space or a
// control character anywhere, a byte outside ASCII).
std::optional<std::string> normalized_url(std::string_view url);

// The path with its links resolved, when it names an existing item and the
// scopes allow it (the data directory resolved the same way).
kelo::Result<std::filesystem::path, FrameworkError> checked_open_path(const CommandScopes& scopes,
                                                                      std::string_view path,
                                                                      const std::filesystem::path& app_data_dir);

// ---- the path functions (pure but resolve, which reads the working
// directory) ----
namespace path {
std::string normalize(std::string_view p);
// Later absolute parts start over; an empty list gives none.
std::optional<std::string> join(const std::vector<std::string>& parts);
std::string resolve(const std::vector<std::string>& parts);
std::string dirname(std::string_view p);
// Without the dot; "" when there is none.
std::string extname(std::string_view p);
// `ext`, when given and the name ends with it (and is more than it), is cut.
std::string basename(std::string_view p, std::optional<std::string_view> ext = std::nullopt);
bool is_absolute(std::string_view p);
// "AppData", "AppConfig", "AppLog", "AppCache", "AppLocalData", "Home",
// "Data", "LocalData", "Config", "Cache", "Temp", and the XDG user folders
// "Desktop", "Document", "Download", "Picture", "Audio", "Video", "Public",
// "Template".
kelo::Result<std::string, FrameworkError> base_directory(std::string_view name, const AppDirs& dirs);
}  // namespace path

}  // namespace desktop::framework
