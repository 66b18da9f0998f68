// Where a secret is left in this process's memory: every readable mapping is
// read through /proc/self/mem and searched, heap, stacks and library data
// alike. The secret is handed over masked (each byte XOR a mask), so the
// search itself keeps no clear copy that would be found, and the test's own
// copy of it is not counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

class MaskedSecret {
 public:
  // Masks `clear`; the caller then wipes its own clear copy.
  explicit MaskedSecret(std::span<const std::uint8_t> clear, std::uint8_t mask = 0xA5);
  explicit MaskedSecret(std::string_view clear, std::uint8_t mask = 0xA5);
  std::size_t size() const noexcept { return masked_.size(); }
  std::uint8_t mask() const noexcept { return mask_; }
  const std::vector<std::uint8_t>& masked() const noexcept { return masked_; }
  // The secret in the clear, into `out` (which the caller wipes).
  void reveal_into(std::string& out) const;

 private:
  std::vector<std::uint8_t> masked_;
  std::uint8_t mask_;
};

struct MemoryHit {
  std::uintptr_t address = 0;
  std::string mapping;  // the line of /proc/self/maps it lies in
};

// Every place the secret lies in readable memory now.
std::vector<MemoryHit> find_in_memory(const MaskedSecret& secret);

// The hits as lines, for a failure message.
std::string describe(const std::vector<MemoryHit>& hits);

}  // namespace testkit
