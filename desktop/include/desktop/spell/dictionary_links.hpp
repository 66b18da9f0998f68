// Where the spell engine's dictionaries live: "dictionaries/<code>/
// index.{aff,dic}" in the application's resource directory ("resources" in
// the app data directory). The program fills that folder itself, linking
// each file to the system's Hunspell dictionary of the code (Debian's
// /usr/share/hunspell), and reads through a link only when it is one it
// would have made: any other link in the folder is not followed.
//
// Thread safety: every function may be called from any thread; two callers
// linking one code race harmlessly (the second finds the link made).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace desktop::spell {

// "resources" in the app data directory; none without one.
std::optional<std::filesystem::path> resource_dir(const std::optional<std::filesystem::path>& app_data);

// The system's Hunspell dictionaries.
inline const std::filesystem::path kSystemDictionaries = "/usr/share/hunspell";

// The system dictionary of `code` in `system_dir`, as the canonical paths of
// its affix and word-list files; none when the code is not accepted or no
// dictionary of it is installed.
struct SystemDictionary {
  std::filesystem::path aff;
  std::filesystem::path dic;
};
std::optional<SystemDictionary> system_dictionary(const std::filesystem::path& system_dir, std::string_view code);

// Links "<code>/index.aff" and "index.dic" in `dictionaries` to the system
// dictionary of `code` in whatever charset (the load converts it), replacing the program's own
// links that lead to another file of the system's folder; creates the
// folders (0700) on the way. When either name holds anything else, both
// are left alone.
void link_system_dictionary(const std::filesystem::path& dictionaries, const std::filesystem::path& system_dir,
                            std::string_view code);

// One dictionary file held open: a regular file in the code's folder, or
// the system file the program's own link names. Read it through path().
class DictionaryFile {
 public:
  DictionaryFile() = default;
  explicit DictionaryFile(int fd) : fd_(fd) {}
  DictionaryFile(DictionaryFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DictionaryFile& operator=(DictionaryFile&&) = delete;
  DictionaryFile(const DictionaryFile&) = delete;
  ~DictionaryFile();
  // The open file by its descriptor's name, so a reader by path reads
  // exactly this file.
  std::filesystem::path path() const;

 private:
  int fd_ = -1;
};

// "index.aff" or "index.dic" of `code` under `dictionaries`; none when the
// folders or the file are missing, a link other than the program's own, not
// a regular file, or larger than a dictionary can be.
std::optional<DictionaryFile> open_dictionary_file(const std::filesystem::path& dictionaries,
                                                   const std::filesystem::path& system_dir, std::string_view code,
                                                   std::string_view name);

}  // namespace desktop::spell
