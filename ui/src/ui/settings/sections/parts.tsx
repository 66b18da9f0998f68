// What the sections of the settings share: a section under its heading, a
// group of checkboxes, and the save of a text setting (an empty field clears it).
import type { ArgsOf, CommandOf } from "../../../api/commands";
import type { PrefsModel } from "../../../state/prefs";

export function Section(props: { id: string; title: string; children: preact.ComponentChildren }) {
  return (
    <section aria-labelledby={`set-${props.id}`}>
      <h2 id={`set-${props.id}`}>{props.title}</h2>
      {props.children}
    </section>
  );
}

// One checkbox an item, each with its label.
export function Checks(props: {
  idPrefix: string;
  items: { key: string; label: string; checked: boolean }[];
  onToggle: (key: string, checked: boolean) => void;
}) {
  return (
    <>
      {props.items.map((o) => {
        const id = `${props.idPrefix}${o.key}`;
        return (
          <div key={o.key}>
            <input
              id={id}
              type="checkbox"
              checked={o.checked}
              onChange={(e) => props.onToggle(o.key, (e.currentTarget as HTMLInputElement).checked)}
            />{" "}
            <label for={id}>{o.label}</label>
          </div>
        );
      })}
    </>
  );
}

export function text<C extends CommandOf<"prefs">>(
  m: PrefsModel,
  id: string,
  command: C,
  args: (v: string | null) => ArgsOf<"prefs", C>,
  invalid?: string,
) {
  return (v: string) => void m.write(id, "prefs", command, args(v === "" ? null : v), invalid);
}
