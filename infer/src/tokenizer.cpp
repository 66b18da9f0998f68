/*
 * Loads a byte-level BPE tokenizer from JSON and turns text into token ids and back. Loading fills
 * a single Impl in a fixed order, because merges, templates and the id bound depend on tables read
 * earlier; encode and decode then only read it. Encoding checks the UTF-8, cuts out added tokens
 * before and after normalisation, runs the split patterns in order and merges each remaining piece
 * by rank. One regex budget and one piece cache serve a whole encode call. Decoding maps tokens
 * back to bytes, joins them, and only then repairs invalid UTF-8.
 */
#include "kelo_infer/tokenizer.hpp"

#include <fcntl.h>
// Oniguruma would otherwise define UChar, which ICU also names.
#define ONIG_ESCAPE_UCHAR_COLLISION 1
#include <oniguruma.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <functional>
#include <mutex>
#include <queue>
#include <unordered_map>

#include "kelo/unique_fd.hpp"
#include "protocol/json/json_tree.hpp"

namespace kelo::infer {

namespace tokenizer_detail {

using protocol::json_tree::JsonValue;
using Object = JsonValue::Object;

// Given to each JsonParser here, for the check of the whole document as well as for building
// single members. The refusal text in from_json spells out the same 64 and has to change with it.
constexpr std::size_t kMaxJsonDepth = 64;

TokenizerError refuse(std::string detail) { return TokenizerError{std::move(detail)}; }

// A value that is not an object yields null just as a missing key does, so lookups on malformed
// input read as absent.
const JsonValue* member(const JsonValue& v, std::string_view key) {
  const Object* o = v.as_object();
  return o ? protocol::json_tree::find(*o, key) : nullptr;
}

// A member that is absent or null reads as absent.
const JsonValue* present(const JsonValue& v, std::string_view key) {
  const JsonValue* m = member(v, key);
  return m && !m->is_null() ? m : nullptr;
}

// A member of another type also reads as absent, so a numeric "type" looks the same as none. The
// view points into the string held by v, which must outlive it.
std::optional<std::string_view> str_member(const JsonValue& v, std::string_view key) {
  const JsonValue* m = present(v, key);
  if (!m || !m->as_string()) return std::nullopt;
  return std::string_view(*m->as_string());
}

// A value that is not a boolean gives dflt as well, not an error.
bool bool_member(const JsonValue& v, std::string_view key, bool dflt) {
  const JsonValue* m = present(v, key);
  return m && m->as_bool() ? *m->as_bool() : dflt;
}

// The value 0xFFFFFFFF is refused along with negative and larger numbers, so id + 1 still fits in
// 32 bits where tables are sized.
std::optional<std::uint32_t> id_of(const JsonValue& v) {
  const auto* i = v.as_integer();
  if (!i || i->negative || i->magnitude > 0xFFFFFFFEu) return std::nullopt;
  return static_cast<std::uint32_t>(i->magnitude);
}

// GPT-2's byte to printable character table: the byte-level alphabet.
struct ByteTable {
  std::string utf8[256];
  std::unordered_map<std::uint32_t, std::uint8_t> from_cp;
  ByteTable() {
    int n = 0;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      // Printable bytes keep their own code point and the other 68 take 256 upwards in byte order.
      // Byte 0 becomes 256, newline (10) becomes 266 and space (32) becomes 288, which is U+0120.
      // The highest value is 323, so two UTF-8 bytes are enough for each entry.
      const std::uint32_t cp = printable ? static_cast<std::uint32_t>(b) : static_cast<std::uint32_t>(256 + n++);
      char buf[4];
      std::int32_t len = 0;
      U8_APPEND_UNSAFE(buf, len, cp);
      utf8[b].assign(buf, static_cast<std::size_t>(len));
      from_cp[cp] = static_cast<std::uint8_t>(b);
    }
  }
};
// Built on the first call; initialisation of a local static is thread-safe, so concurrent first
// callers share one table.
const ByteTable& byte_table() {
  static const ByteTable t;
  return t;
}

struct RegexDeleter {
  void operator()(OnigRegexType* r) const noexcept { onig_free(r); }
};
using Regex = std::unique_ptr<OnigRegexType, RegexDeleter>;

// The engine is initialised once per process, and call_once makes other threads wait until that is
// done. The pattern is passed as a begin and end pointer, so it needs no terminating zero. A
// pattern that does not compile becomes a refusal carrying the engine's own message.
kelo::Result<Regex, TokenizerError> compile(std::string_view pattern) {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encs[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encs, 1);
  });
  OnigRegex r = nullptr;
  OnigErrorInfo info{};
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  const int rc = onig_new(&r, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8, ONIG_SYNTAX_PERL, &info);
  if (rc != ONIG_NORMAL) {
    OnigUChar msg[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(msg, rc, &info);
    return kelo::err(refuse(std::string("pre_tokenizer pattern: ") + reinterpret_cast<const char*>(msg)));
  }
  return Regex(r);
}

// Escapes a literal for the regex engine.
std::string quote(std::string_view s) {
  std::string out;
  for (char c : s) {
    // The literal "a.b" becomes a\.b, so its dot no longer matches other characters. Bytes of
    // multi-byte characters are not in the list and pass through unchanged.
    if (std::string_view("\\^$.|?*+()[]{}-/").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Decides what happens to the matched text itself; the text between matches becomes pieces either
// way. Splitting "a b" on the space gives "a", " ", "b" when Isolated and "a", "b" when Removed.
enum class SplitBehavior { Isolated, Removed };

struct SplitStep {
  Regex regex;
  SplitBehavior behavior = SplitBehavior::Isolated;
};

// Only from_json looks at this, to refuse a second template. Encoding relies on the prefix and
// suffix id lists alone.
enum class PostKind { None, Template, Cls };

// The normalized flag decides which of the two match_added passes looks for the token. The special
// flag lets decode leave it out and lets encode treat its text as ordinary text. With lstrip or
// rstrip the match also swallows the whitespace on that side.
struct AddedToken {
  std::string content;
  std::uint32_t id = 0;
  bool special = false;
  bool lstrip = false;
  bool rstrip = false;
  bool single_word = false;
  bool normalized = false;
};

// Half-open byte offsets into the text handed to the method at hand. Spans found after
// normalisation refer to the normalised segment and not to the caller's text.
struct Span {
  std::size_t start;
  std::size_t end;
};

// Covers ASCII whitespace only, so lstrip and rstrip leave characters such as a no-break space in
// the text.
bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Appends `bytes` as UTF-8, each maximal invalid subpart as one U+FFFD (the
// rule both reference decoders follow).
void append_lossy(std::string& out, std::string_view bytes) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = s[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t need = 0;
    // These bounds apply to the second byte only. They rule out overlong forms (E0 80, F0 80),
    // surrogates (ED A0) and values above U+10FFFF (F4 90), which a plain continuation-byte test
    // would let through.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    // Reached by stray continuation bytes and by bytes that can start no valid sequence: C0, C1
    // and F5 upwards.
    if (need == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::size_t got = 0;
    while (got < need && j < n) {
      const std::uint8_t c = s[j];
      const std::uint8_t l = got == 0 ? lo : 0x80, h = got == 0 ? hi : 0xBF;
      if (c < l || c > h) break;
      ++j;
      ++got;
    }
    if (got == need) {
      out.append(bytes.substr(i, j - i));
    } else {
      out += "\xEF\xBF\xBD";
    }
    // Resumes at the byte that broke the sequence, not after it, so a valid character there
    // survives: E2 82 41 gives one U+FFFD and then "A".
    i = j;
  }
}

// The backtracking one encode may still spend, shared by all its searches, and the thread's CPU time it may
// reach: a pattern can also rescan the rest of the text at every piece without backtracking (a look-ahead
// to the end), which the engine's count does not see.
struct RegexBudget {
  // Lowered by the limit granted to each try, not by the retries the engine really used.
  unsigned long left;
  // An absolute reading of the thread's CPU clock and not a duration, so the budget must be spent
  // on the thread that set it.
  std::int64_t cpu_deadline_ns;
  unsigned searches = 0;
};

// CPU time stands still while the thread waits, so a busy machine does not use up an encode's
// allowance.
std::int64_t thread_cpu_ns() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// One search from `at` within the encode's budget. The engine tells no count of the backtracking a search
// took, only whether it passed a limit, so the search runs under a limit that starts small and doubles while
// it is passed, each try charged its whole limit: a search is charged less than four times what it took (or
// the first limit), and no search goes on past what the budget has left.
int search(OnigRegex regex, const OnigUChar* begin, const OnigUChar* end, const OnigUChar* at, OnigRegion* region,
           OnigMatchParam* param, RegexBudget& budget) {
  constexpr unsigned long kFirstLimit = 64;
  // The clock is read every sixteenth search: a search costs at most a pass over the text past the deadline.
  if ((++budget.searches & 15) == 0 && thread_cpu_ns() > budget.cpu_deadline_ns) return ONIGERR_RETRY_LIMIT_IN_SEARCH_OVER;
  // A search that needs 100 retries fails under 64, succeeds under 128 and is charged 192.
  for (unsigned long limit = kFirstLimit;; limit *= 2) {
    // A limit of 0 would mean none at all.
    const unsigned long grant = std::min(limit, budget.left);
    if (grant == 0) return ONIGERR_RETRY_LIMIT_IN_SEARCH_OVER;
    onig_set_retry_limit_in_match_of_match_param(param, grant);
    onig_set_retry_limit_in_search_of_match_param(param, grant);
    const int r = onig_search_with_param(regex, begin, end, at, end, region, ONIG_OPTION_NONE, param);
    budget.left -= grant;
    if (r != ONIGERR_RETRY_LIMIT_IN_MATCH_OVER && r != ONIGERR_RETRY_LIMIT_IN_SEARCH_OVER) return r;
    // This grant was already all that was left, so a larger try is impossible and the limit error
    // goes back to the caller, which reports the work bound.
    if (grant < limit) return r;
  }
}

}  // namespace tokenizer_detail

using namespace tokenizer_detail;

struct Tokenizer::Impl {
  // Keys are spelled as in the file, in the alphabet of byte_table, so a token for " the" is
  // stored with U+0120 in place of the space.
  std::unordered_map<std::string, std::uint32_t> vocab;
  std::vector<std::string> id_to_token;  // model vocabulary, by id
  // Ids may leave gaps, and a gap in id_to_token holds an empty string. This flag is what tells a
  // gap from a real entry.
  std::vector<std::uint8_t> has_id;
  // (left id << 32 | right id) -> (rank << 32 | merged id)
  std::unordered_map<std::uint64_t, std::uint64_t> merges;
  // The id of each single-byte token, from which bpe starts. An entry stays empty when the
  // vocabulary has no token for that byte.
  std::array<std::optional<std::uint32_t>, 256> byte_id{};
  // Makes bpe try the whole piece as one vocabulary entry first. The merges still run when that
  // lookup finds nothing.
  bool ignore_merges = false;
  // Stands in for bytes without an entry in byte_id. When it is unset too, bpe drops such a byte
  // without an error.
  std::optional<std::uint32_t> unk;

  std::vector<AddedToken> added;  // longest first
  // Both maps hold positions in the sorted added list, so they are only valid as long as that
  // order does not change.
  std::unordered_map<std::string, std::size_t> added_by_content;
  std::unordered_map<std::uint32_t, std::size_t> added_by_id;
  std::array<bool, 256> added_first{};  // bytes an added token starts with

  // Null leaves the text as it is. The instance is a shared one owned by ICU and must not be
  // closed here.
  const UNormalizer2* normalizer = nullptr;
  // Applied in order, each step cutting the pieces left by the step before.
  std::vector<SplitStep> splits;
  bool add_prefix_space = false;

  PostKind post = PostKind::None;
  std::vector<std::uint32_t> prefix_ids;  // the template's tokens before the sequence
  std::vector<std::uint32_t> suffix_ids;  // and after

  // One past the highest id of either table, gaps included.
  std::size_t size = 0;

  // Added tokens found in text[span]: each match, leftmost-longest.
  void match_added(std::string_view text, Span span, bool normalized_pass, bool split_special,
                   std::vector<std::pair<Span, std::int64_t>>& out) const;
  kelo::Result<void, TokenizerError> encode_plain(std::string_view text, std::vector<std::uint32_t>& ids,
                                                  std::unordered_map<std::string, std::vector<std::uint32_t>>& cache,
                                                  bool split_special, RegexBudget& budget) const;
  kelo::Result<void, TokenizerError> pretokenize_and_bpe(std::string_view text, std::vector<std::uint32_t>& ids,
                                                         std::unordered_map<std::string, std::vector<std::uint32_t>>& cache,
                                                         RegexBudget& budget) const;
  void bpe(std::string_view piece, std::vector<std::uint32_t>& ids) const;
};

// Scans from left to right and resumes after each match, so the spans come out in order and never
// overlap; encode_plain relies on that when it cuts the text between them. The number stored with
// each span is an index into added, not a token id. With split_special set, special tokens are
// passed over and their text is encoded like any other.
void Tokenizer::Impl::match_added(std::string_view text, Span span, bool normalized_pass, bool split_special,
                                  std::vector<std::pair<Span, std::int64_t>>& out) const {
  std::size_t i = span.start;
  while (i < span.end) {
    // A cheap first test: a byte that starts no added token avoids the scan of the whole list.
    if (!added_first[static_cast<unsigned char>(text[i])]) {
      ++i;
      continue;
    }
    std::int64_t found = -1;
    for (std::size_t k = 0; k < added.size(); ++k) {
      const AddedToken& t = added[k];
      if (t.normalized != normalized_pass || (split_special && t.special)) continue;
      if (t.content.empty() || t.content.size() > span.end - i) continue;
      if (text.compare(i, t.content.size(), t.content) != 0) continue;
      if (t.single_word) {
        auto word_at = [&](std::size_t at, bool before) {
          // The edge of the span counts as a word boundary, so a token at the very start or end of
          // the text qualifies.
          if (before ? at <= span.start : at >= span.end) return false;
          UChar32 c = 0;
          if (before) {
            std::int32_t p = static_cast<std::int32_t>(at);
            U8_PREV_OR_FFFD(reinterpret_cast<const std::uint8_t*>(text.data()), 0, p, c);
          } else {
            std::int32_t p = static_cast<std::int32_t>(at);
            U8_NEXT_OR_FFFD(reinterpret_cast<const std::uint8_t*>(text.data()), p,
                            static_cast<std::int32_t>(text.size()), c);
          }
          return u_isalnum(c) || c == '_';
        };
        // A single_word token "cat" matches in "a cat" but not in "cats". Failing here moves on to
        // the shorter tokens, which may still match at this position.
        if (word_at(i, true) || word_at(i + t.content.size(), false)) continue;
      }
      found = static_cast<std::int64_t>(k);  // longest first: the first hit is the longest here
      break;
    }
    if (found < 0) {
      ++i;
      continue;
    }
    const AddedToken& t = added[static_cast<std::size_t>(found)];
    std::size_t s = i, e = i + t.content.size();
    if (t.lstrip) {
      // The end of the previous match limits how far lstrip may reach back. In "<a> <b>", a space
      // already taken by rstrip of <a> is not claimed again by <b>, which would make the spans
      // overlap.
      std::size_t floor = out.empty() ? span.start : std::max(span.start, out.back().first.end);
      while (s > floor && is_ws(static_cast<unsigned char>(text[s - 1]))) --s;
    }
    if (t.rstrip) {
      while (e < span.end && is_ws(static_cast<unsigned char>(text[e]))) ++e;
    }
    out.push_back({Span{s, e}, found});
    i = e;
  }
}

// Starts with one symbol per byte, linked by index inside one array, and keeps merging the
// adjacent pair of lowest rank, leftmost first on a tie. The merged symbol takes over the left
// slot and the right slot goes dead, so no elements are moved. The resulting ids are appended to
// whatever ids already holds.
void Tokenizer::Impl::bpe(std::string_view piece, std::vector<std::uint32_t>& ids) const {
  // prev and next are positions in syms, with -1 at either end of the list.
  struct Sym {
    std::uint32_t id;
    std::int32_t prev;
    std::int32_t next;
    bool alive;
  };
  std::vector<Sym> syms;
  syms.reserve(piece.size() + 1);
  auto push = [&](std::uint8_t b) {
    const auto id = byte_id[b];
    if (!id) {
      if (unk) syms.push_back(Sym{*unk, 0, 0, true});
      return;
    }
    syms.push_back(Sym{*id, 0, 0, true});
  };
  if (add_prefix_space && (piece.empty() || piece[0] != ' ')) push(' ');
  for (char c : piece) push(static_cast<std::uint8_t>(c));
  // The lookup key is spelled from the piece alone, so it is tried only when no prefix space can
  // have been pushed.
  if (ignore_merges && !add_prefix_space) {
    std::string mapped;
    for (char c : piece) mapped += byte_table().utf8[static_cast<std::uint8_t>(c)];
    if (auto it = vocab.find(mapped); it != vocab.end()) {
      ids.push_back(it->second);
      return;
    }
  }
  const auto n = static_cast<std::int32_t>(syms.size());
  if (n == 0) return;
  for (std::int32_t k = 0; k < n; ++k) {
    syms[k].prev = k - 1;
    syms[k].next = k + 1 < n ? k + 1 : -1;
  }
  // Candidate merges by (rank, left position); stale ones are skipped when
  // popped, so each merge costs a logarithmic step and a long piece stays
  // linearithmic.
  struct Cand {
    std::uint32_t rank;
    std::int32_t left;
    std::uint32_t left_id;
    std::uint32_t right_id;
    std::uint32_t merged;
    bool operator>(const Cand& o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
  };
  // std::greater turns the queue into a min-heap, so the lowest rank comes out first.
  std::priority_queue<Cand, std::vector<Cand>, std::greater<Cand>> heap;
  // Queues the pair formed by this slot and its successor if a merge exists for it. The ids are
  // copied into the candidate so that a later change of either slot can be noticed.
  auto consider = [&](std::int32_t left) {
    if (left < 0) return;
    const std::int32_t right = syms[left].next;
    if (right < 0) return;
    const auto it = merges.find((std::uint64_t{syms[left].id} << 32) | syms[right].id);
    if (it == merges.end()) return;
    heap.push(Cand{static_cast<std::uint32_t>(it->second >> 32), left, syms[left].id, syms[right].id,
                   static_cast<std::uint32_t>(it->second)});
  };
  for (std::int32_t k = 0; k + 1 < n; ++k) consider(k);
  while (!heap.empty()) {
    const Cand c = heap.top();
    heap.pop();
    Sym& l = syms[c.left];
    // Earlier merges may have changed either slot since the candidate was queued. Take symbols a,
    // b, c where (b, c) has rank 0 and (a, b) rank 1: after b and c become bc, the candidate (a,
    // b) finds bc on its right and is dropped. If both ids still agree the pair is the one queued,
    // whichever slot now holds the right half.
    if (!l.alive || l.id != c.left_id || l.next < 0) continue;
    Sym& r = syms[l.next];
    if (!r.alive || r.id != c.right_id) continue;
    l.id = c.merged;
    r.alive = false;
    l.next = r.next;
    if (r.next >= 0) syms[r.next].prev = c.left;
    // Only the two pairs that touch the new symbol are new; candidates for other pairs are already
    // in the heap.
    consider(l.prev);
    consider(c.left);
  }
  // Slot 0 is never the right half of a merge, so it stays alive and heads the list; next is -1 at
  // the end, which stops the loop.
  for (std::int32_t k = 0; k >= 0; k = syms[k].next) ids.push_back(syms[k].id);
}

// Turns one stretch of text, free of added tokens, into ids: every split step cuts the current
// pieces further, then bpe runs on what remains. The match region and parameters are allocated
// once and reused by all searches of the call. With no split steps the whole text is a single
// piece.
kelo::Result<void, TokenizerError> Tokenizer::Impl::pretokenize_and_bpe(
    std::string_view text, std::vector<std::uint32_t>& ids,
    std::unordered_map<std::string, std::vector<std::uint32_t>>& cache, RegexBudget& budget) const {
  std::vector<Span> pieces{Span{0, text.size()}};
  std::vector<Span> next;
  std::unique_ptr<OnigRegion, void (*)(OnigRegion*)> region_owner(onig_region_new(),
                                                                 [](OnigRegion* r) { onig_region_free(r, 1); });
  OnigRegion* region = region_owner.get();
  std::unique_ptr<OnigMatchParam, void (*)(OnigMatchParam*)> param(onig_new_match_param(), onig_free_match_param);
  onig_initialize_match_param(param.get());
  for (const SplitStep& step : splits) {
    next.clear();
    const auto* base = reinterpret_cast<const OnigUChar*>(text.data());
    for (const Span p : pieces) {
      std::size_t at = p.start;
      std::size_t last = p.start;
      while (at <= p.end) {
        // The piece is passed as the entire subject, so anchors, look-behind and look-ahead do not
        // see past its edges. Offsets in region are then relative to p.start, which is added back
        // below.
        const int r = search(step.regex.get(), base + p.start, base + p.end, base + at, region, param.get(), budget);
        if (r == ONIG_MISMATCH) break;
        if (r < 0) {
          return kelo::err(TokenizerError{"pre_tokenizer pattern exceeded its work bound", TokenizerErrorKind::WorkBound});
        }
        const std::size_t ms = p.start + static_cast<std::size_t>(region->beg[0]);
        const std::size_t me = p.start + static_cast<std::size_t>(region->end[0]);
        if (me == ms) {
          // An empty match splits nothing: step over one character.
          if (ms >= p.end) break;
          std::int32_t q = static_cast<std::int32_t>(ms);
          UChar32 c;
          U8_NEXT_OR_FFFD(base, q, static_cast<std::int32_t>(p.end), c);
          (void)c;
          // last stays where it was, so the character stepped over still becomes part of the next
          // piece.
          at = static_cast<std::size_t>(q);
          continue;
        }
        if (ms > last) next.push_back(Span{last, ms});
        if (step.behavior == SplitBehavior::Isolated) next.push_back(Span{ms, me});
        last = me;
        at = me;
      }
      // Keeps the tail after the last match. A piece without a match passes through whole, because
      // last still equals its start.
      if (last < p.end) next.push_back(Span{last, p.end});
    }
    pieces.swap(next);
  }
  for (const Span p : pieces) {
    if (p.end == p.start) continue;
    const std::string_view piece = text.substr(p.start, p.end - p.start);
    // The result depends only on the bytes of the piece and the unchanging tables, so repeated
    // pieces can reuse it. Longer pieces are merged straight into ids, which keeps large texts
    // from being copied as keys.
    if (piece.size() <= 64) {
      std::string key(piece);
      auto it = cache.find(key);
      if (it == cache.end()) {
        std::vector<std::uint32_t> out;
        bpe(piece, out);
        it = cache.emplace(std::move(key), std::move(out)).first;
      }
      ids.insert(ids.end(), it->second.begin(), it->second.end());
    } else {
      bpe(piece, ids);
    }
  }
  return {};
}

// Appends the ids of the text in order, alternating between the stretches outside added tokens and
// the added tokens themselves. Whitespace swallowed by lstrip or rstrip lies inside a token's span
// and so produces no ids of its own.
kelo::Result<void, TokenizerError> Tokenizer::Impl::encode_plain(
    std::string_view text, std::vector<std::uint32_t>& ids,
    std::unordered_map<std::string, std::vector<std::uint32_t>>& cache, bool split_special,
    RegexBudget& budget) const {
  // Tokens matched before normalisation, then the rest normalised and
  // searched again for the tokens that match normalised text.
  std::vector<std::pair<Span, std::int64_t>> raw;
  match_added(text, Span{0, text.size()}, false, split_special, raw);
  std::size_t at = 0;
  auto run = [&](std::string_view segment) -> kelo::Result<void, TokenizerError> {
    // Happens when two added tokens are adjacent or one stands at the edge of the text.
    if (segment.empty()) return {};
    std::string norm;
    std::string_view s = segment;
    if (normalizer) {
      // All four normalisation forms leave ASCII unchanged, so the two conversions can be skipped
      // for it.
      bool ascii = std::all_of(segment.begin(), segment.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      if (!ascii) {
        UErrorCode ec = U_ZERO_ERROR;
        std::int32_t n16 = 0;
        // A sizing call: with no buffer, ICU reports the needed length and a buffer overflow
        // error, which is why that error is accepted here. The casts to 32 bits hold because
        // encode refuses non-ASCII text longer than INT32_MAX.
        u_strFromUTF8(nullptr, 0, &n16, segment.data(), static_cast<std::int32_t>(segment.size()), &ec);
        if (ec != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(ec)) return kelo::err(refuse("text is not UTF-8"));
        std::u16string u(static_cast<std::size_t>(n16), u'\0');
        ec = U_ZERO_ERROR;
        u_strFromUTF8(u.data(), n16, nullptr, segment.data(), static_cast<std::int32_t>(segment.size()), &ec);
        if (U_FAILURE(ec)) return kelo::err(refuse("text is not UTF-8"));
        std::int32_t nn = unorm2_normalize(normalizer, u.data(), n16, nullptr, 0, &ec);
        // The sizing call leaves an overflow error behind, and ICU functions do nothing when
        // handed a failed status, so it has to be cleared before the real call.
        ec = U_ZERO_ERROR;
        std::u16string v(static_cast<std::size_t>(nn), u'\0');
        unorm2_normalize(normalizer, u.data(), n16, v.data(), nn, &ec);
        if (U_FAILURE(ec)) return kelo::err(refuse("normalisation failed"));
        std::int32_t n8 = 0;
        ec = U_ZERO_ERROR;
        u_strToUTF8(nullptr, 0, &n8, v.data(), nn, &ec);
        norm.assign(static_cast<std::size_t>(n8), '\0');
        ec = U_ZERO_ERROR;
        u_strToUTF8(norm.data(), n8, nullptr, v.data(), nn, &ec);
        if (U_FAILURE(ec)) return kelo::err(refuse("normalisation failed"));
        // s now points into norm, which is declared outside this block so that it lives until the
        // segment is encoded.
        s = norm;
      }
    }
    std::vector<std::pair<Span, std::int64_t>> inner;
    // Runs on the normalised text, so tokens flagged normalized are found in the form the text
    // takes after normalisation.
    match_added(s, Span{0, s.size()}, true, split_special, inner);
    std::size_t p = 0;
    for (const auto& [span, k] : inner) {
      if (auto r = pretokenize_and_bpe(s.substr(p, span.start - p), ids, cache, budget); !r) return r;
      ids.push_back(added[static_cast<std::size_t>(k)].id);
      p = span.end;
    }
    return pretokenize_and_bpe(s.substr(p), ids, cache, budget);
  };
  for (const auto& [span, k] : raw) {
    // The first failure ends the encode; the ids gathered so far are dropped by the caller.
    if (auto r = run(text.substr(at, span.start - at)); !r) return r;
    ids.push_back(added[static_cast<std::size_t>(k)].id);
    at = span.end;
  }
  return run(text.substr(at));
}

// The special members are defined in this file because destroying a unique_ptr to Impl needs the
// complete type. Moving hands over the Impl, so a moved-from Tokenizer must be assigned again
// before it is used.
Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

namespace tokenizer_detail {

kelo::Result<void, TokenizerError> read_pre_tokenizer(const JsonValue& v, Tokenizer::Impl& t, bool& byte_level,
                                                      std::size_t depth);

}  // namespace tokenizer_detail

namespace tokenizer_detail {

using protocol::json_tree::JsonParser;

// What one member (a string's or a merge's text, a settings record) may build; far past any real file's.
constexpr std::size_t kMemberBudget = 1u << 20;

// A member's value: [start, end) of the document.
struct ValueSpan {
  std::size_t start = 0;
  std::size_t end = 0;
};

struct NamedSpan {
  std::string key;
  ValueSpan span;
};

// The first member named each of `keys` of the object at `at`, with its value's span, in document order
// (a later member of the same name is not read). The document was checked whole before this is asked.
std::vector<NamedSpan> member_spans(std::string_view json, std::size_t at,
                                    std::initializer_list<std::string_view> keys) {
  // The parser sees a substring, so its positions count from at, which is added back when a span
  // is stored.
  JsonParser p(json.substr(at), kMaxJsonDepth);
  std::vector<NamedSpan> out;
  p.take('{');
  if (p.take('}')) return out;
  do {
    p.skip_whitespace();
    auto key = p.parse_string();
    p.take(':');
    // Whitespace is skipped before the start is taken, so a span begins at the value's first
    // character. is_container and the checks for null depend on that.
    p.skip_whitespace();
    const std::size_t s = p.position();
    (void)p.skip_value();
    // In a do-while loop, continue jumps to the condition, so the comma is still consumed and the
    // next member is read.
    if (!key || std::find(keys.begin(), keys.end(), *key) == keys.end()) continue;
    if (std::any_of(out.begin(), out.end(), [&](const NamedSpan& m) { return m.key == *key; })) continue;
    out.push_back(NamedSpan{std::move(*key), ValueSpan{at + s, at + p.position()}});
  } while (p.take(','));
  return out;
}

// The pointer refers into the vector given, so that vector must stay alive and unchanged while it
// is used.
const ValueSpan* first_span(const std::vector<NamedSpan>& members, std::string_view key) {
  for (const auto& m : members)
    if (m.key == key) return &m.span;
  return nullptr;
}

// Builds the value at `span` within the member budget.
std::optional<JsonValue> build(std::string_view json, ValueSpan span) {
  JsonParser p(json.substr(span.start, span.end - span.start), kMaxJsonDepth);
  p.set_budget(kMemberBudget);
  auto v = p.parse_value();
  // The syntax was checked before, which is why from_json reports a failure here as a record that
  // is too large.
  if (!v) return std::nullopt;
  return std::move(*v);
}

// A record of the members named in `keys`, each built within the budget; the rest are left unread.
std::optional<JsonValue> record_of(std::string_view json, const std::vector<NamedSpan>& members,
                                   std::initializer_list<std::string_view> keys) {
  JsonValue::Object out;
  for (const auto& m : members) {
    if (std::find(keys.begin(), keys.end(), m.key) == keys.end()) continue;
    auto v = build(json, m.span);
    if (!v) return std::nullopt;
    out.push_back(protocol::json_tree::JsonMember{m.key, std::move(*v)});
  }
  return JsonValue{std::move(out)};
}

// Accepts a null span, so callers can pass the result of first_span directly and treat absent and
// wrongly typed alike.
bool is_container(std::string_view json, const ValueSpan* span, char open) {
  return span && span->end > span->start && json[span->start] == open;
}

// The elements of the list (or the members of the object) at `span`, one at a time: `each` reads one
// from the parser, which stands before it. The count comes first, so tables can be sized by it.
template <class Each>
bool each_element(std::string_view json, ValueSpan span, bool object, Each&& each) {
  JsonParser p(json.substr(span.start, span.end - span.start), kMaxJsonDepth);
  p.take(object ? '{' : '[');
  if (p.take(object ? '}' : ']')) return true;
  do {
    // The callback has to consume exactly one element, for an object its key, colon and value.
    // Anything left over would make the take below fail and end the list early without an error.
    if (!each(p)) return false;
  } while (p.take(','));
  return true;
}

std::size_t count_elements(std::string_view json, ValueSpan span, bool object) {
  std::size_t n = 0;
  each_element(json, span, object, [&](JsonParser& p) {
    if (object) {
      (void)p.skip_value();  // the key
      p.take(':');
    }
    (void)p.skip_value();
    ++n;
    return true;
  });
  return n;
}

}  // namespace tokenizer_detail

// Each section depends on earlier ones: merges and unk_token look tokens up in the vocabulary,
// added tokens are compared with it, and template ids are checked against the final size. The
// first refusal returns at once and the half-filled Impl is freed with its unique_ptr.
kelo::Result<Tokenizer, TokenizerError> Tokenizer::from_json(std::string_view json) {
  // The document is checked whole, unbuilt, and then read member by member: the vocabulary, the merges
  // and the added tokens one entry at a time, the small settings records each built within a budget,
  // and members this reader does not read not built at all. What the file costs in memory is then what
  // its tables hold, whatever shape its text takes.
  {
    JsonParser check(json, kMaxJsonDepth);
    if (!check.skip_value()) return kelo::err(refuse("not JSON (integers only, depth at most 64)"));
    check.skip_whitespace();
    // skip_value has succeeded by now, so there is a non-blank character and the index below is
    // valid.
    const std::size_t first = json.find_first_not_of(" \t\r\n");
    if (!check.at_end() || json[first] != '{') return kelo::err(refuse("not one JSON object"));
  }
  const auto top =
      member_spans(json, 0, {"model", "added_tokens", "normalizer", "pre_tokenizer", "post_processor", "decoder"});
  const auto built = record_of(json, top, {"normalizer", "pre_tokenizer", "post_processor", "decoder"});
  if (!built) return kelo::err(refuse("a settings record is too large"));
  const JsonValue* root = &*built;
  auto impl = std::make_unique<Impl>();
  Impl& t = *impl;

  // ---- model ----
  const ValueSpan* model_span = first_span(top, "model");
  if (!is_container(json, model_span, '{')) return kelo::err(refuse("model missing"));
  const auto model_members =
      member_spans(json, model_span->start,
                   {"type", "dropout", "byte_fallback", "continuing_subword_prefix", "end_of_word_suffix",
                    "ignore_merges", "unk_token", "vocab", "merges"});
  const auto model_record =
      record_of(json, model_members,
                {"type", "dropout", "byte_fallback", "continuing_subword_prefix", "end_of_word_suffix",
                 "ignore_merges", "unk_token"});
  if (!model_record) return kelo::err(refuse("a model setting is too large"));
  const JsonValue* model = &*model_record;
  // A model without a type is read as BPE.
  if (auto type = str_member(*model, "type"); type && *type != "BPE") {
    return kelo::err(refuse("model type " + std::string(*type)));
  }
  // Only null, absence and the integer 0 pass, since encoding here is deterministic.
  if (const JsonValue* d = present(*model, "dropout")) {
    const auto* i = d->as_integer();
    if (!i || i->magnitude != 0) return kelo::err(refuse("BPE dropout"));
  }
  if (bool_member(*model, "byte_fallback", false)) return kelo::err(refuse("BPE byte_fallback"));
  for (const char* k : {"continuing_subword_prefix", "end_of_word_suffix"}) {
    // An empty string means the same as leaving the setting out.
    if (auto s = str_member(*model, k); s && !s->empty()) return kelo::err(refuse(std::string("BPE ") + k));
  }
  t.ignore_merges = bool_member(*model, "ignore_merges", false);
  const ValueSpan* vocab = first_span(model_members, "vocab");
  if (!is_container(json, vocab, '{')) return kelo::err(refuse("model vocab missing"));
  const ValueSpan* added = first_span(top, "added_tokens");
  // The value has not been built, so null is recognised by its text.
  if (added && json.substr(added->start, 4) == "null") added = nullptr;
  if (added && !is_container(json, added, '[')) return kelo::err(refuse("added_tokens not a list"));
  const std::size_t n_vocab = count_elements(json, *vocab, true);
  const std::size_t n_added = added ? count_elements(json, *added, false) : 0;
  // Ids may leave gaps, but the tables are sized by the file's own counts.
  const std::size_t id_limit = n_vocab + n_added + 65536;
  t.vocab.reserve(n_vocab);
  // The element callbacks can only return false to stop, so the reason travels through this
  // variable. It is examined after each of the three loops, before the next one starts.
  std::optional<TokenizerError> failed;
  each_element(json, *vocab, true, [&](JsonParser& p) {
    p.skip_whitespace();
    auto key = p.parse_string();
    p.take(':');
    p.set_budget(64);  // an id, not a record
    auto value = p.parse_value();
    p.set_budget(0);
    const auto id = value ? id_of(*value) : std::nullopt;
    if (!key || !id || *id >= id_limit) {
      failed = refuse("vocab id out of range for \"" + (key ? *key : std::string()) + "\"");
      return false;
    }
    // Ids may appear in any order, so the tables grow to the highest one met so far, and has_id
    // always grows along with id_to_token.
    if (*id >= t.id_to_token.size()) {
      t.id_to_token.resize(*id + 1);
      t.has_id.resize(*id + 1, 0);
    }
    if (t.has_id[*id]) {
      failed = refuse("vocab id " + std::to_string(*id) + " given twice");
      return false;
    }
    if (!t.vocab.emplace(*key, *id).second) {
      failed = refuse("vocab token given twice");
      return false;
    }
    t.has_id[*id] = 1;
    // The key was copied into the vocabulary map above, so it can be moved now; moving it first
    // would store an emptied string there.
    t.id_to_token[*id] = std::move(*key);
    return true;
  });
  if (failed) return kelo::err(std::move(*failed));
  if (auto unk = str_member(*model, "unk_token")) {
    auto it = t.vocab.find(std::string(*unk));
    if (it == t.vocab.end()) return kelo::err(refuse("unk_token outside the vocabulary"));
    t.unk = it->second;
  }
  const ValueSpan* merges = first_span(model_members, "merges");
  if (merges && json.substr(merges->start, 4) == "null") merges = nullptr;
  if (merges && !is_container(json, merges, '[')) return kelo::err(refuse("merges not a list"));
  if (merges) {
    t.merges.reserve(count_elements(json, *merges, false));
    std::uint32_t rank = 0;
    each_element(json, *merges, false, [&](JsonParser& p) {
      p.set_budget(kMemberBudget);
      auto m = p.parse_value();
      p.set_budget(0);
      std::string a, b;
      if (const auto* s = m ? m->as_string() : nullptr) {
        const auto sp = s->find(' ');
        // The text form is two tokens with exactly one space between them. Real spaces inside a
        // token are written as U+0120 in the byte alphabet, so the separator is unambiguous.
        if (sp == std::string::npos || s->find(' ', sp + 1) != std::string::npos) {
          failed = refuse("merge " + std::to_string(rank) + " is not two tokens");
          return false;
        }
        a = s->substr(0, sp);
        b = s->substr(sp + 1);
      } else if (const auto* arr = m ? m->as_array() : nullptr;
                 arr && arr->size() == 2 && (*arr)[0].as_string() && (*arr)[1].as_string()) {
        a = *(*arr)[0].as_string();
        b = *(*arr)[1].as_string();
      } else {
        failed = refuse("merge " + std::to_string(rank) + " is not two tokens");
        return false;
      }
      // The joined text must itself be a token, because a merge is stored as ids and needs one for
      // its result.
      auto ia = t.vocab.find(a), ib = t.vocab.find(b), im = t.vocab.find(a + b);
      if (ia == t.vocab.end() || ib == t.vocab.end() || im == t.vocab.end()) {
        failed = refuse("merge " + std::to_string(rank) + " names a token outside the vocabulary");
        return false;
      }
      // The first of two equal pairs keeps its rank, as in the reference.
      t.merges.emplace((std::uint64_t{ia->second} << 32) | ib->second, (std::uint64_t{rank} << 32) | im->second);
      // Counts every accepted entry, even a repeated pair that emplace ignored, so a rank is the
      // entry's index in the list.
      ++rank;
      return true;
    });
    if (failed) return kelo::err(std::move(*failed));
  }

  // ---- added tokens ----
  if (added) {
    std::unordered_map<std::uint32_t, bool> seen;
    each_element(json, *added, false, [&](JsonParser& p) {
      p.set_budget(kMemberBudget);
      auto entry = p.parse_value();
      p.set_budget(0);
      if (!entry) {
        failed = refuse("added token malformed");
        return false;
      }
      const JsonValue& a = *entry;
      AddedToken tok;
      auto id = present(a, "id") ? id_of(*present(a, "id")) : std::nullopt;
      auto content = str_member(a, "content");
      if (!id || *id >= id_limit || !content || content->empty()) {
        failed = refuse("added token malformed");
        return false;
      }
      tok.id = *id;
      tok.content = std::string(*content);
      tok.special = bool_member(a, "special", false);
      tok.lstrip = bool_member(a, "lstrip", false);
      tok.rstrip = bool_member(a, "rstrip", false);
      tok.single_word = bool_member(a, "single_word", false);
      // When the file does not say, special tokens are matched in the raw text and the others
      // after normalisation.
      tok.normalized = bool_member(a, "normalized", !tok.special);
      if (!seen.emplace(tok.id, true).second) {
        failed = refuse("added token id " + std::to_string(tok.id) + " given twice");
        return false;
      }
      // An added token may repeat a vocabulary entry, but then id and text must agree; otherwise
      // one id would decode to two different texts.
      if (tok.id < t.has_id.size() && t.has_id[tok.id] && t.id_to_token[tok.id] != tok.content) {
        failed = refuse("added token id " + std::to_string(tok.id) + " already names another token");
        return false;
      }
      if (t.added_by_content.count(tok.content)) {
        failed = refuse("added token given twice");
        return false;
      }
      t.added_by_content.emplace(tok.content, t.added.size());
      t.added.push_back(std::move(tok));
      return true;
    });
    if (failed) return kelo::err(std::move(*failed));
    // Longest first, so the first hit at a position is the longest match.
    std::vector<std::size_t> order(t.added.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return t.added[x].content.size() > t.added[y].content.size(); });
    std::vector<AddedToken> sorted;
    sorted.reserve(order.size());
    for (auto i : order) sorted.push_back(t.added[i]);
    t.added.swap(sorted);
    // The positions recorded while reading refer to the unsorted list, so the map is rebuilt from
    // the sorted one.
    t.added_by_content.clear();
    for (std::size_t i = 0; i < t.added.size(); ++i) {
      t.added_by_content.emplace(t.added[i].content, i);
      t.added_by_id.emplace(t.added[i].id, i);
      // Empty contents were refused above, so the first byte exists.
      t.added_first[static_cast<unsigned char>(t.added[i].content[0])] = true;
    }
  }
  t.size = t.id_to_token.size();
  // Added tokens may lie beyond the vocabulary: with ids 0 to 99 there and an added id 105, the
  // size becomes 106. The template ids read later are checked against this value.
  for (const auto& a : t.added) t.size = std::max<std::size_t>(t.size, std::size_t{a.id} + 1);

  // ---- normalizer ----
  if (const JsonValue* n = present(*root, "normalizer")) {
    std::vector<const JsonValue*> list{n};
    if (str_member(*n, "type") == "Sequence") {
      list.clear();
      const JsonValue* ns = present(*n, "normalizers");
      if (!ns || !ns->as_array()) return kelo::err(refuse("normalizer Sequence malformed"));
      // The pointers refer into the settings record, which lives until this function returns.
      for (const auto& e : *ns->as_array()) list.push_back(&e);
    }
    for (const JsonValue* e : list) {
      const auto type = str_member(*e, "type").value_or("");
      UErrorCode ec = U_ZERO_ERROR;
      // Only one form can be stored, so a Sequence of two is refused, while an empty Sequence
      // leaves the text unnormalised.
      if (t.normalizer) return kelo::err(refuse("more than one normalizer"));
      if (type == "NFC") t.normalizer = unorm2_getNFCInstance(&ec);
      else if (type == "NFKC") t.normalizer = unorm2_getNFKCInstance(&ec);
      else if (type == "NFD") t.normalizer = unorm2_getNFDInstance(&ec);
      else if (type == "NFKD") t.normalizer = unorm2_getNFKDInstance(&ec);
      else return kelo::err(refuse("normalizer " + std::string(type)));
      if (U_FAILURE(ec)) return kelo::err(refuse("normalizer " + std::string(type) + " unavailable"));
    }
  }

  // ---- pre-tokenizer ----
  bool byte_level = false;
  const JsonValue* pre = present(*root, "pre_tokenizer");
  if (!pre) return kelo::err(refuse("no pre_tokenizer: only byte-level BPE is read"));
  if (auto r = read_pre_tokenizer(*pre, t, byte_level, 0); !r) return kelo::err(r.error());
  if (!byte_level) return kelo::err(refuse("no ByteLevel pre_tokenizer: only byte-level BPE is read"));
  // A byte whose token is missing is no error at load time; bpe deals with it when the byte turns
  // up.
  for (int b = 0; b < 256; ++b) {
    auto it = t.vocab.find(byte_table().utf8[b]);
    if (it != t.vocab.end()) t.byte_id[b] = it->second;
  }

  // ---- post-processor ----
  auto special_id = [&](std::string_view tok) -> std::optional<std::uint32_t> {
    if (auto it = t.added_by_content.find(std::string(tok)); it != t.added_by_content.end()) return t.added[it->second].id;
    if (auto it = t.vocab.find(std::string(tok)); it != t.vocab.end()) return it->second;
    return std::nullopt;
  };
  // A std::function is used because the lambda calls itself for nested Sequences. A Sequence at
  // depth 4 or deeper is not entered and ends in a refusal further down.
  std::function<kelo::Result<void, TokenizerError>(const JsonValue&, std::size_t)> read_post =
      [&](const JsonValue& p, std::size_t depth) -> kelo::Result<void, TokenizerError> {
    const auto type = str_member(p, "type").value_or("");
    // Adds no ids, so there is nothing to record, and it may stand beside a template in a
    // Sequence.
    if (type == "ByteLevel") return {};
    if (type == "Sequence" && depth < 4) {
      const JsonValue* ps = present(p, "processors");
      if (!ps || !ps->as_array()) return kelo::err(refuse("post_processor Sequence malformed"));
      for (const auto& e : *ps->as_array()) {
        if (auto r = read_post(e, depth + 1); !r) return r;
      }
      return {};
    }
    if (t.post != PostKind::None) return kelo::err(refuse("more than one post_processor template"));
    if (type == "TemplateProcessing") {
      const JsonValue* single = present(p, "single");
      const JsonValue* specials = present(p, "special_tokens");
      if (!single || !single->as_array()) return kelo::err(refuse("TemplateProcessing single malformed"));
      // Flips at the Sequence item, which marks the place of the encoded text. In a template of
      // [CLS], text, [SEP], the first id goes to the prefix and the last to the suffix.
      bool seq = false;
      for (const auto& item : *single->as_array()) {
        if (const JsonValue* st = present(item, "SpecialToken")) {
          auto name = str_member(*st, "id");
          const JsonValue* entry = name && specials ? present(*specials, *name) : nullptr;
          const JsonValue* ids = entry ? present(*entry, "ids") : nullptr;
          if (!ids || !ids->as_array()) return kelo::err(refuse("TemplateProcessing special token unknown"));
          // One named special token may stand for several ids, which are added in the order
          // listed.
          for (const auto& i : *ids->as_array()) {
            auto id = id_of(i);
            if (!id || *id >= t.size) return kelo::err(refuse("TemplateProcessing id out of range"));
            (seq ? t.suffix_ids : t.prefix_ids).push_back(*id);
          }
        } else if (present(item, "Sequence")) {
          seq = true;
        } else {
          return kelo::err(refuse("TemplateProcessing item malformed"));
        }
      }
      t.post = PostKind::Template;
      return {};
    }
    if (type == "BertProcessing" || type == "RobertaProcessing") {
      for (const char* k : {"cls", "sep"}) {
        const JsonValue* pair = present(p, k);
        const auto* arr = pair ? pair->as_array() : nullptr;
        if (!arr || arr->size() != 2 || !(*arr)[0].as_string()) return kelo::err(refuse(std::string(type) + " malformed"));
        // The id comes from looking the token text up, and the text alone is required to be a
        // string.
        auto id = special_id(*(*arr)[0].as_string());
        if (!id) return kelo::err(refuse(std::string(type) + " token unknown"));
        (std::string_view(k) == "cls" ? t.prefix_ids : t.suffix_ids).push_back(*id);
      }
      t.post = PostKind::Cls;
      return {};
    }
    return kelo::err(refuse("post_processor " + std::string(type)));
  };
  if (const JsonValue* p = present(*root, "post_processor")) {
    if (auto r = read_post(*p, 0); !r) return kelo::err(r.error());
  }

  // ---- decoder ----
  if (const JsonValue* d = present(*root, "decoder")) {
    const auto type = str_member(*d, "type").value_or("");
    // decode always works on the byte alphabet, so a decoder of another type is refused at load
    // time. A missing decoder is accepted.
    if (type != "ByteLevel") return kelo::err(refuse("decoder " + std::string(type)));
  }
  return Tokenizer(std::move(impl));
}

namespace tokenizer_detail {

// Walks the tree of pre-tokenizers depth first and appends to t.splits in that order, which is the
// order they run in. byte_level is shared by the whole recursion, so a ByteLevel inside a nested
// Sequence is seen by whatever follows it.
kelo::Result<void, TokenizerError> read_pre_tokenizer(const JsonValue& v, Tokenizer::Impl& t, bool& byte_level,
                                                      std::size_t depth) {
  const auto type = str_member(v, "type").value_or("");
  // ByteLevel has to come last, because the pieces are turned into byte tokens right after all
  // splits have run.
  if (byte_level) return kelo::err(refuse("pre_tokenizer after ByteLevel"));
  if (type == "Sequence") {
    const JsonValue* list = present(v, "pretokenizers");
    // The outermost value has depth 0, so Sequences may nest five deep.
    if (!list || !list->as_array() || depth > 4) return kelo::err(refuse("pre_tokenizer Sequence malformed"));
    for (const auto& e : *list->as_array()) {
      if (auto r = read_pre_tokenizer(e, t, byte_level, depth + 1); !r) return r;
    }
    return {};
  }
  if (type == "Split") {
    SplitStep step;
    const JsonValue* pat = present(v, "pattern");
    std::string pattern;
    // Regex takes precedence if both forms are present, and a String is escaped so that both go
    // through the same engine.
    if (auto re = pat ? str_member(*pat, "Regex") : std::nullopt) pattern = std::string(*re);
    else if (auto s = pat ? str_member(*pat, "String") : std::nullopt) pattern = quote(*s);
    else return kelo::err(refuse("Split pattern malformed"));
    const auto behavior = str_member(v, "behavior").value_or("");
    if (behavior == "Isolated") step.behavior = SplitBehavior::Isolated;
    else if (behavior == "Removed") step.behavior = SplitBehavior::Removed;
    else return kelo::err(refuse("Split behavior " + std::string(behavior)));
    if (bool_member(v, "invert", false)) return kelo::err(refuse("Split invert"));
    auto re = compile(pattern);
    if (!re) return kelo::err(re.error());
    step.regex = std::move(*re);
    t.splits.push_back(std::move(step));
    return {};
  }
  // For "ab12c" this gives "ab", "1", "2", "c" with individual_digits and "ab", "12", "c" without.
  if (type == "Digits") {
    // Digits apart from what surrounds them: each one alone, or each run.
    auto re = compile(bool_member(v, "individual_digits", false) ? R"(\p{N})" : R"(\p{N}+)");
    if (!re) return kelo::err(re.error());
    t.splits.push_back(SplitStep{std::move(*re), SplitBehavior::Isolated});
    return {};
  }
  if (type == "ByteLevel") {
    byte_level = true;
    t.add_prefix_space = bool_member(v, "add_prefix_space", true);
    if (bool_member(v, "use_regex", true)) {
      // One leading space stays with the word after it: "Hello world's" splits into "Hello", "
      // world", "'s". The look-ahead makes a run of spaces give up its last one to the next word,
      // so "a  b" becomes "a", " ", " b". The final branch catches whitespace the others leave,
      // such as a newline directly before a word.
      auto re = compile(R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)");
      if (!re) return kelo::err(re.error());
      t.splits.push_back(SplitStep{std::move(*re), SplitBehavior::Isolated});
    }
    return {};
  }
  return kelo::err(refuse("pre_tokenizer " + std::string(type)));
}

}  // namespace tokenizer_detail

kelo::Result<Tokenizer, TokenizerError> Tokenizer::from_file(const std::string& path) {
  kelo::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return kelo::err(refuse("cannot open tokenizer.json"));
  struct stat st {};
  // The checks use the open descriptor and not the path, so they describe the very file that is
  // read. A directory or pipe is refused because its size says nothing about its content.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return kelo::err(refuse("tokenizer.json is not a file"));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) return kelo::err(refuse("tokenizer.json too large"));
  std::string data(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  // read may return less than asked for, so the loop continues until the size reported by fstat is
  // reached. A file that ends earlier is refused, since the rest of data would still be zero
  // bytes.
  while (got < data.size()) {
    const ssize_t r = ::read(fd.get(), data.data() + got, data.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return kelo::err(refuse("tokenizer.json could not be read"));
    got += static_cast<std::size_t>(r);
  }
  return from_json(data);
}

kelo::Result<std::vector<std::uint32_t>, TokenizerError> Tokenizer::encode(std::string_view text,
                                                                           bool add_special_tokens) const {
  return encode(text, add_special_tokens, split_special_);
}

// Builds the ids in output order: template prefix, text, template suffix. An error anywhere
// returns no ids at all, even if part of the text was already encoded.
kelo::Result<std::vector<std::uint32_t>, TokenizerError> Tokenizer::encode(std::string_view text,
                                                                           bool add_special_tokens,
                                                                           bool split_special_tokens) const {
  // Refused up front, so the regex engine and the normaliser only ever see UTF-8.
  {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<std::int64_t>(text.size());
    for (std::int64_t i = 0; i < n;) {
      if (s[i] < 0x80) {
        ++i;
        continue;
      }
      UChar32 c;
      std::int32_t j = static_cast<std::int32_t>(i);
      if (n > INT32_MAX) return kelo::err(refuse("text too long"));
      // Yields a negative c for any ill-formed sequence, including surrogates and overlong forms.
      U8_NEXT(s, j, static_cast<std::int32_t>(n), c);
      if (c < 0) return kelo::err(refuse("text is not UTF-8"));
      i = j;
    }
  }
  std::vector<std::uint32_t> ids;
  std::unordered_map<std::string, std::vector<std::uint32_t>> cache;
  if (add_special_tokens) ids = impl_->prefix_ids;
  // The patterns come from the file: one bound for the whole text, so a pattern that rescans the rest of the
  // text at every piece fails instead of taking time in the square of the length.
  // Both bounds are far past what the patterns of real files take (under a microsecond a byte).
  RegexBudget budget{1000000ul + 1000ul * static_cast<unsigned long>(text.size()),
                     thread_cpu_ns() + 250000000 + 20000 * static_cast<std::int64_t>(text.size())};
  // For a text of 1000 bytes the budget allows 2,000,000 retries and 270 ms of CPU time, counted
  // from this call.
  if (auto r = impl_->encode_plain(text, ids, cache, split_special_tokens, budget); !r) return kelo::err(r.error());
  if (add_special_tokens) ids.insert(ids.end(), impl_->suffix_ids.begin(), impl_->suffix_ids.end());
  return ids;
}

// Added tokens are looked up before the vocabulary, because an id may be in both and only the
// added entry knows whether it is special. Ids that name no token are left out without an error.
std::string Tokenizer::decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const {
  const auto& table = byte_table();
  std::string bytes;
  for (const std::uint32_t id : ids) {
    std::string_view tok;
    if (auto it = impl_->added_by_id.find(id); it != impl_->added_by_id.end()) {
      const AddedToken& a = impl_->added[it->second];
      if (skip_special_tokens && a.special) continue;
      tok = a.content;
    } else if (id < impl_->id_to_token.size() && impl_->has_id[id]) {
      tok = impl_->id_to_token[id];
    } else {
      continue;
    }
    // A token wholly of the byte alphabet stands for its bytes; any other
    // (an added token's own text) for itself.
    std::string mapped;
    bool all = true;
    const auto* s = reinterpret_cast<const std::uint8_t*>(tok.data());
    const auto n = static_cast<std::int32_t>(tok.size());
    for (std::int32_t i = 0; i < n;) {
      UChar32 c;
      U8_NEXT_OR_FFFD(s, i, n, c);
      auto f = table.from_cp.find(static_cast<std::uint32_t>(c));
      // A real space is not in the alphabet, since byte 32 is spelled U+0120, so an added token "a
      // b" is kept as its own text. Malformed text decodes to U+FFFD, which is not in the table
      // either, and is kept the same way.
      if (f == table.from_cp.end()) {
        all = false;
        break;
      }
      mapped.push_back(static_cast<char>(f->second));
    }
    bytes += all ? mapped : std::string(tok);
  }
  std::string out;
  out.reserve(bytes.size());
  // Repair waits until all bytes are joined, because one character may be spread over several
  // tokens: E2 82 from one and AC from the next form a single valid character.
  append_lossy(out, bytes);
  return out;
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (auto it = impl_->added_by_content.find(std::string(token)); it != impl_->added_by_content.end()) {
    return impl_->added[it->second].id;
  }
  if (auto it = impl_->vocab.find(std::string(token)); it != impl_->vocab.end()) return it->second;
  return std::nullopt;
}

// Returns the token as stored, so a space may appear as U+0120, unlike the output of decode. The
// view points into the Impl and is valid only as long as that lives.
std::optional<std::string_view> Tokenizer::id_to_token(std::uint32_t id) const {
  if (auto it = impl_->added_by_id.find(id); it != impl_->added_by_id.end()) return impl_->added[it->second].content;
  if (id < impl_->id_to_token.size() && impl_->has_id[id]) return impl_->id_to_token[id];
  return std::nullopt;
}

// The flag exists on added tokens only, so an id found in the vocabulary alone is never special.
bool Tokenizer::is_special(std::uint32_t id) const {
  auto it = impl_->added_by_id.find(id);
  return it != impl_->added_by_id.end() && impl_->added[it->second].special;
}

// An upper bound for ids and not a count of tokens: where ids leave gaps, some values below it
// name nothing.
std::size_t Tokenizer::vocab_size() const noexcept { return impl_->size; }

}  // namespace kelo::infer
