// Observation points inside an atomic write, for tests that stop the process
// between two steps and check what a crash there leaves on disk. Production
// code never installs an observer.
#pragma once

namespace kelo_format::atomic_write {

enum class Step {
  TempOpened,   // the temporary file exists (empty or truncated)
  DataWritten,  // every byte handed to the kernel
  TempSynced,   // fsync of the temporary file done
  TempClosed,
  Renamed,      // the temporary now has the target's name
  DirSynced,    // the rename is durable
};

using StepObserver = void (*)(Step);

// Installs an observer for every later write of this process (nullptr
// removes it). Not synchronised with writes in flight.
void set_step_observer(StepObserver observer) noexcept;
// Reports a step to the observer: for the writers that take these steps
// with a temporary of their own (a plain file's save).
void note_step(Step step) noexcept;

}  // namespace kelo_format::atomic_write
