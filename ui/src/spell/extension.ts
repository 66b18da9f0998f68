// Spell checking in the editor: the visible words are checked a moment
// after the text or the view changes, misspelled ones are underlined (not
// while the cursor is in them), and a context click (or Ctrl+.) on one opens
// its menu: suggestions, add to the dictionary, ignore in the vault or for
// this session.
import { syntaxTree } from "@codemirror/language";
import { StateEffect, StateField, type Extension } from "@codemirror/state";
import { Decoration, type DecorationSet, EditorView, keymap, ViewPlugin, type ViewUpdate } from "@codemirror/view";
import type { Client } from "../api/client";
import { splitFrontmatter } from "../state/notes-text";
import { activePrefs, SPELL_CONFIG_EVENT, spellLanguages } from "../state/prefs";
import { CHECK_DELAY_MS, ignoredForSession, ignoreForSession, SpellChecker } from "./checker";
import { checkableWords, type WordAt } from "./words";

const setMarks = StateEffect.define<WordAt[]>();

const marks = StateField.define<DecorationSet>({
  create: () => Decoration.none,
  update(deco, tr) {
    let next = deco.map(tr.changes);
    for (const e of tr.effects)
      if (e.is(setMarks))
        next = Decoration.set(
          e.value.map((w) => Decoration.mark({ class: "cm-misspelled", attributes: { "data-misspelled": w.word } }).range(w.from, w.to)),
          true,
        );
    return next;
  },
  provide: (f) => EditorView.decorations.from(f),
});

const checkers = new WeakMap<Client, SpellChecker>();
function checkerFor(client: Client): SpellChecker {
  let c = checkers.get(client);
  if (!c) {
    c = new SpellChecker(client);
    checkers.set(client, c);
  }
  return c;
}

/** Where the note's body starts: after a closed frontmatter block. */
function bodyStart(view: EditorView): number {
  const doc = view.state.doc;
  if (doc.sliceString(0, 4) !== "---\n") return 0;
  return splitFrontmatter(doc.sliceString(0, Math.min(doc.length, 200_000))).bodyStart;
}

function visibleWords(view: EditorView): WordAt[] {
  const doc = view.state.doc;
  const tree = syntaxTree(view.state);
  const start = bodyStart(view);
  const out: WordAt[] = [];
  let last = -1;
  for (const r of view.visibleRanges) {
    const from = Math.max(doc.lineAt(r.from).from, last);
    const to = doc.lineAt(r.to).to;
    if (to <= from) continue;
    out.push(...checkableWords(doc.sliceString(from, to), from, tree, start));
    last = to;
  }
  return out;
}

class SpellPlugin {
  found: WordAt[] = [];
  /** Whether the last marks handed to the editor underline any word. */
  private marked = false;
  private gone = false;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private readonly onConfig = () => this.schedule(0);

  constructor(readonly view: EditorView) {
    window.addEventListener(SPELL_CONFIG_EVENT, this.onConfig);
    this.schedule(0);
  }

  update(u: ViewUpdate): void {
    if (u.docChanged) {
      this.found = this.found
        .map((w) => ({ word: w.word, from: u.changes.mapPos(w.from, 1), to: u.changes.mapPos(w.to, -1) }))
        .filter((w) => w.to - w.from === w.word.length);
    }
    if (u.docChanged || u.viewportChanged) this.schedule();
    else if (u.selectionSet) this.redraw();
  }

  schedule(delay = CHECK_DELAY_MS): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.run();
    }, delay);
  }

  private async run(): Promise<void> {
    const prefs = activePrefs.value;
    const p = prefs?.record.value ?? null;
    if (!prefs || p?.spell_enabled !== true) {
      this.found = [];
      this.redraw();
      return;
    }
    const doc = this.view.state.doc;
    const got = await checkerFor(prefs.client).check(visibleWords(this.view), spellLanguages(p));
    // A newer check, or a change of the text meanwhile: a new check comes.
    if (got === null || this.view.state.doc !== doc) return;
    this.found = got;
    this.redraw();
  }

  /** Underlines what was found, but not a word the cursor or selection touches. */
  redraw(): void {
    const sel = this.view.state.selection.ranges;
    const shown = this.found.filter((w) => !ignoredForSession(w.word) && !sel.some((r) => r.from <= w.to && r.to >= w.from));
    // Nothing underlined, nothing to underline (spelling off, a note just
    // opened): no update of the editor.
    if (shown.length === 0 && !this.marked) return;
    this.marked = shown.length > 0;
    // A plugin may not change the state inside an update: right after it.
    void Promise.resolve().then(() => {
      if (!this.gone) this.view.dispatch({ effects: setMarks.of(shown) });
    });
  }

  at(pos: number): WordAt | null {
    return this.found.find((w) => w.from <= pos && pos <= w.to) ?? null;
  }

  destroy(): void {
    this.gone = true;
    if (this.timer !== null) clearTimeout(this.timer);
    window.removeEventListener(SPELL_CONFIG_EVENT, this.onConfig);
    closeMenu();
  }
}

const spellPlugin = ViewPlugin.fromClass(SpellPlugin);

let openMenuEl: HTMLElement | null = null;
let stopOutside: (() => void) | null = null;

function closeMenu(): void {
  openMenuEl?.remove();
  openMenuEl = null;
  stopOutside?.();
  stopOutside = null;
}

function menuButton(label: string, run: () => void): HTMLButtonElement {
  const b = document.createElement("button");
  b.type = "button";
  b.setAttribute("role", "menuitem");
  b.textContent = label;
  b.addEventListener("click", run);
  return b;
}

/** The menu of one misspelled word, at a point of the window. */
async function openMenu(view: EditorView, w: WordAt, x: number, y: number): Promise<void> {
  closeMenu();
  const prefs = activePrefs.value;
  const p = prefs?.record.value ?? null;
  if (!prefs || !p) return;
  const checker = checkerFor(prefs.client);
  const langs = spellLanguages(p);
  const menu = document.createElement("div");
  menu.className = "spell-menu";
  menu.setAttribute("role", "menu");
  menu.setAttribute("aria-label", `Spelling of ${w.word}`);
  menu.style.left = `${Math.round(x)}px`;
  menu.style.top = `${Math.round(y)}px`;
  openMenuEl = menu;
  document.body.appendChild(menu);

  const suggestions = await checker.suggestions(w.word, langs);
  if (openMenuEl !== menu) return;
  const plugin = view.plugin(spellPlugin);
  const stillThere = () => view.state.doc.sliceString(w.from, w.to) === w.word;
  const recheck = () => plugin?.schedule(0);
  const say = (text: string) => {
    menu.querySelector(".error")?.remove();
    const e = document.createElement("p");
    e.className = "error";
    e.setAttribute("role", "alert");
    e.textContent = text;
    menu.appendChild(e);
  };

  if (suggestions.length === 0) {
    const none = document.createElement("p");
    none.textContent = "No suggestions";
    menu.appendChild(none);
  }
  for (const s of suggestions)
    menu.appendChild(
      menuButton(s, () => {
        closeMenu();
        if (stillThere()) view.dispatch({ changes: { from: w.from, to: w.to, insert: s }, userEvent: "input.spell" });
        view.focus();
      }),
    );
  menu.appendChild(document.createElement("hr"));
  menu.appendChild(
    menuButton("Add to dictionary", async () => {
      const failed = await checker.addToDictionary(w.word);
      if (failed) return say(failed);
      closeMenu();
      recheck();
      view.focus();
    }),
  );
  menu.appendChild(
    menuButton("Ignore in this vault", async () => {
      const failed = await checker.ignoreInVault(w.word);
      if (failed) return say(failed);
      closeMenu();
      recheck();
      view.focus();
    }),
  );
  menu.appendChild(
    menuButton("Ignore for this session", () => {
      ignoreForSession(w.word);
      closeMenu();
      plugin?.redraw();
      view.focus();
    }),
  );
  menu.addEventListener("keydown", (e) => {
    const items = [...menu.querySelectorAll<HTMLButtonElement>("button")];
    const i = items.indexOf(document.activeElement as HTMLButtonElement);
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      closeMenu();
      view.focus();
    } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const n = items.length;
      items[(i + (e.key === "ArrowDown" ? 1 : n - 1)) % n]?.focus();
    }
  });
  const outside = (e: Event) => {
    if (!menu.contains(e.target as Node)) closeMenu();
  };
  document.addEventListener("pointerdown", outside, true);
  stopOutside = () => document.removeEventListener("pointerdown", outside, true);
  menu.querySelector<HTMLButtonElement>("button")?.focus();
}

/** The editor's spell checking. */
export function spellExtension(): Extension {
  return [
    marks,
    spellPlugin,
    EditorView.domEventHandlers({
      contextmenu(e, view) {
        const pos = view.posAtCoords({ x: e.clientX, y: e.clientY });
        const w = pos === null ? null : (view.plugin(spellPlugin)?.at(pos) ?? null);
        if (!w) return false;
        e.preventDefault();
        void openMenu(view, w, e.clientX, e.clientY);
        return true;
      },
    }),
    keymap.of([
      {
        key: "Mod-.",
        run(view) {
          const head = view.state.selection.main.head;
          const w = view.plugin(spellPlugin)?.at(head);
          if (!w) return false;
          const c = view.coordsAtPos(w.from);
          void openMenu(view, w, c?.left ?? 0, c?.bottom ?? 0);
          return true;
        },
      },
    ]),
  ];
}
