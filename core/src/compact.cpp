/*
 * Encodes values into one growing buffer and decodes them by moving a position through a borrowed
 * span. Counts, text lengths and signed values all go through the variable-length integer code.
 * Nothing in the bytes tells one type from another, so reads must follow the order of the writes.
 */
#include "compact.hpp"

#include <algorithm>

#include "kelo/utf8.hpp"

namespace kelo_core::search::compact {

// Low seven bits go first, with the top bit set on each byte but the last: 300 becomes 0xAC 0x02.
void Writer::uleb_long(std::uint64_t v) {
  while (v >= 0x80) {
    out_.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<std::uint8_t>(v));
}

void Writer::i64(std::int64_t v) {
  // The signed shift gives 0 or all ones, so -1 becomes 1, 1 becomes 2 and -2 becomes 3.
  uleb((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
}

void Writer::text(std::string_view s) {
  // The bytes are appended all the same; the caller learns of it only through ok().
  if (!kelo::utf8::is_valid(s)) ok_ = false;
  uleb(s.size());
  out_.insert(out_.end(), s.begin(), s.end());
}

std::optional<std::uint8_t> Reader::u8() {
  if (failed_ || pos_ >= in_.size()) {
    failed_ = true;
    return std::nullopt;
  }
  return in_[pos_++];
}

std::optional<std::uint64_t> Reader::uleb(unsigned bits) {
  const unsigned max_bytes = (bits + 6) / 7;
  // Bits the last permitted byte may still carry.
  const unsigned last_bits = bits - 7 * (max_bytes - 1);
  std::uint64_t value = 0;
  for (unsigned i = 0; i < max_bytes; ++i) {
    const auto b = u8();
    if (!b) return std::nullopt;
    const std::uint64_t low = *b & 0x7F;
    // For 32 bits the fifth byte may carry four bits, so 0x10 there fails. This keeps the cast in
    // narrow() lossless.
    if (i == max_bytes - 1 && (*b & 0x80 || low >> last_bits != 0)) {
      failed_ = true;
      return std::nullopt;
    }
    value |= low << (7 * i);
    if (!(*b & 0x80)) return value;
  }
  failed_ = true;
  return std::nullopt;
}

std::optional<std::int64_t> Reader::i64() {
  const auto z = u64();
  if (!z) return std::nullopt;
  return static_cast<std::int64_t>((*z >> 1) ^ (~(*z & 1) + 1));
}

std::optional<bool> Reader::boolean() {
  const auto b = u8();
  if (!b) return std::nullopt;
  if (*b > 1) {
    failed_ = true;
    return std::nullopt;
  }
  return *b == 1;
}

std::optional<std::size_t> Reader::count() {
  const auto n = u64();
  if (!n) return std::nullopt;
  if (*n > remaining()) {
    failed_ = true;
    return std::nullopt;
  }
  return static_cast<std::size_t>(*n);
}

std::optional<std::string> Reader::text() {
  const auto v = text_view();
  if (!v) return std::nullopt;
  return std::string(*v);
}

std::optional<std::string_view> Reader::text_view() {
  const auto n = u64();
  if (!n) return std::nullopt;
  if (*n > remaining()) {
    failed_ = true;
    return std::nullopt;
  }
  // Borrows the input, so the view is valid only while that storage is.
  const std::string_view s(reinterpret_cast<const char*>(in_.data() + pos_), static_cast<std::size_t>(*n));
  pos_ += static_cast<std::size_t>(*n);
  if (!kelo::utf8::is_valid(s)) {
    failed_ = true;
    return std::nullopt;
  }
  return s;
}

bool Reader::fixed(std::span<std::uint8_t> out) {
  if (failed_ || out.size() > remaining()) {
    failed_ = true;
    return false;
  }
  std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(pos_), out.size(), out.begin());
  pos_ += out.size();
  return true;
}

}  // namespace kelo_core::search::compact
