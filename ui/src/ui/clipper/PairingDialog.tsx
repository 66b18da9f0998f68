// A browser extension asks to pair: its id and the six digits it shows,
// for the person to compare before accepting.
import { useEffect, useRef } from "preact/hooks";
import type { ClipperModel } from "../../state/clipper";
import { ErrorLine } from "../common";

export function PairingDialog({ clipper }: { clipper: ClipperModel }) {
  const req = clipper.request.value;
  const first = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (req) first.current?.focus();
  }, [req?.requestId]);
  if (!req) return null;
  return (
    <div class="pairing-dialog" role="alertdialog" aria-modal="true" aria-labelledby="pairing-title" aria-describedby="pairing-code">
      <h2 id="pairing-title">Pair a browser extension?</h2>
      <p>
        The extension <strong data-field="extension-id">{req.extensionId}</strong> asks to send clips to this vault.
      </p>
      <p id="pairing-code">
        Accept only if the extension shows the same code: <strong data-field="challenge">{req.challenge}</strong>
      </p>
      {clipper.error.value && <ErrorLine text={clipper.error.value} />}
      <div class="actions">
        <button type="button" ref={first} disabled={clipper.busy.value} onClick={() => void clipper.reject()}>
          Reject
        </button>
        <button type="button" disabled={clipper.busy.value} onClick={() => void clipper.accept()}>
          Accept
        </button>
      </div>
    </div>
  );
}

/** What became of the last clip, until it is dismissed. */
export function ClipNotice({ clipper }: { clipper: ClipperModel }) {
  const text = clipper.clipNotice.value;
  if (text === null) return null;
  return (
    <div class="clip-notice" role="status">
      <span>{text}</span>
      <button type="button" onClick={() => (clipper.clipNotice.value = null)}>
        Dismiss
      </button>
    </div>
  );
}
