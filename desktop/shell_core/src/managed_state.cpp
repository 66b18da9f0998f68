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

}  // namespace desktop
