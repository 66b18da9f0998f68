// Small pieces every screen uses: labelled fields, the error line, the
// progress of a slow step, focus on arrival.
import type { ComponentChildren, RefObject } from "preact";
import { useEffect, useId, useRef, useState } from "preact/hooks";
import { copyText, revealItem } from "../state/desktop";
import { useApp } from "./context";

/** Moves focus to the element when the screen appears. */
export function useFocusOnMount<T extends HTMLElement>(): RefObject<T | null> {
  const ref = useRef<T>(null);
  useEffect(() => {
    ref.current?.focus();
  }, []);
  return ref;
}

export function Heading(props: { children: ComponentChildren; focus?: boolean }) {
  const ref = useRef<HTMLHeadingElement>(null);
  useEffect(() => {
    if (props.focus) ref.current?.focus();
  }, []);
  return (
    <h1 ref={ref} tabIndex={-1}>
      {props.children}
    </h1>
  );
}

interface FieldProps {
  label: string;
  value: string;
  onInput: (value: string) => void;
  type?: "text" | "password";
  autoComplete?: string;
  hint?: string;
  autoFocus?: boolean;
  invalid?: boolean;
  inputMode?: "numeric" | "text";
  multiline?: boolean;
  disabled?: boolean;
}

export function Field(p: FieldProps) {
  const id = useId();
  const hintId = `${id}-hint`;
  const ref = useRef<HTMLInputElement & HTMLTextAreaElement>(null);
  useEffect(() => {
    if (p.autoFocus) ref.current?.focus();
  }, []);
  const common = {
    id,
    ref,
    value: p.value,
    disabled: p.disabled ?? false,
    "aria-invalid": p.invalid ? ("true" as const) : undefined,
    "aria-describedby": p.hint ? hintId : undefined,
    autoComplete: p.autoComplete ?? "off",
    spellcheck: false,
    onInput: (e: Event) => p.onInput((e.currentTarget as HTMLInputElement).value),
  };
  return (
    <div class="field">
      <label for={id}>{p.label}</label>
      {p.multiline ? (
        <textarea {...common} rows={4} />
      ) : p.type === "password" ? (
        <input {...common} type="password" inputMode={p.inputMode} />
      ) : (
        <input {...common} type="text" inputMode={p.inputMode} />
      )}
      {p.hint && (
        <p id={hintId} class="hint">
          {p.hint}
        </p>
      )}
    </div>
  );
}

/**
 * A new password and its repetition. The back end judges the password; the
 * field is marked when its answer was `WeakNewPassword`.
 */
export function NewPasswordFields(p: {
  label: string;
  repeatLabel: string;
  password: string;
  confirm: string;
  onPassword: (value: string) => void;
  onConfirm: (value: string) => void;
  disabled: boolean;
  weak: boolean;
  autoFocus?: boolean;
  hint?: string;
}) {
  return (
    <>
      <Field
        label={p.label}
        type="password"
        autoComplete="new-password"
        value={p.password}
        onInput={p.onPassword}
        autoFocus={p.autoFocus ?? false}
        disabled={p.disabled}
        invalid={p.weak}
        {...(p.hint !== undefined ? { hint: p.hint } : {})}
      />
      <Field
        label={p.repeatLabel}
        type="password"
        autoComplete="new-password"
        value={p.confirm}
        onInput={p.onConfirm}
        disabled={p.disabled}
      />
    </>
  );
}

/** The sentence of a failure; read out when it appears. */
/** `reveal`: a sentence that appears is scrolled into view (the line may sit below a long panel). */
export function ErrorLine(props: { text: string | null; reveal?: boolean }) {
  const ref = useRef<HTMLParagraphElement>(null);
  useEffect(() => {
    if (props.reveal && props.text) ref.current?.scrollIntoView({ block: "nearest" });
  }, [props.text, props.reveal]);
  return (
    <p class="error" role="alert" ref={ref}>
      {props.text ?? ""}
    </p>
  );
}

export function Notice(props: { text: string | null }) {
  if (!props.text) return null;
  return (
    <p class="notice" role="status">
      {props.text}
    </p>
  );
}

/**
 * Copies `text` through the shell's clipboard and says so beside the button.
 * The clipboard is written only: nothing reads it back into the page.
 */
export function CopyButton(props: { text: string; label: string; copiedText?: string }) {
  const app = useApp();
  const [said, setSaid] = useState<string | null>(null);
  const copy = async () => {
    try {
      await copyText(app.client, props.text);
      setSaid(props.copiedText ?? "Copied.");
    } catch {
      setSaid("Could not copy.");
    }
  };
  return (
    <span class="copy">
      <button type="button" onClick={() => void copy()}>
        {props.label}
      </button>
      <span role="status" class="hint">
        {said ?? ""}
      </span>
    </span>
  );
}

/** Asks the desktop's file manager to show a file or folder the program wrote. */
export function RevealButton(props: { path: string | null }) {
  const app = useApp();
  const [failed, setFailed] = useState(false);
  if (!props.path) return null;
  const path = props.path;
  return (
    <span class="reveal">
      <button
        type="button"
        onClick={() => {
          setFailed(false);
          void revealItem(app.client, path).catch(() => setFailed(true));
        }}
      >
        Show in folder
      </button>
      {failed && (
        <span role="alert" class="error">
          No file manager could show it.
        </span>
      )}
    </span>
  );
}

/** A step that takes seconds: what it does, and that it is still going. */
export function Progress(props: { label: string; detail?: string }) {
  const [seconds, setSeconds] = useState(0);
  useEffect(() => {
    const started = Date.now();
    const t = setInterval(() => setSeconds(Math.floor((Date.now() - started) / 1000)), 500);
    return () => clearInterval(t);
  }, []);
  return (
    <div class="progress" role="status">
      <div class="progress-bar" role="progressbar" aria-label={props.label} aria-busy="true">
        <div class="progress-fill" />
      </div>
      <p>
        {props.label}
        {seconds > 0 ? ` (${seconds} s)` : ""}
      </p>
      {props.detail && <p class="hint">{props.detail}</p>}
    </div>
  );
}

export function Screen(props: { children: ComponentChildren; wide?: boolean; label?: string }) {
  return (
    <main class={props.wide ? "screen wide" : "screen"} aria-label={props.label}>
      {props.children}
    </main>
  );
}
