import { describe, test } from "node:test";
import assert from "node:assert/strict";
import type { NoteFacts, WikilinkEdge } from "../src/api/commands";
import { InlineContext } from "@lezer/markdown";
import { ByteOffsets, extractFacts, resolveTitle } from "../src/indices/extract";
import { noteTextRules } from "./helpers";

const utf8 = (s: string) => new TextEncoder().encode(s).length;

/** The bytes of `note` between an edge's offsets. */
function spanOf(note: string, e: WikilinkEdge): string {
  return new TextDecoder().decode(new TextEncoder().encode(note).slice(e.byteStart, e.byteEnd));
}

type Expect = {
  links?: Partial<WikilinkEdge>[];
  spans?: string[];
  tags?: [string, string][];
  tasks?: { lineIndex: number; completed: boolean; due?: string | null }[];
  headings?: [string, number][];
  anchors?: [string, string][];
  props?: [string, string, string | null, string[] | null][];
  title?: string | null;
  titleKey?: string | null;
  folder?: string | null;
  live?: boolean;
};

const notes: { name: string; note: string; want: Expect }[] = [
  {
    name: "wiki links with alias, heading, block and embed",
    note: "See [[Second Note]], [[Plans#Q3|the plan]] and [[Log#^abc-1]].\n\n![[Diagram.png]] ![[Other]]\n",
    want: {
      links: [
        { target: "Second Note", titleKey: "second note", embed: false, alias: null, targetKind: "note" },
        { target: "Plans", anchor: "Q3", alias: "the plan", titleKey: "plans" },
        { target: "Log", blockId: "abc-1", anchor: null },
        { target: "Diagram.png", embed: true, targetKind: "file", titleKey: "" },
        { target: "Other", embed: true, targetKind: "note", titleKey: "other" },
      ],
      spans: ["[[Second Note]]", "[[Plans#Q3|the plan]]", "[[Log#^abc-1]]", "![[Diagram.png]]", "![[Other]]"],
    },
  },
  {
    name: "a link by path finds the note by its name",
    note: "[[Projects/Garden Plans.md]] and [[Projects/Garden Plans|plans]], [[Minutes 2024.05]]\n",
    want: {
      links: [
        { target: "Projects/Garden Plans.md", titleKey: "garden plans" },
        { titleKey: "garden plans", alias: "plans" },
        { targetKind: "note", titleKey: "minutes 2024.05" },
      ],
    },
  },
  {
    name: "a link to a heading of the same note",
    note: "Up to [[#Intro]].\n",
    want: { links: [{ target: "", targetKind: "self", anchor: "Intro", titleKey: "" }] },
  },
  {
    name: "markdown links: notes by file name, addresses as urls, images as embeds",
    note: "[the plan](Plans%20Q3.md) and [site](https://example.org/x#y) ![pic](img/a.png)\n",
    want: {
      links: [
        { targetKind: "markdown", titleKey: "plans q3", alias: "the plan", embed: false },
        { targetKind: "url", target: "https://example.org/x#y", titleKey: "" },
        { targetKind: "file", embed: true, alias: "pic" },
      ],
      spans: ["[the plan](Plans%20Q3.md)", "[site](https://example.org/x#y)", "![pic](img/a.png)"],
    },
  },
  {
    name: "links inside table cells keep their alias",
    note: "| a | b |\n|---|---|\n| [[Note\\|alias]] | [[Two]] `[[Not]]` |\n",
    want: {
      links: [
        { target: "Note", alias: "alias", titleKey: "note" },
        { target: "Two", alias: null },
      ],
      spans: ["[[Note\\|alias]]", "[[Two]]"],
    },
  },
  {
    name: "code blocks, inline code and html produce nothing",
    note: "```\n[[InFence]] #fence\n- [ ] not a task\n# not a heading\n```\n\n    [[Indented]] #indented\n\nText `[[Code]] #code` end.\n\n<div>[[Html]]</div>\n",
    want: { links: [], tags: [], tasks: [], headings: [] },
  },
  {
    name: "tags: nested, unicode, not headings, numbers, urls or anchors",
    note: "# Heading\n\n#Project/Alpha and #Straße, #2024 is a number, issue#5 and a#b are no tags; #done/ #a/b/c\n",
    want: {
      tags: [
        ["project/alpha", "Project/Alpha"],
        ["straße", "Straße"],
        ["done", "done"],
        ["a/b/c", "a/b/c"],
      ],
      headings: [["Heading", 1]],
    },
  },
  {
    name: "frontmatter: tags and properties, but no links or tags from its text",
    note: "---\ntitle: \"My Note\"\ntags: [work, Home/Garden]\nfolder: notes/daily\nlinks: \"[[Not A Link]] #notatag\"\ncount: 3\naliases:\n  - One\n  - Two\n---\n# Body Heading\nBody #real\n",
    want: {
      title: "My Note",
      titleKey: "my note",
      folder: "notes/daily",
      links: [],
      tags: [
        ["work", "work"],
        ["home/garden", "Home/Garden"],
        ["real", "real"],
      ],
      props: [
        ["title", "text", "My Note", null],
        ["tags", "list", null, ["work", "Home/Garden"]],
        ["folder", "text", "notes/daily", null],
        ["links", "text", "[[Not A Link]] #notatag", null],
        ["count", "number", "3", null],
        ["aliases", "list", null, ["One", "Two"]],
      ],
      headings: [["Body Heading", 1]],
    },
  },
  {
    name: "an unclosed frontmatter is body text",
    note: "---\ntitle: x\n#tag here\n",
    want: { title: null, props: [], tags: [["tag", "tag"]] },
  },
  {
    name: "tasks with their lines, states and dates",
    note: "# Todo\n\n- [ ] write #draft 📅 2024-05-01\n- [x] send\n  - [X] nested due:2024-06-02\n- not a task\n",
    want: {
      tasks: [
        { lineIndex: 2, completed: false, due: "2024-05-01" },
        { lineIndex: 3, completed: false },
        { lineIndex: 4, completed: true, due: "2024-06-02" },
      ].map((t, i) => (i === 1 ? { ...t, completed: true } : t)),
      tags: [["draft", "draft"]],
      headings: [["Todo", 1]],
    },
  },
  {
    name: "headings of every form and block anchors",
    note: "## Two ##\n\nSetext\n===\n\nA paragraph to cite. ^cite-1\n\n- item ^item2\n",
    want: {
      headings: [
        ["Two", 2],
        ["Setext", 1],
      ],
      anchors: [
        ["cite-1", "A paragraph to cite."],
        ["item2", "item"],
      ],
    },
  },
  {
    name: "non-ASCII before a link: offsets are UTF-8 bytes",
    note: "# Café ☕\n\nÜber 😀 [[Zoë]] und [x](Ünïcode.md)\n",
    want: {
      title: "Café ☕",
      titleKey: "café ☕",
      links: [{ target: "Zoë", titleKey: "zoë" }, { titleKey: "ünïcode" }],
      spans: ["[[Zoë]]", "[x](Ünïcode.md)"],
    },
  },
  {
    // The inline parsers read past a mark in growing windows: marks whose end
    // lies past the first window, or a character pair cut by it.
    name: "a long tag, a long wiki link and an unclosed one inside one paragraph",
    note:
      "Start #" + "a".repeat(62) + "𝐀" + "b".repeat(200) + " then #" + "1".repeat(90) + "x and #" + "2".repeat(90) +
      " here\n[[" + "Long target ".repeat(20).trim() + "]] and [[open\nclosed]] ![[" + "z".repeat(300) + "]]\n",
    want: {
      tags: [
        ["a".repeat(62) + "𝐀" + "b".repeat(200), "a".repeat(62) + "𝐀" + "b".repeat(200)],
        ["1".repeat(90) + "x", "1".repeat(90) + "x"],
      ],
      links: [{ target: "Long target ".repeat(20).trim(), embed: false }, { target: "z".repeat(300), embed: true }],
    },
  },
  {
    name: "a trashed note is not live",
    note: "---\ntrashed: 2024-05-01T10:00:00Z\n---\nGone\n",
    want: { live: false },
  },
];

function check(facts: NoteFacts, note: string, want: Expect): void {
  if (want.links) {
    assert.equal(facts.wikilinks.length, want.links.length, JSON.stringify(facts.wikilinks));
    want.links.forEach((w, i) => {
      const got = facts.wikilinks[i]!;
      for (const [k, v] of Object.entries(w)) assert.deepEqual(got[k as keyof WikilinkEdge], v, `link ${i} ${k}`);
    });
  }
  if (want.spans) assert.deepEqual(facts.wikilinks.map((e) => spanOf(note, e)), want.spans);
  if (want.tags) assert.deepEqual(facts.tags.map((t) => [t.folded, t.display]), want.tags);
  if (want.tasks) {
    assert.equal(facts.tasks.length, want.tasks.length, JSON.stringify(facts.tasks));
    want.tasks.forEach((w, i) => {
      const got = facts.tasks[i]!;
      assert.equal(got.lineIndex, w.lineIndex);
      assert.equal(got.completed, w.completed);
      assert.equal(got.rawLine, note.split("\n")[w.lineIndex]);
      if (w.due !== undefined) assert.equal(got.due, w.due);
    });
  }
  if (want.headings) assert.deepEqual(facts.headings.map((h) => [h.text, h.level]), want.headings);
  if (want.anchors) assert.deepEqual(facts.blockAnchors.map((a) => [a.blockId, a.preview]), want.anchors);
  if (want.props) assert.deepEqual(facts.properties.map((p) => [p.key, p.type, p.value, p.elements?.map((e) => e.value) ?? null]), want.props);
  if (want.title !== undefined) assert.equal(facts.title, want.title);
  if (want.titleKey !== undefined) assert.equal(facts.titleKey, want.titleKey);
  if (want.folder !== undefined) assert.equal(facts.folder, want.folder);
  if (want.live !== undefined) assert.equal(facts.live, want.live);
}

describe("the facts of a note", () => {
  for (const c of notes) test(c.name, () => check(extractFacts(c.note), c.note, c.want));
});

describe("titles and offsets", () => {
  test("the title rule matches the back end's, on the table both check", () => {
    const { titles } = noteTextRules();
    assert.ok(titles.length > 0);
    for (const { note, title } of titles) assert.equal(resolveTitle(note), title, JSON.stringify(note));
  });

  test("byte offsets count UTF-8 bytes, surrogate pairs included, in any order", () => {
    const s = "aé€😀b";
    const o = new ByteOffsets(s);
    for (const i of [0, 1, 2, 3, 5, 6, 2]) assert.equal(o.at(i), utf8(s.slice(0, i)), `at ${i}`);
  });

  test("offsets stay right deep into a long note", () => {
    const para = "Ünï [[A Link]] #tag `[[no]]`\n- [ ] do it\n\n";
    const note = "# Big\n\n" + para.repeat(2000);
    const f = extractFacts(note);
    assert.equal(f.wikilinks.length, 2000);
    assert.equal(f.tasks.length, 2000);
    assert.equal(spanOf(note, f.wikilinks[1999]!), "[[A Link]]");
    assert.equal(f.tasks[1999]!.lineIndex, 2 + 1999 * 3 + 1);
  });

  test("a note of one long paragraph is read once, not to its end at every mark", () => {
    // Reading the rest of the paragraph at every "#" or "[" took minutes for 2 MB.
    const note = "# Log\n\n" + "Seen #tag, [[A Link]] and [x](y.md) today\n".repeat(3000);
    const slice = InlineContext.prototype.slice;
    let read = 0;
    InlineContext.prototype.slice = function (this: InlineContext, from: number, to: number): string {
      read += to - from;
      return slice.call(this, from, to);
    };
    try {
      const f = extractFacts(note);
      assert.equal(f.wikilinks.length, 6000);
      assert.equal(f.tags.length, 1);
    } finally {
      InlineContext.prototype.slice = slice;
    }
    assert.ok(read < 4 * note.length, `${read} characters read for a note of ${note.length}`);
  });

  test("a paragraph cut in parts keeps every link and tag, and only its own end's block anchor", () => {
    // Over 8 KB a paragraph is read in parts, as the editor reads it; a part's
    // end is no paragraph end.
    const lines = Array.from({ length: 600 }, (_, i) => `Line ${i} [[Target ${i}]] #t${i % 7}x and [m](n${i}.md) ^mid${i}`);
    const note = "# Log\n\n" + lines.join("\n") + " ^end\n\nNext paragraph ^last\n";
    const f = extractFacts(note);
    assert.equal(f.wikilinks.filter((l) => l.targetKind === "note").length, 600);
    assert.equal(f.wikilinks.filter((l) => l.targetKind === "markdown").length, 600);
    assert.equal(f.tags.length, 7);
    assert.deepEqual(f.blockAnchors.map((a) => a.blockId), ["end", "last"]);
  });
});
