/*
 * Makes a confirmation string in lowercase hex from 8 random bytes, or the fixed word "accepted"
 * when the random source fails.
 */
#include "desktop/clipper/host.hpp"

#include <array>
#include <cstdint>

#include "desktop/clipper/token.hpp"

namespace desktop::clipper::host {

std::string mint_confirm(kelo_core::rng::RandomSource& rng) {
  std::array<std::uint8_t, 8> bytes{};
  if (!rng.try_fill_bytes(bytes)) return "accepted";
  return token::hex_lower(bytes);
}

std::string mint_confirm() {
  kelo_core::rng::OsRng os;
  return mint_confirm(os);
}

}  // namespace desktop::clipper::host
