import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { doc } from "./dom";
import { createClient } from "../src/api/client";
import type { CalendarRow } from "../src/api/commands";
import { embedsByName, keepHeadingsWithText, needsTitleHeading, splitTablesForPages } from "../src/state/pdf-print";
import { NoteExportFlow, printMarkup, type NoteExportSource } from "../src/state/note-export";
import { calendarFile, eventNote, foldLine, readCalendarFile, ruleToRrule, rruleToRule, unescapeText, escapeText } from "../src/state/ics";
import { CalendarFiles, icsFileName } from "../src/state/calendar-files";
import { OpenFileFlow } from "../src/state/open-file";
import type { SheetFault } from "../src/api/commands";
import { SecretExportFlow, sheetText } from "../src/state/secret-export";
import { FakeKelo, fails } from "./fake-kelo";

function html(markup: string): HTMLElement {
  const box = doc.createElement("div");
  box.innerHTML = markup;
  return box;
}

const NOTE = "01936f3e-7a10-7c2a-9b1e-0a1b2c3d4e5f";

function row(over: Partial<CalendarRow>): CalendarRow {
  return {
    noteId: NOTE,
    title: "Dentist",
    folder: null,
    calendar: null,
    start: "2026-03-04 10:30",
    end: "2026-03-04 11:00",
    timezone: "Europe/Berlin",
    startUtc: null,
    endUtc: null,
    allDay: false,
    occurrenceOf: null,
    occurrenceDate: null,
    conflicts: false,
    repeat: null,
    remind: null,
    repeatUnrecognized: false,
    uid: null,
    skip: [],
    ...over,
  };
}

describe("the PDF export", () => {
  test("the title prints above the note unless the note opens with it", () => {
    const cases: { title: string | null; markup: string; needs: boolean }[] = [
      { title: "Greenhouse", markup: '<div class="md-rendered"><h1>Greenhouse</h1><p>x</p></div>', needs: false },
      { title: "Greenhouse", markup: '<div class="md-rendered"><h2> Greenhouse  </h2></div>', needs: false },
      {
        title: "Greenhouse",
        markup: '<div class="md-rendered"><dl class="md-properties"><dt>a</dt></dl><h1>Greenhouse</h1></div>',
        needs: false,
      },
      { title: "Greenhouse", markup: '<div class="md-rendered"><p>Greenhouse</p></div>', needs: true },
      { title: "Greenhouse", markup: '<div class="md-rendered"><h1>Glasshouse</h1></div>', needs: true },
      { title: "Greenhouse", markup: "", needs: true },
      { title: null, markup: "<p>x</p>", needs: false },
      { title: "  ", markup: "<p>x</p>", needs: false },
    ];
    for (const c of cases) assert.equal(needsTitleHeading(c.title, html(c.markup)), c.needs, `${c.title} ${c.markup}`);
  });

  test("each heading is wrapped with the block it heads, a run of headings with the text after them", () => {
    const box = html('<div class="md-rendered"><p>a</p><h2>B</h2><p>b</p><h2>C</h2><h3>D</h3><ul><li>d</li></ul><p>e</p><h2>F</h2></div>');
    keepHeadingsWithText(box);
    assert.equal(
      box.innerHTML,
      '<div class="md-rendered"><p>a</p><div class="pdf-keep"><h2>B</h2><p>b</p></div>' +
        '<div class="pdf-keep"><h2>C</h2><h3>D</h3><ul><li>d</li></ul></div><p>e</p><div class="pdf-keep"><h2>F</h2></div></div>',
    );
  });

  test("an embedded PDF prints by its name", () => {
    const box = html('<p>See <span class="md-attachment"><iframe src="attachment://localhost/' + "a".repeat(64) + '" title="Quote.pdf"></iframe></span></p>');
    embedsByName(box);
    assert.equal(box.querySelector("iframe"), null);
    assert.equal(box.textContent, "See Quote.pdf (PDF attachment)");
  });

  describe("tables cut into parts that each fit a page", () => {
    // Rows 10 high, a header 5, a heading 8; a page holds 40.
    const heightOf = (el: Element): number => {
      if (el.tagName === "TR") return 10;
      if (el.tagName === "THEAD") return 5;
      if (el.tagName === "TABLE") return 5 + 10 * el.querySelectorAll("tbody tr").length;
      if (el.tagName === "H2") return 8;
      return Array.from(el.children).reduce((n, c) => n + heightOf(c), 0);
    };
    const table = (rows: number) =>
      `<table><thead><tr><th>Task</th></tr></thead><tbody>${Array.from({ length: rows }, (_, i) => `<tr><td>${i}</td></tr>`).join("")}</tbody></table>`;
    // Each part: its class, the header it repeats, its rows.
    const parts = (box: HTMLElement) =>
      Array.from(box.querySelectorAll("table")).map((t) => [
        t.parentElement!.className,
        t.querySelector("thead")?.textContent ?? "",
        Array.from(t.querySelectorAll("tbody tr"), (r) => r.textContent).join(","),
      ]);
    const cases: { what: string; markup: string; parts: string[][]; starts: number }[] = [
      { what: "a table that fits is kept whole", markup: table(3), parts: [["pdf-keep", "Task", "0,1,2"]], starts: 0 },
      {
        what: "a long one starts a page, each part under the header",
        markup: table(10),
        parts: [["pdf-table-part", "Task", "0,1,2"], ["pdf-table-part", "Task", "3,4,5"], ["pdf-table-part", "Task", "6,7,8"], ["pdf-table-part", "Task", "9"]],
        starts: 0,
      },
      {
        what: "the heading kept with a long table goes with its first part",
        markup: `<div class="pdf-keep"><h2>Plan</h2>${table(5)}</div>`,
        parts: [["pdf-table-first", "Task", "0,1"], ["pdf-table-part", "Task", "2,3,4"]],
        starts: 1,
      },
    ];
    for (const c of cases)
      test(c.what, () => {
        const box = html(c.markup);
        splitTablesForPages(box, 40, heightOf);
        assert.deepEqual(parts(box), c.parts);
        assert.equal(box.querySelectorAll(".pdf-table-start").length, c.starts);
      });
  });

  test("PDF goes through the save dialog to the print window's command, with the rendered markup", async () => {
    const kelo = new FakeKelo().on("pdf-export|pdf_export_render", null);
    const asked: string[] = [];
    const flow = new NoteExportFlow(createClient(kelo), async (title, name) => {
      asked.push(`${title}: ${name}`);
      return `/home/me/out/${name}`;
    });
    const rendered = html('<div class="md-rendered"><h1>Garden plans</h1><img src="attachment://localhost/' + "a".repeat(64) + '"></div>');
    const source: NoteExportSource = {
      noteId: NOTE,
      title: "Garden plans",
      html: async () => "unused",
      image: async () => new Uint8Array(),
      print: async () => printMarkup(rendered),
    };
    flow.format.value = "pdf";
    flow.withAttachments.value = true; // no attachment files beside a PDF
    await flow.run(source);
    assert.deepEqual(asked, ["Export the note as PDF: Garden plans.pdf"]);
    const call = kelo.called("pdf-export|pdf_export_render")[0];
    assert.ok(call);
    assert.equal(call.args["title"], "Garden plans");
    assert.equal(call.args["targetPath"], "/home/me/out/Garden plans.pdf");
    assert.equal(call.args["overwrite"], true);
    // The print window may load attachments at their own address.
    assert.match(String(call.args["html"]), /^<div [^>]*class="md-rendered"><h1>Garden plans<\/h1><img src="attachment:\/\/localhost\/a{64}"/);
    assert.equal(flow.result.value, "Exported to /home/me/out/Garden plans.pdf.");

    const typed = new FakeKelo().on("pdf-export|pdf_export_render", fails("RenderTimeout"));
    const again = new NoteExportFlow(createClient(typed), async () => undefined);
    again.format.value = "pdf";
    await again.run(source, "/tmp/n.pdf");
    assert.equal(typed.called("pdf-export|pdf_export_render")[0]?.args["overwrite"], false);
    assert.equal(again.task.error.value, "The note took too long to lay out for printing, so no PDF was written. Try again.");
  });
});

describe("calendar files", () => {
  test("repeat rules and RRULEs say the same in both directions", () => {
    const cases: [string, string, string][] = [
      ["every day", "FREQ=DAILY", "every day"],
      ["Every 2 Weeks", "FREQ=WEEKLY;INTERVAL=2", "every 2 weeks"],
      ["every 3 years", "FREQ=YEARLY;INTERVAL=3", "every 3 years"],
      ["every monday, wednesday and friday", "FREQ=WEEKLY;BYDAY=MO,WE,FR", "every monday, wednesday, friday"],
      ["first monday of every month", "FREQ=MONTHLY;BYDAY=1MO", "first monday of every month"],
      ["last friday of every month", "FREQ=MONTHLY;BYDAY=-1FR", "last friday of every month"],
      ["day 15 of every month", "FREQ=MONTHLY;BYMONTHDAY=15", "day 15 of every month"],
      ["last day of every month", "FREQ=MONTHLY;BYMONTHDAY=-1", "last day of every month"],
      ["every week when done", "FREQ=WEEKLY", "every week"],
    ];
    for (const [rule, rrule, back] of cases) {
      assert.equal(ruleToRrule(rule), rrule, rule);
      assert.equal(rruleToRule(rrule), back, rrule);
      assert.equal(ruleToRrule(back), rrule, back);
    }
    for (const rule of ["daily", "every other week", "every 0 days", "every 1000 days", "day 32 of every month"])
      assert.equal(ruleToRrule(rule), null, rule);
    for (const rrule of ["FREQ=WEEKLY;COUNT=3", "FREQ=DAILY;UNTIL=20260101", "FREQ=MONTHLY;BYDAY=MO,TU", "FREQ=HOURLY", "FREQ=MONTHLY;INTERVAL=2;BYMONTHDAY=3"])
      assert.equal(rruleToRule(rrule), null, rrule);
  });

  test("a calendar written is read back as the same events, text escaped and lines folded", () => {
    const long = "A very long title, with commas; semicolons\\backslashes and ünïcödé that goes on and on past the fold";
    const rows = [
      row({ title: long, uid: "abc@example.org", repeat: "every monday", skip: ["2026-03-09"] }),
      row({ noteId: "n2", title: "Holiday", start: "2026-07-01", end: "2026-07-15", allDay: true, timezone: null }),
      row({ noteId: "n3", title: "Odd", repeat: "every other week", repeatUnrecognized: true }),
    ];
    const text = calendarFile(rows, { now: new Date(Date.UTC(2026, 0, 2, 3, 4, 5)) });
    assert.ok(text.startsWith("BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"));
    assert.ok(text.endsWith("END:VCALENDAR\r\n"));
    for (const line of text.split("\r\n")) assert.ok(new TextEncoder().encode(line).length <= 75, line);
    assert.match(text, /DTSTART;TZID=Europe\/Berlin:20260304T103000\r\n/);
    assert.match(text, /DTSTART;VALUE=DATE:20260701\r\n/);
    assert.match(text, /DTSTAMP:20260102T030405Z\r\n/);
    assert.match(text, /RRULE:FREQ=WEEKLY;BYDAY=MO\r\n/);
    assert.match(text, /EXDATE;VALUE=DATE:20260309\r\n/);
    assert.equal((text.match(/RRULE/g) ?? []).length, 1, "a rule Kelo does not understand is left out");
    const read = readCalendarFile(text);
    assert.deepEqual(read.skipped, []);
    assert.deepEqual(
      read.events.map((e) => [e.summary, e.start, e.end, e.timezone, e.repeat, e.uid, e.skip]),
      [
        [long, "2026-03-04 10:30", "2026-03-04 11:00", "Europe/Berlin", "every monday", "abc@example.org", ["2026-03-09"]],
        ["Holiday", "2026-07-01", "2026-07-15", null, null, `n2@kelo`, []],
        ["Odd", "2026-03-04 10:30", "2026-03-04 11:00", "Europe/Berlin", null, `n3@kelo`, []],
      ],
    );
    assert.equal(unescapeText(escapeText("a,b;c\\d\ne")), "a,b;c\\d\ne");
    assert.equal(foldLine("x".repeat(80)), `${"x".repeat(75)}\r\n ${"x".repeat(5)}`);
  });

  test("another program's file: its events become event notes, what cannot is named with why", () => {
    const text = [
      "BEGIN:VCALENDAR",
      "BEGIN:VEVENT",
      "SUMMARY:Team call",
      "DESCRIPTION:Bring the\\nnumbers",
      "DTSTART:20260310T090000Z",
      "DTEND:20260310T093000Z",
      "RRULE:FREQ=WEEKLY;BYDAY=TU",
      "BEGIN:VALARM",
      "SUMMARY:not the event's",
      "END:VALARM",
      "END:VEVENT",
      "BEGIN:VEVENT",
      "SUMMARY:Three times",
      "DTSTART;VALUE=DATE:20260311",
      "RRULE:FREQ=DAILY;COUNT=3",
      "END:VEVENT",
      "BEGIN:VEVENT",
      "SUMMARY:No start",
      "END:VEVENT",
      "END:VCALENDAR",
    ].join("\n");
    const read = readCalendarFile(text);
    assert.equal(read.events.length, 1);
    const e = read.events[0]!;
    assert.equal(e.summary, "Team call");
    assert.equal(e.timezone, "UTC");
    assert.equal(
      eventNote(e),
      '---\nkind: event\nstart: 2026-03-10 09:00\nend: 2026-03-10 09:30\ntimezone: UTC\nrepeat: every tuesday\n---\n# Team call\n\nBring the\nnumbers\n',
    );
    assert.deepEqual(read.skipped, [
      { summary: "Three times", why: "it repeats in a way Kelo's events cannot say" },
      { summary: "No start", why: "it has no start" },
    ]);
  });

  test("saving asks where, writes through the text-file command; opening adds the events once confirmed", async () => {
    const kelo = new FakeKelo()
      .on("dialog|save", (a: Record<string, unknown>) => `/home/me/${(a["options"] as { defaultPath: string }).defaultPath}`)
      .on("text-file|export_text_file", null)
      .on("dialog|open", "/home/me/in.ics")
      .on("text-file|import_text_file", {
        name: "in.ics",
        content: "BEGIN:VEVENT\r\nSUMMARY:Picnic\r\nDTSTART;VALUE=DATE:20260601\r\nEND:VEVENT\r\n",
      })
      .on("notes|note_create", "new-id")
      .on("vault-indices|vault_indices_apply", null);
    const created: string[] = [];
    const files = new CalendarFiles(createClient(kelo), () => new Date(0), (id) => created.push(id));
    await files.save([row({}), row({ start: "2026-03-11 10:30" })], "Calendar 2026");
    const written = kelo.called("text-file|export_text_file")[0]!.args;
    assert.equal(written["targetPath"], "/home/me/Calendar 2026.ics");
    assert.equal(written["overwrite"], true);
    assert.equal((String(written["content"]).match(/BEGIN:VEVENT/g) ?? []).length, 1, "a repeating event once");
    assert.equal(files.message.value, "Saved 1 event to /home/me/Calendar 2026.ics.");

    await files.pick();
    assert.equal(kelo.called("notes|note_create").length, 0, "nothing is added before the person agrees");
    assert.equal(files.pending.value?.read.events.length, 1);
    await files.addPending();
    assert.equal(kelo.called("notes|note_create")[0]?.args["plaintext"], "---\nkind: event\nstart: 2026-06-01\n---\n# Picnic\n");
    assert.deepEqual(created, ["new-id"]);
    assert.equal(files.message.value, "Added 1 event from in.ics.");

    kelo.on("text-file|import_text_file", fails("NotUtf8"));
    await files.pick();
    assert.equal(files.task.error.value, "That file is not a calendar Kelo can read: it is not UTF-8 text.");
    kelo.on("dialog|save", null);
    await files.save([row({})], "x");
    assert.equal(kelo.called("text-file|export_text_file").length, 1, "a cancelled dialog writes nothing");
    assert.equal(icsFileName(' a/b:"c" '), "a b c.ics");
  });
});

describe("opening a markdown file outside a vault", () => {
  test("with the gate off the person is asked first; yes switches it on, then the dialog shows", async () => {
    let gate = false;
    const kelo = new FakeKelo()
      .on("plain-file|gate_get", () => gate)
      .on("plain-file|gate_set", (a: Record<string, unknown>) => {
        gate = a["enabled"] === true;
        return null;
      })
      .on("dialog|open", "/home/me/Tide.md")
      .on("plain-file|plain_file_open_confirmed", null);
    const flow = new OpenFileFlow(createClient(kelo));
    await flow.open();
    assert.equal(flow.askGate.value, true);
    assert.equal(kelo.called("dialog|open").length, 0);
    flow.dismiss();
    assert.equal(gate, false);
    await flow.open();
    await flow.allowAndOpen();
    assert.equal(gate, true);
    assert.equal(flow.askGate.value, false);
    assert.deepEqual(kelo.called("plain-file|plain_file_open_confirmed").map((c) => c.args), [{ path: "/home/me/Tide.md" }]);

    // Switched off meanwhile: the question again, not an error.
    kelo.on("plain-file|plain_file_open_confirmed", fails("gate_off"));
    await flow.open();
    assert.equal(flow.askGate.value, true);
    assert.equal(flow.error.value, null);
    kelo.on("plain-file|plain_file_open_confirmed", fails("too_large"));
    await flow.allowAndOpen();
    assert.equal(flow.error.value, "The file is larger than 64 MiB.");
    // A cancelled dialog opens nothing.
    kelo.on("dialog|open", null);
    await flow.open();
    assert.equal(kelo.called("plain-file|plain_file_open_confirmed").length, 3);
  });
});

describe("the recovery sheet", () => {
  test("nothing is written before the confirmation; then the sheet goes to the file the person picks", async () => {
    const kelo = new FakeKelo().on("dialog|save", "/home/me/sheet.txt").on("secret-export|save_secret_text", null);
    const flow = new SecretExportFlow(createClient(kelo));
    const sheet = { vault: "Garden", accountNumber: " 1234-5678 ", phrase: "  Alpha  beta\ngamma " };
    assert.equal(SecretExportFlow.ready(sheet, false), false);
    assert.equal(SecretExportFlow.ready({ ...sheet, phrase: " " }, true), false);
    assert.equal(await flow.save(sheet, false), false);
    assert.equal(kelo.calls.length, 0);
    assert.equal(await flow.save(sheet, true), true);
    const call = kelo.called("secret-export|save_secret_text")[0]!;
    assert.equal(call.args["path"], "/home/me/sheet.txt");
    assert.equal(call.args["contents"], sheetText(sheet));
    assert.match(sheetText(sheet), /^Kelo recovery sheet\n\nVault: Garden\nAccount number: 1234-5678\n\nRecovery phrase:\n 1\. alpha\n 2\. beta\n 3\. gamma\n/);
    assert.equal(flow.written.value, "/home/me/sheet.txt");

    kelo.on("secret-export|save_secret_text", fails("InvalidDestination"));
    assert.equal(await flow.save(sheet, true), false);
    assert.match(flow.task.error.value ?? "", /outside Kelo's own data/);
  });

  test("a typed sheet is written only once the back end found that it recovers this vault", async () => {
    const sheet = { vault: "Garden", accountNumber: "123", phrase: "not my phrase" };
    const faults: [SheetFault, RegExp][] = [
      [{ fault: "AccountNumberInvalid" }, /not an account number/],
      [{ fault: "AccountNumberOfAnotherVault" }, /not this vault's/],
      [{ fault: "PhraseWordCount", words: 3 }, /24 words; this one has 3/],
      [{ fault: "PhraseUnknownWord", words: 5 }, /Word 5 of the phrase/],
      [{ fault: "PhraseDoesNotOpen" }, /does not open this vault/],
    ];
    for (const [fault, words] of faults) {
      const kelo = new FakeKelo()
        .on("vault-recover|check_recovery_sheet", fault)
        .on("dialog|save", "/home/me/sheet.txt")
        .on("secret-export|save_secret_text", null);
      const flow = new SecretExportFlow(createClient(kelo));
      assert.equal(await flow.save(sheet, true, { vaultId: "v1" }), false);
      assert.match(flow.task.error.value ?? "", words);
      assert.match(flow.task.error.value ?? "", /Nothing was saved/);
      assert.deepEqual(kelo.called("vault-recover|check_recovery_sheet")[0]!.args, {
        vaultId: "v1",
        accountNumber: "123",
        phrase: "not my phrase",
      });
      assert.equal(kelo.called("dialog|save").length, 0, fault.fault);
      assert.equal(kelo.called("secret-export|save_secret_text").length, 0, fault.fault);
    }
    const kelo = new FakeKelo()
      .on("vault-recover|check_recovery_sheet", null)
      .on("dialog|save", "/home/me/sheet.txt")
      .on("secret-export|save_secret_text", null);
    const flow = new SecretExportFlow(createClient(kelo));
    assert.equal(await flow.save(sheet, true, { vaultId: "v1" }), true);
    assert.equal(kelo.called("secret-export|save_secret_text").length, 1);
    assert.equal(flow.task.error.value, null);
  });
});
