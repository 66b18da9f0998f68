// An in-memory LabelKeychain for tests, with the Secret Service's shapes:
// items that may sit in a locked collection, a default collection that may
// be locked, no service at all, scripted failures, and a hook called inside
// every operation (to widen a race window).
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelo_core/vault_label.hpp"

namespace kelo_core::testing {

class MemoryKeychain : public vault_label::LabelKeychain {
 public:
  enum class Op { Get, Store, Remove };

  vault_label::LabelResult<std::optional<kelo::SecretBytes>> get(std::string_view name) const override;
  vault_label::LabelResult<void> store(std::string_view name, std::span<const std::uint8_t> secret) const override;
  vault_label::LabelResult<void> remove(std::string_view name) const override;

  // Adds one more item (a second item of one name is what two stores by
  // different clients may leave behind).
  void add_item(const std::string& name, std::vector<std::uint8_t> secret, bool locked = false);
  // The secrets of a name's items, in order; empty when absent.
  std::vector<std::vector<std::uint8_t>> items(const std::string& name) const;
  std::vector<std::string> names() const;

  // No Secret Service: every operation is KeychainUnavailable.
  void set_unavailable(bool unavailable);
  // store refuses (Backend) while the default collection is locked.
  void set_default_locked(bool locked);
  // The next `count` calls of `op` fail with Backend.
  void fail_next(Op op, int count = 1);
  // Every remove of this name fails with Backend (the items stay).
  void fail_remove_of(const std::string& name);
  void set_hook(std::function<void(Op, const std::string&)> hook);
  int calls(Op op) const;
  // Back to an empty, available keychain without failures or hook.
  void reset();

 private:
  struct Item {
    std::vector<std::uint8_t> secret;
    bool locked = false;
  };
  // Under mu_: whether a scripted failure applies to this call.
  bool scripted_failure(Op op) const;
  void call_hook(Op op, std::string_view name) const;

  mutable std::mutex mu_;
  mutable std::map<std::string, std::vector<Item>> items_;
  bool unavailable_ = false;
  bool default_locked_ = false;
  mutable std::map<Op, int> failures_;
  mutable std::map<Op, int> calls_;
  std::vector<std::string> failing_removes_;
  std::function<void(Op, const std::string&)> hook_;
};

}  // namespace kelo_core::testing
