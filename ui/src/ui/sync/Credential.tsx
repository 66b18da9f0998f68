// The password or the recovery phrase that opens an account's key, and the
// choice between them. The field's text lives in the form only until it is
// handed to the command.
import { useId } from "preact/hooks";
import type { CredentialKind } from "../../api/sync";
import { Field } from "../common";

const KINDS: { kind: CredentialKind; label: string }[] = [
  { kind: "password", label: "Password" },
  { kind: "recovery", label: "Recovery phrase" },
];

export function CredentialFields(p: {
  legend: string;
  kind: CredentialKind;
  onKind: (kind: CredentialKind) => void;
  value: string;
  onInput: (value: string) => void;
  disabled: boolean;
}) {
  const id = useId();
  return (
    <>
      <fieldset class="choice">
        <legend>{p.legend}</legend>
        {KINDS.map((k) => (
          <span key={k.kind}>
            <input
              id={`${id}-${k.kind}`}
              type="radio"
              name={id}
              checked={p.kind === k.kind}
              disabled={p.disabled}
              onChange={() => p.onKind(k.kind)}
            />
            <label for={`${id}-${k.kind}`}>{k.label}</label>
          </span>
        ))}
      </fieldset>
      <Field
        label={p.kind === "password" ? "Vault password" : "Recovery phrase"}
        type="password"
        value={p.value}
        onInput={p.onInput}
        disabled={p.disabled}
      />
    </>
  );
}
