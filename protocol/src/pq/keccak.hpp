// Keccak-f[1600] and the FIPS 202 functions the lattice schemes hash with:
// SHA3-256, SHA3-512, SHAKE128 and SHAKE256, with incremental absorbing and
// squeezing (OpenSSL 3.0 cannot squeeze an XOF more than once), and eight
// sponge lanes on one eight-way permutation for hashes of mixed kinds and
// the matrix, noise and mask sampling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace protocol::pq::keccak {

inline constexpr std::size_t kShake128Rate = 168;
inline constexpr std::size_t kShake256Rate = 136;
inline constexpr std::size_t kSha3_256Rate = 136;
inline constexpr std::size_t kSha3_512Rate = 72;

void f1600(std::uint64_t state[25]) noexcept;

// Eight independent states side by side, lane i of state j at index 8i + j.
// Only the states of `which` (bit j: state j) need permuting; the others may
// be permuted too, as f1600_x8_touches tells.
void f1600_x8(std::uint64_t state[200], unsigned which = 0xFF) noexcept;
// The states f1600_x8(state, which) changes on this process's CPU path.
unsigned f1600_x8_touches(unsigned which) noexcept;

// One sponge: absorb any number of times, then squeeze any number of times.
// The state is wiped on destruction (it is derived from secrets often).
class Sponge {
 public:
  Sponge(std::size_t rate, std::uint8_t domain) noexcept;
  ~Sponge();
  Sponge(const Sponge&) = delete;
  Sponge& operator=(const Sponge&) = delete;

  void absorb(std::span<const std::uint8_t> in) noexcept;
  void absorb_byte(std::uint8_t b) noexcept { absorb({&b, 1}); }
  void squeeze(std::span<std::uint8_t> out) noexcept;
  // Whole blocks, when nothing has been squeezed yet or only whole blocks.
  void squeeze_blocks(std::uint8_t* out, std::size_t nblocks) noexcept;

 private:
  void pad() noexcept;
  std::uint64_t s_[25];
  std::size_t rate_;
  std::size_t pos_ = 0;
  std::uint8_t domain_;
  bool squeezing_ = false;
};

inline Sponge shake128() noexcept { return Sponge(kShake128Rate, 0x1F); }
inline Sponge shake256() noexcept { return Sponge(kShake256Rate, 0x1F); }
inline Sponge sha3_256() noexcept { return Sponge(kSha3_256Rate, 0x06); }
inline Sponge sha3_512() noexcept { return Sponge(kSha3_512Rate, 0x06); }

// Eight sponges on one eight-way permutation, each with its own rate,
// domain and input length, each restartable on a new input once its caller
// has what it needs: hashes of different lengths (a long one beside several
// short ones) then share permutations instead of running one after another.
class SpongeLanes {
 public:
  static constexpr int kLanes = 8;
  SpongeLanes() noexcept;
  ~SpongeLanes();
  SpongeLanes(const SpongeLanes&) = delete;
  SpongeLanes& operator=(const SpongeLanes&) = delete;

  // Lane j restarts on a || b, read as it is absorbed (they must outlive
  // that).
  void start(int j, std::size_t rate, std::uint8_t domain, std::span<const std::uint8_t> a,
             std::span<const std::uint8_t> b = {}) noexcept;
  // Every absorbing lane takes its next block (padded when it is the last),
  // then the lanes of `active` (bit j: lane j) are permuted; the others are
  // idle, and their states are not to be read until restarted.
  void step(unsigned active = 0xFF) noexcept;
  // Only the first n bytes of lane j's input exist yet: until the next block
  // is complete the lane sits out the steps, its state kept as it is.
  void set_ready(int j, std::size_t n) noexcept { lanes_[j].ready = n; }
  // Once a lane has absorbed all its input, each step leaves one block of
  // its output, of which read copies the first len <= rate bytes.
  bool squeezing(int j) const noexcept { return lanes_[j].squeezing; }
  void read(int j, std::uint8_t* out, std::size_t len) const noexcept;
  // read(j, out[j], len) of every lane at once, len a multiple of 8.
  void read_all(std::uint8_t* const out[kLanes], std::size_t len) const noexcept;

 private:
  void xor_in(int j, std::size_t offset, const std::uint8_t* in, std::size_t len) noexcept;
  struct Lane {
    std::span<const std::uint8_t> a, b;
    std::size_t pos = 0;
    std::size_t ready = 0;
    std::size_t rate = 0;
    std::uint8_t domain = 0;
    bool absorbing = false;
    bool squeezing = false;
  };
  alignas(64) std::uint64_t s_[25 * kLanes];
  Lane lanes_[kLanes];
};

namespace detail {
void f1600_portable(std::uint64_t state[25]) noexcept;
}  // namespace detail

}  // namespace protocol::pq::keccak
