// Search: results as the person types, best first, each with its title and
// a passage with the matched words marked. Arrow keys move, Enter opens.
import { useMemo, useRef } from "preact/hooks";
import { SearchModel, type Segment } from "../../state/find-search";
import { openNote } from "../../state/open-note";
import { useApp } from "../context";
import { Heading, useFocusOnMount } from "../common";
import { noteLabel } from "./common";
import { attachmentName } from "../../state/attachments";

function Passage({ segments }: { segments: Segment[] }) {
  return (
    <span class="search-passage">
      {segments.map((s, i) => (s.hit ? <mark key={i}>{s.text}</mark> : <span key={i}>{s.text}</span>))}
    </span>
  );
}

function SearchHint({ model }: { model: SearchModel }) {
  const q = model.query.value;
  const results = model.results.value;
  return (
    <p class="hint" aria-live="polite">
      {model.error.value ??
        (q.trim() === ""
          ? "Type a word or the beginning of one."
          : model.busy.value && model.pass.value === null
            ? "Searching…"
            : results.length === 0
              ? "No note matches."
              : model.pass.value === "folded"
                ? `${results.length === 1 ? "1 result" : `${results.length} results`}, ignoring accents and letter case (nothing matched exactly).`
                : results.length === 1
                  ? "1 result."
                  : `${results.length} results.`)}
    </p>
  );
}

export function Search() {
  const app = useApp();
  const model = useMemo(() => new SearchModel(app.client), [app]);
  const list = useRef<HTMLUListElement>(null);
  const input = useFocusOnMount<HTMLInputElement>();
  const results = model.results.value;
  const open = (noteId: string) => {
    openNote(noteId);
    app.go({ name: "app", page: "notes" });
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      model.move(e.key === "ArrowDown" ? 1 : -1);
      list.current?.querySelector(`[data-index="${model.selected.value}"]`)?.scrollIntoView({ block: "nearest" });
    } else if (e.key === "Enter") {
      const r = model.current();
      if (r) {
        e.preventDefault();
        open(r.note_id);
      }
    }
  };
  const activeId = results.length > 0 ? `search-result-${model.selected.value}` : undefined;
  return (
    <div class="page search">
      <Heading>Search</Heading>
      <div class="field">
        <label for="search-query">Search notes</label>
        <input
          id="search-query"
          type="search"
          aria-controls="search-results"
          aria-activedescendant={activeId}
          autoComplete="off"
          spellcheck={false}
          ref={input}
          // Bound to the query itself: a keystroke redraws the hint, not the
          // result list, until the answer comes.
          value={model.query}
          onInput={(e) => void model.type((e.currentTarget as HTMLInputElement).value)}
          onKeyDown={onKey}
        />
      </div>
      <SearchHint model={model} />
      <ul
        id="search-results"
        role="listbox"
        aria-label="Search results"
        ref={list}
        class="search-results"
        data-query={model.answered.value}
      >
        {results.map((r, i) => {
          const p = r.attachment_id === null ? model.passages.value.get(r.note_id) : null;
          return (
            <li
              key={`${r.note_id}/${r.attachment_id ?? ""}`}
              id={`search-result-${i}`}
              data-index={i}
              role="option"
              aria-selected={i === model.selected.value}
              class={i === model.selected.value ? "selected" : undefined}
              onClick={() => open(r.note_id)}
            >
              <span class="search-title">{noteLabel(r.title)}</span>
              {r.attachment_id !== null && (
                <span class="hint"> (in {attachmentName(r.attachment_id) ?? "an attachment"})</span>
              )}
              {p && <Passage segments={p} />}
            </li>
          );
        })}
      </ul>
    </div>
  );
}
