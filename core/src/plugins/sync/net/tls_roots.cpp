// The compiled-in trust anchors. tls_roots.inc holds the DER certificates of
// Debian's ca-certificates package one after another, as scripts/gen-tls-roots
// writes them (see there how it is regenerated); their table is read off the
// certificates' own DER headers at compile time, so the data file carries
// nothing but the bytes.
#include "plugins/sync/net/tls_roots.hpp"

#include <array>
#include <utility>

namespace kelo_core::plugins::sync::tls_transport {

namespace {

constexpr unsigned char kDer[] = {
#include "plugins/sync/net/tls_roots.inc"
};

// The whole length of the certificate at `at`: its SEQUENCE tag, the length
// (short form or long form) and the content.
constexpr std::size_t der_size(std::size_t at) {
  const unsigned char first = kDer[at + 1];
  if (first < 0x80) return 2 + first;
  const std::size_t digits = first & 0x7f;
  std::size_t length = 0;
  for (std::size_t i = 0; i < digits; ++i) length = length << 8 | kDer[at + 2 + i];
  return 2 + digits + length;
}

constexpr std::size_t count_roots() {
  std::size_t n = 0;
  for (std::size_t at = 0; at < sizeof kDer; at += der_size(at)) ++n;
  return n;
}

constexpr std::size_t kCount = count_roots();

constexpr std::array<std::size_t, kCount> root_offsets() {
  std::array<std::size_t, kCount> out{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < kCount; ++i) {
    out[i] = at;
    at += der_size(at);
  }
  return out;
}

constexpr auto kOffsets = root_offsets();

template <std::size_t... I>
constexpr std::array<TlsRootDer, kCount> root_table(std::index_sequence<I...>) {
  return {{{kDer + kOffsets[I], der_size(kOffsets[I])}...}};
}

// Every certificate is one SEQUENCE and they fill the data exactly.
static_assert([] {
  std::size_t at = 0;
  for (std::size_t i = 0; i < kCount; ++i) {
    if (kDer[at] != 0x30) return false;
    at += der_size(at);
  }
  return at == sizeof kDer;
}());

constexpr std::array<TlsRootDer, kCount> kTable = root_table(std::make_index_sequence<kCount>{});

}  // namespace

const TlsRootDer* const kTlsRoots = kTable.data();
const std::size_t kTlsRootCount = kCount;

}  // namespace kelo_core::plugins::sync::tls_transport
