// The sync part of the status line: the status in words, a running cycle's
// progress, "Sync now", and what a sync event asks the person to know.
import { useEffect } from "preact/hooks";
import { syncFor } from "../../state/app-sync";
import { progressText, statusText } from "../../state/sync";
import { useApp } from "../context";

/** `readOnly`: a detached note window, which may read the status but not start a cycle. */
export function SyncStatusLine({ readOnly = false }: { readOnly?: boolean }) {
  const app = useApp();
  const m = syncFor(app);
  useEffect(() => {
    void m.refresh();
  }, [m]);
  const s = m.status.value;
  const p = m.progress.value;
  const text = s ? statusText(s) : (m.statusError.value ?? "Sync: checking…");
  const full = p && p.active && progressText(p) !== "" ? `${text} ${progressText(p)}` : text;
  // The line stays one line: a long text is cut short on screen, and is
  // whole on hover, to a screen reader (the status holds all of it) and on
  // the Sync page, which a click on it opens (the sidebar's Sync does too).
  return (
    <span class="sync-status">
      <span
        class={`status-text${readOnly ? "" : " status-open"}`}
        title={full}
        onClick={readOnly ? undefined : () => app.go({ name: "app", page: "sync" })}
      >
        <span role="status" aria-label="Sync status">
          {full}
        </span>
      </span>
      {!readOnly && (
        <button type="button" class="quiet" onClick={() => void m.runNow()} disabled={m.syncNow.busy.value}>
          Sync now
        </button>
      )}
      {m.syncNow.error.value && (
        <span class="error status-text" title={m.syncNow.error.value}>
          {m.syncNow.error.value}
        </span>
      )}
      {m.notice.value && (
        <span class="sync-notice" role="alert">
          <span class="status-text" title={m.notice.value}>
            {m.notice.value}
          </span>{" "}
          <button type="button" class="quiet" onClick={() => (m.notice.value = null)}>
            Dismiss
          </button>
        </span>
      )}
    </span>
  );
}
