// Rejection sampling of the lattice schemes: candidates read from XOF output
// and kept when in range, in order, appended to a[ctr..256). Each returns the
// new count (at most 256); a needs room for two entries past 256.
//
// The vector paths compact accepted lanes through a table indexed by the
// accept mask. For the secret sampler that index only tells which candidates
// were rejected, and rejected candidates are discarded: the accepted values
// are uniform whatever the mask.
#pragma once

#include <cstddef>
#include <cstdint>

namespace protocol::pq::rej {

// ML-KEM SampleNTT: 12-bit candidates below 3329.
int kem_uniform(std::int16_t* a, int ctr, const std::uint8_t* b, std::size_t len) noexcept;
// ML-DSA RejNTTPoly: 23-bit candidates below 8380417.
int dsa_uniform(std::int32_t* a, int ctr, const std::uint8_t* b, std::size_t len) noexcept;
// ML-DSA RejBoundedPoly with eta = 4: nibbles below 9, stored as 4 - z.
int dsa_eta4(std::int32_t* a, int ctr, const std::uint8_t* b, std::size_t len) noexcept;

namespace detail {
bool vector_path_available() noexcept;
int kem_uniform_portable(std::int16_t* a, int ctr, const std::uint8_t* b, std::size_t len) noexcept;
int dsa_uniform_portable(std::int32_t* a, int ctr, const std::uint8_t* b, std::size_t len) noexcept;
int dsa_eta4_portable(std::int32_t* a, int ctr, const std::uint8_t* b, std::size_t len) noexcept;
}  // namespace detail

}  // namespace protocol::pq::rej
