// Tags suggested for the open note by the tag model on this device: asked for when the tab shows a note
// and again once the note has rested a while after a change, or at once from the button. The back end
// sends the model's reply as it is; splitting it into tags is this page's work. A suggestion is only
// shown: it becomes a tag when the person clicks it.
import { batch, signal } from "@preact/signals";
import type { Client } from "../api/client";
import { describeError, toCommandError } from "../api/errors";
import type { Timers } from "./notes-session";
import { splitFrontmatter } from "./notes-text";
import { parseProperties } from "../indices/frontmatter";

/** At most this many suggestions are shown. */
export const MAX_SUGGESTIONS = 8;
/** The note rests this long after its last change before it is asked about again. */
export const TAG_IDLE_MS = 30_000;
/** The tag model reads at most this many characters of the note; more is never sent. */
export const TAG_PROMPT_CHARS = 8000;
/** A pass that gave way to other AI work is asked again once, this much later. */
export const TAG_RETRY_MS = 30_000;

export const BUSY_TEXT = "Busy with other AI work — will try again.";
export const BUSY_AGAIN_TEXT = "Still busy with other AI work. Ask again with “Suggest tags” later.";
export const NOT_READY_TEXT =
  "Tags come only from a tag model on this device. Turn on AI and “Suggest tags on this device”, then choose or download a tag model in Settings → AI → Models.";

/**
 * The tags in a reply: lower-cased, split at commas (and line breaks), each trimmed of white space and
 * of a leading "#", empty ones and repeats dropped, at most MAX_SUGGESTIONS, in the reply's order.
 */
export function splitTags(reply: string): string[] {
  const out: string[] = [];
  for (const piece of reply.toLowerCase().split(/[,\n\r]/u)) {
    const tag = piece.trim().replace(/^#+/u, "").trim();
    if (tag === "" || out.includes(tag)) continue;
    out.push(tag);
    if (out.length === MAX_SUGGESTIONS) break;
  }
  return out;
}

/** The first TAG_PROMPT_CHARS characters (code points) of the note's text. */
export function tagPrompt(text: string): string {
  // Two UTF-16 units at most per character: only that much needs counting.
  const head = text.slice(0, TAG_PROMPT_CHARS * 2);
  let units = 0;
  let chars = 0;
  for (const ch of head) {
    if (chars === TAG_PROMPT_CHARS) break;
    units += ch.length;
    chars++;
  }
  return head.slice(0, units);
}

/** One element of a YAML flow list, quoted when it would read otherwise. */
function flowScalar(v: string): string {
  const single = v.replace(/[\r\n]+/g, " ");
  if (single === "" || /[[\]{},:#"'&*!|>%@`]|^\s|\s$|^[-?]/.test(single) || /^(true|false|null|~|yes|no)$/i.test(single))
    return JSON.stringify(single);
  return single;
}

const foldTag = (t: string) => t.trim().replace(/^#/, "").replace(/\/+$/, "").toLowerCase();

/**
 * The note's text with `tag` added to its frontmatter "tags" list (a "tag" key is used when the note
 * has that one instead), written as one flow list; the text as it is when the note already holds it.
 */
export function withTag(text: string, tag: string): string {
  const s = splitFrontmatter(text);
  const props = s.frontmatter === null ? [] : parseProperties(s.frontmatter);
  const entry = props.find((p) => p.key === "tags") ?? props.find((p) => p.key === "tag");
  const key = entry?.key ?? "tags";
  const values = entry ? (entry.elements ? entry.elements.map((e) => e.value) : entry.value ? entry.value.split(/[,\s]+/u) : []) : [];
  const kept = values.map((v) => v.trim()).filter((v) => v !== "");
  if (kept.some((v) => foldTag(v) === foldTag(tag))) return text;
  const list = `[${[...kept, tag].map(flowScalar).join(", ")}]`;
  if (s.frontmatter === null) return `---\n${key}: ${list}\n---\n${text}`;
  // The key's line and the list items under it are replaced by the one line.
  const lines = s.frontmatter.split("\n");
  const at = lines.findIndex((l) => new RegExp(`^${key}\\s*:`).test(l));
  if (at < 0) return setKeyAtEnd(text, s, `${key}: ${list}`);
  let end = at + 1;
  while (end < lines.length && /^(\s*-\s|\s+$)/.test(lines[end] ?? "")) end++;
  lines.splice(at, end - at, `${key}: ${list}`);
  return text.slice(0, s.fmStart) + lines.join("\n") + text.slice(s.fmEnd);
}

function setKeyAtEnd(text: string, s: ReturnType<typeof splitFrontmatter>, line: string): string {
  const fm = s.frontmatter ?? "";
  return text.slice(0, s.fmStart) + `${fm}${fm === "" || fm.endsWith("\n") ? "" : "\n"}${line}\n` + text.slice(s.fmEnd);
}

export type SuggestionState =
  | { kind: "idle" }
  | { kind: "asking" }
  | { kind: "shown"; tags: string[] }
  /** `retrying`: the one retry is still to come. */
  | { kind: "busy"; retrying: boolean }
  | { kind: "notReady" }
  | { kind: "failed"; message: string };

const realTimers: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

/**
 * The suggestions of one open note. `text` gives the note's text as the page holds it (what the model
 * is shown); the back end cuts it to what the model takes.
 */
export class TagSuggestions {
  readonly state = signal<SuggestionState>({ kind: "idle" });
  private idleTimer: unknown = null;
  private retryTimer: unknown = null;
  private retried = false;
  private seq = 0;
  private closed = false;

  constructor(
    private readonly client: Client,
    readonly noteId: string,
    private readonly text: () => string,
    private readonly timers: Timers = realTimers,
  ) {}

  /** Asks now (the button, or the tab showing the note); a retry after "busy" is then no longer owed. */
  ask(): Promise<void> {
    this.clearRetry();
    this.retried = false;
    return this.run();
  }

  /** The note changed: asked again once it has rested TAG_IDLE_MS since. */
  changed(): void {
    if (this.closed) return;
    if (this.idleTimer !== null) this.timers.clear(this.idleTimer);
    this.idleTimer = this.timers.set(() => {
      this.idleTimer = null;
      void this.ask();
    }, TAG_IDLE_MS);
  }

  /** The note is no longer shown: no timer fires and no late answer is shown. */
  close(): void {
    this.closed = true;
    this.seq++;
    if (this.idleTimer !== null) this.timers.clear(this.idleTimer);
    this.idleTimer = null;
    this.clearRetry();
  }

  private clearRetry(): void {
    if (this.retryTimer !== null) this.timers.clear(this.retryTimer);
    this.retryTimer = null;
  }

  private async run(): Promise<void> {
    if (this.closed) return;
    const seq = ++this.seq;
    this.state.value = { kind: "asking" };
    let next: SuggestionState;
    try {
      const reply = await this.client.call("local-inference", "suggest_tags", { noteId: this.noteId, prompt: tagPrompt(this.text()) });
      next = { kind: "shown", tags: splitTags(reply) };
    } catch (e) {
      const kind = toCommandError("local-inference", "suggest_tags", e).kind;
      if (kind === "Deferred") next = { kind: "busy", retrying: !this.retried };
      else if (kind === "NotReady" || kind === "RemoteBarred") next = { kind: "notReady" };
      else next = { kind: "failed", message: describeError(e) };
    }
    if (seq !== this.seq || this.closed) return;
    batch(() => {
      this.state.value = next;
    });
    if (next.kind === "busy" && !this.retried) {
      this.retried = true;
      this.retryTimer = this.timers.set(() => {
        this.retryTimer = null;
        void this.run();
      }, TAG_RETRY_MS);
    }
  }
}
