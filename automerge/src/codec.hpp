// Low-level encodings of the Automerge binary format: LEB128 integers, the
// canonical run-length column encoders and the strict column decoders.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automerge/types.hpp"

namespace automerge::detail {

struct DecodeError {
  const char* what;
};
// Well formed, but past the op or change bounds a document may hold.
struct TooLargeError : DecodeError {};

// ---------------------------------------------------------------- writing

// Small appends are the bulk of encoding: byte by byte they stay inline,
// off vector::insert's general path.
inline void put_bytes(Bytes& out, const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  if (n <= 8) {
    for (std::size_t i = 0; i < n; ++i) out.push_back(b[i]);
    return;
  }
  out.insert(out.end(), b, b + n);
}

// Unsigned and signed LEB128 written at `w`, which has room for 10 bytes;
// they return the end.
inline std::uint8_t* write_uleb(std::uint8_t* w, std::uint64_t v) {
  while (v >= 0x80) {
    *w++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *w++ = static_cast<std::uint8_t>(v);
  return w;
}

inline std::uint8_t* write_sleb(std::uint8_t* w, std::int64_t v) {
  while (true) {
    std::uint8_t b = static_cast<std::uint8_t>(v & 0x7f);
    v >>= 7;  // arithmetic shift
    if ((v == 0 && !(b & 0x40)) || (v == -1 && (b & 0x40))) {
      *w++ = b;
      return w;
    }
    *w++ = b | 0x80;
  }
}

[[gnu::always_inline]] inline void put_uleb(Bytes& out, std::uint64_t v) {
  if (v < 0x80) {
    out.push_back(static_cast<std::uint8_t>(v));
    return;
  }
  std::uint8_t buf[10];
  put_bytes(out, buf, static_cast<std::size_t>(write_uleb(buf, v) - buf));
}

inline void put_sleb(Bytes& out, std::int64_t v) {
  if (v >= -64 && v < 64) {
    out.push_back(static_cast<std::uint8_t>(v & 0x7f));
    return;
  }
  std::uint8_t buf[10];
  put_bytes(out, buf, static_cast<std::size_t>(write_sleb(buf, v) - buf));
}

// How many of the first `n` bytes at `p` are ASCII, looked at 32 bytes at a
// time while all are (typed text is mostly ASCII), then one by one.
inline std::size_t ascii_prefix(const std::uint8_t* p, std::size_t n) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (std::uint64_t w[4]; i + 32 <= n; i += 32) {
    std::memcpy(w, p + i, 32);
    if ((w[0] | w[1] | w[2] | w[3]) & kHigh) break;
  }
  for (std::uint64_t w; i + 8 <= n; i += 8) {
    std::memcpy(&w, p + i, 8);
    if (w & kHigh) break;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

inline std::size_t uleb_len(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}


// ---------------------------------------------------------------- reading

class Reader {
 public:
  Reader() = default;
  Reader(const std::uint8_t* p, std::size_t n) : p_(p), end_(p + n) {}
  explicit Reader(ByteView v) : p_(v.data()), end_(v.data() + v.size()) {}

  bool done() const { return p_ == end_; }
  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
  const std::uint8_t* pos() const { return p_; }

  std::uint64_t uleb() {
    std::uint64_t v = 0;
    unsigned shift = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) throw DecodeError{"truncated integer"};
      std::uint8_t b = *p_++;
      if (i == 9 && (b & 0xfe)) throw DecodeError{"integer out of range"};
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) {
        if (b == 0 && i > 0) throw DecodeError{"over-long integer"};
        return v;
      }
      shift += 7;
    }
    throw DecodeError{"integer too long"};
  }

  std::int64_t sleb() {
    std::uint64_t v = 0;
    unsigned shift = 0;
    std::uint8_t prev = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) throw DecodeError{"truncated integer"};
      std::uint8_t b = *p_++;
      if (i == 9) {
        if (b & 0x80) throw DecodeError{"integer too long"};
        if (b != 0x00 && b != 0x7f) throw DecodeError{"integer out of range"};
        if ((b == 0x00 && !(prev & 0x40)) || (b == 0x7f && (prev & 0x40)))
          throw DecodeError{"over-long integer"};
        if (b == 0x7f) v |= std::uint64_t{1} << 63;
        return static_cast<std::int64_t>(v);
      }
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      shift += 7;
      if (!(b & 0x80)) {
        if (i > 0 && ((b == 0x00 && !(prev & 0x40)) || (b == 0x7f && (prev & 0x40))))
          throw DecodeError{"over-long integer"};
        if ((b & 0x40) && shift < 64) v |= ~std::uint64_t{0} << shift;
        return static_cast<std::int64_t>(v);
      }
      prev = b;
    }
    throw DecodeError{"integer too long"};
  }

  const std::uint8_t* take(std::size_t n) {
    if (left() < n) throw DecodeError{"truncated data"};
    const std::uint8_t* r = p_;
    p_ += n;
    return r;
  }
  std::uint8_t byte() { return *take(1); }

 private:
  const std::uint8_t* p_ = nullptr;
  const std::uint8_t* end_ = nullptr;
};

// Decodes a LEB value that must fill exactly `n` bytes (values in a value column).
inline std::uint64_t exact_uleb(const std::uint8_t* p, std::size_t n) {
  Reader r(p, n);
  std::uint64_t v = r.uleb();
  if (!r.done()) throw DecodeError{"extra bytes in value"};
  return v;
}
inline std::int64_t exact_sleb(const std::uint8_t* p, std::size_t n) {
  Reader r(p, n);
  std::int64_t v = r.sleb();
  if (!r.done()) throw DecodeError{"extra bytes in value"};
  return v;
}

// ---------------------------------------------------------------- RLE encoders

// Canonical RLE over nullable values. T is uint64 (uLEB), int64 (sLEB) or
// string_view (length-prefixed).
template <class T>
class RleEncoder {
 public:
  void append(std::optional<T> v) {
    if (v) any_ = true;
    if (count_ > 0 && cur_ == v) {
      ++count_;
      return;
    }
    flush_run();
    cur_ = v;
    count_ = 1;
  }
  void append_value(T v) { append(std::optional<T>(v)); }
  void append_null() { append(std::nullopt); }
  // The same as n appends of v.
  void append_run(std::optional<T> v, std::uint64_t n) {
    if (n == 0) return;
    if (v) any_ = true;
    if (count_ > 0 && cur_ == v) {
      count_ += n;
      return;
    }
    flush_run();
    cur_ = v;
    count_ = n;
  }
  // Whether any non-null value was appended (all-null columns are left out).
  bool any() const { return any_; }

  // Emits the remaining runs and returns the column bytes (valid until reset).
  Bytes& finish() {
    flush_run();
    flush_literal();
    return out_;
  }
  void reset() {
    cur_.reset();
    any_ = false;
    count_ = 0;
    literal_.clear();
    out_.clear();
  }

 private:
  static void put(Bytes& out, const T& v) {
    if constexpr (std::is_same_v<T, std::uint64_t>) {
      put_uleb(out, v);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      put_sleb(out, v);
    } else {
      put_uleb(out, v.size());
      put_bytes(out, v.data(), v.size());
    }
  }
  void flush_literal() {
    if (literal_.empty()) return;
    put_sleb(out_, -static_cast<std::int64_t>(literal_.size()));
    for (const T& v : literal_) put(out_, v);
    literal_.clear();
  }
  void flush_run() {
    if (count_ == 0) return;
    if (!cur_) {
      flush_literal();
      out_.push_back(0);
      put_uleb(out_, count_);
    } else if (count_ >= 2) {
      flush_literal();
      put_sleb(out_, static_cast<std::int64_t>(count_));
      put(out_, *cur_);
    } else {
      literal_.push_back(*cur_);
    }
    count_ = 0;
  }

  std::optional<T> cur_;
  bool any_ = false;
  std::uint64_t count_ = 0;
  std::vector<T> literal_;
  Bytes out_;
};

class DeltaEncoder {
 public:
  void append(std::optional<std::int64_t> v) {
    if (!v) {
      rle_.append_null();
      return;
    }
    rle_.append_value(static_cast<std::int64_t>(static_cast<std::uint64_t>(*v) -
                                                static_cast<std::uint64_t>(last_)));
    last_ = *v;
  }
  void append_value(std::int64_t v) { append(v); }
  // The same as appending v, v + 1, ..., v + n - 1.
  void append_consecutive(std::int64_t v, std::uint64_t n) {
    if (n == 0) return;
    append(v);
    rle_.append_run(std::int64_t{1}, n - 1);
    last_ = v + static_cast<std::int64_t>(n - 1);
  }
  bool any() const { return rle_.any(); }
  Bytes& finish() { return rle_.finish(); }
  void reset() {
    rle_.reset();
    last_ = 0;
  }

 private:
  RleEncoder<std::int64_t> rle_;
  std::int64_t last_ = 0;
};

class BoolEncoder {
 public:
  void append(bool v) {
    if (v == cur_) {
      ++count_;
    } else {
      put_uleb(out_, count_);
      cur_ = v;
      count_ = 1;
    }
  }
  // The same as n appends of v.
  void append_run(bool v, std::uint64_t n) {
    if (n == 0) return;
    if (v == cur_) {
      count_ += n;
    } else {
      put_uleb(out_, count_);
      cur_ = v;
      count_ = n;
    }
  }
  Bytes& finish() {
    if (count_ > 0) put_uleb(out_, count_);
    return out_;
  }
  void reset() {
    cur_ = false;
    count_ = 0;
    out_.clear();
  }
  bool any_rows() const { return count_ > 0 || !out_.empty(); }

 private:
  bool cur_ = false;
  std::uint64_t count_ = 0;
  Bytes out_;
};

// Value metadata + raw value bytes.
class ValueEncoder {
 public:
  void append(std::uint8_t type, const std::uint8_t* p, std::size_t n) {
    meta_.append_value((static_cast<std::uint64_t>(n) << 4) | type);
    put_bytes(raw_, p, n);
  }
  // Strings of one Unicode scalar value each, back to back in `p`: the
  // same as appending each.
  void append_scalars(const std::uint8_t* p, std::size_t n) {
    append_scalars_meta(p, n);
    put_bytes(raw_, p, n);
  }
  // The metadata alone, the raw bytes left to the caller.
  void append_meta(std::uint8_t type, std::size_t n) { meta_.append_value((static_cast<std::uint64_t>(n) << 4) | type); }
  void append_scalars_meta(const std::uint8_t* p, std::size_t n) {
    const auto width = [](std::uint8_t b) -> std::size_t { return b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4; };
    for (std::size_t at = 0; at < n;) {
      const std::size_t len = width(p[at]);
      std::size_t end = at + len;
      if (len == 1) end = at + ascii_prefix(p + at, n - at);  // most text is ASCII
      while (end < n && width(p[end]) == len) end += len;
      meta_.append_run((static_cast<std::uint64_t>(len) << 4) | 6, (end - at) / len);
      at = end;
    }
  }
  Bytes& finish_meta() { return meta_.finish(); }
  Bytes& raw() { return raw_; }
  void reset() {
    meta_.reset();
    raw_.clear();
  }

 private:
  RleEncoder<std::uint64_t> meta_;
  Bytes raw_;
};

// ---------------------------------------------------------------- RLE decoders

// Streaming decoder of an RLE column; `T` as in the encoder. Refuses what
// the canonical form never holds: a repeat of fewer than two, two literal
// runs or two null runs in a row, equal neighbours inside a literal, empty
// runs. A missing column (empty input) yields nulls forever.
template <class T>
class RleDecoder {
 public:
  RleDecoder() = default;
  explicit RleDecoder(ByteView data, bool missing = false)
      : r_(data), missing_(missing || data.empty()) {}

  [[gnu::always_inline]] std::optional<T> next() {
    if (missing_) return std::nullopt;
    if (left_ == 0) start_run();
    --left_;
    if (kind_ == Kind::Null) return std::nullopt;
    if (kind_ == Kind::Literal) {
      T v = read();
      if (lit_started_ && v == cur_) throw DecodeError{"equal values inside a literal run"};
      lit_started_ = true;
      cur_ = v;
      return v;
    }
    return cur_;
  }
  // True once every byte has been consumed and no run is open.
  bool finished() const { return missing_ || (left_ == 0 && r_.done()); }
  // How many of the next values are sure to equal the last one given
  // (the rest of a repeat or null run; a missing column never ends), and
  // passing over `n` of them (at most that many), as n calls of next()
  // would: no run boundary is crossed, so nothing is left unchecked.
  std::uint64_t repeats_left() const {
    if (missing_) return static_cast<std::uint64_t>(-1);
    return kind_ == Kind::Repeat || kind_ == Kind::Null ? left_ : 0;
  }
  void skip_repeats(std::uint64_t n) {
    if (!missing_) left_ -= n;
  }
  // Whether the current run repeats one value (not null), and that value.
  bool repeating() const { return !missing_ && kind_ == Kind::Repeat; }
  const T& last() const { return cur_; }

 private:
  enum class Kind { None, Null, Repeat, Literal };
  T read() {
    if constexpr (std::is_same_v<T, std::uint64_t>) {
      return r_.uleb();
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      return r_.sleb();
    } else {
      std::uint64_t n = r_.uleb();
      if (n > r_.left()) throw DecodeError{"truncated string"};
      const auto* p = r_.take(static_cast<std::size_t>(n));
      return std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    }
  }
  [[gnu::noinline]] void start_run() {
    if (r_.done()) throw DecodeError{"column shorter than its rows"};
    std::int64_t h = r_.sleb();
    if (h == 0) {
      std::uint64_t n = r_.uleb();
      if (n == 0) throw DecodeError{"empty null run"};
      if (kind_ == Kind::Null) throw DecodeError{"two null runs in a row"};
      kind_ = Kind::Null;
      left_ = n;
    } else if (h > 0) {
      if (h < 2) throw DecodeError{"repeat run with count < 2"};
      kind_ = Kind::Repeat;
      left_ = static_cast<std::uint64_t>(h);
      cur_ = read();
    } else {
      if (h == INT64_MIN) throw DecodeError{"bad run length"};
      if (kind_ == Kind::Literal) throw DecodeError{"two literal runs in a row"};
      kind_ = Kind::Literal;
      lit_started_ = false;
      left_ = static_cast<std::uint64_t>(-h);
    }
  }

  Reader r_;
  bool missing_ = true;
  bool lit_started_ = false;
  Kind kind_ = Kind::None;
  std::uint64_t left_ = 0;
  T cur_{};
};

class DeltaDecoder {
 public:
  DeltaDecoder() = default;
  explicit DeltaDecoder(ByteView data) : rle_(data) {}
  [[gnu::always_inline]] std::optional<std::int64_t> next() {
    auto d = rle_.next();
    if (!d) return std::nullopt;
    if (__builtin_add_overflow(last_, *d, &last_)) throw DecodeError{"delta running sum overflows"};
    return last_;
  }
  bool finished() const { return rle_.finished(); }
  // How many of the next values are sure to step by `step` from the last
  // one given (0 where the step is not sure), and passing over `n` of
  // them, as n calls of next() would.
  std::uint64_t steps_left(std::int64_t step) const {
    return rle_.repeating() && rle_.last() == step ? rle_.repeats_left() : 0;
  }
  void skip_steps(std::uint64_t n, std::int64_t step) {
    std::int64_t by;
    if (n > static_cast<std::uint64_t>(INT64_MAX) || __builtin_mul_overflow(static_cast<std::int64_t>(n), step, &by) ||
        __builtin_add_overflow(last_, by, &last_))
      throw DecodeError{"delta running sum overflows"};
    rle_.skip_repeats(n);
  }
  std::int64_t last() const { return last_; }

 private:
  RleDecoder<std::int64_t> rle_;
  std::int64_t last_ = 0;
};

class BoolDecoder {
 public:
  BoolDecoder() = default;
  explicit BoolDecoder(ByteView data) : r_(data), missing_(data.empty()) {}
  bool next() {
    if (missing_) return false;
    while (left_ == 0) {
      if (r_.done()) throw DecodeError{"column shorter than its rows"};
      std::uint64_t n = r_.uleb();
      if (!first_) cur_ = !cur_;
      if (n == 0 && !first_) throw DecodeError{"zero-length boolean run"};
      first_ = false;
      left_ = n;
    }
    --left_;
    return cur_;
  }
  bool finished() const { return missing_ || (left_ == 0 && r_.done()); }
  // As RleDecoder's: the next values sure to equal the last one given.
  std::uint64_t repeats_left() const { return missing_ ? static_cast<std::uint64_t>(-1) : left_; }
  void skip_repeats(std::uint64_t n) {
    if (!missing_) left_ -= n;
  }

 private:
  Reader r_;
  bool missing_ = true;
  bool first_ = true;
  bool cur_ = false;
  std::uint64_t left_ = 0;
};

}  // namespace automerge::detail
