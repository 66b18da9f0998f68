#include "kelo_core/notes.hpp"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "kelo/utf8.hpp"
#include "kelo/zeroizing.hpp"

namespace kelo_core::plugins::notes::update_text {
namespace {

// Total steps of the middle-snake searches of one diff. Past it a stretch
// is replaced whole: a full rewrite of a large note must not cost
// (length x distance) time.
constexpr std::int64_t kSearchBudget = 20'000'000;

// The clusters of a text as where each ends: a note's save diffs up to
// millions of them, and a view of each would take four times the room.
class Clusters {
 public:
  Clusters(std::string_view text, std::vector<std::uint32_t> ends) : text_(text), ends_(std::move(ends)) {}
  std::size_t size() const { return ends_.size(); }
  std::string_view operator[](std::size_t i) const {
    const std::uint32_t from = i == 0 ? 0 : ends_[i - 1];
    return text_.substr(from, ends_[i] - from);
  }

 private:
  std::string_view text_;
  std::vector<std::uint32_t> ends_;
};

// Calls `at` with the byte offset where each grapheme cluster of `text`
// ends, in order; nothing for text that is empty or not UTF-8.
template <class F>
void for_each_cluster_end(std::string_view text, const F& at) {
  if (text.empty() || !kelo::utf8::is_valid(text)) return;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, decltype(&utext_close)> ut(
      utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status), &utext_close);
  std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> bi(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status),
                                                            &ubrk_close);
  if (U_FAILURE(status)) return;
  ubrk_setUText(bi.get(), ut.get(), &status);
  if (U_FAILURE(status)) return;
  // Boundaries of a UTF-8 UText are byte offsets.
  ubrk_first(bi.get());
  for (std::int32_t end = ubrk_next(bi.get()); end != UBRK_DONE; end = ubrk_next(bi.get()))
    at(static_cast<std::size_t>(end));
}

Clusters split_clusters(std::string_view text) {
  std::vector<std::uint32_t> ends;
  for_each_cluster_end(text, [&](std::size_t end) { ends.push_back(static_cast<std::uint32_t>(end)); });
  return Clusters(text, std::move(ends));
}

std::size_t code_points(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

enum class OpKind { Equal, Delete, Insert };
struct Op {
  OpKind kind;
  std::size_t from;  // index into a (Equal, Delete) or b (Insert)
  std::size_t count;
};

// Ranges of the two sequences still to be diffed.
struct Range {
  std::size_t a0, a1, b0, b1;
};

// The middle snake of Myers' linear-space algorithm: a point (x, y) on an
// optimal path through a[a0..a1) x b[b0..b1), relative to (a0, b0); none
// when the budget ran out or the two share nothing.
struct Split {
  bool found = false;
  std::size_t x = 0, y = 0;
};

Split bisect(const Clusters& a, const Clusters& b, const Range& r, std::int64_t& budget) {
  const auto n = static_cast<std::int64_t>(r.a1 - r.a0);
  const auto m = static_cast<std::int64_t>(r.b1 - r.b0);
  const std::int64_t max_d = (n + m + 1) / 2;
  // Step d costs 2d + 1 of the budget, so no search gets past the square
  // root of what is left: the diagonals are kept for the steps the budget
  // allows, not for every one the lengths would (two long texts would
  // otherwise take memory in proportion to their length for each search).
  std::int64_t reach = 0;
  while (reach < max_d && (reach + 1) * (reach + 1) <= budget) ++reach;
  const std::int64_t offset = reach;
  const std::int64_t vlen = 2 * reach + 2;
  // Offsets into texts below the content limit: 32 bits hold them, in half
  // the room.
  std::vector<std::int32_t> v1(static_cast<std::size_t>(vlen), -1), v2(static_cast<std::size_t>(vlen), -1);
  v1[static_cast<std::size_t>(offset + 1)] = 0;
  v2[static_cast<std::size_t>(offset + 1)] = 0;
  const std::int64_t delta = n - m;
  const bool front = (delta % 2) != 0;
  std::int64_t k1start = 0, k1end = 0, k2start = 0, k2end = 0;
  auto A = [&](std::int64_t i) { return a[r.a0 + static_cast<std::size_t>(i)]; };
  auto B = [&](std::int64_t i) { return b[r.b0 + static_cast<std::size_t>(i)]; };
  for (std::int64_t d = 0; d < max_d; ++d) {
    budget -= 2 * d + 1;
    if (budget < 0) return {};
    for (std::int64_t k1 = -d + k1start; k1 <= d - k1end; k1 += 2) {
      const std::int64_t k1o = offset + k1;
      std::int64_t x1 = (k1 == -d || (k1 != d && v1[k1o - 1] < v1[k1o + 1])) ? v1[k1o + 1] : v1[k1o - 1] + 1;
      std::int64_t y1 = x1 - k1;
      while (x1 < n && y1 < m && A(x1) == B(y1)) ++x1, ++y1;
      v1[k1o] = static_cast<std::int32_t>(x1);
      if (x1 > n) {
        k1end += 2;
      } else if (y1 > m) {
        k1start += 2;
      } else if (front) {
        const std::int64_t k2o = offset + delta - k1;
        if (k2o >= 0 && k2o < vlen && v2[k2o] != -1 && x1 >= n - v2[k2o]) {
          return {true, static_cast<std::size_t>(x1), static_cast<std::size_t>(y1)};
        }
      }
    }
    for (std::int64_t k2 = -d + k2start; k2 <= d - k2end; k2 += 2) {
      const std::int64_t k2o = offset + k2;
      std::int64_t x2 = (k2 == -d || (k2 != d && v2[k2o - 1] < v2[k2o + 1])) ? v2[k2o + 1] : v2[k2o - 1] + 1;
      std::int64_t y2 = x2 - k2;
      while (x2 < n && y2 < m && A(n - x2 - 1) == B(m - y2 - 1)) ++x2, ++y2;
      v2[k2o] = static_cast<std::int32_t>(x2);
      if (x2 > n) {
        k2end += 2;
      } else if (y2 > m) {
        k2start += 2;
      } else if (!front) {
        const std::int64_t k1o = offset + delta - k2;
        if (k1o >= 0 && k1o < vlen && v1[k1o] != -1) {
          const std::int64_t x1 = v1[k1o];
          const std::int64_t y1 = offset + x1 - k1o;
          if (x1 >= n - x2) return {true, static_cast<std::size_t>(x1), static_cast<std::size_t>(y1)};
        }
      }
    }
  }
  return {};
}

void push_op(std::vector<Op>& ops, OpKind kind, std::size_t from, std::size_t count) {
  if (count == 0) return;
  if (!ops.empty() && ops.back().kind == kind && ops.back().from + ops.back().count == from) {
    ops.back().count += count;
    return;
  }
  ops.push_back({kind, from, count});
}

// Myers' diff with an explicit work stack (no recursion, so no depth to
// bound): each item is a range to diff or a run of equal clusters to emit,
// popped in text order.
std::vector<Op> diff_ops(const Clusters& a, const Clusters& b) {
  struct Item {
    bool is_equal;
    Range r;
  };
  std::vector<Op> ops;
  std::vector<Item> stack{{false, {0, a.size(), 0, b.size()}}};
  std::int64_t budget = kSearchBudget;
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    Range r = it.r;
    if (it.is_equal) {
      push_op(ops, OpKind::Equal, r.a0, r.a1 - r.a0);
      continue;
    }
    std::size_t p = 0;
    while (r.a0 + p < r.a1 && r.b0 + p < r.b1 && a[r.a0 + p] == b[r.b0 + p]) ++p;
    std::size_t s = 0;
    while (r.a0 + p + s < r.a1 && r.b0 + p + s < r.b1 && a[r.a1 - 1 - s] == b[r.b1 - 1 - s]) ++s;
    const Range mid{r.a0 + p, r.a1 - s, r.b0 + p, r.b1 - s};
    // Reverse order of emission: suffix, middle, prefix.
    if (s) stack.push_back({true, {mid.a1, r.a1, mid.b1, r.b1}});
    // One side empty, or no split found within the budget: the middle is
    // replaced whole.
    const Split sp = (mid.a0 == mid.a1 || mid.b0 == mid.b1) ? Split{} : bisect(a, b, mid, budget);
    if (!sp.found) {
      if (s) stack.pop_back();
      if (p) push_op(ops, OpKind::Equal, r.a0, p);
      push_op(ops, OpKind::Delete, mid.a0, mid.a1 - mid.a0);
      push_op(ops, OpKind::Insert, mid.b0, mid.b1 - mid.b0);
      if (s) push_op(ops, OpKind::Equal, mid.a1, s);
      continue;
    }
    stack.push_back({false, {mid.a0 + sp.x, mid.a1, mid.b0 + sp.y, mid.b1}});
    stack.push_back({false, {mid.a0, mid.a0 + sp.x, mid.b0, mid.b0 + sp.y}});
    if (p) stack.push_back({true, {r.a0, r.a0 + p, r.b0, r.b0 + p}});
  }
  return ops;
}

}  // namespace

std::vector<std::size_t> grapheme_lengths(std::string_view text) {
  std::vector<std::size_t> out;
  std::size_t prev = 0;
  for_each_cluster_end(text, [&](std::size_t end) {
    out.push_back(end - prev);
    prev = end;
  });
  return out;
}

std::vector<TextSplice> diff_splices(std::string_view from, std::string_view to) {
  // Only the stretch between the lines both texts begin and end with is
  // split into clusters: a save of a large note changes a few lines. A
  // line feed ends a cluster whatever surrounds it, so the clusters of
  // that stretch are those of the whole text, and the diff trims the same
  // common clusters it would have trimmed.
  const std::size_t shorter = std::min(from.size(), to.size());
  const std::size_t same_head = static_cast<std::size_t>(
      std::mismatch(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(shorter), to.begin()).first -
      from.begin());
  std::size_t same_tail = 0;
  while (same_tail < shorter - same_head && from[from.size() - 1 - same_tail] == to[to.size() - 1 - same_tail])
    ++same_tail;
  const std::size_t last_nl = same_head == 0 ? std::string_view::npos : from.rfind('\n', same_head - 1);
  const std::size_t head = last_nl == std::string_view::npos ? 0 : last_nl + 1;
  const std::size_t first_nl = same_tail == 0 ? std::string_view::npos : from.find('\n', from.size() - same_tail);
  const std::size_t tail = first_nl == std::string_view::npos ? 0 : from.size() - (first_nl + 1);
  const Clusters a = split_clusters(from.substr(head, from.size() - head - tail));
  const Clusters b = split_clusters(to.substr(head, to.size() - head - tail));
  const std::vector<Op> ops = diff_ops(a, b);
  std::vector<TextSplice> out;
  std::size_t pos = code_points(from.substr(0, head));
  std::size_t i = 0;
  while (i < ops.size()) {
    if (ops[i].kind == OpKind::Equal) {
      for (std::size_t k = 0; k < ops[i].count; ++k) pos += code_points(a[ops[i].from + k]);
      ++i;
      continue;
    }
    // A stretch of deletions and insertions between two equal runs is one
    // splice.
    TextSplice sp{pos, 0, {}};
    for (; i < ops.size() && ops[i].kind != OpKind::Equal; ++i) {
      for (std::size_t k = 0; k < ops[i].count; ++k) {
        if (ops[i].kind == OpKind::Delete) {
          sp.del += code_points(a[ops[i].from + k]);
        } else {
          sp.insert.append(b[ops[i].from + k]);
        }
      }
    }
    pos += code_points(sp.insert);
    out.push_back(std::move(sp));
  }
  return out;
}

automerge::Result<void> update_text(automerge::Document& doc, std::string_view to) {
  if (!kelo::utf8::is_valid(to)) return kelo::err(automerge::Error{automerge::ErrorKind::Malformed, "text is not UTF-8"});
  auto current = doc.text();
  if (!current) return kelo::err(current.error());
  std::vector<TextSplice> splices = diff_splices(current->view(), to);
  // The whole edit must fit the document before any of it is applied: a
  // failure part way would leave half an edit in the open transaction.
  std::size_t ops = 0;
  for (const TextSplice& sp : splices) ops += sp.del + code_points(sp.insert);
  if (auto room = doc.check_room(ops); !room) {
    for (TextSplice& sp : splices) kelo::secure_wipe(sp.insert.data(), sp.insert.capacity());
    return kelo::err(room.error());
  }
  automerge::Result<void> done;
  for (TextSplice& sp : splices) {
    if (done) done = doc.splice(sp.pos, sp.del, sp.insert, automerge::TextUnit::CodePoint);
    kelo::secure_wipe(sp.insert.data(), sp.insert.capacity());  // note text
  }
  return done;
}

}  // namespace kelo_core::plugins::notes::update_text
