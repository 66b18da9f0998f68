// A LocalInferenceState for tests that counts the tag-model releases.
//
// Thread safety: any thread.
#pragma once

#include <atomic>
#include <cstddef>

#include "kelo_core/local_inference.hpp"

namespace kelo_core::testing {

class CountingInferenceState : public plugins::local_inference::LocalInferenceState {
 public:
  void invalidate_tag_model() override { invalidations_.fetch_add(1); }
  std::size_t invalidations() const noexcept { return invalidations_.load(); }

 private:
  std::atomic<std::size_t> invalidations_{0};
};

}  // namespace kelo_core::testing
