// The front door of the core's "local_inference" feature: the commands the layers above call and the types
// they name. What the feature keeps to itself sits beside its sources.
#pragma once


// The local inference engines as the rest of the application sees them: the
// managed state the desktop registers once inference is built. Switching
// auto-tagging off asks it to drop the loaded tag models.
//
// Thread safety: implementations may be called from any thread.

namespace kelo_core::plugins::local_inference {

class LocalInferenceState {
 public:
  virtual ~LocalInferenceState() = default;
  // Every backend engine drops its loaded tag model; no result.
  virtual void invalidate_tag_model() = 0;
};

}  // namespace kelo_core::plugins::local_inference
