#include "desktop/managed_state.hpp"

namespace desktop {

bool ManagedStates::put(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(mu_);
  return states_.try_emplace(type, std::move(value)).second;
}

std::shared_ptr<void> ManagedStates::find(std::type_index type) const {
  std::lock_guard lock(mu_);
  auto it = states_.find(type);
  return it == states_.end() ? nullptr : it->second;
}

void ManagedStates::clear() {
  for (;;) {
    std::unordered_map<std::type_index, std::shared_ptr<void>> going;
    {
      std::lock_guard lock(mu_);
      if (states_.empty()) return;
      going.swap(states_);
    }
    // `going` drops here, unlocked: its tasks may look the states up (and
    // even manage a value again) until they are joined.
  }
}

}  // namespace desktop
