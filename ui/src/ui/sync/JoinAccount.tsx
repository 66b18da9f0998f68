// Joining an account from another device: the server, the account number
// and the password or recovery phrase, or a pasted join code that fills in
// the first two.
import { useMemo, useState } from "preact/hooks";
import type { CredentialKind } from "../../api/sync";
import { JoinFlow } from "../../state/sync-join";
import { ErrorLine, Field, Heading, Notice, Progress, Screen } from "../common";
import { useApp } from "../context";
import { CredentialFields } from "./Credential";

export function JoinAccount() {
  const app = useApp();
  const flow = useMemo(() => new JoinFlow(app), [app]);
  return (
    <Screen label="Join an account">
      {flow.step.value === "pending" ? <Pending flow={flow} /> : <JoinForm flow={flow} />}
    </Screen>
  );
}

function JoinForm({ flow }: { flow: JoinFlow }) {
  const app = useApp();
  const [code, setCode] = useState("");
  const [credential, setCredential] = useState("");
  const [kind, setKind] = useState<CredentialKind>("password");
  const busy = flow.task.busy.value;
  return (
    <>
      <Heading focus>Join an account from another device</Heading>
      <p>
        This makes a new vault on this device from an account on a sync server. The other device approves this one
        before it syncs.
      </p>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void flow.useCode(code);
        }}
      >
        <h2>Use a join code</h2>
        <Field label="Join code text" value={code} onInput={setCode} disabled={flow.codeTask.busy.value} />
        <ErrorLine text={flow.codeTask.error.value} />
        <Notice text={flow.codeNotice.value} />
        <div class="actions">
          <button type="submit" disabled={flow.codeTask.busy.value}>
            Use code
          </button>
        </div>
      </form>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          const given = credential;
          setCredential("");
          void flow.join(given, kind);
        }}
      >
        <h2>The account</h2>
        <Field label="Server address" value={flow.serverUrl.value} onInput={(v) => (flow.serverUrl.value = v)} disabled={busy} />
        <Field
          label="Account number"
          value={flow.accountNumber.value}
          onInput={(v) => (flow.accountNumber.value = v)}
          disabled={busy}
        />
        <CredentialFields
          legend="Open the account's key with"
          kind={kind}
          onKind={setKind}
          value={credential}
          onInput={setCredential}
          disabled={busy}
        />
        <ErrorLine text={flow.task.error.value} />
        {busy && <Progress label="Joining the account…" />}
        <div class="actions">
          <button type="submit" class="primary" disabled={busy}>
            Join
          </button>
          <button type="button" data-escape disabled={busy} onClick={() => app.home()}>
            Cancel
          </button>
        </div>
      </form>
    </>
  );
}

function Pending({ flow }: { flow: JoinFlow }) {
  const id = flow.joined.value?.device_id_hex ?? "";
  return (
    <>
      <Heading focus>Waiting for approval</Heading>
      <p>
        This device joined the account and waits for approval. On a device already in the account, open the Sync page
        and approve device {id.slice(0, 8)}.
      </p>
      <p>
        This device's id: <code aria-label="This device's id">{id}</code>
      </p>
      <ErrorLine text={flow.task.error.value} />
      <div class="actions">
        <button type="button" class="primary" disabled={flow.task.busy.value} onClick={() => void flow.openJoined()}>
          Open the vault
        </button>
      </div>
    </>
  );
}
