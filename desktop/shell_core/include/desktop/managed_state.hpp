// Managed states: the device-wide values the shell keeps one of per type,
// found by type from commands, set-up hooks and tasks. Putting a value under
// management when one of the same type is there already keeps the first and
// discards the new one.
//
// Thread safety: every member may be called from any thread. Values often
// own tasks that look the states up until they are joined as their value
// drops; so values drop outside the lock, and a lookup made while they go
// finds none of them instead of a table half torn down.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace desktop {

class ManagedStates {
 public:
  ManagedStates() = default;
  ~ManagedStates() { clear(); }
  ManagedStates(const ManagedStates&) = delete;
  ManagedStates& operator=(const ManagedStates&) = delete;

  // True when `value` is now managed; false when a value of T already was
  // (that one stays).
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return put(std::type_index(typeid(T)), std::move(value));
  }
  template <class T, class... Args>
  bool manage_new(Args&&... args) {
    return manage<T>(std::make_shared<T>(std::forward<Args>(args)...));
  }

  // The managed value of T, or null when none is managed.
  template <class T>
  std::shared_ptr<T> get() const {
    return std::static_pointer_cast<T>(find(std::type_index(typeid(T))));
  }

  // Drops every value, and those managed while they drop.
  void clear();

 private:
  bool put(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> find(std::type_index type) const;

  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace desktop
