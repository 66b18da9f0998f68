/*
 * Keeps secrets in a map behind one mutex and fails on demand, so that tests can drive error
 * paths. get, store and remove pass the same gates in the same order: the hook, the unavailable
 * switch, a scripted failure, and then the items. A name can hold several items, locked or not,
 * which add_item builds up and store collapses to one. reset empties the items, counters and
 * scripted failures and drops the hook, so one object can serve several scenarios.
 */
#include "kelo_core/testing/memory_keychain.hpp"

#include <algorithm>

namespace kelo_core::testing {

using vault_label::LabelError;
using vault_label::LabelErrorKind;

namespace {
LabelError kind(LabelErrorKind k) { return LabelError{k}; }
}  // namespace

// Takes no lock itself, so the caller must hold mu_. The callers test unavailable_ first, so a
// call made while unavailable is neither counted nor uses up a failure. After fail_next(op, 2) the
// next two counted calls fail and the third passes this check.
bool MemoryKeychain::scripted_failure(Op op) const {
  ++calls_[op];
  auto it = failures_.find(op);
  if (it == failures_.end() || it->second == 0) return false;
  --it->second;
  return true;
}

void MemoryKeychain::call_hook(Op op, std::string_view name) const {
  // The hook is copied under the lock and run after its release, so it may sleep or call methods
  // such as calls() while mu_ is free.
  std::function<void(Op, const std::string&)> hook;
  {
    std::lock_guard lock(mu_);
    hook = hook_;
  }
  if (hook) hook(op, std::string(name));
}

vault_label::LabelResult<std::optional<kelo::SecretBytes>> MemoryKeychain::get(std::string_view name) const {
  call_hook(Op::Get, name);
  std::lock_guard lock(mu_);
  if (unavailable_) return kelo::err(kind(LabelErrorKind::KeychainUnavailable));
  if (scripted_failure(Op::Get)) return kelo::err(kind(LabelErrorKind::Backend));
  auto it = items_.find(std::string(name));
  if (it == items_.end()) return std::optional<kelo::SecretBytes>();
  // The first unlocked item wins, whatever its position. If all items are locked the answer is
  // Backend, which tells them apart from a missing name, where the answer is an empty optional.
  bool locked_only = false;
  for (const auto& item : it->second) {
    if (item.locked) {
      locked_only = true;
      continue;
    }
    return std::optional<kelo::SecretBytes>(kelo::SecretBytes(item.secret.begin(), item.secret.end()));
  }
  if (locked_only) return kelo::err(kind(LabelErrorKind::Backend));
  return std::optional<kelo::SecretBytes>();
}

vault_label::LabelResult<void> MemoryKeychain::store(std::string_view name, std::span<const std::uint8_t> secret) const {
  call_hook(Op::Store, name);
  std::lock_guard lock(mu_);
  if (unavailable_) return kelo::err(kind(LabelErrorKind::KeychainUnavailable));
  // scripted_failure stands first in the condition so that the call is counted even when
  // default_locked_ would refuse it anyway.
  if (scripted_failure(Op::Store) || default_locked_) return kelo::err(kind(LabelErrorKind::Backend));
  auto& items = items_[std::string(name)];
  // Replaces all items under the name, locked ones included, with a single unlocked one.
  items.assign(1, Item{std::vector<std::uint8_t>(secret.begin(), secret.end()), false});
  return {};
}

vault_label::LabelResult<void> MemoryKeychain::remove(std::string_view name) const {
  call_hook(Op::Remove, name);
  std::lock_guard lock(mu_);
  if (unavailable_) return kelo::err(kind(LabelErrorKind::KeychainUnavailable));
  if (scripted_failure(Op::Remove)) return kelo::err(kind(LabelErrorKind::Backend));
  if (std::find(failing_removes_.begin(), failing_removes_.end(), name) != failing_removes_.end())
    return kelo::err(kind(LabelErrorKind::Backend));
  // Erasing a name that is not there still succeeds.
  items_.erase(std::string(name));
  return {};
}

void MemoryKeychain::add_item(const std::string& name, std::vector<std::uint8_t> secret, bool locked) {
  std::lock_guard lock(mu_);
  items_[name].push_back(Item{std::move(secret), locked});
}

std::vector<std::vector<std::uint8_t>> MemoryKeychain::items(const std::string& name) const {
  std::lock_guard lock(mu_);
  std::vector<std::vector<std::uint8_t>> out;
  if (auto it = items_.find(name); it != items_.end())
    for (const auto& item : it->second) out.push_back(item.secret);
  return out;
}

std::vector<std::string> MemoryKeychain::names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, items] : items_) out.push_back(name);
  return out;
}

void MemoryKeychain::set_unavailable(bool unavailable) {
  std::lock_guard lock(mu_);
  unavailable_ = unavailable;
}

void MemoryKeychain::set_default_locked(bool locked) {
  std::lock_guard lock(mu_);
  default_locked_ = locked;
}

void MemoryKeychain::fail_next(Op op, int count) {
  std::lock_guard lock(mu_);
  failures_[op] = count;
}

void MemoryKeychain::fail_remove_of(const std::string& name) {
  std::lock_guard lock(mu_);
  failing_removes_.push_back(name);
}

void MemoryKeychain::set_hook(std::function<void(Op, const std::string&)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

void MemoryKeychain::reset() {
  std::lock_guard lock(mu_);
  items_.clear();
  unavailable_ = false;
  default_locked_ = false;
  failures_.clear();
  calls_.clear();
  failing_removes_.clear();
  hook_ = nullptr;
}

int MemoryKeychain::calls(Op op) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

}  // namespace kelo_core::testing
