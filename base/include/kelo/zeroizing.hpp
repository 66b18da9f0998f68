// Wiping containers for secrets: keys, seeds, passwords, PINs and decrypted
// text. Every buffer a secret has lived in is overwritten before it is given
// back, spare capacity and short-string storage included. None of these types
// can be streamed or formatted, so a secret cannot reach a log by accident.
//
// Thread safety: as the standard containers they wrap.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

// Overwrites memory in a way the compiler may not remove (sodium_memzero).
void secure_wipe(void* data, std::size_t len) noexcept;
// Overwrites a plain string's whole buffer (spare capacity and short-string
// storage included), then empties it: for text that arrived in a standard
// string before it could reach a wiping container.
void wipe_string(std::string& s) noexcept;

// Asks the kernel to back the whole 2 MiB pages inside [data, data + len)
// with huge pages from their first touch (advisory; no effect below
// kHugeAdviceFrom or where the kernel declines). A buffer of megabytes
// filled once otherwise takes a page fault per 4 KiB, which under
// virtualisation costs about as much as the filling.
inline constexpr std::size_t kHugeAdviceFrom = std::size_t{4} << 20;
void advise_huge_pages(void* data, std::size_t len) noexcept;

// Has the kernel fault in the pages holding [data, data + len), writable,
// as the first write to each would, without writing (advisory: nothing
// where the kernel cannot). Threads that each fault in their own part of a
// large buffer spread a cost one writer would otherwise pay alone.
void fault_in_pages(void* data, std::size_t len) noexcept;

template <class T>
struct ZeroizingAllocator {
  using value_type = T;
  ZeroizingAllocator() noexcept = default;
  template <class U>
  ZeroizingAllocator(const ZeroizingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    T* p = std::allocator<T>{}.allocate(n);
    if (n >= kHugeAdviceFrom / sizeof(T)) advise_huge_pages(p, n * sizeof(T));
    return p;
  }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const ZeroizingAllocator<U>&) const noexcept { return true; }
};

// A growable byte buffer for secrets. Reallocation wipes the old buffer, and
// destruction wipes the whole capacity. A vector in every other way, except
// that it does not copy implicitly: a second copy of a secret is asked for
// with clone().
class SecretBytes : public std::vector<std::uint8_t, ZeroizingAllocator<std::uint8_t>> {
  using Base = std::vector<std::uint8_t, ZeroizingAllocator<std::uint8_t>>;

 public:
  using Base::Base;
  SecretBytes() noexcept = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&&) noexcept = default;
  SecretBytes& operator=(SecretBytes&&) noexcept = default;
  ~SecretBytes() = default;

  SecretBytes clone() const { return SecretBytes(begin(), end()); }
};

// A fixed-size secret (a key or seed), wiped when destroyed or overwritten.
// Copies only through clone().
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() noexcept { bytes_.fill(0); }
  explicit SecretArray(std::span<const std::uint8_t, N> src) noexcept {
    std::copy(src.begin(), src.end(), bytes_.begin());
  }
  SecretArray(const SecretArray&) = delete;
  SecretArray& operator=(const SecretArray&) = delete;
  // A move leaves the source zeroed, so the secret lives in one place.
  SecretArray(SecretArray&& o) noexcept : bytes_(o.bytes_) { o.bytes_.fill(0); }
  SecretArray& operator=(SecretArray&& o) noexcept {
    if (this != &o) {
      bytes_ = o.bytes_;
      o.bytes_.fill(0);
    }
    return *this;
  }
  ~SecretArray() { secure_wipe(bytes_.data(), N); }

  SecretArray clone() const noexcept { return SecretArray(span()); }

  static constexpr std::size_t size() noexcept { return N; }
  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
  const std::uint8_t& operator[](std::size_t i) const noexcept { return bytes_[i]; }
  std::span<std::uint8_t, N> span() noexcept { return std::span<std::uint8_t, N>(bytes_); }
  std::span<const std::uint8_t, N> span() const noexcept {
    return std::span<const std::uint8_t, N>(bytes_);
  }
  auto begin() noexcept { return bytes_.begin(); }
  auto end() noexcept { return bytes_.end(); }
  auto begin() const noexcept { return bytes_.begin(); }
  auto end() const noexcept { return bytes_.end(); }

 private:
  std::array<std::uint8_t, N> bytes_;
};

// Text that is a secret (a password, PIN, phrase or decrypted note). Wipes
// the short-string buffer as well as heap buffers, and leaves nothing behind
// in the source of a move. Copies only through clone().
class SecretString {
 public:
  using Storage = std::basic_string<char, std::char_traits<char>, ZeroizingAllocator<char>>;

  SecretString() = default;
  explicit SecretString(std::string_view s) : s_(s.data(), s.size()) {}
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  SecretString(SecretString&& o) noexcept : s_(std::move(o.s_)) { o.wipe(); }
  SecretString& operator=(SecretString&& o) noexcept {
    if (this != &o) {
      wipe();
      s_ = std::move(o.s_);
      o.wipe();
    }
    return *this;
  }
  ~SecretString() { wipe(); }

  SecretString clone() const { return SecretString(view()); }

  std::string_view view() const noexcept { return std::string_view(s_); }
  const char* data() const noexcept { return s_.data(); }
  std::size_t size() const noexcept { return s_.size(); }
  bool empty() const noexcept { return s_.empty(); }
  void append(std::string_view s) { s_.append(s.data(), s.size()); }
  void push_back(char c) { s_.push_back(c); }
  void reserve(std::size_t n) { s_.reserve(n); }
  std::span<const std::uint8_t> bytes() const noexcept {
    return {reinterpret_cast<const std::uint8_t*>(s_.data()), s_.size()};
  }
  // Wipes the content and the whole buffer; the string is then empty.
  void wipe() noexcept {
    secure_wipe(s_.data(), s_.capacity() + 1);
    s_.clear();
  }
  bool operator==(const SecretString& o) const noexcept { return s_ == o.s_; }

 private:
  Storage s_;
};

// Secrets never print.
template <std::size_t N>
std::ostream& operator<<(std::ostream&, const SecretArray<N>&) = delete;
std::ostream& operator<<(std::ostream&, const SecretString&) = delete;
std::ostream& operator<<(std::ostream&, const SecretBytes&) = delete;

}  // namespace kelo
