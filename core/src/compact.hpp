// The compact binary encoding of the sealed index payloads ("vault.search",
// "vault.search.delta", "vault.indices"): values written back to back by
// their declared types, with no tags, names or padding. Unsigned integers
// and every count are LEB128, signed 64-bit values zigzag first, texts a
// byte length and UTF-8, optional values a 0/1 byte, enumerations their
// variant index.
//
// The writer refuses what the reader would refuse (a text that is not
// UTF-8); both sides keep their bytes in wiping buffers because the payloads
// carry decrypted note text.
//
// Thread safety: a Writer or Reader belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelo/zeroizing.hpp"

namespace kelo_core::search::compact {

class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  // Unsigned 16-, 32- and 64-bit values, counts and lengths. Most of a
  // stored index's numbers take one byte: written in line.
  void uleb(std::uint64_t v) {
    if (v < 0x80) {
      out_.push_back(static_cast<std::uint8_t>(v));
      return;
    }
    uleb_long(v);
  }
  void i64(std::int64_t v);
  void boolean(bool v) { out_.push_back(v ? 1 : 0); }
  // Marks the writer failed when the text is not UTF-8.
  void text(std::string_view s);
  void fixed(std::span<const std::uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  void present(bool has_value) { out_.push_back(has_value ? 1 : 0); }

  // Room for `bytes` in all, so a large payload is not copied (and the
  // copies wiped) each time its buffer fills.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }
  bool ok() const noexcept { return ok_; }
  std::size_t size() const noexcept { return out_.size(); }
  kelo::SecretBytes take() && { return std::move(out_); }

 private:
  void uleb_long(std::uint64_t v);

  kelo::SecretBytes out_;
  bool ok_ = true;
};

// Every read gives nothing on malformed input; once a read fails the reader
// stays failed. Bytes left over at the end are not an error.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  std::optional<std::uint8_t> u8();
  std::optional<std::uint16_t> u16() { return narrow<std::uint16_t>(uleb(16)); }
  // Most numbers of a stored index fit one or two bytes, read in line.
  [[gnu::always_inline]] std::optional<std::uint32_t> u32() {
    if (!failed_ && pos_ + 1 < in_.size()) {
      const std::uint8_t b0 = in_[pos_];
      if (b0 < 0x80) {
        ++pos_;
        return b0;
      }
      const std::uint8_t b1 = in_[pos_ + 1];
      if (b1 < 0x80) {
        pos_ += 2;
        return (b0 & 0x7Fu) | std::uint32_t{b1} << 7;
      }
    }
    return narrow<std::uint32_t>(uleb(32));
  }
  // Three u32 values, as three calls to u32() read them; a stored posting's
  // usual shape (a doc number of one or two bytes, counts of one) in line.
  [[gnu::always_inline]] bool u32x3(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c) {
    if (!failed_ && pos_ + 4 <= in_.size()) {
      const std::uint8_t* p = in_.data() + pos_;
      if (p[0] < 0x80 && p[1] < 0x80 && p[2] < 0x80) {
        a = p[0];
        b = p[1];
        c = p[2];
        pos_ += 3;
        return true;
      }
      if (p[0] >= 0x80 && p[1] < 0x80 && p[2] < 0x80 && p[3] < 0x80) {
        a = (p[0] & 0x7Fu) | std::uint32_t{p[1]} << 7;
        b = p[2];
        c = p[3];
        pos_ += 4;
        return true;
      }
    }
    const auto x = u32();
    const auto y = u32();
    const auto z = u32();
    if (!x || !y || !z) return false;
    a = *x;
    b = *y;
    c = *z;
    return true;
  }
  std::optional<std::uint64_t> u64() { return uleb(64); }
  std::optional<std::int64_t> i64();
  std::optional<bool> boolean();
  // An optional value's presence byte.
  std::optional<bool> present() { return boolean(); }
  std::optional<std::string> text();
  // As text(), a view of the input rather than a copy.
  std::optional<std::string_view> text_view();
  bool fixed(std::span<std::uint8_t> out);
  // An element count. Every element takes at least one byte, so a count
  // beyond the bytes left fails here, before anything is allocated for it.
  std::optional<std::size_t> count();

  std::size_t remaining() const noexcept { return in_.size() - pos_; }

 private:
  std::optional<std::uint64_t> uleb(unsigned bits);
  template <class T>
  static std::optional<T> narrow(std::optional<std::uint64_t> v) {
    if (!v) return std::nullopt;
    return static_cast<T>(*v);
  }

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace kelo_core::search::compact
