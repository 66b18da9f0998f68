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
  return (
    <span class="sync-status">
      <span role="status" aria-label="Sync status">
        {text}
        {p && p.active && progressText(p) !== "" ? ` ${progressText(p)}` : ""}
      </span>
      {!readOnly && (
        <button type="button" class="quiet" onClick={() => void m.runNow()} disabled={m.syncNow.busy.value}>
          Sync now
        </button>
      )}
      {m.syncNow.error.value && <span class="error">{m.syncNow.error.value}</span>}
      {m.notice.value && (
        <span class="sync-notice" role="alert">
          {m.notice.value}{" "}
          <button type="button" class="quiet" onClick={() => (m.notice.value = null)}>
            Dismiss
          </button>
        </span>
      )}
    </span>
  );
}
