// Observation points inside the backup writer, for tests that stop the
// process between two steps and check what a crash there leaves on disk.
// Production code never installs an observer.
#pragma once

namespace kelo_format::backup_container {

enum class WriteStep {
  HeaderWritten,    // the staging file holds the header
  MemberChunk,      // a chunk of a member copied in phase one
  PhaseOneDone,     // the writer is handed back between the phases
  AttachmentChunk,  // a chunk of an attachment copied by finalize
  Synced,           // the staging file is flushed to disk
  Verified,         // read back and compared; not yet renamed
  Renamed,          // the staging file has the destination's name
  ExtractChunk,     // a chunk of a member written by extraction
};

using WriteStepObserver = void (*)(WriteStep);

// For every later write of this process (nullptr removes it). Not
// synchronised with writes in flight.
void set_write_step_observer(WriteStepObserver observer) noexcept;

}  // namespace kelo_format::backup_container
