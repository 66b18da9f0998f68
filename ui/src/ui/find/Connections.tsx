// Notes no link reaches, and the values a frontmatter property takes
// across the vault.
import { useState } from "preact/hooks";
import type { PropertyEntry } from "../../api/commands";
import { Heading } from "../common";
import { askOrphans, askPropertyKeys, askPropertyValues } from "../../state/find-indices";
import { NoteLink, Status, useAsk, useNoteIndex } from "./common";

function valueText(p: PropertyEntry): string {
  if (p.value !== null) return p.value;
  if (p.elements && p.elements.length > 0) return p.elements.map((e) => e.value).join(", ");
  return "(empty)";
}

export function Connections() {
  const { titles, hidden } = useNoteIndex();
  const orphans = useAsk(askOrphans, []);
  const keys = useAsk(askPropertyKeys, []);
  const [key, setKey] = useState<string | null>(null);
  const values = useAsk(askPropertyValues(key), [key]);
  const orphanIds = (orphans.value ?? []).filter((id) => !hidden.has(id)).sort((a, b) => (titles.get(a) ?? "").localeCompare(titles.get(b) ?? ""));
  return (
    <div class="page connections">
      <Heading focus>Connections</Heading>
      <section aria-labelledby="orphans-heading">
        <h2 id="orphans-heading">Notes without links</h2>
        <p class="hint">No link leads to these notes, and they link nowhere.</p>
        <Status loaded={orphans} empty="Every note is linked." count={orphanIds.length} />
        <ul aria-label="Notes without links">
          {orphanIds.map((id) => (
            <li key={id}>
              <NoteLink noteId={id} title={titles.get(id)} />
            </li>
          ))}
        </ul>
      </section>
      <section aria-labelledby="props-heading">
        <h2 id="props-heading">Properties</h2>
        <Status loaded={keys} empty="No note has frontmatter properties." count={keys.value?.length ?? 0} />
        {(keys.value?.length ?? 0) > 0 && (
          <div class="field">
            <label for="property-key">Property</label>
            <select id="property-key" value={key ?? ""} onChange={(e) => setKey((e.currentTarget as HTMLSelectElement).value || null)}>
              <option value="">Choose a property</option>
              {(keys.value ?? []).map((k) => (
                <option key={k} value={k}>
                  {k}
                </option>
              ))}
            </select>
          </div>
        )}
        {key !== null && (
          <table aria-label={`Values of ${key}`}>
            <thead>
              <tr>
                <th scope="col">Note</th>
                <th scope="col">Value</th>
              </tr>
            </thead>
            <tbody>
              {(values.value ?? []).filter(([id]) => !hidden.has(id)).map(([id, p], i) => (
                <tr key={`${id}/${i}`}>
                  <td>
                    <NoteLink noteId={id} title={titles.get(id)} />
                  </td>
                  <td>{valueText(p)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </section>
    </div>
  );
}
