// What the assistant keeps about the person, to read, correct and delete,
// suggestions drawn from the notes to review before any is kept, and the
// directives it always follows, each edited in place.
import { useEffect, useMemo, useState } from "preact/hooks";
import { capText, charCount, MAX_DIRECTIVES, MAX_TEXT_CHARS, MemoryModel, type MemoryRow } from "../state/memory";
import { progressText, providerSubject, providerText, SeedModel } from "../state/seeding";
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

function SeedStatusLine({ seed }: { seed: SeedModel }) {
  const s = seed.status.value;
  if (!s) return null;
  const last =
    s.seededAt === null
      ? "Nothing has been suggested from your notes yet."
      : `Last suggested on ${dateText(s.seededAt)}; ${s.seedEntries} kept from your notes.`;
  return (
    <p class="seed-status">
      {last} Suggestions come from {providerText(s.provider)}
      {s.remote ? ", outside this computer." : "."}
    </p>
  );
}

function SeedPanel({ seed }: { seed: SeedModel }) {
  const stage = seed.stage.value;
  const payload = seed.payload.value;
  const status = seed.status.value;
  const list = seed.suggestions.value;
  const ticked = list.filter((x) => x.keep).length;
  return (
    <section aria-labelledby="memory-seed" class="memory-seed">
      <h2 id="memory-seed">From your notes</h2>
      <p>The assistant can suggest what to keep from an outline of your vault and a few notes it asks to read. Nothing is kept until you choose.</p>
      {seed.message.value && <p role="status">{seed.message.value}</p>}
      <ErrorLine text={seed.error.value} />
      {stage === "closed" && (
        <button type="button" onClick={() => void seed.open()}>
          Suggest from my notes
        </button>
      )}
      {stage !== "closed" && <SeedStatusLine seed={seed} />}
      {(stage === "preview" || stage === "consent") && payload && (
        <div class="seed-preview">
          <h3 id="seed-outline">What the assistant will see</h3>
          <p>
            {payload.notes} notes in {payload.folders} folders, {payload.tags} tags
            {payload.excludedNotes > 0 && `; ${payload.excludedNotes} notes left out because their folder is excluded from AI`}
            {payload.titlesOmitted > 0 && `; ${payload.titlesOmitted} titles not listed`}. {payload.chars} characters.
          </p>
          <pre class="seed-outline" aria-labelledby="seed-outline" tabIndex={0}>
            {payload.payload}
          </pre>
        </div>
      )}
      {stage === "preview" && (
        <div class="actions">
          <button type="button" class="primary" onClick={() => void seed.generate()}>
            Suggest memories
          </button>
          <button type="button" onClick={() => seed.close()}>
            Close
          </button>
        </div>
      )}
      {stage === "consent" && (
        <div role="group" aria-labelledby="seed-consent" class="seed-consent">
          <p id="seed-consent">
            {status ? providerSubject(status.provider) : "The model"} is outside this computer. To make suggestions, Kelo
            sends it the outline above, what the assistant already keeps about you, and excerpts of the notes it asks
            to read. Send them?
          </p>
          <div class="actions">
            <button type="button" class="primary" onClick={() => void seed.generate(true)}>
              Send to the provider
            </button>
            <button type="button" onClick={() => seed.close()}>
              Don't send
            </button>
          </div>
        </div>
      )}
      {stage === "running" && (
        <div class="seed-running">
          <p role="status">{progressText(seed.progress.value) || "Starting…"}</p>
          <button type="button" onClick={() => void seed.cancel()}>
            Cancel
          </button>
        </div>
      )}
      {stage === "review" && (
        <form
          class="seed-review"
          onSubmit={(e) => {
            e.preventDefault();
            void seed.keep();
          }}
        >
          {list.length > 0 && (
            <ol class="seed-suggestions" aria-label="Suggestions">
              {list.map((x, i) => (
                <li key={i}>
                  <label>
                    <input
                      type="checkbox"
                      checked={x.keep}
                      onChange={(e) => seed.toggle(i, (e.target as HTMLInputElement).checked)}
                    />
                    Keep suggestion {i + 1}
                  </label>
                  <textarea
                    aria-label={`Suggestion ${i + 1}`}
                    value={x.text}
                    onInput={(e) => seed.edit(i, (e.target as HTMLTextAreaElement).value)}
                  />
                  <span class={charCount(x.text) > MAX_TEXT_CHARS ? "count over" : "count"}>
                    {charCount(x.text)} / {MAX_TEXT_CHARS}
                  </span>
                </li>
              ))}
            </ol>
          )}
          {status && status.seedEntries > 0 && (
            <label>
              <input
                type="checkbox"
                checked={seed.replace.value}
                onChange={(e) => (seed.replace.value = (e.target as HTMLInputElement).checked)}
              />
              Replace the {status.seedEntries} earlier {status.seedEntries === 1 ? "suggestion" : "suggestions"}
            </label>
          )}
          <div class="actions">
            <button type="submit" class="primary" disabled={ticked === 0}>
              Keep the ticked ones
            </button>
            <button type="button" onClick={() => seed.close()}>
              Discard
            </button>
          </div>
        </form>
      )}
    </section>
  );
}

export function MemoryPage() {
  const app = useApp();
  const m = useMemo(() => new MemoryModel(app.client), [app]);
  const seed = useMemo(() => new SeedModel(app.client, () => m.load()), [app, m]);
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
      <SeedPanel seed={seed} />
      <Directives m={m} />
    </div>
  );
}
