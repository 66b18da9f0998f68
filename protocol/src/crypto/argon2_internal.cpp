#include "crypto/argon2_internal.hpp"

#include <sys/mman.h>

#include <argon2.h>

#include "kelo/zeroizing.hpp"

namespace protocol::detail {
namespace {

// The reference library rejects null pointers even for empty inputs.
std::uint8_t* ptr(std::span<const std::uint8_t> s) {
  static std::uint8_t empty = 0;
  return s.empty() ? &empty : const_cast<std::uint8_t*>(s.data());
}

// The memory matrix (hundreds of MiB at the stored cost) is filled once from
// fresh pages: mapped whole and, where the kernel allows, on 2 MiB pages, it
// takes a fault per 2 MiB instead of one per 4 KiB, a good part of a
// derivation's time under virtualisation. The library wipes it before the
// free.
int map_matrix(std::uint8_t** memory, std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return ARGON2_MEMORY_ALLOCATION_ERROR;
  kelo::advise_huge_pages(p, bytes);
  *memory = static_cast<std::uint8_t*>(p);
  return ARGON2_OK;
}

void unmap_matrix(std::uint8_t* memory, std::size_t bytes) { ::munmap(memory, bytes); }

}  // namespace

bool argon2id_raw(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                  std::span<const std::uint8_t> secret, std::span<const std::uint8_t> ad,
                  std::uint32_t t_cost, std::uint32_t m_cost_kib, std::uint32_t lanes,
                  std::span<std::uint8_t> out) {
  constexpr std::size_t kMax = 0xFFFFFFFFu;
  if (password.size() > kMax || salt.size() > kMax || secret.size() > kMax || ad.size() > kMax ||
      out.size() > kMax)
    return false;
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  ctx.pwd = ptr(password);
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = ptr(salt);
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.secret = secret.empty() ? nullptr : ptr(secret);
  ctx.secretlen = static_cast<std::uint32_t>(secret.size());
  ctx.ad = ad.empty() ? nullptr : ptr(ad);
  ctx.adlen = static_cast<std::uint32_t>(ad.size());
  ctx.t_cost = t_cost;
  ctx.m_cost = m_cost_kib;
  ctx.lanes = lanes;
  // Lanes change the result, never the thread count: the protocol layer
  // starts no threads.
  ctx.threads = 1;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  ctx.allocate_cbk = map_matrix;
  ctx.free_cbk = unmap_matrix;
  return argon2_ctx(&ctx, Argon2_id) == ARGON2_OK;
}

}  // namespace protocol::detail
