// The document's two hash indexes: op ids to ops, change hashes to changes.
#include "doc_impl.hpp"

namespace automerge::detail {

// Slot counts stay powers of two so that a probe can wrap with a mask. Room is half as much again
// as n: 100 ids ask for 150 slots and get 256. The table never shrinks here.
void IdMap::reserve(std::size_t n) {
  std::size_t cap = 16;
  while (cap < n + n / 2) cap <<= 1;
  if (cap <= keys_.size()) return;
  BigVec<std::uint64_t> ok = std::move(keys_);
  BigVec<std::uint32_t> ov = std::move(vals_);
  // All ones marks a free slot, so no id may have that key.
  keys_.assign(cap, ~std::uint64_t{0});
  vals_.assign(cap, 0);
  size_ = 0;
  for (std::size_t i = 0; i < ok.size(); ++i)
    if (ok[i] != ~std::uint64_t{0})
      insert(static_cast<std::uint32_t>(ok[i] >> 32), static_cast<std::uint32_t>(ok[i]), ov[i]);
}

// The doubled slot count is passed as an id count, to which reserve adds half again: 16 slots
// become 64, not 32.
void IdMap::grow() { reserve(keys_.empty() ? 16 : keys_.size() * 2); }

void HashIndex::reserve(std::size_t n) {
  std::size_t cap = 16;
  while (cap < n + n / 2) cap <<= 1;
  if (cap <= slots_.size()) return;
  slots_.assign(cap, kEmpty);
  size_ = 0;
  // Rebuilt from the change list rather than the old slots, so every listed change must already
  // have its hash.
  for (std::uint32_t i = 0; i < changes_->size(); ++i) place((*changes_)[i].hash, i);
}

void HashIndex::reset(std::size_t n) {
  slots_.assign(slots_for(n), kEmpty);
  size_ = 0;
}

std::uint32_t HashIndex::find(const ChangeHash& h) const {
  if (slots_.empty()) return kNone;
  const std::size_t mask = slots_.size() - 1;
  const std::uint64_t tag = tag_of(h);
  for (std::size_t i = slot_of(h) & mask;; i = (i + 1) & mask) {
    const std::uint64_t v = slots_[i];
    if (v == kEmpty) return kNone;
    // The high half is compared first, so most mismatches are passed over without reading the
    // change table.
    if ((v & 0xffffffff00000000ULL) == tag) {
      const auto idx = static_cast<std::uint32_t>(v);
      if ((*changes_)[idx].hash == h) return idx;
    }
  }
}

// Checks neither for room nor for duplicates: the caller must leave a free slot, or the probe
// never ends.
void HashIndex::place(const ChangeHash& h, std::uint32_t idx) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t j = slot_of(h) & mask;
  while (slots_[j] != kEmpty) j = (j + 1) & mask;
  slots_[j] = tag_of(h) | idx;
  ++size_;
}

void HashIndex::emplace(const ChangeHash& h, std::uint32_t idx) {
  if ((size_ + 1) * 4 > slots_.size() * 3) {
    // Rebuilds from the change list, which already holds idx's hash when
    // called after push_back.
    std::size_t cap = slots_.empty() ? 16 : slots_.size() * 2;
    slots_.assign(cap, kEmpty);
    size_ = 0;
    // Stops before idx, since later rows may be listed before their hashes are filled in. Changes
    // must therefore be entered in ascending order.
    for (std::uint32_t i = 0; i < changes_->size() && i != idx; ++i) place((*changes_)[i].hash, i);
  }
  place(h, idx);
}

std::uint32_t IdMap::find(std::uint32_t actor, std::uint64_t counter) const {
  // A larger counter would not fit the key's low 32 bits.
  if (keys_.empty() || counter > 0xffffffffULL) return kNone;
  std::uint64_t k = key(actor, counter);
  std::size_t mask = keys_.size() - 1;
  std::size_t i = slot_of(k) & mask;
  while (true) {
    if (keys_[i] == k) return vals_[i];
    if (keys_[i] == ~std::uint64_t{0}) return kNone;
    i = (i + 1) & mask;
  }
}

void IdMap::insert(std::uint32_t actor, std::uint32_t counter, std::uint32_t op) {
  // Grows before probing, because growth changes the mask and moves the slots. With 16 slots, the
  // 13th id triggers it (52 > 48).
  if ((size_ + 1) * 4 > keys_.size() * 3) grow();
  std::uint64_t k = key(actor, counter);
  std::size_t mask = keys_.size() - 1;
  std::size_t i = slot_of(k) & mask;
  while (keys_[i] != ~std::uint64_t{0}) {
    if (keys_[i] == k) {
      vals_[i] = op;
      return;
    }
    i = (i + 1) & mask;
  }
  keys_[i] = k;
  vals_[i] = op;
  ++size_;
}

// Unlike insert, keeps an existing entry and returns its op; kNone means the id was added. One
// probe thus both detects a duplicate and inserts.
std::uint32_t IdMap::insert_new(std::uint32_t actor, std::uint32_t counter, std::uint32_t op) {
  if ((size_ + 1) * 4 > keys_.size() * 3) grow();
  std::uint64_t k = key(actor, counter);
  std::size_t mask = keys_.size() - 1;
  std::size_t i = slot_of(k) & mask;
  while (keys_[i] != ~std::uint64_t{0}) {
    if (keys_[i] == k) return vals_[i];
    i = (i + 1) & mask;
  }
  keys_[i] = k;
  vals_[i] = op;
  ++size_;
  return kNone;
}

}  // namespace automerge::detail
