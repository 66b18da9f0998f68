// What the assistant keeps about the person, to read, correct and delete,
// and the directives it always follows, each edited in place.
import { useEffect, useMemo, useState } from "preact/hooks";
import { capText, charCount, MAX_DIRECTIVES, MAX_TEXT_CHARS, MemoryModel, type MemoryRow } from "../state/memory";
import { useApp } from "./context";
import { ErrorLine, Heading } from "./common";

function dateText(ms: number): string {
  return new Date(ms).toLocaleString();
}

function Editor(props: {
  initial: string;
  label: string;
  saveLabel: string;
  onSave: (text: string) => Promise<boolean>;
  onCancel?: () => void;
}) {
  const [text, setText] = useState(props.initial);
  const n = charCount(text);
  return (
    <form
      class="memory-editor"
      onSubmit={(e) => {
        e.preventDefault();
        void props.onSave(text).then((kept) => {
          if (kept && props.initial === "") setText("");
        });
      }}
    >
      <textarea aria-label={props.label} value={text} onInput={(e) => setText((e.target as HTMLTextAreaElement).value)} />
      <span class={n > MAX_TEXT_CHARS ? "count over" : "count"} aria-live="polite">
        {n} / {MAX_TEXT_CHARS}
      </span>
      <div class="actions">
        <button type="submit" class="primary">
          {props.saveLabel}
        </button>
        {props.onCancel && (
          <button type="button" onClick={props.onCancel}>
            Cancel
          </button>
        )}
      </div>
    </form>
  );
}

function Entry({ m, row }: { m: MemoryModel; row: MemoryRow }) {
  const [editing, setEditing] = useState(false);
  const text = m.texts.value[row.id] ?? "";
  return (
    <li class="memory-entry" data-id={row.id}>
      {editing ? (
        <Editor
          initial={text}
          label="Edit what the assistant keeps"
          saveLabel="Save the change"
          onSave={async (t) => {
            const kept = await m.save(row.id, t);
            if (kept) setEditing(false);
            return kept;
          }}
          onCancel={() => setEditing(false)}
        />
      ) : (
        <p class="memory-text">{text}</p>
      )}
      <p class="memory-meta">
        {dateText(row.updated_at)}
        {row.origin === "seed" && " (from your notes)"}
        {row.quarantined && <strong> held back: looked like an instruction</strong>}
      </p>
      {!editing && (
        <div class="actions">
          {row.quarantined ? (
            // Its text failed the scan as it stands: kept only once the person words it.
            <button type="button" onClick={() => setEditing(true)}>
              Keep
            </button>
          ) : (
            <button type="button" onClick={() => setEditing(true)}>
              Edit
            </button>
          )}
          <button type="button" onClick={() => void m.remove(row.id)}>
            Delete
          </button>
        </div>
      )}
    </li>
  );
}

function Directives({ m }: { m: MemoryModel }) {
  const list = m.directives.value;
  return (
    <section aria-labelledby="directives">
      <h2 id="directives">Directives</h2>
      <p>Up to {MAX_DIRECTIVES} lines the assistant always follows. Save an empty line to remove it.</p>
      <ol class="directives" aria-label="Directives">
        {list.map((d, i) => (
          <li key={`${i}-${d.updated_at}`}>
            <Editor
              initial={d.text}
              label={`Directive ${i + 1}`}
              saveLabel={`Save directive ${i + 1}`}
              onSave={(t) => m.saveDirective(i, t)}
            />
          </li>
        ))}
        {list.length < MAX_DIRECTIVES && (
          <li key={`new-${list.length}`}>
            <Editor
              initial=""
              label="New directive"
              saveLabel="Add the directive"
              onSave={(t) => m.saveDirective(list.length, t)}
            />
          </li>
        )}
      </ol>
    </section>
  );
}

export function MemoryPage() {
  const app = useApp();
  const m = useMemo(() => new MemoryModel(app.client), [app]);
  useEffect(() => {
    void m.load();
  }, [m]);
  const [adding, setAdding] = useState(false);
  if (m.disabled.value) {
    return (
      <div class="page memory">
        <Heading focus>Memory</Heading>
        <p role="status">
          The assistant is switched off for this vault, so it keeps nothing about you and follows no directives.
        </p>
        <button type="button" class="primary" onClick={() => app.go({ name: "app", page: "settings" })}>
          Open Settings
        </button>
      </div>
    );
  }
  const rows = m.rows.value;
  return (
    <div class="page memory">
      <Heading focus>Memory</Heading>
      <p>What the assistant keeps about you. Correct or delete anything here.</p>
      <section aria-labelledby="memory-entries">
        <h2 id="memory-entries">
          Kept about you <span class="memory-cap">{capText(rows.length, m.cap.value)}</span>
        </h2>
        <ErrorLine text={m.error.value} />
        {adding ? (
          <Editor
            initial=""
            label="Something the assistant should keep"
            saveLabel="Keep this"
            onSave={async (t) => {
              const kept = await m.save(null, t);
              if (kept) setAdding(false);
              return kept;
            }}
            onCancel={() => setAdding(false)}
          />
        ) : (
          <button type="button" onClick={() => setAdding(true)} disabled={rows.length >= m.cap.value}>
            Add
          </button>
        )}
        {rows.length === 0 ? <p>Nothing yet.</p> : (
          <ul class="memory-list" aria-label="Kept about you">
            {rows.map((r) => (
              <Entry key={`${r.id}-${r.version}`} m={m} row={r} />
            ))}
          </ul>
        )}
      </section>
      <Directives m={m} />
    </div>
  );
}
