// The transcription rows of the "local-inference" table: transcribe an audio attachment, read its stored
// transcript, and the capability report.
#pragma once

#include "plugins/adapter.hpp"

namespace desktop::local_inference::whisper_commands {

plugins::Body read_transcribe(Invocation& inv, ArgReader& args);
plugins::Body read_read_transcript(Invocation& inv, ArgReader& args);
plugins::Body read_ai_capability_report(Invocation& inv, ArgReader& args);

}  // namespace desktop::local_inference::whisper_commands
