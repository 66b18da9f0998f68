// The browser extensions paired with this vault, each with its Revoke.
import { useEffect, useState } from "preact/hooks";
import type { PairedExtension } from "../../../api/commands";
import { describeError } from "../../../api/errors";
import { clipperFor } from "../../../state/app-clipper";
import type { AppModel } from "../../../state/app";
import { ErrorLine } from "../../common";
import { Section } from "./parts";

function pairedOn(at: number | null): string {
  return at === null ? "" : ` (paired ${new Date(at * 1000).toLocaleDateString()})`;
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
