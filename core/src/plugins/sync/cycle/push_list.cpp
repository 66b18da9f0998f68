/*
 * Buckets rows by section and flattens them in enum order, while heads and follow-ups sit apart.
 * Taking the rows therefore leaves both in place for when the server answers.
 */
#include "plugins/sync/cycle/push_list.hpp"

namespace kelo_core::plugins::sync::push_list {

// The enum value is the array index, so a new section needs kSections raised too.
void PushList::add(Section section, PushBlob row) { rows_[static_cast<std::size_t>(section)].push_back(std::move(row)); }

bool PushList::empty() const noexcept { return size() == 0; }

std::size_t PushList::size() const noexcept {
  std::size_t n = 0;
  for (const auto& s : rows_) n += s.size();
  return n;
}

void PushList::set_heads(const BlobId& id, std::vector<std::string> heads) { heads_[id] = std::move(heads); }

std::vector<std::string> PushList::heads(const BlobId& id) const {
  const auto it = heads_.find(id);
  return it == heads_.end() ? std::vector<std::string>{} : it->second;
}

void PushList::after_push(QueueClear clear) { clears_.push_back(std::move(clear)); }

// A multimap keeps several calls for one id; they run in the order registered.
void PushList::on_accepted(const BlobId& id, OnAccepted call) { accepted_.emplace(id, std::move(call)); }

std::vector<PushBlob> PushList::take_rows() {
  std::vector<PushBlob> out;
  out.reserve(size());
  for (auto& s : rows_) {
    for (auto& r : s) out.push_back(std::move(r));
    // Moved-from rows still count in size() until cleared.
    s.clear();
  }
  return out;
}

void PushList::run_on_accepted(const BlobId& id) const {
  const auto [from, to] = accepted_.equal_range(id);
  for (auto it = from; it != to; ++it) it->second();
}

void PushList::run_after_push(const std::set<BlobId>& accepted_tombstones) const {
  for (const auto& clear : clears_) clear(accepted_tombstones);
}

}  // namespace kelo_core::plugins::sync::push_list
