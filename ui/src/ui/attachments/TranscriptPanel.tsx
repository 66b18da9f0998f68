// A recording's words, on the Attachments screen and under a voice note in a note: the transcript kept in
// the vault, or "Transcribe", whose text appears as each part of the recording is done; "Stop" ends it
// after the part under way. The text is shown as text, never as markup.
import { useEffect } from "preact/hooks";
import type { Transcript } from "../../state/transcribe";
import { ErrorLine } from "../common";

export function TranscriptPanel({ transcript: t, heading = true }: { transcript: Transcript; heading?: boolean }) {
  useEffect(() => {
    void t.load();
  }, [t]);
  const text = t.text.value;
  const running = t.running.value;
  return (
    <section class="transcript" aria-label="Transcript">
      {heading && <h3>Transcript</h3>}
      {!t.loaded.value ? (
        <p class="hint">Reading…</p>
      ) : text === null || (text === "" && !running) ? (
        <p>{running ? "" : "This recording has not been transcribed yet."}</p>
      ) : (
        <pre class="extracted-text" aria-label="Transcript text" aria-live={running ? "polite" : "off"} tabIndex={0}>
          {text}
        </pre>
      )}
      {running && (
        <p role="status">{t.stopped.value ? "Stopping after the part under way…" : "Transcribing on this computer… the text appears part by part."}</p>
      )}
      {!running && t.stopped.value && text !== null && (
        <p class="hint">Stopped before the end: this text is not kept. Transcribe again for the whole recording.</p>
      )}
      <div class="actions">
        {running ? (
          <button type="button" onClick={() => void t.stop()} disabled={t.stopped.value}>
            Stop
          </button>
        ) : (
          <button type="button" onClick={() => void t.start()} disabled={t.task.busy.value || !t.loaded.value}>
            {text ? "Transcribe again" : "Transcribe"}
          </button>
        )}
      </div>
      <ErrorLine text={t.task.error.value} />
    </section>
  );
}
