// Unlocking a vault: the password, or the PIN when one is usable.
import { useEffect, useMemo, useState } from "preact/hooks";
import { UnlockFlow } from "../state/unlock";
import { vaultName, vaultNameNote } from "../state/vaults";
import { useApp } from "./context";
import { ErrorLine, Field, Heading, Notice, Progress, Screen } from "./common";
import { attemptsLeft } from "../api/errors";

/** A member vault's PIN is removed after this many wrong ones. */
const MEMBER_PIN_LIMIT = 5;

export function memberAttemptsText(misses: number): string {
  return attemptsLeft(MEMBER_PIN_LIMIT - misses);
}

export function Unlock({ vaultId }: { vaultId: string }) {
  const app = useApp();
  const flow = useMemo(() => new UnlockFlow(app, vaultId), [app, vaultId]);
  const [secret, setSecret] = useState("");
  useEffect(() => {
    void flow.init();
  }, [flow]);
  const mode = flow.mode.value;
  // Switching between password and PIN starts with an empty field.
  useEffect(() => setSecret(""), [mode]);
  const busy = flow.task.busy.value;
  const summary = app.vaults.value.find((v) => v.id === vaultId);
  const name = vaultName(summary);
  const nameNote = vaultNameNote(summary);
  return (
    <Screen label="Unlock">
      <form
        onSubmit={(e) => {
          e.preventDefault();
          const s = secret;
          setSecret("");
          void (mode === "pin" ? flow.withPin(s) : flow.withPassword(s));
        }}
      >
        <Heading>Unlock {name}</Heading>
        {nameNote && <p class="hint">{nameNote}</p>}
        <Notice text={app.notice.value} />
        {mode === "pin" ? (
          <Field
            key="pin"
            label="PIN"
            type="password"
            inputMode="numeric"
            autoComplete="off"
            value={secret}
            onInput={setSecret}
            autoFocus
            disabled={busy}
          />
        ) : (
          <Field
            key="password"
            label="Password"
            type="password"
            autoComplete="current-password"
            value={secret}
            onInput={setSecret}
            autoFocus
            disabled={busy}
          />
        )}
        {flow.member.value !== null && (
          <p class="hint">
            A shared vault: it opens with the {mode === "pin" ? "PIN" : "password"} you set for it on this device
            {mode === "pin" ? ` (${memberAttemptsText(flow.memberMisses.value)})` : ""}.
          </p>
        )}
        <ErrorLine text={flow.task.error.value} />
        {busy && (
          <Progress
            label={mode === "pin" ? "Checking the PIN…" : "Unlocking…"}
            detail="This takes a few seconds on purpose: it makes your password slow to guess."
          />
        )}
        <div class="actions">
          <button type="submit" class="primary" disabled={busy}>
            Unlock
          </button>
          {mode === "pin" ? (
            flow.member.value === null && <button type="button" onClick={() => flow.use("password")} disabled={busy}>
              Use password instead
            </button>
          ) : (
            flow.pinUsable() && (
              <button type="button" onClick={() => flow.use("pin")} disabled={busy}>
                Use PIN instead
              </button>
            )
          )}
        </div>
        <div class="actions secondary">
          {flow.member.value === null && (
            <button type="button" class="link" onClick={() => app.go({ name: "recover", vaultId })} disabled={busy}>
              Forgot your password? Recover with the recovery phrase
            </button>
          )}
          <button type="button" data-escape class="link" onClick={() => app.go({ name: "vaults" })} disabled={busy}>
            Other vaults
          </button>
        </div>
      </form>
    </Screen>
  );
}
