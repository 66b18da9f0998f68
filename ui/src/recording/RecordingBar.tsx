// The running recording, whatever screen shows: what records, for how long,
// the microphone's level, and the way to end it.
import { elapsedText, type Recorder } from "./recorder";

export function RecordingBar({ recorder }: { recorder: Recorder }) {
  const kind = recorder.kind.value;
  const error = recorder.task.error.value;
  const message = recorder.message.value;
  const failed = recorder.failedClips.value;
  if (kind === null && !error && !message) return null;
  const what = kind === "voice" ? "Recording a voice note" : "Recording a meeting";
  return (
    <div class="recording-bar" role="region" aria-label="Recording">
      {kind !== null && (
        <>
          <span role="timer" aria-label="Recording time">
            {what} · {elapsedText(recorder.elapsed.value)}
          </span>
          <meter aria-label="Microphone level" min={0} max={1} value={recorder.level.value} />
          <button type="button" class="primary" onClick={() => void recorder.stop()} disabled={recorder.task.busy.value}>
            Stop recording
          </button>
          <button type="button" onClick={() => void recorder.cancel()} disabled={recorder.task.busy.value}>
            Discard recording
          </button>
        </>
      )}
      {kind === null && message && <span role="status">{message}</span>}
      {failed > 0 && (
        <span role="alert">
          {failed === 1 ? "A part of the recording" : `${failed} parts of the recording`} could not be saved.
        </span>
      )}
      {error && <span role="alert">{error}</span>}
      {kind === null && (
        <button
          type="button"
          onClick={() => {
            recorder.message.value = null;
            recorder.failedClips.value = 0;
            recorder.task.clear();
          }}
        >
          Dismiss
        </button>
      )}
    </div>
  );
}
