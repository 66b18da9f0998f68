import { describe, test } from "node:test";
import assert from "node:assert/strict";
import type { Client } from "../src/api/client";
import type { Timers } from "../src/state/notes-session";
import { splitTags, TAG_IDLE_MS, TAG_PROMPT_CHARS, TAG_RETRY_MS, tagPrompt, TagSuggestions, withTag } from "../src/state/tag-suggestions";
import { extractFacts } from "../src/indices/extract";

// Timers a test fires by hand, each with its delay.
class HandTimers implements Timers {
  pending = new Map<number, { fn: () => void; ms: number }>();
  private next = 0;
  set(fn: () => void, ms: number): unknown {
    this.pending.set(++this.next, { fn, ms });
    return this.next;
  }
  clear(h: unknown): void {
    this.pending.delete(h as number);
  }
  delays(): number[] {
    return [...this.pending.values()].map((t) => t.ms);
  }
  async fireAll(): Promise<void> {
    const due = [...this.pending.values()];
    this.pending.clear();
    for (const t of due) t.fn();
    await settle();
  }
}

const settle = () => new Promise((r) => setTimeout(r, 0));

// Answers suggest_tags from a list, one answer a call: a string is the reply, {err} the engine error
// (sent, as the back end sends it, as its bare name).
type Answer = string | { err: string };
const err = (name: string): Answer => ({ err: name });
function fakeTags(answers: Answer[]) {
  const prompts: unknown[] = [];
  const client = {
    async call(plugin: string, command: string, args?: unknown) {
      assert.equal(`${plugin}|${command}`, "local-inference|suggest_tags");
      prompts.push(args);
      const a = answers.shift();
      if (a === undefined) throw new Error("not scripted");
      if (typeof a !== "string") throw a.err;
      return a as never;
    },
    listen: () => () => {},
  } as unknown as Client;
  return { client, prompts };
}

describe("the reply split into tags", () => {
  const rows: [string, string, string[]][] = [
    ["plain list", "gardening, tomatoes, summer", ["gardening", "tomatoes", "summer"]],
    ["lower-cased and trimmed", "  Gardening ,TOMATOES  ", ["gardening", "tomatoes"]],
    ["empties and repeats dropped", ",gardening,, Gardening ,tomatoes,", ["gardening", "tomatoes"]],
    ["a leading # goes", "#garden, ##beds, # soil", ["garden", "beds", "soil"]],
    ["line breaks split too", "garden\nbeds\r\nsoil", ["garden", "beds", "soil"]],
    ["inner spaces kept", "machine learning, ai", ["machine learning", "ai"]],
    ["at most eight", "a,b,c,d,e,f,g,h,i,j", ["a", "b", "c", "d", "e", "f", "g", "h"]],
    ["eight counted after repeats go", "a,a,b,c,d,e,f,g,h,i", ["a", "b", "c", "d", "e", "f", "g", "h"]],
    ["nothing", "", []],
    ["only separators", " , ,\n", []],
    ["non-ASCII lower-cased", "Äpfel, ÉTÉ", ["äpfel", "été"]],
  ];
  for (const [name, reply, want] of rows) test(name, () => assert.deepEqual(splitTags(reply), want));
});

describe("a suggestion written as a tag", () => {
  const rows: [string, string, string, string][] = [
    ["no frontmatter", "# Beds\n", "garden", "---\ntags: [garden]\n---\n# Beds\n"],
    ["frontmatter without tags", "---\nfolder: Home\n---\n# Beds\n", "garden", "---\nfolder: Home\ntags: [garden]\n---\n# Beds\n"],
    ["flow list extended", "---\ntags: [soil, beds]\n---\nx\n", "garden", "---\ntags: [soil, beds, garden]\n---\nx\n"],
    ["block list becomes one flow list", "---\ntags:\n  - soil\n  - beds\ntitle: T\n---\nx\n", "garden", "---\ntags: [soil, beds, garden]\ntitle: T\n---\nx\n"],
    ["unindented items too", "---\ntags:\n- soil\ntitle: T\n---\nx\n", "garden", "---\ntags: [soil, garden]\ntitle: T\n---\nx\n"],
    ["scalar list", "---\ntags: soil, beds\n---\nx\n", "garden", "---\ntags: [soil, beds, garden]\n---\nx\n"],
    ["a tag key is kept", "---\ntag: soil\n---\nx\n", "garden", "---\ntag: [soil, garden]\n---\nx\n"],
    ["already there (any case, with #)", "---\ntags: [\"#Garden\"]\n---\nx\n", "garden", "---\ntags: [\"#Garden\"]\n---\nx\n"],
    ["quoted where a flow list would read otherwise", "# x\n", "a: b", '---\ntags: ["a: b"]\n---\n# x\n'],
    ["a word YAML would read as a value", "# x\n", "yes", '---\ntags: ["yes"]\n---\n# x\n'],
  ];
  for (const [name, text, tag, want] of rows) test(name, () => assert.equal(withTag(text, tag), want));

  test("the note's facts then hold exactly that tag", async () => {
    for (const tag of ["garden", "machine learning", "a: b", "été"]) {
      const facts = await extractFacts(withTag("---\ntags: [soil]\n---\n# Beds\n", tag));
      assert.deepEqual(
        facts.tags.map((t) => t.display),
        ["soil", tag],
      );
    }
  });
});

describe("the text sent", () => {
  test("at most the characters the model reads, counted as characters, not UTF-16 units", () => {
    const rows: [string, string][] = [
      ["short", "short"],
      ["a".repeat(TAG_PROMPT_CHARS + 5), "a".repeat(TAG_PROMPT_CHARS)],
      ["😀".repeat(TAG_PROMPT_CHARS + 1), "😀".repeat(TAG_PROMPT_CHARS)],
      ["a" + "😀".repeat(TAG_PROMPT_CHARS), "a" + "😀".repeat(TAG_PROMPT_CHARS - 1)],
      ["é".repeat(TAG_PROMPT_CHARS), "é".repeat(TAG_PROMPT_CHARS)],
    ];
    for (const [text, want] of rows) assert.equal(tagPrompt(text), want);
  });
});

describe("asking the tag model", () => {
  test("the page's text goes out with the note id, and the reply comes back as chips", async () => {
    const f = fakeTags(["Beds, soil"]);
    const m = new TagSuggestions(f.client, "n1", () => "the text on the page", new HandTimers());
    await m.ask();
    assert.deepEqual(f.prompts, [{ noteId: "n1", prompt: "the text on the page" }]);
    assert.deepEqual(m.state.value, { kind: "shown", tags: ["beds", "soil"] });
  });

  test("busy: shown as such, asked again once after the pause, then the chips", async () => {
    const timers = new HandTimers();
    const f = fakeTags([err("Deferred"), "beds"]);
    const m = new TagSuggestions(f.client, "n1", () => "t", timers);
    await m.ask();
    assert.deepEqual(m.state.value, { kind: "busy", retrying: true });
    assert.deepEqual(timers.delays(), [TAG_RETRY_MS]);
    await timers.fireAll();
    assert.equal(f.prompts.length, 2);
    assert.deepEqual(m.state.value, { kind: "shown", tags: ["beds"] });
    assert.deepEqual(timers.delays(), [], "nothing more is owed");
  });

  test("busy twice: one retry only, and the line says so", async () => {
    const timers = new HandTimers();
    const f = fakeTags([err("Deferred"), err("Deferred")]);
    const m = new TagSuggestions(f.client, "n1", () => "t", timers);
    await m.ask();
    await timers.fireAll();
    assert.deepEqual(m.state.value, { kind: "busy", retrying: false });
    assert.deepEqual(timers.delays(), []);
    assert.equal(f.prompts.length, 2);
  });

  test("the button during the wait asks at once and the owed retry goes", async () => {
    const timers = new HandTimers();
    const f = fakeTags([err("Deferred"), "beds"]);
    const m = new TagSuggestions(f.client, "n1", () => "t", timers);
    await m.ask();
    await m.ask();
    assert.deepEqual(m.state.value, { kind: "shown", tags: ["beds"] });
    assert.deepEqual(timers.delays(), []);
  });

  test("no tag model here, and other failures, in words", async () => {
    const rows: [string, string][] = [
      ["NotReady", "notReady"],
      ["RemoteBarred", "notReady"],
      ["InferenceFailed", "failed"],
    ];
    for (const [error, kind] of rows) {
      const m = new TagSuggestions(fakeTags([err(error)]).client, "n1", () => "t", new HandTimers());
      await m.ask();
      assert.equal(m.state.value.kind, kind, String(error));
      if (m.state.value.kind === "failed") assert.ok(m.state.value.message.length > 0);
    }
  });

  test("a change asks again once the note has rested, each change restarting the wait", async () => {
    const timers = new HandTimers();
    const f = fakeTags(["a", "b"]);
    const m = new TagSuggestions(f.client, "n1", () => "t", timers);
    m.changed();
    m.changed();
    assert.deepEqual(timers.delays(), [TAG_IDLE_MS], "one wait, restarted");
    await timers.fireAll();
    assert.deepEqual(m.state.value, { kind: "shown", tags: ["a"] });
    assert.equal(f.prompts.length, 1);
  });

  test("a closed note asks nothing and shows no late answer", async () => {
    const timers = new HandTimers();
    let release: (v: string) => void = () => {};
    const client = {
      call: () => new Promise<string>((r) => (release = r)),
      listen: () => () => {},
    } as unknown as Client;
    const m = new TagSuggestions(client, "n1", () => "t", timers);
    const asked = m.ask();
    m.changed();
    m.close();
    assert.deepEqual(timers.delays(), []);
    release("late");
    await asked;
    assert.deepEqual(m.state.value, { kind: "asking" }, "the late reply is not shown");
    m.changed();
    assert.deepEqual(timers.delays(), []);
  });
});
