// The corpus the search benches read (scripts/build-search-corpus): a title
// line and a body per note, each note ended by a line holding only 0x1E.
#pragma once

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

struct CorpusNote {
  std::string id;  // a note id of its own, by position
  std::string title;
  std::string body;
};

inline std::vector<CorpusNote> load_search_corpus(const std::string& path,
                                                  std::size_t limit = std::numeric_limits<std::size_t>::max()) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string all = ss.str();
  std::vector<CorpusNote> notes;
  std::size_t pos = 0;
  while (pos < all.size() && notes.size() < limit) {
    std::size_t end = all.find("\n\x1e\n", pos);
    if (end == std::string::npos) end = all.size();
    const std::string_view rec(all.data() + pos, end - pos);
    const std::size_t nl = rec.find('\n');
    char id[48];  // room for any size_t
    std::snprintf(id, sizeof id, "0190a1b2-c3d4-7e5f-8a6b-%012zu", notes.size());
    notes.push_back({id, std::string(rec.substr(0, nl)), nl == std::string_view::npos ? "" : std::string(rec.substr(nl + 1))});
    pos = end + 3;
  }
  return notes;
}

}  // namespace bench
