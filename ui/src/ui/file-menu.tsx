// The File menu: opening a markdown file that lives outside any vault.
import { useMemo, useState } from "preact/hooks";
import { OpenFileFlow } from "../state/open-file";
import { useApp } from "./context";
import { ErrorLine } from "./common";

export function FileMenu() {
  const app = useApp();
  const flow = useMemo(() => new OpenFileFlow(app.client), [app]);
  const [open, setOpen] = useState(false);
  const busy = flow.busy.value;
  return (
    <div class="file-menu">
      <button type="button" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
        File
      </button>
      {open && (
        <div role="menu" aria-label="File">
          <button
            type="button"
            role="menuitem"
            disabled={busy}
            onClick={() => {
              setOpen(false);
              void flow.open();
            }}
          >
            Open a markdown file…
          </button>
        </div>
      )}
      {flow.askGate.value && (
        <div class="file-gate" role="alertdialog" aria-modal="true" aria-label="Open files outside a vault?">
          <p>
            Opening markdown files that are not in a vault is switched off on this device. A file opened this way is
            edited where it is, not encrypted, and saved back in place.
          </p>
          <div class="actions">
            <button type="button" class="primary" disabled={busy} onClick={() => void flow.allowAndOpen()}>
              Switch on and choose a file
            </button>
            <button type="button" data-escape onClick={() => flow.dismiss()}>
              Cancel
            </button>
          </div>
        </div>
      )}
      {flow.error.value && <ErrorLine text={flow.error.value} />}
    </div>
  );
}
