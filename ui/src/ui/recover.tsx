// Recovering a vault with its recovery phrase.
import { useMemo, useState } from "preact/hooks";
import { RecoverFlow } from "../state/recover";
import { vaultName } from "../state/vaults";
import { useApp } from "./context";
import { ErrorLine, Field, Heading, NewPasswordFields, Progress, Screen } from "./common";

export function Recover({ vaultId, start }: { vaultId: string | null; start?: "password" }) {
  const app = useApp();
  const flow = useMemo(() => new RecoverFlow(app, vaultId, start), [app, vaultId, start]);
  const step = flow.step.value;
  const back = () => (vaultId !== null ? app.go({ name: "unlock", vaultId }) : app.home());
  return (
    <Screen label="Recover a vault">
      {step === "find" && <FindStep flow={flow} back={back} />}
      {step === "phrase" && <PhraseStep flow={flow} back={back} />}
      {step === "password" && <PasswordStep flow={flow} />}
    </Screen>
  );
}

interface StepProps {
  flow: RecoverFlow;
  back: () => void;
}

function FindStep({ flow, back }: StepProps) {
  const [number, setNumber] = useState("");
  const busy = flow.task.busy.value;
  return (
    <form
      onSubmit={(e) => {
        e.preventDefault();
        void flow.find(number);
      }}
    >
      <Heading>Recover a vault</Heading>
      <p>Kelo finds the vault by the account number you wrote down with its recovery phrase.</p>
      <Field label="Account number" value={number} onInput={setNumber} autoFocus disabled={busy} />
      <ErrorLine text={flow.task.error.value} />
      <div class="actions">
        <button type="submit" class="primary" disabled={busy}>
          Find vault
        </button>
        <button type="button" data-escape onClick={back} disabled={busy}>
          Cancel
        </button>
      </div>
    </form>
  );
}

function PhraseStep({ flow, back }: StepProps) {
  const app = useApp();
  const [phrase, setPhrase] = useState("");
  const busy = flow.task.busy.value;
  const name = vaultName(app.vaults.value.find((v) => v.id === flow.vaultId.value));
  return (
    <form
      onSubmit={(e) => {
        e.preventDefault();
        void flow.phrase(phrase);
      }}
    >
      <Heading>Recover {name}</Heading>
      <p>Type the 24 words of the recovery phrase in their order, separated by spaces.</p>
      <Field label="Recovery phrase" multiline value={phrase} onInput={setPhrase} autoFocus disabled={busy} />
      <ErrorLine text={flow.task.error.value} />
      {busy && (
        <Progress
          label="Checking the recovery phrase…"
          detail="This takes a few seconds on purpose: it makes the phrase slow to guess."
        />
      )}
      <div class="actions">
        <button type="submit" class="primary" disabled={busy}>
          Check phrase
        </button>
        <button type="button" data-escape onClick={back} disabled={busy}>
          Cancel
        </button>
      </div>
      <div class="actions secondary">
        <button type="button" class="link" onClick={() => flow.byAccountNumber()} disabled={busy}>
          Choose the vault by its account number
        </button>
      </div>
    </form>
  );
}

function PasswordStep({ flow }: { flow: RecoverFlow }) {
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const busy = flow.task.busy.value;
  return (
    <form
      onSubmit={(e) => {
        e.preventDefault();
        void flow.newPassword(password, confirm);
      }}
    >
      <Heading>Choose a new password</Heading>
      <p>The recovery phrase was right. Choose the password that opens this vault from now on; the old one stops working.
        Finish within 10 minutes.</p>
      <NewPasswordFields
        label="New password"
        repeatLabel="Repeat new password"
        password={password}
        confirm={confirm}
        onPassword={setPassword}
        onConfirm={setConfirm}
        autoFocus
        disabled={busy}
        weak={flow.task.errorKind.value === "WeakNewPassword"}
      />
      <ErrorLine text={flow.task.error.value} />
      {busy && <Progress label="Saving the new password…" detail="This takes a few seconds on purpose." />}
      <div class="actions">
        <button type="submit" class="primary" disabled={busy}>
          Save password and open
        </button>
      </div>
    </form>
  );
}
