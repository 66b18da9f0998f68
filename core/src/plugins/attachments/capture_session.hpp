// What the feature keeps to itself of its commands: called from its own
// sources and tests only.
#pragma once

#include "kelo_core/attachments.hpp"

namespace kelo_core::plugins::attachments::capture {

// The body of a capture thread: polls every 10 ms, reports the level of
// each tick, hands full clips to on_clip, until Stop (the tail is the
// result), Cancel or a closed command channel (nothing is).
SessionResult run_session(bool meeting, Receiver<CaptureCommand>& commands, const OnLevel& on_level,
                          const OnClip& on_clip, std::size_t max_clip_samples, const SourceOpener& open);

}  // namespace kelo_core::plugins::attachments::capture
