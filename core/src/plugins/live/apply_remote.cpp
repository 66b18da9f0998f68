/*
 * Applies a peer's change to an Automerge document and expresses its effect on the text as splices
 * for the editor. The text is read before and after the change and compared by lines: the common
 * ends are stripped, a longest common subsequence splits the middle into hunks, and each hunk is
 * trimmed to the characters that differ. Work is done in byte offsets, turned into UTF-16 units at
 * the very end.
 */
#include "kelo_core/live.hpp"

#include <algorithm>
#include <limits>

#include "kelo/utf8.hpp"

namespace kelo_core::plugins::live::apply_remote {
namespace {

// Each line keeps its line feed, so the sizes add up to byte offsets in the text: "a\nb" gives
// "a\n" and "b", an empty text gives no line. The views point into the text, which has to outlive
// them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(pos, next - pos));
    pos = next;
  }
  return out;
}

// The common leading (p) and trailing (s) line counts.
std::pair<std::size_t, std::size_t> common_ends(const std::vector<std::string_view>& a,
                                                const std::vector<std::string_view>& b) {
  const std::size_t k = a.size(), m = b.size();
  std::size_t p = 0;
  while (p < std::min(k, m) && a[p] == b[p]) ++p;
  std::size_t s = 0;
  // The suffix may use only lines the prefix left over. For two equal lines against one, p is 1
  // and s stays 0, so no line is counted at both ends.
  if (p < k) {
    while (s < std::min(k - p, m - p) && a[k - 1 - s] == b[m - 1 - s]) ++s;
  }
  return {p, s};
}

bool over_budget(std::size_t a, std::size_t b) {
  const std::uint64_t x = std::uint64_t(a) + 1, y = std::uint64_t(b) + 1;
  // Tested by division first, since the product itself could wrap and look small.
  if (x != 0 && y > std::numeric_limits<std::uint64_t>::max() / x) return true;
  return x * y > kDiffBudgetCells;
}

std::vector<Hunk> middle_hunks(std::span<const std::string_view> old_mid, std::span<const std::string_view> new_mid) {
  const std::size_t a = old_mid.size(), b = new_mid.size();
  // With an empty side there is nothing to match, and beyond the budget no table is allocated: the
  // whole middle becomes one hunk, coarser but still correct.
  if (a == 0 || b == 0 || over_budget(a, b)) return {Hunk{0, a, 0, b}};
  // Longest common subsequence of the suffixes, row-major (b + 1 columns).
  const std::size_t w = b + 1;
  std::vector<std::uint32_t> L((a + 1) * w, 0);
  // Filled from the end because each cell reads the row below and the cell to its right; the last
  // row and column stay 0 for the empty suffix.
  for (std::size_t i = a; i-- > 0;) {
    for (std::size_t j = b; j-- > 0;) {
      L[i * w + j] = old_mid[i] == new_mid[j] ? L[(i + 1) * w + j + 1] + 1
                                              : std::max(L[(i + 1) * w + j], L[i * w + j + 1]);
    }
  }
  std::vector<Hunk> out;
  std::size_t i = 0, j = 0, li = 0, lj = 0;
  while (i < a && j < b) {
    if (old_mid[i] == new_mid[j]) {
      // li and lj stand just past the last matched pair, so any gap before this match is a hunk.
      // For A B C against A X C, the match on C emits {1, 2, 1, 2}.
      if (i > li || j > lj) out.push_back({li, i, lj, j});
      ++i;
      ++j;
      li = i;
      lj = j;
    } else if (L[(i + 1) * w + j] < L[i * w + j + 1]) {
      ++j;
    } else {
      ++i;
    }
  }
  if (li < a || lj < b) out.push_back({li, a, lj, b});
  return out;
}

// Byte offsets of each character of a UTF-8 text, and its length at the end.
std::vector<std::size_t> char_starts(std::string_view s) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < s.size();) {
    out.push_back(i);
    i += kelo::utf8::decode_one(s.substr(i)).len;
  }
  out.push_back(s.size());
  return out;
}

kelo::SecretString concat(std::span<const std::string_view> lines) {
  kelo::SecretString out;
  for (auto l : lines) out.append(l);
  return out;
}

}  // namespace

std::string_view to_string(RemoteChangeError e) noexcept {
  return KELO_ENUM_NAMES(RemoteChangeError, KELO_REMOTE_CHANGE_ERROR_KINDS).name(e, "TextUnreadable");
}

// Works in whole characters, so a splice cannot cut a UTF-8 sequence. With start_byte 10, "cat\n"
// to "cart\n" gives c = 2 and d = 2, hence start 12, end 12 and the replacement "r".
Trimmed trim_hunk(std::size_t start_byte, std::string_view old_chunk, std::string_view new_chunk) {
  const auto oc = char_starts(old_chunk), nc = char_starts(new_chunk);
  const std::size_t on = oc.size() - 1, nn = nc.size() - 1;
  auto old_char = [&](std::size_t k) { return old_chunk.substr(oc[k], oc[k + 1] - oc[k]); };
  auto new_char = [&](std::size_t k) { return new_chunk.substr(nc[k], nc[k + 1] - nc[k]); };
  const std::size_t shorter = std::min(on, nn);
  std::size_t c = 0;
  while (c < shorter && old_char(c) == new_char(c)) ++c;
  // Limited to what the prefix left: "aa" to "a" gives c = 1 and d = 0, which deletes just the
  // second letter.
  std::size_t d = 0;
  while (d < shorter - c && old_char(on - 1 - d) == new_char(nn - 1 - d)) ++d;
  Trimmed t;
  t.start = start_byte + oc[c];
  t.end = start_byte + oc[on - d];
  t.replacement = std::string(new_chunk.substr(nc[c], nc[nn - d] - nc[c]));
  return t;
}

bool diff_within_budget(std::string_view old_text, std::string_view new_text) {
  if (old_text == new_text) return true;
  const auto a = lines_of(old_text), b = lines_of(new_text);
  const auto [p, s] = common_ends(a, b);
  // Same ends and same limit as in diff_splices; false means that the middle would be replaced as
  // one hunk.
  return !over_budget(a.size() - p - s, b.size() - p - s);
}

std::vector<LocalSplice> diff_splices(std::string_view old_text, std::string_view new_text) {
  if (old_text == new_text) return {};
  const auto a = lines_of(old_text), b = lines_of(new_text);
  const auto [p, s] = common_ends(a, b);
  const std::span<const std::string_view> old_mid(a.data() + p, a.size() - p - s);
  const std::span<const std::string_view> new_mid(b.data() + p, b.size() - p - s);
  if (old_mid.empty() && new_mid.empty()) return {};

  // Byte offset of each old line start, then the old text's length.
  std::vector<std::size_t> starts;
  starts.reserve(a.size() + 1);
  std::size_t off = 0;
  for (auto l : a) {
    starts.push_back(off);
    off += l.size();
  }
  starts.push_back(off);

  std::vector<LocalSplice> out;
  // Hunks ascend, so UTF-16 offsets are counted once over the old text.
  std::size_t counted_byte = 0;
  std::uint64_t counted_units = 0;
  // Has to be called with ascending offsets, as a smaller byte would wrap the subtraction.
  auto units_before = [&](std::size_t byte) {
    counted_units += compose::utf16_length(old_text.substr(counted_byte, byte - counted_byte));
    counted_byte = byte;
    return counted_units;
  };
  for (const Hunk& h : middle_hunks(old_mid, new_mid)) {
    const auto old_chunk = concat(old_mid.subspan(h.old_start, h.old_end - h.old_start));
    const auto new_chunk = concat(new_mid.subspan(h.new_start, h.new_end - h.new_start));
    // Hunk lines count from the middle, starts from the whole text, hence the added p.
    Trimmed t = trim_hunk(starts[p + h.old_start], old_chunk.view(), new_chunk.view());
    const std::uint64_t from = units_before(t.start);
    const std::uint64_t to = units_before(t.end);
    // Both offsets refer to the old text; they are not shifted by the splices before them.
    out.push_back({from, to, std::move(t.replacement)});
  }
  return out;
}

kelo::Result<std::vector<LocalSplice>, RemoteChangeError> apply_remote_change(automerge::Document& doc,
                                                                              automerge::ByteView change) {
  auto old_text = doc.text();
  if (!old_text) return kelo::err(RemoteChangeError::TextUnreadable);
  const auto info = automerge::decode_change(change);
  if (!info) return kelo::err(RemoteChangeError::ChangeNotApplied);
  // Only the document's own creation puts the root "text"; a peer's change
  // that puts, replaces or deletes it again would swap out the whole note.
  if (!doc.has_change(info->hash)) {
    const auto rewrites_root = automerge::change_writes_root_key(change, "text");
    // A check that gives no answer refuses the change, just as a positive one does.
    if (!rewrites_root || *rewrites_root) return kelo::err(RemoteChangeError::ChangeNotApplied);
  }
  if (!doc.apply_change(change)) return kelo::err(RemoteChangeError::ChangeNotApplied);
  auto new_text = doc.text();
  // The change is already in the document here, so this error does not mean that nothing was
  // applied.
  if (!new_text) return kelo::err(RemoteChangeError::TextUnreadable);
  if (old_text->view() == new_text->view()) return std::vector<LocalSplice>{};
  return diff_splices(old_text->view(), new_text->view());
}

}  // namespace kelo_core::plugins::live::apply_remote
