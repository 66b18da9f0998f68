// What switching auto-tagging off asks of whoever holds tag models: to drop
// them. The local inference engines answer it; the preference store reaches
// them through CoreStates without knowing them.
//
// Thread safety: as the implementation's; the store calls it from the
// blocking pool.
#pragma once

namespace kelo_core::plugins::prefs {

class TagModelRelease {
 public:
  virtual ~TagModelRelease() = default;
  // Every loaded tag model is dropped.
  virtual void invalidate_tag_model() = 0;
};

}  // namespace kelo_core::plugins::prefs
