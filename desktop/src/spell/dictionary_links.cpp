#include "desktop/spell/dictionary_links.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <string>
#include <utility>

#include "desktop/spell/spell_engine.hpp"

namespace desktop::spell {

namespace {

namespace fs = std::filesystem;

// Debian's largest word lists are a few MiB.
constexpr off_t kMaxDictionaryBytes = off_t{64} << 20;

// The system's names for each code, the first installed one taken.
struct SystemNames {
  std::string_view code;
  std::array<std::string_view, 2> names;
};
constexpr SystemNames kSystemNames[] = {
    {"en-US", {"en_US", ""}}, {"en-GB", {"en_GB", ""}}, {"bg", {"bg_BG", "bg"}}, {"ca", {"ca", "ca_ES"}},
    {"de", {"de_DE", "de"}},  {"es", {"es_ES", "es"}},  {"fa", {"fa_IR", "fa"}}, {"fr", {"fr_FR", "fr"}},
    {"he", {"he_IL", "he"}},  {"hu", {"hu_HU", "hu"}},  {"it", {"it_IT", "it"}}, {"ko", {"ko_KR", "ko"}},
    {"lt", {"lt_LT", "lt"}},  {"lv", {"lv_LV", "lv"}},  {"nl", {"nl_NL", "nl"}}, {"pl", {"pl_PL", "pl"}},
    {"pt", {"pt_PT", "pt"}},  {"ro", {"ro_RO", "ro"}},  {"ru", {"ru_RU", "ru"}}, {"sk", {"sk_SK", "sk"}},
    {"sl", {"sl_SI", "sl"}},  {"sv", {"sv_SE", "sv"}},
};

class LinkFd {
 public:
  explicit LinkFd(int fd) : fd_(fd) {}
  LinkFd(const LinkFd&) = delete;
  LinkFd& operator=(const LinkFd&) = delete;
  LinkFd& operator=(LinkFd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~LinkFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A folder in `parent` that is a folder itself, not a link to one.
LinkFd dict_open_folder(int parent, const char* name) {
  return LinkFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

LinkFd dict_make_folder(int parent, const char* name) {
  if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return LinkFd(-1);
  return dict_open_folder(parent, name);
}

// The code's folder under `dictionaries`; none when any step is a link.
LinkFd dict_code_folder(const fs::path& dictionaries, std::string_view code, bool create) {
  if (create) {
    const fs::path resources = dictionaries.parent_path();
    std::error_code ignored;  // the open below tells
    fs::create_directories(resources.parent_path(), ignored);
    (void)::mkdir(resources.c_str(), 0700);
    LinkFd parent(::open(resources.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!parent) return LinkFd(-1);
    LinkFd made = dict_make_folder(parent.get(), dictionaries.filename().c_str());
    if (!made) return LinkFd(-1);
    return dict_make_folder(made.get(), std::string(code).c_str());
  }
  LinkFd folder(::open(dictionaries.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return LinkFd(-1);
  return dict_open_folder(folder.get(), std::string(code).c_str());
}

std::optional<std::string> dict_link_text(int folder, const char* name) {
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(folder, name, buf.data(), buf.size());
  if (n < 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// What a dictionary name in a code's folder holds: nothing, the program's
// link to the system file, its link to a file of the system's folder that
// is no longer the code's, or anything else.
enum class DictEntry { Missing, Current, OwnStale, Other };

DictEntry dict_entry_of(int folder, const char* name, const fs::path& expected, const fs::path& system_root) {
  struct stat st {};
  if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? DictEntry::Missing : DictEntry::Other;
  if (!S_ISLNK(st.st_mode)) return DictEntry::Other;
  const auto text = dict_link_text(folder, name);
  if (!text) return DictEntry::Other;
  if (!expected.empty() && *text == expected.native()) return DictEntry::Current;
  const fs::path target(*text);
  if (!system_root.empty() && target.is_absolute() && target.parent_path() == system_root) return DictEntry::OwnStale;
  return DictEntry::Other;
}

}  // namespace

std::optional<fs::path> resource_dir(const std::optional<fs::path>& app_data) {
  if (!app_data || app_data->empty()) return std::nullopt;
  return *app_data / "resources";
}

std::optional<SystemDictionary> system_dictionary(const fs::path& system_dir, std::string_view code) {
  for (const auto& row : kSystemNames) {
    if (row.code != code) continue;
    for (std::string_view name : row.names) {
      if (name.empty()) continue;
      std::error_code ec;
      const fs::path aff = fs::canonical(system_dir / (std::string(name) + ".aff"), ec);
      if (ec) continue;
      const fs::path dic = fs::canonical(system_dir / (std::string(name) + ".dic"), ec);
      if (ec) continue;
      return SystemDictionary{aff, dic};
    }
  }
  return std::nullopt;
}

void link_system_dictionary(const fs::path& dictionaries, const fs::path& system_dir, std::string_view code) {
  if (!is_language_code(code)) return;
  const auto system = system_dictionary(system_dir, code);
  std::error_code ec;
  const fs::path system_root = fs::canonical(system_dir, ec);
  {
    LinkFd folder = dict_code_folder(dictionaries, code, false);
    if (folder) {
      const auto aff = dict_entry_of(folder.get(), "index.aff", system ? system->aff : fs::path(), system_root);
      const auto dic = dict_entry_of(folder.get(), "index.dic", system ? system->dic : fs::path(), system_root);
      // Filled by other means: left alone, and a pair is never mixed.
      if (aff == DictEntry::Other || dic == DictEntry::Other) return;
      if (aff == DictEntry::Current && dic == DictEntry::Current) return;
    }
  }
  // Whatever its charset: the load converts it to UTF-8, or logs why not.
  if (!system) return;
  LinkFd folder = dict_code_folder(dictionaries, code, true);
  if (!folder) return;
  // The program's own links to a file the system no longer names so are
  // made again; a name taken by anything else is left as it is.
  for (const auto& [name, target] : {std::pair{"index.aff", &system->aff}, std::pair{"index.dic", &system->dic}}) {
    const auto entry = dict_entry_of(folder.get(), name, *target, system_root);
    if (entry == DictEntry::OwnStale) (void)::unlinkat(folder.get(), name, 0);
    // A link that cannot be made leaves the name empty: the load says so.
    if (entry != DictEntry::Current && ::symlinkat(target->c_str(), folder.get(), name) != 0) continue;
  }
}

DictionaryFile::~DictionaryFile() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path DictionaryFile::path() const { return fs::path("/proc/self/fd") / std::to_string(fd_); }

std::optional<DictionaryFile> open_dictionary_file(const fs::path& dictionaries, const fs::path& system_dir,
                                                   std::string_view code, std::string_view name) {
  LinkFd folder = dict_code_folder(dictionaries, code, false);
  if (!folder) return std::nullopt;
  const std::string file(name);
  LinkFd fd(::openat(folder.get(), file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd && errno == ELOOP) {
    // Only the link this program makes is followed: to the system's own
    // file for the code, by its canonical path.
    const auto target = dict_link_text(folder.get(), file.c_str());
    const auto system = system_dictionary(system_dir, code);
    if (!target || !system) return std::nullopt;
    const fs::path& expected = name == "index.aff" ? system->aff : system->dic;
    if (*target != expected.native()) return std::nullopt;
    fd = LinkFd(::open(expected.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  }
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxDictionaryBytes)
    return std::nullopt;
  return DictionaryFile(fd.release());
}

}  // namespace desktop::spell
