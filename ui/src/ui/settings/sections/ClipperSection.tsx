// Whether the browsers may reach Kelo, and the browser extensions paired
// with this vault, each with its Revoke.
import { useEffect, useState } from "preact/hooks";
import type { ClipperInstallStatus, PairedExtension } from "../../../api/commands";
import { describeError } from "../../../api/errors";
import { clipperFor } from "../../../state/app-clipper";
import type { AppModel } from "../../../state/app";
import { ErrorLine } from "../../common";
import { Section } from "./parts";

function pairedOn(at: number | null): string {
  return at === null ? "" : ` (paired ${new Date(at * 1000).toLocaleDateString()})`;
}

const BROWSERS: Record<string, string> = {
  firefox: "Firefox",
  chromium: "Chromium",
  chrome: "Chrome",
  edge: "Edge",
  brave: "Brave",
  vivaldi: "Vivaldi",
};

export function installText(s: ClipperInstallStatus): string {
  if (!s.enabled) return "Browsers cannot reach Kelo: the clipper extension has nowhere to send clips.";
  if (s.installed_browsers.length === 0)
    return "Kelo is ready for the clipper, but found no Firefox, Chromium, Chrome, Edge, Brave or Vivaldi to register with. Start the browser once, then switch this off and on.";
  return `The clipper extension can reach Kelo from ${s.installed_browsers.map((b) => BROWSERS[b] ?? b).join(", ")}.`;
}

function Install({ app }: { app: AppModel }) {
  const clipper = clipperFor(app);
  const [status, setStatus] = useState<ClipperInstallStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    void clipper.installStatus().then(setStatus, (e) => setError(describeError(e)));
  }, []);
  if (!status) return error ? <ErrorLine text={error} /> : null;
  return (
    <>
      <div class="field check">
        <input
          id="clipper-install"
          type="checkbox"
          checked={status.enabled}
          disabled={busy}
          onChange={async (e) => {
            const enabled = (e.currentTarget as HTMLInputElement).checked;
            setBusy(true);
            setError(null);
            try {
              setStatus(await clipper.setInstalled(enabled));
            } catch (err) {
              setError(describeError(err));
              setStatus({ ...status });
            } finally {
              setBusy(false);
            }
          }}
        />
        <label for="clipper-install">Let the browser clipper reach Kelo</label>
      </div>
      <p role="status" aria-label="Browser clipper">
        {installText(status)}
      </p>
      {error && <ErrorLine text={error} />}
    </>
  );
}

export function ClipperSection({ app }: { app: AppModel }) {
  const clipper = clipperFor(app);
  const [paired, setPaired] = useState<PairedExtension[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const load = () =>
    void clipper.listPaired().then(
      (l) => setPaired(l),
      (e) => setError(describeError(e)),
    );
  // A pairing accepted while the settings show comes into the list.
  const request = clipper.request.value;
  useEffect(load, [request]);
  const revoke = async (id: string) => {
    setError(null);
    try {
      await clipper.revoke(id);
    } catch (e) {
      setError(`The extension could not be revoked. ${describeError(e)}`);
    }
    load();
  };
  return (
    <Section id="clipper" title="Browser extensions">
      <Install app={app} />
      {error && <ErrorLine text={error} />}
      {paired !== null && paired.length === 0 && <p>No browser extension is paired with this vault.</p>}
      {paired !== null && paired.length > 0 && (
        <ul aria-label="Paired browser extensions">
          {paired.map((p) => (
            <li key={p.extension_id} data-extension={p.extension_id}>
              <span>
                {p.extension_id}
                {pairedOn(p.paired_at)}
              </span>{" "}
              <button type="button" aria-label={`Revoke ${p.extension_id}`} onClick={() => void revoke(p.extension_id)}>
                Revoke
              </button>
            </li>
          ))}
        </ul>
      )}
    </Section>
  );
}
