// A stream of scripted bytes for the HTTP codec tests: the pieces arrive one
// read at a time, then the stream ends cleanly or with the fault given, and
// what the client writes is kept. With the byte helpers the HTTP tests share.
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/stream.hpp"

namespace kelo_core::testing {

inline std::string text_of(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }
inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class ScriptedStream final : public kelo_core::http::Stream {
 public:
  explicit ScriptedStream(std::vector<std::string> pieces, std::optional<kelo_core::http::IoFault> end = std::nullopt,
                          std::string* written = nullptr)
      : pieces_(std::move(pieces)), end_(end), written_(written) {}

  kelo::Result<std::size_t, kelo_core::http::IoFault> read_some(std::span<std::uint8_t> out) override {
    while (next_ < pieces_.size() && offset_ == pieces_[next_].size()) {
      ++next_;
      offset_ = 0;
    }
    if (next_ == pieces_.size()) {
      if (end_) return kelo::err(*end_);
      return std::size_t{0};
    }
    const std::string& piece = pieces_[next_];
    const std::size_t n = std::min(out.size(), piece.size() - offset_);
    std::memcpy(out.data(), piece.data() + offset_, n);
    offset_ += n;
    return n;
  }

  kelo::Result<void, kelo_core::http::IoFault> write_all(std::span<const std::uint8_t> bytes) override {
    if (fail_writes) return kelo::err(kelo_core::http::IoFault::ConnectionLost);
    if (written_) written_->append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  }

  bool fail_writes = false;

 private:
  std::vector<std::string> pieces_;
  std::optional<kelo_core::http::IoFault> end_;
  std::string* written_;
  std::size_t next_ = 0;
  std::size_t offset_ = 0;
};

}  // namespace kelo_core::testing
