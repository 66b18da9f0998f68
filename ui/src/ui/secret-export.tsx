// The recovery sheet saved to a file: at vault creation with the phrase Kelo
// just showed, and under Security with the phrase the person types again.
import { useMemo, useState } from "preact/hooks";
import { SecretExportFlow, type SecretSheet } from "../state/secret-export";
import { useApp } from "./context";
import { ErrorLine, Field, Notice } from "./common";

export function SecretExport(props: {
  vault: string;
  /** The vault a typed sheet must recover. */
  vaultId?: string | undefined;
  known?: { accountNumber: string; phrase: string };
}) {
  const app = useApp();
  const flow = useMemo(() => new SecretExportFlow(app.client), [app]);
  const [accountNumber, setAccountNumber] = useState("");
  const [phrase, setPhrase] = useState("");
  const [confirmed, setConfirmed] = useState(false);
  const sheet: SecretSheet = props.known
    ? { vault: props.vault, ...props.known }
    : { vault: props.vault, accountNumber, phrase };
  const busy = flow.task.busy.value;
  const written = flow.written.value;
  return (
    <div class="secret-export">
      <p>
        Kelo writes the vault's name, its account number and its recovery phrase into a text file that only your user
        account can read (mode 0600). It cannot go inside Kelo's own data folder. Kelo keeps no copy of the phrase itself.
      </p>
      {!props.known && (
        <>
          <Field label="Account number" value={accountNumber} onInput={setAccountNumber} disabled={busy} />
          <Field label="Recovery phrase" type="password" value={phrase} onInput={setPhrase} disabled={busy} />
        </>
      )}
      <div class="field check">
        <input
          id="secret-confirm"
          type="checkbox"
          checked={confirmed}
          disabled={busy}
          onChange={(e) => setConfirmed((e.currentTarget as HTMLInputElement).checked)}
        />
        <label for="secret-confirm">I understand that whoever can read this file can open the vault</label>
      </div>
      <div class="actions">
        <button
          type="button"
          disabled={busy || !SecretExportFlow.ready(sheet, confirmed)}
          onClick={async () => {
            const check = !props.known && props.vaultId ? { vaultId: props.vaultId } : undefined;
            if (await flow.save(sheet, confirmed, check)) {
              // The typed secret leaves the form once it is in its file.
              setPhrase("");
              setAccountNumber("");
              setConfirmed(false);
            }
          }}
        >
          Save the recovery sheet…
        </button>
      </div>
      <Notice text={written ? `Saved to ${written}. Only your user account can read it.` : null} />
      <ErrorLine text={flow.task.error.value} />
    </div>
  );
}
