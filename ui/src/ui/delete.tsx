// Deleting a vault, confirmed by typing its name.
import { useMemo, useState } from "preact/hooks";
import { DeleteFlow } from "../state/settings";
import { useApp } from "./context";
import { ErrorLine, Field, Heading, Progress, Screen } from "./common";

export function DeleteVault({ vaultId }: { vaultId: string }) {
  const app = useApp();
  const flow = useMemo(() => new DeleteFlow(app, vaultId), [app, vaultId]);
  const [typed, setTyped] = useState("");
  const busy = flow.task.busy.value;
  const name = flow.name;
  const back = () =>
    app.unlocked.value && app.activeId.value === vaultId ? app.go({ name: "app", page: "vault" }) : app.home();
  return (
    <Screen label="Delete a vault">
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void flow.submit(typed);
        }}
      >
        <Heading>Delete {name}?</Heading>
        <p>
          This removes the vault and all its notes from this device. Copies on a sync server or in backups are not
          touched. This cannot be undone.
        </p>
        <Field
          label={`Type ${name} to confirm`}
          value={typed}
          onInput={setTyped}
          autoFocus
          disabled={busy}
        />
        <ErrorLine text={flow.task.error.value} />
        {busy && <Progress label="Deleting the vault…" />}
        <div class="actions">
          <button type="submit" class="danger" disabled={busy || !flow.matches(typed)}>
            Delete vault
          </button>
          <button type="button" data-escape onClick={back} disabled={busy}>
            Cancel
          </button>
        </div>
      </form>
    </Screen>
  );
}
