// The editor's keys and bars: every command with its chords (rebound by
// pressing the new keys), and the toolbar's and slash menu's order and items.
import { useState } from "preact/hooks";
import type { Prefs } from "../../../api/settings";
import { ACTIONS, arranged, bindings, chordLabel, chordOf, conflicts, EDITING_ACTIONS } from "../../../state/actions";
import { GroupError, OrderSetting, usePrefs } from "../controls";
import { Checks, Section } from "./parts";

export function ShortcutsSection({ p }: { p: Prefs }) {
  const m = usePrefs();
  const [recording, setRecording] = useState<string | null>(null);
  const b = bindings(p.keymap);
  const clashes = conflicts(b);
  const bind = (commandId: string, chords: string[] | null) =>
    void m.write(`keys:${commandId}`, "prefs", "set_keymap_binding", { commandId, chords });
  return (
    <Section id="shortcuts" title="Shortcuts">
      <p class="hint">Choose “Change” and press the new keys; Escape keeps the old ones.</p>
      <table class="shortcuts">
        <thead>
          <tr>
            <th scope="col">Command</th>
            <th scope="col">Keys</th>
            <th scope="col">
              <span class="visually-hidden">Change</span>
            </th>
          </tr>
        </thead>
        <tbody>
          {ACTIONS.map((a) => {
            const chords = b.get(a.id) ?? [];
            const clash = chords.flatMap((c) => (clashes.get(c) ?? []).filter((id) => id !== a.id).map((id) => [c, id] as const));
            const rebound = Object.hasOwn(p.keymap, a.id);
            return (
              <tr key={a.id} data-command={a.id}>
                <th scope="row">{a.label}</th>
                <td>
                  {chords.length === 0 ? <span class="hint">None</span> : chords.map((c) => <kbd key={c}>{chordLabel(c)}</kbd>)}
                  {clash.map(([c, id]) => (
                    <p key={c + id} class="error" role="note">
                      {chordLabel(c)} is also bound to “{ACTIONS.find((x) => x.id === id)?.label ?? id}”.
                    </p>
                  ))}
                  <GroupError id={`keys:${a.id}`} />
                </td>
                <td>
                  {recording === a.id ? (
                    <button
                      type="button"
                      class="recording"
                      data-own-keys
                      aria-label={`Press the new keys for ${a.label}`}
                      ref={(el) => el?.focus()}
                      onKeyDown={(e) => {
                        e.preventDefault();
                        e.stopPropagation();
                        if (e.key === "Escape") return setRecording(null);
                        const chord = chordOf(e);
                        if (chord === null) return;
                        setRecording(null);
                        bind(a.id, [chord]);
                      }}
                    >
                      Press keys…
                    </button>
                  ) : (
                    <button type="button" aria-label={`Change the keys of ${a.label}`} onClick={() => setRecording(a.id)}>
                      Change
                    </button>
                  )}
                  {chords.length > 0 && (
                    <button type="button" class="link" aria-label={`Remove the keys of ${a.label}`} onClick={() => bind(a.id, [])}>
                      Remove
                    </button>
                  )}
                  {rebound && (
                    <button type="button" class="link" aria-label={`Reset the keys of ${a.label}`} onClick={() => bind(a.id, null)}>
                      Reset
                    </button>
                  )}
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </Section>
  );
}

/** The toolbar's or the slash menu's order and shown items. */
function BarSetting(props: {
  id: string;
  label: string;
  order: string[];
  hidden: string[];
  setOrder: (order: string[]) => void;
  setHidden: (items: string[]) => void;
}) {
  const all = arranged(EDITING_ACTIONS, props.order);
  return (
    <>
      <OrderSetting id={`${props.id}-order`} label={`${props.label} order`} items={all.map((a) => ({ key: a.id, label: a.label }))} onChange={props.setOrder} />
      <fieldset class="setting" data-setting={`${props.id}-hidden`} role="group" aria-label={`Shown in the ${props.label.toLowerCase()}`}>
        <legend>Shown in the {props.label.toLowerCase()}</legend>
        <Checks
          idPrefix={`${props.id}-shown-`}
          items={all.map((a) => ({ key: a.id, label: a.label, checked: !props.hidden.includes(a.id) }))}
          onToggle={(id, shown) => props.setHidden(shown ? props.hidden.filter((x) => x !== id) : [...props.hidden, id])}
        />
        <GroupError id={`${props.id}-hidden`} />
      </fieldset>
    </>
  );
}

const BARS = [
  { id: "toolbar", label: "Toolbar", order: "editor_toolbar_order", hidden: "editor_toolbar_hidden", setOrder: "set_editor_toolbar_order", setHidden: "set_editor_toolbar_hidden" },
  { id: "slash", label: "Slash menu", order: "editor_slash_order", hidden: "editor_slash_hidden", setOrder: "set_editor_slash_order", setHidden: "set_editor_slash_hidden" },
] as const;

export function ToolbarSection({ p }: { p: Prefs }) {
  const m = usePrefs();
  return (
    <Section id="toolbar" title="Toolbar and slash menu">
      {BARS.map((b) => (
        <BarSetting
          key={b.id}
          id={b.id}
          label={b.label}
          order={p[b.order]}
          hidden={p[b.hidden]}
          setOrder={(order) => void m.write(`${b.id}-order`, "prefs", b.setOrder, { order })}
          setHidden={(items) => void m.write(`${b.id}-hidden`, "prefs", b.setHidden, { items })}
        />
      ))}
    </Section>
  );
}
