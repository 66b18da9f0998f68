// The controls of the settings page. Each shows the value the back end
// read, runs its own command on a change, and shows a refusal right under
// itself (named by aria-describedby, read out when it appears).
import type { ComponentChildren } from "preact";
import { createContext } from "preact";
import { useContext, useEffect, useId, useRef, useState } from "preact/hooks";
import type { SetMutation } from "../../api/settings";
import type { PrefsCommandTaking, PrefsModel } from "../../state/prefs";

export const PrefsContext = createContext<PrefsModel | null>(null);

export function usePrefs(): PrefsModel {
  const m = useContext(PrefsContext);
  if (!m) throw new Error("no PrefsModel in context");
  return m;
}

/** The refusal of one control; empty (and hidden) while there is none. */
function SettingError({ id, errorId }: { id: string; errorId: string }) {
  const m = usePrefs();
  return (
    <p class="error" id={errorId} role="alert" data-error-of={id}>
      {m.errorOf(id) ?? ""}
    </p>
  );
}

function described(m: PrefsModel, id: string, errorId: string, hintId: string | null): string | undefined {
  const ids = [m.errorOf(id) ? errorId : null, hintId].filter((x): x is string => x !== null);
  return ids.length > 0 ? ids.join(" ") : undefined;
}

function Hint({ id, text }: { id: string; text: string | undefined }) {
  if (!text) return null;
  return (
    <p class="hint" id={id}>
      {text}
    </p>
  );
}

/** What a box writes: a command taking `{ enabled }`, or one taking the flag `arg` names. */
export type ToggleWrite =
  | { command: PrefsCommandTaking<{ enabled: boolean }>; arg?: "enabled" }
  | { command: PrefsCommandTaking<{ visible: boolean }>; arg: "visible" }
  | { command: PrefsCommandTaking<{ disabled: boolean }>; arg: "disabled" };

function writeToggle(m: PrefsModel, id: string, w: ToggleWrite, on: boolean): Promise<unknown> {
  if (w.arg === "visible") return m.write(id, "prefs", w.command, { visible: on });
  if (w.arg === "disabled") return m.write(id, "prefs", w.command, { disabled: on });
  return m.write(id, "prefs", w.command, { enabled: on });
}

export function Toggle(
  p: {
    id: string;
    label: string;
    value: boolean;
    /** The stored value is the opposite of what the box shows ("…disabled"). */
    inverted?: boolean;
    hint?: string;
  } & (ToggleWrite | { onPick: (on: boolean) => void }),
) {
  const m = usePrefs();
  const uid = useId();
  const errorId = `${uid}-err`;
  const hintId = p.hint ? `${uid}-hint` : null;
  return (
    <div class="setting check" data-setting={p.id}>
      <input
        id={uid}
        type="checkbox"
        checked={p.value}
        disabled={m.pending.value.has(p.id)}
        aria-invalid={m.errorOf(p.id) ? "true" : undefined}
        aria-describedby={described(m, p.id, errorId, hintId)}
        onChange={(e) => {
          const on = (e.currentTarget as HTMLInputElement).checked;
          if ("onPick" in p) return p.onPick(on);
          void writeToggle(m, p.id, p, p.inverted ? !on : on);
        }}
      />
      <label for={uid}>{p.label}</label>
      <Hint id={`${uid}-hint`} text={p.hint} />
      <SettingError id={p.id} errorId={errorId} />
    </div>
  );
}

export interface Option<V extends string = string> {
  value: V | null;
  label: string;
}

const NONE = "\u0000none";

export function Choice<V extends string>(p: {
  id: string;
  label: string;
  value: V | null;
  options: Option<V>[];
  onPick: (value: V | null) => void;
  hint?: string;
}) {
  const m = usePrefs();
  const uid = useId();
  const errorId = `${uid}-err`;
  const hintId = p.hint ? `${uid}-hint` : null;
  const options = p.options.some((o) => o.value === p.value) ? p.options : [...p.options, { value: p.value, label: p.value ?? "" }];
  return (
    <div class="setting" data-setting={p.id}>
      <label for={uid}>{p.label}</label>
      <select
        id={uid}
        value={p.value ?? NONE}
        disabled={m.pending.value.has(p.id)}
        aria-invalid={m.errorOf(p.id) ? "true" : undefined}
        aria-describedby={described(m, p.id, errorId, hintId)}
        onChange={(e) => {
          const v = (e.currentTarget as HTMLSelectElement).value;
          // The option's own value: the select holds only the options' texts.
          const picked = options.find((o) => (o.value ?? NONE) === v);
          if (picked) p.onPick(picked.value);
        }}
      >
        {options.map((o) => (
          <option key={o.value ?? NONE} value={o.value ?? NONE}>
            {o.label}
          </option>
        ))}
      </select>
      <Hint id={`${uid}-hint`} text={p.hint} />
      <SettingError id={p.id} errorId={errorId} />
    </div>
  );
}

/**
 * A text kept when the person saves it (Enter or the button). An empty
 * field clears the setting where the setting can be cleared.
 */
export function TextSetting(p: {
  id: string;
  label: string;
  value: string | null;
  onSave: (value: string) => void;
  hint?: string;
  placeholder?: string;
  type?: "text" | "password" | "number";
  multiline?: boolean;
  saveLabel?: string;
}) {
  const m = usePrefs();
  const uid = useId();
  const [draft, setDraft] = useState(p.value ?? "");
  // A new value from the back end replaces the field, unless it is being typed in.
  useEffect(() => setDraft(p.value ?? ""), [p.value]);
  const errorId = `${uid}-err`;
  const hintId = p.hint ? `${uid}-hint` : null;
  const common = {
    id: uid,
    value: draft,
    placeholder: p.placeholder,
    disabled: m.pending.value.has(p.id),
    "aria-invalid": m.errorOf(p.id) ? ("true" as const) : undefined,
    "aria-describedby": described(m, p.id, errorId, hintId),
    autoComplete: "off",
    spellcheck: false,
    onInput: (e: Event) => setDraft((e.currentTarget as HTMLInputElement).value),
  };
  return (
    <form
      class="setting"
      data-setting={p.id}
      onSubmit={(e) => {
        e.preventDefault();
        // What the field holds now, even if the last keystroke has not been drawn yet.
        const field = (e.currentTarget as HTMLFormElement).querySelector<HTMLInputElement | HTMLTextAreaElement>(`[id="${uid}"]`);
        p.onSave(field?.value ?? draft);
      }}
    >
      <label for={uid}>{p.label}</label>
      <div class="setting-row">
        {p.multiline ? (
          <textarea {...common} rows={4} />
        ) : p.type === "password" ? (
          <input {...common} type="password" />
        ) : p.type === "number" ? (
          <input {...common} type="number" />
        ) : (
          <input {...common} type="text" />
        )}
        <button type="submit" aria-label={p.saveLabel ?? `Save ${p.label.toLowerCase()}`}>
          Save
        </button>
      </div>
      <Hint id={`${uid}-hint`} text={p.hint} />
      <SettingError id={p.id} errorId={errorId} />
    </form>
  );
}

/** A set of texts: each entry with its remove button, and a field to add one. */
export function SetSetting(p: {
  id: string;
  label: string;
  values: string[];
  command: PrefsCommandTaking<{ mutation: SetMutation }>;
  hint?: string;
  what?: string;
}) {
  const m = usePrefs();
  const uid = useId();
  const [draft, setDraft] = useState("");
  const errorId = `${uid}-err`;
  const what = p.what ?? "folder";
  const mutate = async (mutation: SetMutation) => {
    const refused = await m.write(p.id, "prefs", p.command, { mutation });
    if (typeof refused === "number" && refused > 0) return false;
    return refused !== undefined;
  };
  return (
    <div class="setting" data-setting={p.id}>
      <span class="setting-label" id={`${uid}-label`}>
        {p.label}
      </span>
      {p.values.length === 0 ? (
        <p class="hint">None.</p>
      ) : (
        <ul class="set-list" aria-labelledby={`${uid}-label`}>
          {p.values.map((v) => (
            <li key={v}>
              <span>{v}</span>
              <button type="button" class="link" aria-label={`Remove ${v}`} onClick={() => void mutate({ remove: [v] })}>
                Remove
              </button>
            </li>
          ))}
        </ul>
      )}
      <form
        class="setting-row"
        onSubmit={async (e) => {
          e.preventDefault();
          const field = (e.currentTarget as HTMLFormElement).querySelector<HTMLInputElement>("input");
          const value = field?.value ?? draft;
          if (value.trim() === "") return;
          if (await mutate({ add: [value] })) setDraft("");
        }}
      >
        <input
          type="text"
          id={uid}
          aria-label={`${what === "folder" ? "Folder" : "Entry"} to add to ${p.label.toLowerCase()}`}
          aria-describedby={m.errorOf(p.id) ? errorId : undefined}
          value={draft}
          spellcheck={false}
          onInput={(e) => setDraft((e.currentTarget as HTMLInputElement).value)}
        />
        <button type="submit" aria-label={`Add to ${p.label.toLowerCase()}`}>
          Add
        </button>
      </form>
      <Hint id={`${uid}-hint`} text={p.hint} />
      <SettingError id={p.id} errorId={errorId} />
    </div>
  );
}

/** A list whose order matters: dragged, or moved up and down by its buttons; remove. */
export function OrderSetting(p: {
  id: string;
  label: string;
  items: { key: string; label: string }[];
  onChange: (keys: string[]) => void;
  removable?: boolean;
  empty?: string;
  children?: ComponentChildren;
}) {
  const uid = useId();
  const keys = p.items.map((i) => i.key);
  const dragged = useRef<number | null>(null);
  const move = (from: number, to: number) => {
    const next = [...keys];
    const [k] = next.splice(from, 1);
    if (k === undefined) return;
    next.splice(to, 0, k);
    p.onChange(next);
  };
  return (
    <div class="setting" data-setting={p.id}>
      <span class="setting-label" id={`${uid}-label`}>
        {p.label}
      </span>
      {p.items.length === 0 ? (
        <p class="hint">{p.empty ?? "None."}</p>
      ) : (
        <ol class="order-list" aria-labelledby={`${uid}-label`}>
          {p.items.map((it, i) => (
            <li
              key={it.key}
              draggable
              onDragStart={(e) => {
                dragged.current = i;
                e.dataTransfer?.setData("text/plain", it.label);
              }}
              onDragOver={(e) => e.preventDefault()}
              onDrop={(e) => {
                e.preventDefault();
                const from = dragged.current;
                dragged.current = null;
                if (from !== null && from !== i) move(from, i);
              }}
            >
              <span>{it.label}</span>
              <button type="button" class="link" aria-label={`Move ${it.label} up`} disabled={i === 0} onClick={() => move(i, i - 1)}>
                Up
              </button>
              <button
                type="button"
                class="link"
                aria-label={`Move ${it.label} down`}
                disabled={i === p.items.length - 1}
                onClick={() => move(i, i + 1)}
              >
                Down
              </button>
              {p.removable && (
                <button type="button" class="link" aria-label={`Remove ${it.label}`} onClick={() => p.onChange(keys.filter((k) => k !== it.key))}>
                  Remove
                </button>
              )}
            </li>
          ))}
        </ol>
      )}
      {p.children}
      <SettingError id={p.id} errorId={`${uid}-err`} />
    </div>
  );
}

/** A refusal that belongs to a group of controls rather than one. */
export function GroupError({ id }: { id: string }) {
  const uid = useId();
  return <SettingError id={id} errorId={`${uid}-err`} />;
}
