// Creating a vault, in three steps: password, phrase, check.
import { useEffect, useMemo, useState } from "preact/hooks";
import { CreateFlow } from "../state/create";
import { useApp } from "./context";
import { CopyButton, ErrorLine, Field, Heading, NewPasswordFields, Progress, Screen } from "./common";
import { SecretExport } from "./secret-export";

const STAGE_TEXT = {
  keys: "Making the vault's keys from your password…",
  saving: "Saving the vault…",
  opening: "Opening the vault…",
} as const;
const SLOW_DETAIL = "This takes a few seconds on purpose: it makes your password slow to guess.";

export function CreateVault() {
  const app = useApp();
  const flow = useMemo(() => new CreateFlow(app), [app]);
  const step = flow.step.value;
  return (
    <Screen label="Create a vault">
      {step === "password" && <PasswordStep flow={flow} />}
      {step === "phrase" && <PhraseStep flow={flow} />}
      {step === "verify" && <VerifyStep flow={flow} />}
    </Screen>
  );
}

function Busy({ flow }: { flow: CreateFlow }) {
  const stage = flow.stage.value;
  if (!flow.task.busy.value || stage === null) return null;
  return <Progress label={STAGE_TEXT[stage]} {...(stage === "saving" ? {} : { detail: SLOW_DETAIL })} />;
}

/** A locked person account stops the creation: the way to unlock it, in place. */
function PersonLockedWayOut({ flow }: { flow: CreateFlow }) {
  const app = useApp();
  if (flow.task.errorKind.value !== "PersonLocked") return null;
  return (
    <div class="actions">
      <button type="button" onClick={() => app.go({ name: "person" })}>
        Unlock person account
      </button>
    </div>
  );
}

function PasswordStep({ flow }: { flow: CreateFlow }) {
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [name, setName] = useState("");
  const busy = flow.task.busy.value;
  // An earlier answer no longer applies once the password changes.
  useEffect(() => flow.task.clear(), [password, confirm]);
  return (
    <form
      onSubmit={(e) => {
        e.preventDefault();
        void flow.begin(password, confirm, name);
      }}
    >
      <Heading>Create a vault</Heading>
      <p>
        Choose the password that will open this vault. Kelo cannot reset it: the recovery phrase you get in the next
        step is the only other way in.
      </p>
      <Field label="Vault name" value={name} autoFocus disabled={busy} onInput={setName} hint="Shown wherever Kelo lists this vault; you can change it later." />
      <NewPasswordFields
        label="Password"
        repeatLabel="Repeat password"
        password={password}
        confirm={confirm}
        onPassword={setPassword}
        onConfirm={setConfirm}
        disabled={busy}
        weak={flow.task.errorKind.value === "WeakNewPassword"}
        hint="A long password is a strong one: a few unrelated words work well."
      />
      <ErrorLine text={flow.task.error.value} />
      <PersonLockedWayOut flow={flow} />
      <Busy flow={flow} />
      <div class="actions">
        <button type="submit" class="primary" disabled={busy}>
          Create vault
        </button>
        <button type="button" data-escape onClick={() => void flow.cancel()} disabled={busy}>
          Cancel
        </button>
      </div>
    </form>
  );
}

function PhraseStep({ flow }: { flow: CreateFlow }) {
  const [written, setWritten] = useState(false);
  const words = flow.phrase.value ?? [];
  return (
    <div>
      <Heading focus>Write down your recovery phrase</Heading>
      <p>
        If you forget your password, these 24 words and the account number are the only way to open the vault. Write
        them on paper and keep it somewhere safe. Kelo shows them only now.
      </p>
      <p class="account-number">
        Account number: <strong>{flow.accountNumber.value}</strong>{" "}
        <CopyButton text={flow.accountNumber.value ?? ""} label="Copy account number" />
      </p>
      <ol class="phrase" aria-label="Recovery phrase">
        {words.map((w, i) => (
          <li key={i}>{w}</li>
        ))}
      </ol>
      <p>
        <CopyButton text={words.join(" ")} label="Copy recovery phrase" copiedText="Copied. Paste it only where you keep it safe." />
      </p>
      <details>
        <summary>Save them to a file</summary>
        <SecretExport vault="New vault" known={{ accountNumber: flow.accountNumber.value ?? "", phrase: words.join(" ") }} />
      </details>
      <div class="field check">
        <input
          id="phrase-written"
          type="checkbox"
          checked={written}
          onChange={(e) => setWritten((e.currentTarget as HTMLInputElement).checked)}
        />
        <label for="phrase-written">I have written down the recovery phrase and the account number</label>
      </div>
      <div class="actions">
        <button type="button" class="primary" disabled={!written} onClick={() => flow.written()}>
          Continue
        </button>
        <button type="button" data-escape onClick={() => void flow.cancel()}>
          Cancel
        </button>
      </div>
    </div>
  );
}

function VerifyStep({ flow }: { flow: CreateFlow }) {
  const positions = flow.positions.value;
  const [answers, setAnswers] = useState<string[]>(() => positions.map(() => ""));
  const busy = flow.task.busy.value;
  return (
    <form
      onSubmit={(e) => {
        e.preventDefault();
        void flow.verify(answers);
      }}
    >
      <Heading focus>Check your recovery phrase</Heading>
      <p>Type these words from what you wrote down, to be sure it is complete.</p>
      {positions.map((p, i) => (
        <Field
          key={p}
          label={`Word ${p + 1}`}
          value={answers[i] ?? ""}
          autoFocus={i === 0}
          disabled={busy}
          onInput={(v) => setAnswers((a) => a.map((x, j) => (j === i ? v : x)))}
        />
      ))}
      <ErrorLine text={flow.task.error.value} />
      <Busy flow={flow} />
      <div class="actions">
        <button type="submit" class="primary" disabled={busy}>
          Create vault
        </button>
        <button type="button" onClick={() => flow.backToPhrase()} disabled={busy}>
          Show the phrase again
        </button>
        <button type="button" data-escape onClick={() => void flow.cancel()} disabled={busy}>
          Cancel
        </button>
      </div>
    </form>
  );
}
