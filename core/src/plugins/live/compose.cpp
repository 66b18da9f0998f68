/*
 * Works on lists of text splices whose positions count UTF-16 units while the texts are UTF-8. A
 * list is first sorted and freed of overlaps, then either moved over a rival list made on the same
 * base, or folded with a list that follows it by cutting up kept base ranges and inserted units.
 * The stale-save merge diffs two texts against one base, rebases the first diff over the second
 * and applies the outcome to the current text.
 */
#include "kelo_core/live.hpp"

#include <algorithm>
#include <array>

#include "kelo/utf8.hpp"

namespace kelo_core::plugins::live::compose {
namespace {

// A Keep must have an end here; slice handles the open one before it asks for a length.
std::uint64_t units_of(const Seg& seg) {
  if (const auto* k = std::get_if<Keep>(&seg)) return *k->end - k->start;
  return std::get<U16>(seg).size();
}

// A position of the base text carried through a normalised list. Positions
// use wrapping arithmetic: the true result is never negative, so it comes
// out right even when a shift on the way is.
std::uint64_t map_through(std::uint64_t pos, std::span<const LocalSplice> list,
                          std::span<const std::uint64_t> insert_units) {
  // With one splice {2, 5, "xy"}, position 3 lies in the removed range and lands after the insert,
  // at 4. Position 7 becomes 7 - 3 + 2 = 6. A position equal to a pure insertion's place also
  // moves behind the inserted text.
  std::uint64_t shift = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const LocalSplice& s = list[i];
    if (pos < s.from) return pos + shift;
    if (pos < s.to) return shift + s.from + insert_units[i];
    shift += s.from - s.to + insert_units[i];
  }
  return pos + shift;
}

}  // namespace

std::uint64_t utf16_length(std::string_view text) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = kelo::utf8::decode_one(text.substr(i));
    n += d.cp > 0xFFFF ? 2 : 1;
    i += d.len;
  }
  return n;
}

U16 to_utf16(std::string_view text) {
  U16 out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto d = kelo::utf8::decode_one(text.substr(i));
    if (d.cp > 0xFFFF) {
      // U+1F600 gives v = 0xF600, so the pair is 0xD83D, 0xDE00.
      const char32_t v = d.cp - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(d.cp));
    }
    i += d.len;
  }
  return out;
}

kelo::SecretString from_utf16(std::span<const char16_t> units) {
  kelo::SecretString out;
  std::array<char, 4> buf{};
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t cp = units[i];
    // Only a high surrogate directly followed by a low one is joined; a lone half becomes U+FFFD,
    // since UTF-8 cannot encode it.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    const std::size_t n = kelo::utf8::encode(cp, buf);
    out.append(std::string_view(buf.data(), n));
  }
  // The buffer still holds the last character of the text, so it is wiped like the secret it came
  // from.
  kelo::secure_wipe(buf.data(), buf.size());
  return out;
}

std::vector<LocalSplice> normalized(std::span<const LocalSplice> splices) {
  std::vector<LocalSplice> out(splices.begin(), splices.end());
  // The sort is stable so that insertions at the same position keep the order they were given in.
  std::stable_sort(out.begin(), out.end(), [](const LocalSplice& a, const LocalSplice& b) { return a.from < b.from; });
  std::uint64_t end = 0;
  for (auto& s : out) {
    // An overlap is cut from the later splice, but its insert stays: {2, 6} and {4, 5} become {2,
    // 6} and {6, 6}.
    s.from = std::max(s.from, end);
    s.to = std::max(s.to, s.from);
    end = s.to;
  }
  return out;
}

// Both lists start from the same base; the result counts in the text that theirs produces. Mine
// {2, 8, "X"} over theirs {4, 5, "yy"} keeps the ranges 2-4 and 5-8, which become {2, 4, "X"} and
// {6, 9, ""}, so the "yy" typed inside the removed range survives.
std::vector<LocalSplice> rebase_splices(std::span<const LocalSplice> mine, std::span<const LocalSplice> theirs) {
  const auto m = normalized(mine);
  const auto t = normalized(theirs);
  std::vector<std::uint64_t> t_units;
  t_units.reserve(t.size());
  for (const auto& s : t) t_units.push_back(utf16_length(s.insert));

  std::vector<LocalSplice> out;
  for (const auto& s : m) {
    // The parts of mine's removed range that theirs does not remove.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> kept_ranges;
    if (s.from < s.to) {
      std::uint64_t cursor = s.from;
      bool covered = false;
      for (const auto& ts : t) {
        if (ts.to <= cursor) continue;
        if (ts.from >= s.to) break;
        if (ts.from > cursor) kept_ranges.emplace_back(cursor, ts.from);
        // Theirs removes the rest of the range, so no tail is left to add after the loop.
        if (ts.to >= s.to) {
          covered = true;
          break;
        }
        cursor = ts.to;
      }
      if (!covered) kept_ranges.emplace_back(cursor, s.to);
    }
    if (kept_ranges.empty()) {
      // A deletion wholly inside text theirs removed has nothing left to do.
      if (!s.insert.empty()) {
        const std::uint64_t at = map_through(s.from, t, t_units);
        out.push_back({at, at, s.insert});
      }
      continue;
    }
    for (std::size_t i = 0; i < kept_ranges.size(); ++i) {
      const std::uint64_t start = map_through(kept_ranges[i].first, t, t_units);
      // Only the first part carries the insert; otherwise a split deletion would repeat it.
      out.push_back({start, start + (kept_ranges[i].second - kept_ranges[i].first), i == 0 ? s.insert : std::string()});
    }
  }
  return out;
}

// Appends the part of the segments' text from `from` up to `end`, or to its end when there is
// none. `h` is where the current segment begins in that text, while a Keep's own numbers count in
// the base.
void slice(std::span<const Seg> segs, std::uint64_t from, std::optional<std::uint64_t> end, std::vector<Seg>& out) {
  std::uint64_t h = 0;
  for (const Seg& seg : segs) {
    const auto* keep = std::get_if<Keep>(&seg);
    // The open Keep has no length to measure. At h = 4, Keep{10, none} cut to 6-9 gives Keep{12,
    // 15}.
    if (keep && !keep->end) {
      const std::uint64_t s = std::max(h, from);
      if (end && s >= *end) return;
      std::optional<std::uint64_t> stop;
      if (end) stop = keep->start + (*end - h);
      out.emplace_back(Keep{keep->start + (s - h), stop});
      return;
    }
    const std::uint64_t len = units_of(seg);
    const std::uint64_t lo = std::max(h, from);
    const std::uint64_t hi = end ? std::min(h + len, *end) : h + len;
    if (lo < hi) {
      if (keep) {
        out.emplace_back(Keep{keep->start + (lo - h), keep->start + (hi - h)});
      } else {
        const U16& units = std::get<U16>(seg);
        out.emplace_back(U16(units.begin() + static_cast<std::ptrdiff_t>(lo - h),
                             units.begin() + static_cast<std::ptrdiff_t>(hi - h)));
      }
    }
    if (end && h + len >= *end) return;
    h += len;
  }
}

std::vector<LocalSplice> compose_splices(std::span<const LocalSplice> first, std::span<const LocalSplice> second) {
  // The text first produces, as segments of its base.
  std::vector<Seg> segs;
  std::uint64_t prev = 0;
  for (const auto& s : normalized(first)) {
    segs.emplace_back(Keep{prev, s.from});
    segs.emplace_back(to_utf16(s.insert));
    prev = s.to;
  }
  // The base's length is unknown here, so its tail stays open.
  segs.emplace_back(Keep{prev, std::nullopt});

  std::vector<Seg> composed;
  std::uint64_t cursor = 0;
  for (const auto& s : normalized(second)) {
    // Positions of second count in the text of first, which is what the segments spell out; the
    // gap since the last splice is copied and the removed range is skipped.
    slice(segs, cursor, s.from, composed);
    composed.emplace_back(to_utf16(s.insert));
    cursor = s.to;
  }
  slice(segs, cursor, std::nullopt, composed);

  std::vector<LocalSplice> out;
  std::uint64_t base = 0;
  // Inserted units gather here until the next kept range, so neighbouring inserts form one splice.
  // Joining them before decoding also reunites a surrogate pair that two segments share.
  U16 pending;
  for (const Seg& seg : composed) {
    if (const auto* units = std::get_if<U16>(&seg)) {
      pending.insert(pending.end(), units->begin(), units->end());
      continue;
    }
    const Keep& k = std::get<Keep>(seg);
    if (k.end && k.start >= *k.end) continue;
    // The base between the last kept range and this one is gone, so it becomes the removed range.
    // The open Keep comes last and writes out what is still pending.
    if (base < k.start || !pending.empty()) {
      out.push_back({base, k.start, std::string(from_utf16(pending).view())});
      pending.clear();
    }
    if (!k.end) break;
    base = *k.end;
  }
  return out;
}

kelo::SecretString apply_splices_to_text(std::string_view text, std::span<const LocalSplice> splices) {
  const U16 in = to_utf16(text);
  const std::uint64_t n = in.size();
  U16 out;
  out.reserve(in.size());
  std::uint64_t c = 0;
  for (const auto& s : splices) {
    // The list is not sorted here, only clamped to the text and to what is already consumed. On
    // "hello", {1, 3, "X"} then {2, 9, ""} gives "hX".
    const std::uint64_t f = s.from < c ? c : std::min(s.from, n);
    out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(c), in.begin() + static_cast<std::ptrdiff_t>(f));
    const std::uint64_t t = s.to < f ? f : std::min(s.to, n);
    const U16 ins = to_utf16(s.insert);
    out.insert(out.end(), ins.begin(), ins.end());
    c = t;
  }
  out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(c), in.end());
  return from_utf16(out);
}

std::optional<kelo::SecretString> merge_stale_save(std::string_view base, std::string_view edited,
                                                   std::string_view current) {
  namespace fm = frontmatter;
  // A difference only in "updated" must never take part in the merge.
  kelo::SecretString base_x(base), edited_x(edited);
  // Base and edited both take current's value, so neither diff sees a change there.
  if (const auto u = fm::observed_updated(current); u && (fm::observed_updated(base) || fm::observed_updated(edited))) {
    base_x = fm::set_updated(base, *u);
    edited_x = fm::set_updated(edited, *u);
  }
  // Either diff being over budget gives up the merge before any splice is computed.
  if (!apply_remote::diff_within_budget(base_x.view(), edited_x.view()) ||
      !apply_remote::diff_within_budget(base_x.view(), current)) {
    return std::nullopt;
  }
  const auto mine = apply_remote::diff_splices(base_x.view(), edited_x.view());
  const auto theirs = apply_remote::diff_splices(base_x.view(), current);
  // The rebased positions fit current, because theirs is the diff that leads from the base to it.
  kelo::SecretString merged = apply_splices_to_text(current, rebase_splices(mine, theirs));
  const auto e = fm::observed_updated(edited);
  if (!e) return merged;
  // The edited value was masked above, so it is weighed again here; `later` has a value because
  // `e` does.
  const auto later = fm::max_updated(e, fm::observed_updated(merged.view()));
  return fm::set_updated(merged.view(), *later);
}

}  // namespace kelo_core::plugins::live::compose
