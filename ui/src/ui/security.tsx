// The open vault's password, PIN and recovery sheet, and the vault page with
// deletion.
import { useEffect, useMemo, useState } from "preact/hooks";
import { ChangePasswordFlow, PinFlow } from "../state/settings";
import { healthText, vaultName } from "../state/vaults";
import { useApp } from "./context";
import { ErrorLine, Field, Heading, NewPasswordFields, Notice, Progress } from "./common";
import { SecretExport } from "./secret-export";

export function Security() {
  return (
    <div class="page">
      <Heading focus>Security</Heading>
      <ChangePassword />
      <Pin />
      <ExportSecrets />
    </div>
  );
}

function ExportSecrets() {
  const app = useApp();
  return (
    <section aria-labelledby="sec-secrets">
      <h2 id="sec-secrets">Export secrets</h2>
      <SecretExport vault={vaultName(app.activeVault.value)} vaultId={app.activeVault.value?.id} />
    </section>
  );
}

function ChangePassword() {
  const app = useApp();
  const flow = useMemo(() => new ChangePasswordFlow(app), [app]);
  const [current, setCurrent] = useState("");
  const [next, setNext] = useState("");
  const [confirm, setConfirm] = useState("");
  const busy = flow.task.busy.value;
  return (
    <section aria-labelledby="sec-password">
      <h2 id="sec-password">Password</h2>
      <form
        onSubmit={async (e) => {
          e.preventDefault();
          if (await flow.submit(current, next, confirm)) {
            setCurrent("");
            setNext("");
            setConfirm("");
          }
        }}
      >
        <Field
          label="Current password"
          type="password"
          autoComplete="current-password"
          value={current}
          onInput={setCurrent}
          disabled={busy}
          invalid={flow.task.errorKind.value === "InvalidCredentialOrVault"}
        />
        <NewPasswordFields
          label="New password"
          repeatLabel="Repeat new password"
          password={next}
          confirm={confirm}
          onPassword={setNext}
          onConfirm={setConfirm}
          disabled={busy}
          weak={flow.task.errorKind.value === "WeakNewPassword"}
        />
        <ErrorLine text={flow.task.error.value} />
        <Notice text={flow.done.value ? "The password was changed. Use the new one next time you unlock." : null} />
        {busy && <Progress label="Changing the password…" detail="This takes a few seconds on purpose." />}
        <div class="actions">
          <button type="submit" class="primary" disabled={busy}>
            Change password
          </button>
        </div>
      </form>
    </section>
  );
}

function Pin() {
  const app = useApp();
  const flow = useMemo(() => new PinFlow(app), [app]);
  const [pin, setPin] = useState("");
  const [confirm, setConfirm] = useState("");
  useEffect(() => {
    void flow.load();
  }, [flow]);
  const status = flow.status.value;
  const busy = flow.task.busy.value;
  const hasPin = status?.configured === true && status.method === "pin";
  return (
    <section aria-labelledby="sec-pin">
      <h2 id="sec-pin">PIN</h2>
      <p>
        A PIN unlocks this vault faster after it locks, until Kelo quits. After five wrong PINs it is removed and only
        the password works.
      </p>
      <ErrorLine text={flow.task.error.value} />
      <Notice text={flow.message.value} />
      {status === null ? null : hasPin ? (
        <div class="actions">
          <p>A PIN is set for this vault.</p>
          <button type="button" onClick={() => void flow.remove()} disabled={busy}>
            Remove PIN
          </button>
        </div>
      ) : (
        <form
          onSubmit={async (e) => {
            e.preventDefault();
            if (await flow.setup(pin, confirm)) {
              setPin("");
              setConfirm("");
            }
          }}
        >
          <Field label="New PIN" type="password" inputMode="numeric" value={pin} onInput={setPin} disabled={busy} />
          <Field
            label="Repeat PIN"
            type="password"
            inputMode="numeric"
            value={confirm}
            onInput={setConfirm}
            disabled={busy}
          />
          {busy && <Progress label="Setting the PIN…" />}
          <div class="actions">
            <button type="submit" class="primary" disabled={busy}>
              Set PIN
            </button>
          </div>
        </form>
      )}
    </section>
  );
}

export function VaultPage() {
  const app = useApp();
  const v = app.activeVault.value;
  useEffect(() => {
    void app.refreshHealth();
  }, [app]);
  return (
    <div class="page">
      <Heading focus>{vaultName(v)}</Heading>
      <dl class="facts">
        <dt>Storage</dt>
        <dd>{healthText(app.health.value)}</dd>
        <dt>Vault id</dt>
        <dd>{v?.id ?? app.activeId.value ?? ""}</dd>
      </dl>
      <section aria-labelledby="vault-delete">
        <h2 id="vault-delete">Delete this vault</h2>
        <p>Removes the vault and all its notes from this device.</p>
        <div class="actions">
          <button
            type="button"
            class="danger"
            onClick={() => {
              const id = app.activeId.value;
              if (id !== null) app.go({ name: "delete", vaultId: id });
            }}
          >
            Delete vault…
          </button>
        </div>
      </section>
    </div>
  );
}
