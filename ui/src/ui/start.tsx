// The start screens: the welcome when there is no vault, else the list.
import { Fragment } from "preact";
import { useMemo } from "preact/hooks";
import { LeftoversModel, leftoversRemovedText, leftoversText } from "../state/vault-repair";
import { useApp } from "./context";
import { ErrorLine, Heading, Notice, Progress, Screen } from "./common";
import { healthText, lastUnlockText, statusText, vaultName, vaultNameNote } from "../state/vaults";

export function Welcome() {
  const app = useApp();
  return (
    <Screen label="Welcome">
      <Heading focus>Welcome to Kelo</Heading>
      <Notice text={app.notice.value} />
      <p>
        Kelo keeps your notes in an encrypted vault on this device. Only your password, or the recovery phrase you get
        when you create the vault, can open it.
      </p>
      <div class="actions">
        <button type="button" class="primary" onClick={() => app.go({ name: "create" })}>
          Create a vault
        </button>
        <button
          type="button"
          onClick={() => {
            // The notes need a vault to go into: one is made first, then the import shows.
            app.firstPage.value = "import";
            app.go({ name: "create" });
          }}
        >
          Open an existing folder of notes
        </button>
        <button type="button" onClick={() => app.go({ name: "restore", path: null })}>
          Restore a backup
        </button>
        <button type="button" onClick={() => app.go({ name: "join" })}>
          Join an account from another device
        </button>
        <button type="button" onClick={() => app.go({ name: "person" })}>
          Person account
        </button>
        <button type="button" onClick={() => app.go({ name: "diagnostics" })}>
          Diagnostics
        </button>
      </div>
    </Screen>
  );
}

export function VaultList() {
  const app = useApp();
  const leftovers = useMemo(() => new LeftoversModel(app.client), [app]);
  const vaults = app.vaults.value;
  const open = (id: string) => {
    if (app.unlocked.value && app.activeId.value === id) app.go({ name: "app", page: "notes" });
    else app.go({ name: "unlock", vaultId: id });
  };
  return (
    <Screen wide label="Vaults">
      <Heading focus>Your vaults</Heading>
      <Notice text={app.notice.value} />
      <ul class="vault-list" aria-label="Vaults">
        {vaults.map((v) => {
          const name = vaultName(v);
          const active = app.unlocked.value && app.activeId.value === v.id;
          const detailsId = `vault-${v.id}-details`;
          // The repair works on the one vault folder there is.
          const damaged = v.status.kind === "Corrupted" && vaults.length === 1;
          return (
            <Fragment key={v.id}>
              <li class={active ? "vault-row active" : "vault-row"}>
                <button type="button" class="vault-open" aria-describedby={detailsId} onClick={() => open(v.id)}>
                  {name}
                </button>
                <span id={detailsId} class="vault-details">
                  <span>{active ? "Unlocked" : statusText(v)}</span>
                  {active && <span>{healthText(app.health.value)}</span>}
                  <span>{lastUnlockText(v.last_unlock)}</span>
                  {vaultNameNote(v) && <span>{vaultNameNote(v)}</span>}
                </span>
                <button
                  type="button"
                  class="quiet"
                  aria-label={`Delete ${name}`}
                  onClick={() => app.go({ name: "delete", vaultId: v.id })}
                >
                  Delete…
                </button>
                {damaged && (
                  <button
                    type="button"
                    class="quiet"
                    aria-label={`Remove what is left of ${name}`}
                    onClick={() => void leftovers.ask()}
                  >
                    Remove what is left…
                  </button>
                )}
              </li>
              {damaged && leftovers.asking.value && (
                <li class="vault-repair">
                  <Leftovers m={leftovers} name={name} />
                </li>
              )}
            </Fragment>
          );
        })}
      </ul>
      <div class="actions">
        <button type="button" class="primary" onClick={() => app.go({ name: "create" })}>
          Create a new vault
        </button>
        <button type="button" onClick={() => app.go({ name: "recover", vaultId: null })}>
          Recover a vault
        </button>
        <button type="button" onClick={() => app.go({ name: "restore", path: null })}>
          Restore a backup
        </button>
        <button type="button" onClick={() => app.go({ name: "join" })}>
          Join an account from another device
        </button>
        <button type="button" onClick={() => app.go({ name: "person" })}>
          Person account
        </button>
        <button type="button" onClick={() => app.go({ name: "diagnostics" })}>
          Diagnostics
        </button>
        {app.unlocked.value && (
          <button type="button" onClick={() => app.go({ name: "app", page: "notes" })}>
            Back to the open vault
          </button>
        )}
      </div>
    </Screen>
  );
}

/** What is left of a vault whose key file is gone, removed after the person agrees. */
function Leftovers({ m, name }: { m: LeftoversModel; name: string }) {
  const app = useApp();
  const busy = m.task.busy.value;
  const count = m.count.value;
  const repair = async () => {
    const removed = await m.repair();
    if (removed === null) return;
    await app.refreshVaults();
    app.notice.value = leftoversRemovedText(removed, name);
  };
  return (
    <div class="sync-dialog" role="alertdialog" aria-label="Remove what is left of a damaged vault">
      <p>
        {name} cannot be opened: its key file is gone, and without it no password or recovery phrase can read anything
        in its folder.
      </p>
      <p>
        Removing what is left deletes {count === null ? "everything" : leftoversText(count)} still in its folder from
        this device, for good. If you have a backup or another device holding this vault, restore or join it from there
        instead.
      </p>
      {busy && <Progress label="Removing the files…" />}
      <ErrorLine text={m.task.error.value} />
      <div class="actions">
        <button type="button" class="danger" disabled={busy} onClick={() => void repair()}>
          Remove the files
        </button>
        <button type="button" data-escape disabled={busy} onClick={() => m.cancel()}>
          Cancel
        </button>
      </div>
    </div>
  );
}
