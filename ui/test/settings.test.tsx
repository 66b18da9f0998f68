import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import { byRole, doc, find, type, unnamedControls, waitFor, win } from "./dom";
import "./dom-extra";
import { render } from "preact";
import { EditorState } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { createClient } from "../src/api/client";
import { AppModel } from "../src/state/app";
import { NoteListModel } from "../src/state/notes-list";
import { App } from "../src/ui/App";
import { markdownParser } from "../src/editor/markdown";
import { applyAppearance } from "../src/state/appearance";
import type { McpExternalAccessView, Prefs } from "../src/api/settings";
import { dailyText, formatDailyDate, renderTemplate, todaysNote } from "../src/state/daily";
import { settingsExtensions } from "../src/editor/settings";
import { activePrefs, PrefsModel } from "../src/state/prefs";
import { lastUsedText, reachText } from "../src/ui/settings/sections/CliSection";
import type { CliAccessState } from "../src/api/commands";
import { SpellChecker } from "../src/spell/checker";
import { checkableWords } from "../src/spell/words";
import { FakeKelo, VAULT_A, fails, summary } from "./fake-kelo";
import { EDITING_ACTIONS } from "../src/state/actions";

const editingIds = () => EDITING_ACTIONS.map((a) => a.id);
import { memory } from "./helpers";
import { openNoteId } from "../src/state/open-note";
import { workspaceText } from "../src/state/workspace";

/** The record of a vault nobody changed the settings of. */
export function defaults(): Prefs {
  return {
    screen_capture_protection: true,
    show_note_timestamps: true,
    reminders_enabled: true,
    ribbon_items: null,
    ribbon_visible: true,
    right_panel_active_tab: null,
    right_panel_hidden_tabs: [],
    right_panel_tab_order: [],
    reminder_horizon_days: null,
    reminder_show_text: true,
    show_task_marker: true,
    deliberate_folders: [],
    developer_mode: false,
    device_names: {},
    auto_lock_seconds: null,
    ai_provider: null,
    ai_provider_consent: null,
    ai_provider_model: null,
    auto_tag_enabled: false,
    custom_theme: null,
    daily_date_format: null,
    daily_folder: null,
    daily_template: null,
    date_format: null,
    favorites: [],
    active_workspace: null,
    ai_enabled: false,
    ai_excluded_folders: [],
    archive_disabled: null,
    archived_folders: [],
    deliberate_attachment_folders: [],
    attachment_compression_enabled: true,
    attachment_ocr_enabled: true,
    editor_layout: null,
    editor_line_numbers: null,
    editor_content_width: null,
    editor_default_view_mode: null,
    editor_focus_dim_inactive: null,
    editor_focus_typewriter: null,
    editor_font_family: null,
    editor_line_spacing: null,
    editor_text_size: null,
    editor_vim_mode: null,
    editor_toolbar_order: [],
    editor_toolbar_hidden: [],
    editor_slash_order: [],
    editor_slash_hidden: [],
    keymap: {},
    theme: null,
    time_format: null,
    timezone: null,
    transcription_enabled: true,
    folder_notes_enabled: false,
    hidden_bar_items: [],
    home_cards: null,
    home_open_on_start: false,
    bar_items_order: [],
    calendar_settings: {},
    chat_history_budget: null,
    cli_enabled: false,
    cli_excluded_folders: [],
    cli_rate_limit_disabled: null,
    icon: null,
    item_colors: {},
    item_order: {},
    folder_icons: {},
    label: null,
    mcp_connections: {},
    mcp_write_requests: [],
    meeting_ai_prompt: null,
    new_note_location: null,
    new_note_location_folder: null,
    spell_enabled: null,
    spell_languages: [],
    startup_open: null,
    startup_open_note: null,
    periodic_notes: {},
    saved_views: [],
    view_order: [],
    view_approvals: {},
    color_groups: [],
  };
}

/** An unlocked vault whose settings the fake keeps: every setter answers null. */
function emptyAccess(): McpExternalAccessView {
  return { connections: [], folders: [], noteCount: 0, writeRequests: [], readBudget: { notesPerWindow: 300, windowSeconds: 900 }, toolCatalog: [] };
}

function backend(record: Prefs) {
  const kelo = new FakeKelo()
    .on("vault-unlock|vault_list", [summary(VAULT_A, "Home")])
    .on("vault-unlock|vault_active_id", VAULT_A)
    .on("vault-unlock|vault_is_unlocked", true)
    .on("vault-unlock|vault_storage_health", { state: "healthy" })
    .on("vault-unlock|report_user_activity", null)
    .on("notes|note_list", [])
    .on("notes|note_titles_batch", [])
    // A fresh object each time, as the bridge's JSON gives.
    .on("prefs|prefs_read", () => JSON.parse(JSON.stringify(record)) as Prefs)
    .on("prefs|ai_provider_has_key", false)
    .on("themes|themes_list", [])
    .on("mcp|mcp_external_access", () => emptyAccess())
    .on("mcp|mcp_grant_preview", { noteCount: 0, folderCount: 0, excludedCount: 0, excludedFolders: [], folders: [] })
    .on("spell|spell_set_active_languages", null)
    .on("update|update_get_auto_check", false);
  return kelo;
}

let root: HTMLElement | null = null;
function mount(kelo: FakeKelo): AppModel {
  if (root) render(null, root);
  doc.body.textContent = "";
  root = doc.createElement("div");
  doc.body.appendChild(root);
  const app = new AppModel(createClient(kelo), memory());
  app.start();
  render(<App app={app} />, root);
  void app.boot();
  return app;
}

after(() => {
  if (root) render(null, root);
  activePrefs.value = null;
});

function setting(id: string): HTMLElement {
  const el = doc.querySelector<HTMLElement>(`[data-setting="${id}"]`);
  assert.ok(el, `the control ${id}`);
  return el;
}

function control<T extends HTMLElement>(id: string, selector = "input, select, textarea"): T {
  const el = setting(id).querySelector<T>(selector);
  assert.ok(el, `the input of ${id}`);
  return el;
}

function change(el: HTMLElement, value?: string): void {
  if (value !== undefined) (el as HTMLInputElement).value = value;
  el.dispatchEvent(new win.Event("change", { bubbles: true }) as unknown as Event);
}

function click(el: HTMLElement): void {
  (el as HTMLInputElement).checked = !(el as HTMLInputElement).checked;
  el.dispatchEvent(new win.Event("change", { bubbles: true }) as unknown as Event);
}

function save(id: string, value: string): void {
  const input = control<HTMLInputElement>(id, "input, textarea");
  type(input, value);
  input.closest("form")!.dispatchEvent(new win.Event("submit", { bubbles: true, cancelable: true }) as unknown as Event);
}

async function openSettings(record: Prefs): Promise<{ kelo: FakeKelo; app: AppModel }> {
  const kelo = backend(record);
  const app = mount(kelo);
  (await find("button", "Settings")).click();
  await waitFor(() => doc.querySelector("[data-setting=theme]"), "the settings page");
  return { kelo, app };
}

describe("settings controls", () => {
  // Each control: what it shows of a record, what a change sends.
  const cases: {
    name: string;
    record?: Partial<Prefs>;
    shown?: [id: string, value: string | boolean];
    act: () => void | Promise<void>;
    sent: [key: string, args: Record<string, unknown>];
  }[] = [
    {
      name: "theme",
      record: { theme: "light" },
      shown: ["theme", "light"],
      act: () => change(control("theme"), "dark"),
      sent: ["prefs|set_theme", { theme: "dark" }],
    },
    {
      name: "theme back to the system's",
      record: { theme: "dark" },
      act: () => change(control("theme"), "\u0000none"),
      sent: ["prefs|set_theme", { theme: null }],
    },
    {
      name: "text size",
      shown: ["text-size", "\u0000none"],
      act: () => change(control("text-size"), "17"),
      sent: ["prefs|set_editor_text_size", { value: "17" }],
    },
    {
      name: "line numbers",
      record: { editor_line_numbers: null },
      shown: ["line-numbers", false],
      act: () => click(control("line-numbers")),
      sent: ["prefs|set_editor_line_numbers", { enabled: true }],
    },
    {
      name: "vim keys",
      act: () => click(control("vim-mode")),
      sent: ["prefs|set_editor_vim_mode", { enabled: true }],
    },
    {
      name: "archiving, stored as its opposite",
      shown: ["archive", true],
      act: () => click(control("archive")),
      sent: ["prefs|set_archive_disabled", { enabled: true }],
    },
    {
      name: "command-line rate limit, stored as its opposite",
      act: () => click(control("cli-rate")),
      sent: ["prefs|set_cli_rate_limit_disabled", { disabled: true }],
    },
    {
      name: "ribbon",
      act: () => click(control("ribbon-visible")),
      sent: ["prefs|set_ribbon_visible", { visible: false }],
    },
    {
      name: "daily folder",
      record: { daily_folder: "Journal/" },
      shown: ["daily-folder", "Journal/"],
      act: () => save("daily-folder", "Days"),
      sent: ["prefs|set_daily_folder", { folder: "Days" }],
    },
    {
      name: "daily folder, never set, shows the standard one",
      shown: ["daily-folder", "Daily/"],
      act: () => save("daily-format", "DD.MM.YYYY"),
      sent: ["prefs|set_daily_date_format", { format: "DD.MM.YYYY" }],
    },
    {
      name: "time zone emptied is cleared",
      record: { timezone: "Europe/Berlin" },
      shown: ["timezone", "Europe/Berlin"],
      act: () => save("timezone", ""),
      sent: ["prefs|set_timezone", { value: null }],
    },
    {
      name: "auto-lock, shown within what the back end keeps",
      record: { auto_lock_seconds: 5 },
      shown: ["auto-lock", "30"],
      act: () => change(control("auto-lock"), "600"),
      sent: ["prefs|set_auto_lock_timeout", { seconds: 600 }],
    },
    {
      name: "a folder added to a set",
      act: () => save("archived-folders", "Old"),
      sent: ["prefs|set_archived_folders", { mutation: { add: ["Old"] } }],
    },
    {
      name: "a folder removed from a set",
      record: { cli_excluded_folders: ["Private"] },
      act: async () => (await find("button", "Remove Private")).click(),
      sent: ["prefs|set_cli_excluded_folders", { mutation: { remove: ["Private"] } }],
    },
    {
      name: "what opens at start",
      act: () => change(control("startup-open"), "home"),
      sent: ["prefs|set_startup_open", { mode: "home", note: null }],
    },
    {
      name: "the note list hidden beside a note",
      record: { editor_layout: { left_width: 300, right_width: 0, left_collapsed: false, right_collapsed: false } },
      act: () => click(control("layout-left-hidden")),
      sent: ["prefs|set_editor_layout", { layout: { left_width: 300, right_width: 0, left_collapsed: true, right_collapsed: false } }],
    },
    {
      name: "a sidebar entry hidden",
      act: () => click(doc.getElementById("bar-shown-tags") as HTMLElement),
      sent: ["prefs|set_hidden_bar_items", { items: ["tags"] }],
    },
    {
      name: "a ribbon button moved",
      record: { ribbon_items: ["new-note", "today", "search"] },
      act: async () => (await find("button", "Move Today's note up")).click(),
      sent: ["prefs|set_ribbon_items", { items: ["today", "new-note", "search"] }],
    },
    {
      name: "a home card added",
      record: { home_cards: [] },
      act: async () => (await find("button", "Add the Recent notes card")).click(),
      sent: ["prefs|set_home_cards", { cards: [{ id: "recent", kind: "recent" }] }],
    },
    {
      name: "a calendar setting",
      act: () => save("calendar-day_reminder_anchor", "08:30"),
      sent: ["prefs|set_calendar_setting", { setting: "day_reminder_anchor", value: "08:30" }],
    },
    {
      name: "a weekly note setting",
      act: () => save("periodic-weekly-folder", "Weeks"),
      sent: ["prefs|set_periodic_note_setting", { period: "weekly", setting: "folder", value: "Weeks" }],
    },
    {
      name: "a toolbar item hidden",
      record: { editor_toolbar_hidden: ["format.code"] },
      shown: ["toolbar-hidden", true],
      act: () => click(doc.getElementById("toolbar-shown-format.bold") as HTMLElement),
      sent: ["prefs|set_editor_toolbar_hidden", { items: ["format.code", "format.bold"] }],
    },
    {
      name: "a slash menu item shown again",
      record: { editor_slash_hidden: ["insert.table"] },
      act: () => click(doc.getElementById("slash-shown-insert.table") as HTMLElement),
      sent: ["prefs|set_editor_slash_hidden", { items: [] }],
    },
    {
      name: "a toolbar item moved, after the ones the order names",
      record: { editor_toolbar_order: ["format.italic"] },
      act: () => (setting("toolbar-order").querySelector("[aria-label='Move Bold up']") as HTMLElement).click(),
      sent: ["prefs|set_editor_toolbar_order", { order: ["format.bold", "format.italic", ...editingIds().filter((id) => id !== "format.bold" && id !== "format.italic")] }],
    },
    {
      name: "a command's keys rebound by pressing them",
      act: async () => {
        (await find("button", "Change the keys of Bold")).click();
        const rec = await find("button", "Press the new keys for Bold");
        rec.dispatchEvent(new win.KeyboardEvent("keydown", { key: "Shift", shiftKey: true, bubbles: true }) as unknown as Event);
        rec.dispatchEvent(new win.KeyboardEvent("keydown", { key: "M", ctrlKey: true, shiftKey: true, bubbles: true }) as unknown as Event);
      },
      sent: ["prefs|set_keymap_binding", { commandId: "format.bold", chords: ["Ctrl+Shift+M"] }],
    },
    {
      name: "a command's keys back to their defaults",
      record: { keymap: { "format.bold": ["Ctrl+Shift+M"] } },
      act: async () => (await find("button", "Reset the keys of Bold")).click(),
      sent: ["prefs|set_keymap_binding", { commandId: "format.bold", chords: null }],
    },
    {
      name: "a command unbound",
      act: async () => (await find("button", "Remove the keys of Lock the vault")).click(),
      sent: ["prefs|set_keymap_binding", { commandId: "vault.lock", chords: [] }],
    },
    {
      name: "spelling languages",
      record: { spell_enabled: true },
      act: () => click(doc.getElementById("spell-lang-de") as HTMLElement),
      sent: ["prefs|set_spell_languages", { mutation: { add: ["en-US", "de"], remove: [] } }],
    },
  ];

  for (const c of cases) {
    test(c.name, async () => {
      const { kelo } = await openSettings({ ...defaults(), ...c.record });
      if (c.shown) {
        const [id, want] = c.shown;
        const el = control<HTMLInputElement>(id);
        if (typeof want === "boolean") assert.equal(el.checked, want, `${id} shows the record`);
        else assert.equal(el.value, want, `${id} shows the record`);
      }
      const reads = kelo.called("prefs|prefs_read").length;
      kelo.on(c.sent[0], null);
      await c.act();
      await waitFor(() => kelo.called(c.sent[0]).length > 0, c.sent[0]);
      assert.deepEqual(kelo.called(c.sent[0]).at(-1)?.args, c.sent[1]);
      // What is shown afterwards is what the back end kept.
      await waitFor(() => kelo.called("prefs|prefs_read").length > reads, "the record read again");
    });
  }

  test("two commands on one chord are shown as a conflict on both", async () => {
    await openSettings({ ...defaults(), keymap: { "format.code": ["Ctrl+B"] } });
    const row = (id: string) => doc.querySelector(`tr[data-command="${id}"]`)?.textContent ?? "";
    await waitFor(() => row("format.code").includes("also bound"), "the conflict");
    assert.match(row("format.code"), /Ctrl\+B is also bound to “Bold”/);
    assert.match(row("format.bold"), /Ctrl\+B is also bound to “Inline code”/);
    assert.doesNotMatch(row("format.italic"), /also bound/);
  });

  test("every control has a name", async () => {
    await openSettings({ ...defaults(), mcp_connections: {}, device_names: { ab12cd34ef: "Laptop" } });
    const unnamed = unnamedControls().filter((h) => !h.startsWith("<select"));
    assert.deepEqual(unnamed, []);
  });

  test("spell checking switched on tells the back end its languages", async () => {
    const record = defaults();
    const { kelo } = await openSettings(record);
    kelo.on("prefs|set_spell_enabled", () => {
      record.spell_enabled = true;
      return null;
    });
    click(control("spell-enabled"));
    await waitFor(() => kelo.called("spell|spell_set_active_languages").length > 0, "the active languages");
    assert.deepEqual(kelo.called("prefs|set_spell_enabled")[0]?.args, { enabled: true });
    assert.deepEqual(kelo.called("spell|spell_set_active_languages")[0]?.args, { langs: ["en-US"] });
  });
});

describe("the command-line row", () => {
  test("how long ago the bridge was used, in words", () => {
    const cases: [number | null, string][] = [
      [null, "Not used since Kelo started."],
      [0, "Last used 0 seconds ago."],
      [1, "Last used 1 second ago."],
      [59, "Last used 59 seconds ago."],
      [60, "Last used 1 minute ago."],
      [3599, "Last used 59 minutes ago."],
      [7200, "Last used 2 hours ago."],
    ];
    for (const [secs, text] of cases) assert.equal(lastUsedText(secs), text, String(secs));
  });

  async function openWith(answer: unknown): Promise<FakeKelo> {
    const kelo = backend(defaults());
    if (answer !== undefined) kelo.on("cli-bridge|cli_access_state", answer);
    mount(kelo);
    (await find("button", "Settings")).click();
    await waitFor(() => doc.querySelector("[data-setting=theme]"), "the settings page");
    await waitFor(() => kelo.called("cli-bridge|cli_access_state").length > 0, "the state asked for");
    return kelo;
  }
  const row = () => doc.querySelector<HTMLElement>("[data-setting=cli-access]");

  test("shows the back end's state: what is installed, and whether its folder is on PATH", async () => {
    const dir = "/home/ada/.local/bin";
    const both = (installed: [boolean, boolean], onPath: [boolean, boolean]) => [
      { name: "kelo", installed: installed[0], on_path: onPath[0] },
      { name: "kelo-mcp", installed: installed[1], on_path: onPath[1] },
    ];
    const cases: { state: CliAccessState; text: string }[] = [
      {
        state: { last_used_secs_ago: 3, command_on_path: false, shim_dir: dir, shim_dir_on_path: false, programs: both([true, true], [false, false]) },
        text: `Kelo puts kelo and kelo-mcp in ${dir}, which is not on your PATH: add that folder to your PATH to run them by name.`,
      },
      {
        state: { last_used_secs_ago: 3, command_on_path: true, shim_dir: dir, shim_dir_on_path: true, programs: both([true, true], [true, true]) },
        text: `kelo and kelo-mcp run by name: ${dir} is on your PATH.`,
      },
      {
        state: { last_used_secs_ago: 3, command_on_path: false, shim_dir: dir, shim_dir_on_path: true, programs: both([false, true], [false, true]) },
        text: `kelo is not installed with this copy of Kelo. kelo-mcp runs by name: ${dir} is on your PATH.`,
      },
      {
        state: { last_used_secs_ago: 3, command_on_path: false, shim_dir: dir, shim_dir_on_path: true, programs: both([true, true], [false, true]) },
        text: `${dir} is on your PATH, but kelo is not there yet: Kelo puts it there when it starts.`,
      },
      {
        state: { last_used_secs_ago: 3, command_on_path: true, shim_dir: dir, shim_dir_on_path: false, programs: both([true, true], [true, true]) },
        text: "kelo and kelo-mcp run by name.",
      },
      { state: { last_used_secs_ago: 3, command_on_path: false, shim_dir: null }, text: "The kelo command is not on your PATH." },
    ];
    for (const c of cases) assert.equal(reachText(c.state), c.text, JSON.stringify(c.state));

    await openWith(cases[0]!.state);
    await waitFor(() => row(), "the row");
    assert.match(row()!.textContent ?? "", /Last used 3 seconds ago\./);
    assert.ok((row()!.textContent ?? "").includes(cases[0]!.text));

    await openWith({ ...cases[1]!.state, last_used_secs_ago: null });
    await waitFor(() => row()?.textContent?.includes("Not used since Kelo started."), "the row");
    assert.ok((row()!.textContent ?? "").includes(cases[1]!.text));
  });

  test("nothing when the state cannot be read", async () => {
    await openWith(undefined);
    assert.equal(row(), null);
  });
});

describe("the frame follows the settings", () => {
  test("sidebar order and hidden entries, ribbon, favourites, and the home page at start", async () => {
    const note = "0193aaaa-0000-7000-8000-000000000002";
    const record: Prefs = {
      ...defaults(),
      bar_items_order: ["settings", "tasks"],
      hidden_bar_items: ["tags", "settings"],
      ribbon_items: ["today", "settings"],
      favorites: [note],
      startup_open: "home",
      home_cards: [{ id: "f", kind: "favorites", span: 2 }],
    };
    const kelo = backend(record)
      .on("notes|note_list", [note])
      .on("notes|note_titles_batch", [{ Ok: { note_uuid: note, frontmatter_bytes: null, first_h1_line: "# Groceries" } }]);
    mount(kelo);
    await waitFor(() => doc.querySelector("main[aria-label=Home]"), "the home page at start");
    const bar = () => Array.from(doc.querySelectorAll("nav .sidebar-scroll .nav button")).map((b) => b.textContent);
    // The settings are never hidden: the way back to them stays.
    assert.deepEqual(bar().slice(0, 3), ["Settings", "Tasks", "Home"]);
    // Search stays above the pages that scroll, beside the ribbon.
    assert.deepEqual(
      Array.from(doc.querySelectorAll("nav .sidebar-top button")).map((b) => b.textContent),
      ["Today's note", "Open the settings", "Search"],
    );
    assert.ok(!bar().includes("Tags"));
    const ribbon = Array.from(doc.querySelectorAll("[role=toolbar] button")).map((b) => b.textContent);
    assert.deepEqual(ribbon, ["Today's note", "Open the settings"]);
    await waitFor(() => doc.querySelector(".favorites button")?.textContent === "Groceries", "the favourite's title");
    assert.deepEqual(
      Array.from(doc.querySelectorAll(".home-card h2")).map((h) => h.textContent),
      ["Favourites"],
    );
    record.ribbon_visible = false;
    kelo.emit("kelo://prefs-changed", null);
    await waitFor(() => !doc.querySelector("[role=toolbar]"), "the ribbon hidden");
  });
});

describe("what opens at start", () => {
  const LAST = "0193aaaa-0000-7000-8000-0000000000a1";
  const OTHER = "0193aaaa-0000-7000-8000-0000000000a2";
  const CHOSEN = "0193aaaa-0000-7000-8000-0000000000a3";
  const TODAY = "0193aaaa-0000-7000-8000-0000000000a4";
  const cases: { mode: string | null; note?: string; opens: string | null; windows: string[]; page: string }[] = [
    { mode: null, opens: LAST, windows: [OTHER], page: "Notes" },
    { mode: "home", opens: null, windows: [], page: "Home" },
    { mode: "today", opens: TODAY, windows: [], page: "Notes" },
    { mode: "note", note: CHOSEN, opens: CHOSEN, windows: [], page: "Notes" },
    // A chosen-note mode whose note was never chosen opens what was open last time.
    { mode: "note", opens: LAST, windows: [OTHER], page: "Notes" },
  ];
  for (const c of cases)
    test(`${c.mode ?? "the default"}${c.note ? " with its note" : ""}`, async () => {
      openNoteId.value = null;
      const kelo = backend({ ...defaults(), startup_open: c.mode, startup_open_note: c.note ?? null, daily_folder: "" })
        .on("workspace|workspace_read", workspaceText({ open: LAST, tabs: [LAST], windows: [OTHER], split: null }))
        .on("workspace|workspace_stage", null)
        .on("detached-window|detached_window_open", null)
        .on("live|live_session_open", fails("Malformed"))
        .on("notes|note_read", (a: Record<string, unknown>) => `# ${a["noteId"] === TODAY ? "today" : "a note"}\n`)
        .on("notes|note_create", TODAY);
      mount(kelo);
      await waitFor(() => doc.querySelector(`main[aria-label=${c.page}]`), `the ${c.page} page`);
      const read = () => kelo.called("notes|note_read").map((x) => x.args["noteId"]);
      if (c.opens !== null) await waitFor(() => read().includes(c.opens), "the note open");
      else await new Promise((r) => setTimeout(r, 50));
      assert.deepEqual([...new Set(read())], c.opens === null ? [] : [c.opens]);
      await waitFor(() => kelo.called("detached-window|detached_window_open").length === c.windows.length, "the windows");
      assert.deepEqual(kelo.called("detached-window|detached_window_open").map((x) => x.args["noteId"]), c.windows);
    });
});

describe("refusals", () => {
  test("beside the control that was refused, in words, and named by it", async () => {
    const { kelo } = await openSettings(defaults());
    kelo.on("prefs|set_daily_template", fails("InvalidValue"));
    kelo.on("prefs|set_daily_folder", fails("SlotNotUnlocked"));
    kelo.on("prefs|set_theme", fails("Io", "NoSpace"));
    change(control("daily-template"), "\u0000none");
    save("daily-folder", "Days");
    change(control("theme"), "dark");
    const within = (id: string) => setting(id).querySelector("[role=alert]")?.textContent ?? "";
    await waitFor(() => within("daily-template") && within("daily-folder") && within("theme"), "three refusals");
    assert.match(within("daily-template"), /not a note id/);
    assert.match(within("daily-folder"), /Unlock the vault first/);
    assert.match(within("theme"), /disk is full/);
    const select = control("daily-template");
    const err = setting("daily-template").querySelector("[role=alert]")!;
    assert.ok(select.getAttribute("aria-describedby")?.split(" ").includes(err.id));
    assert.equal(select.getAttribute("aria-invalid"), "true");
    // The other controls stay clean.
    assert.equal(within("text-size"), "");
    // A later success takes the refusal away.
    kelo.on("prefs|set_theme", null);
    change(control("theme"), "dark");
    await waitFor(() => within("theme") === "", "the refusal gone");
  });

  test("a theme that fails validation is refused with the reason", async () => {
    const { kelo } = await openSettings(defaults());
    kelo.on("themes|themes_import", fails("Invalid", { kind: "LowContrast", key: "--ink-1", against: "--paper", ratio: "1.20", min: "4.50" }));
    type(await find("textbox", "Theme name"), "Fog");
    type(await find("textbox", "Theme colours (JSON)"), '{"--paper":"#eee"}');
    (await find("button", "Add theme")).click();
    const form = setting("theme-import");
    await waitFor(() => form.querySelector("[role=alert]")?.textContent, "the refusal");
    assert.equal(
      form.querySelector("[role=alert]")?.textContent,
      "--ink-1 on --paper is too hard to read (contrast 1.20, at least 4.50 needed).",
    );
    assert.deepEqual(kelo.called("themes|themes_import")[0]?.args, { name: "Fog", paletteJson: '{"--paper":"#eee"}' });
  });
});

/** A stand-in for the root element: its data attributes and custom properties. */
function target() {
  const props = new Map<string, string>();
  return {
    dataset: {} as DOMStringMap,
    props,
    style: {
      setProperty: (k: string, v: string) => void props.set(k, v),
      removeProperty: (k: string) => {
        props.delete(k);
        return "";
      },
    },
  };
}

describe("what the page applies", () => {
  test("theme, custom palette, typography and side panels; cleared when unset", () => {
    const t = target();
    const palette = { "--paper": "#101010", "--ink-1": "#f0f0f0", "--accent": "#ff8800", "--_private": "x" };
    applyAppearance(
      t,
      {
        ...defaults(),
        theme: "amoled",
        custom_theme: "Ember",
        editor_text_size: "20",
        editor_layout: { left_width: 280, right_width: 0, left_collapsed: true, right_collapsed: false },
      },
      palette,
    );
    assert.equal(t.dataset["theme"], "amoled");
    assert.equal(t.props.get("--bg"), "#101010");
    assert.equal(t.props.get("--text"), "#f0f0f0");
    assert.equal(t.props.get("--paper"), "#101010");
    assert.equal(t.props.has("--_private"), false);
    assert.equal(t.props.get("--kelo-editor-font-size"), "20px");
    assert.equal(t.props.get("--kelo-left-width"), "280px");
    assert.equal(t.props.has("--kelo-right-width"), false);
    assert.equal(t.dataset["leftCollapsed"], "");

    // A size the page cannot read is left to the page's own.
    applyAppearance(t, { ...defaults(), editor_text_size: "huge" }, null);
    assert.equal(t.dataset["theme"], undefined);
    assert.deepEqual([...t.props.keys()], []);
    assert.equal(t.dataset["leftCollapsed"], undefined);
  });

  test("the back end's events read the settings and the themes again", async () => {
    const record = { ...defaults(), custom_theme: "Ember" };
    const kelo = new FakeKelo()
      .on("prefs|prefs_read", () => record)
      .on("themes|themes_list", [{ name: "Ember", palette: { "--paper": "#111" } }])
      .on("themes|themes_read", { "--paper": "#111" });
    const t = target();
    const m = new PrefsModel(createClient(kelo), t);
    m.start();
    await m.load();
    assert.equal(t.props.get("--bg"), "#111");
    kelo.on("themes|themes_read", { "--paper": "#222" });
    kelo.emit("kelo://themes-changed", null);
    await waitFor(() => t.props.get("--bg") === "#222", "the new palette");
    record.theme = "dark";
    kelo.emit("kelo://prefs-changed", null);
    await waitFor(() => t.dataset["theme"] === "dark", "the new theme");
    // An agent's apply or undo may have written a setting.
    record.theme = "light";
    kelo.emit("kelo://agent-notes-changed", null);
    await waitFor(() => t.dataset["theme"] === "light", "the theme after an agent's apply");
    // A chosen theme that no longer reads: the page's own colours, and why.
    kelo.on("themes|themes_read", fails("NotFound"));
    kelo.emit("kelo://themes-changed", null);
    await waitFor(() => !t.props.has("--bg"), "the palette dropped");
    assert.equal(m.paletteError.value, "That theme is no longer in this vault.");
    m.stop();
  });
});

describe("the look after a lock", () => {
  test("the vault's light or dark stays on the unlock screen, its custom palette does not", async () => {
    const kelo = new FakeKelo()
      .on("prefs|prefs_read", () => ({ ...defaults(), theme: "dark", custom_theme: "Ember" }))
      .on("themes|themes_list", [{ name: "Ember", palette: { "--paper": "#111" } }])
      .on("themes|themes_read", { "--paper": "#111" });
    const t = target();
    const m = new PrefsModel(createClient(kelo), t);
    await m.load();
    assert.equal(t.dataset["theme"], "dark");
    m.clear();
    assert.equal(t.dataset["theme"], "dark");
    assert.equal(t.props.has("--bg"), false);
    // A vault without a chosen theme follows the system again.
    kelo.on("prefs|prefs_read", () => ({ ...defaults(), theme: null }));
    await m.load();
    m.clear();
    assert.equal(t.dataset["theme"], undefined);
  });
});

describe("today's note", () => {
  const now = { year: 2026, month: 3, day: 7, weekday: 6, hour: 9, minute: 5 };

  test("date formats", () => {
    const rows: [string, string][] = [
      ["YYYY-MM-DD", "2026-03-07"],
      ["DD.MM.YY", "07.03.26"],
      ["dddd, D MMMM YYYY", "Saturday, 7 March 2026"],
      ["[Day] ddd M/D", "Day Sat 3/7"],
      ["YYYY [MM]", "2026 MM"],
    ];
    for (const [format, want] of rows) assert.equal(formatDailyDate(now, format), want, format);
  });

  test("made in the daily folder with the template, or found there", async () => {
    const created: string[] = [];
    const kelo = new FakeKelo()
      .on("notes|note_list", [])
      .on("notes|note_read", "---\ntitle: Template\n---\n# {{title}}\n\nWritten at {{time}} on {{weekday}}. {{unknown}}\n")
      .on("notes|note_create", (a: Record<string, unknown>) => {
        created.push(String(a["plaintext"]));
        return "0193aaaa-0000-7000-8000-000000000001";
      });
    const client = createClient(kelo);
    const list = new NoteListModel(client);
    const prefs = { ...defaults(), daily_folder: "Journal", daily_date_format: "DD.MM.YYYY", daily_template: "0193aaaa-0000-7000-8000-00000000000t" };
    const id = await todaysNote(client, prefs, list, now);
    assert.equal(id, "0193aaaa-0000-7000-8000-000000000001");
    assert.deepEqual(created, ['---\ntitle: "07.03.2026"\nfolder: Journal/\n---\n# 07.03.2026\n\nWritten at 09:05 on Saturday. {{unknown}}\n']);
    assert.deepEqual(kelo.called("notes|note_read")[0]?.args, { noteId: prefs.daily_template });
    // The second time it is found, not made again.
    assert.equal(await todaysNote(client, prefs, list, now), id);
    assert.equal(created.length, 1);
  });

  test("the standard folder and format when none is set; no template, no body", () => {
    assert.equal(dailyText(formatDailyDate(now, "YYYY-MM-DD"), ["Daily"], ""), '---\ntitle: "2026-03-07"\nfolder: Daily/\n---\n');
    assert.equal(renderTemplate("{{ date }} {{datetime}}", "T", now), "2026-03-07 2026-03-07 09:05");
  });
});

describe("spell checking", () => {
  test("the words checked: prose only", () => {
    const rows: [string, string[]][] = [
      ["Teh cat's toy, isn’t it? 42 x2", ["Teh", "cat's", "toy", "isn’t", "it", "x2"]],
      ["---\ntitle: Wrng\n---\nBody wrds", ["Body", "wrds"]],
      ["Run `cde here` then\n\n```\nfencd code\n```\nafter", ["Run", "then", "after"]],
      ["See [[Notte title]] and #tagg and https://exmple.org/pth ok", ["See", "and", "and", "ok"]],
      ["- [ ] task due:: tomorow done", ["task", "done"]],
      ["Ünïcödé wörds ß", ["Ünïcödé", "wörds", "ß"]],
    ];
    for (const [text, want] of rows) {
      const tree = markdownParser.parse(text);
      const start = text.startsWith("---\n") ? text.indexOf("---\n", 4) + 4 : 0;
      assert.deepEqual(
        checkableWords(text, 0, tree, start).map((w) => w.word),
        want,
        text,
      );
    }
    // Positions count from the slice's place in the note.
    const [w] = checkableWords("xx Wrd", 100, null, 0).slice(1);
    assert.deepEqual(w, { word: "Wrd", from: 103, to: 106 });
  });

  test("an answer to an older check is dropped; session-ignored words are never marked", async () => {
    const answers: ((v: unknown) => void)[] = [];
    const kelo = new FakeKelo().on("spell|spell_check", () => new Promise((r) => answers.push(r)));
    const checker = new SpellChecker(createClient(kelo));
    const first = checker.check([{ word: "teh", from: 0, to: 3 }], ["en-US"]);
    const second = checker.check([{ word: "wrod", from: 0, to: 4 }], ["en-US"]);
    await waitFor(() => answers.length === 2, "two checks sent");
    answers[0]!([{ word: "teh", misspelled: true, suggestions: ["the"] }]);
    answers[1]!([{ word: "wrod", misspelled: true, suggestions: [] }]);
    assert.equal(await first, null);
    assert.deepEqual(await second, [{ word: "wrod", from: 0, to: 4 }]);
    assert.deepEqual(kelo.called("spell|spell_check")[0]?.args, { words: ["teh"], langs: ["en-US"] });
  });

  test("Vim keys: a key edits as Vim says while the setting is on, and types nothing once it is off", async () => {
    const record = { ...defaults(), editor_vim_mode: true };
    const kelo = new FakeKelo().on("prefs|prefs_read", () => ({ ...record })).on("themes|themes_list", []);
    const m = new PrefsModel(createClient(kelo));
    await m.load();
    activePrefs.value = m;
    const parent = doc.createElement("div");
    doc.body.appendChild(parent);
    const view = new EditorView({ parent, state: EditorState.create({ doc: "abc", extensions: settingsExtensions() }) });
    const press = (key: string) =>
      view.contentDOM.dispatchEvent(new win.KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }) as unknown as Event);
    try {
      await waitFor(() => parent.querySelector(".cm-vimMode"), "Vim's mode on the editor");
      // Normal mode: "x" deletes the character under the cursor.
      press("x");
      assert.equal(view.state.doc.toString(), "bc");
      record.editor_vim_mode = false;
      await m.load();
      await waitFor(() => !parent.querySelector(".cm-vimMode"), "Vim's mode gone");
      press("x");
      assert.equal(view.state.doc.toString(), "bc");
    } finally {
      view.destroy();
      parent.remove();
      activePrefs.value = null;
    }
  });

  test("in the editor: marked as typed, and gone once added to the dictionary", async () => {
    const personal = new Set<string>();
    const record = { ...defaults(), spell_enabled: true, spell_languages: ["en-GB"] };
    const kelo = new FakeKelo()
      .on("prefs|prefs_read", () => record)
      .on("themes|themes_list", [])
      .on("spell|spell_check", (a: Record<string, unknown>) =>
        (a["words"] as string[]).map((word) => {
          const bad = word === "Kelo" && !personal.has(word);
          return { word, misspelled: bad, suggestions: bad ? ["Kilo", "Kelp"] : [] };
        }),
      )
      .on("spell|add_to_personal_dictionary", (a: Record<string, unknown>) => {
        personal.add(String(a["word"]));
        return null;
      });
    const m = new PrefsModel(createClient(kelo));
    await m.load();
    activePrefs.value = m;
    const parent = doc.createElement("div");
    doc.body.appendChild(parent);
    const view = new EditorView({ parent, state: EditorState.create({ doc: "", extensions: settingsExtensions() }) });
    try {
      view.dispatch({ changes: { from: 0, insert: "I like Kelo a lot" }, selection: { anchor: 0 } });
      const mark = () => parent.querySelector(".cm-misspelled");
      await waitFor(() => mark()?.textContent === "Kelo", "the mark");
      assert.deepEqual(kelo.called("spell|spell_check").at(-1)?.args, { words: ["I", "like", "Kelo", "a", "lot"], langs: ["en-GB"] });
      // The cursor in the word: not marked while it is typed.
      view.dispatch({ selection: { anchor: 9 } });
      await waitFor(() => !mark(), "no mark under the cursor");
      view.contentDOM.dispatchEvent(new win.KeyboardEvent("keydown", { key: ".", ctrlKey: true, bubbles: true }) as unknown as Event);
      const menu = await waitFor(() => doc.querySelector(".spell-menu button"), "the menu");
      const labels = Array.from(doc.querySelectorAll(".spell-menu button")).map((b) => b.textContent);
      assert.deepEqual(labels, ["Kilo", "Kelp", "Add to dictionary", "Ignore in this vault", "Ignore for this session"]);
      assert.ok(menu);
      (await find("button", "Add to dictionary")).click();
      await waitFor(() => !doc.querySelector(".spell-menu"), "the menu closed");
      view.dispatch({ selection: { anchor: 0 } });
      await waitFor(() => kelo.called("spell|spell_check").some((c) => personal.size > 0 && c.args["words"] !== undefined), "checked again");
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(mark(), null);
      assert.deepEqual(kelo.called("spell|add_to_personal_dictionary")[0]?.args, { word: "Kelo" });
    } finally {
      view.destroy();
      parent.remove();
      activePrefs.value = null;
    }
  });
});

describe("MCP connections", () => {
  test("shows what each program reads, sends the typed folders, and lists only the requests that can be allowed", async () => {
    const tools = ["note_search", "note_move"].map((verb) => ({ verb, enabled: verb !== "note_move", availableInBuild: true, isWrite: verb === "note_move" }));
    const access: McpExternalAccessView = {
      ...emptyAccess(),
      connections: [
        { name: "Claude", legacy: false, legacyFolders: [], excludedFolders: ["diary/", "later/"], staleExcludedFolders: ["later/"], writeFolders: ["inbox/"], approvedAt: 1, lastUsedAt: null, noteCount: 7, folderCount: 3, tools },
        { name: "Old", legacy: true, legacyFolders: ["notes/"], excludedFolders: [], staleExcludedFolders: [], writeFolders: [], approvedAt: 1, lastUsedAt: null, noteCount: 0, folderCount: 0, tools },
      ],
      writeRequests: [{ connection: "Claude", folder: "work/", requestedAt: 5, summary: "add a line", verb: "note_append", kind: "write" }],
    };
    const record = { ...defaults(), mcp_write_requests: [{ connection: "Gone", folder: "x/", requested_at: 9, summary: "", verb: "note_read", kind: "read" as const }] };
    const { kelo } = await openSettings(record);
    kelo.on("mcp|mcp_external_access", access);
    kelo.on("mcp|mcp_grant_preview", (args: Record<string, unknown>) => {
      const typed = args["excluded"] as string[];
      return { noteCount: 7 - typed.length, folderCount: 2, excludedCount: 1, excludedFolders: ["diary/"], folders: ["", "work/"] };
    });
    kelo.on("prefs|set_mcp_connection_grant", true);
    type(await find("textbox", "Program name"), "Zed");
    type(await find("textbox", "Folders to keep out, one a line"), "Diary\n\n  Later/Secrets ");
    const preview = () => doc.querySelector("[data-preview=mcp]")?.textContent ?? "";
    await waitFor(() => preview() === "It would read 5 notes in 2 folders, kept out of diary/.", "the preview");
    assert.deepEqual(kelo.called("mcp|mcp_grant_preview").at(-1)?.args, { excluded: ["Diary", "  Later/Secrets "] });
    (await find("button", "Approve")).click();
    await waitFor(() => kelo.called("prefs|set_mcp_connection_grant").length > 0, "the grant");
    // Every typed folder goes, also the one the preview found no folder for.
    assert.deepEqual(kelo.called("prefs|set_mcp_connection_grant")[0]?.args, {
      name: "Zed", excludedFolders: ["Diary", "  Later/Secrets "], writeFolders: [], disabledVerbs: [],
    });
    const programs = await waitFor(() => doc.querySelector("[aria-label='Connected programs']"), "the programs");
    const rows = [...programs.querySelectorAll("li > span")].map((e) => e.textContent);
    assert.deepEqual(rows, [
      "Claude reads 7 notes in 3 folders; kept out of diary/, later/ (no such folder yet); writes to inbox/; tools switched off: note_move",
      "Old must be approved again: it was given the folders notes/ and can read nothing now.",
    ]);
    // The exclusions are no wall against local programs, and the page says so.
    assert.match(doc.querySelector("[data-hint=mcp-boundary]")?.textContent ?? "", /not what a program that can run commands/);
    const requests = doc.querySelector("[aria-label='Access requests']")!;
    assert.deepEqual([...requests.querySelectorAll("li > span")].map((e) => e.textContent), ["Claude asks to write work/: add a line"]);
  });
});

describe("consent to send requests to a provider", () => {
  test("the box shows the stored consent; clicks grant and withdraw it, and What works follows", async () => {
    const record = { ...defaults(), ai_enabled: true, ai_provider: "openrouter" };
    const feature = (available: boolean, cause: string | null = null) => ({ available, cause });
    // The back end's answers: its stored form of a consent, and what its gate then allows.
    const kelo = backend(record)
      .on("prefs|set_ai_provider_consent", (args: Record<string, unknown>) => {
        const grantedFor = args["grantedFor"];
        record.ai_provider_consent = grantedFor === null ? null : `${String(grantedFor)}@device`;
        return null;
      })
      .on("local-inference|ai_capability_report", () => {
        const granted = record.ai_provider_consent === "openrouter@device";
        return {
          compiled: true,
          backend_id: granted ? "remote" : "ondevice",
          backend_class: granted ? "remote" : "in_process_local",
          generation: granted ? feature(true) : feature(false, "consent_missing"),
          transcription: feature(false, "no_model"),
          auto_tag: feature(false, "no_model"),
        };
      });
    mount(kelo);
    (await find("button", "Settings")).click();
    const box = () => byRole("checkbox", "Send notes to this provider when I ask the assistant") as HTMLInputElement | null;
    const works = () => doc.querySelector(".what-works")?.textContent ?? "";
    await waitFor(() => box() && /may not be used until you allow Kelo/.test(works()), "the box and the report");
    assert.equal(box()!.checked, false);

    box()!.click();
    await waitFor(() => box()?.checked && /Requests go to the chosen provider/.test(works()), "consent shown as given");
    assert.deepEqual(kelo.called("prefs|set_ai_provider_consent").at(-1)?.args, { grantedFor: "openrouter" });
    assert.match(works(), /Text generation: available\./);

    // A second click withdraws: the gate then refuses the provider again.
    box()!.click();
    await waitFor(() => box() && !box()!.checked && /may not be used until you allow Kelo/.test(works()), "consent withdrawn");
    assert.deepEqual(kelo.called("prefs|set_ai_provider_consent").at(-1)?.args, { grantedFor: null });
    assert.equal(record.ai_provider_consent, null);
    assert.match(works(), /Requests go to the built-in engine on this computer/);
  });
});

describe("the assistant for a newcomer", () => {
  test("the Assistant page says when AI is off; tag suggestions are switched on under AI", async () => {
    const record = defaults();
    const kelo = backend(record)
      .on("prefs|set_ai_enabled", (args: Record<string, unknown>) => ((record.ai_enabled = args["enabled"] === true), null))
      .on("chats|chats_list", [])
      .on("vault-indices|vault_indices_notes", [])
      .on("agent|agent_preview_grant", { noteCount: 0, excludedCount: 0, unknownCount: 0, newTotal: 0 })
      .on("agent|agent_last_run", null)
      .on("local-inference|ai_capability_report", fails("MissingCommand"));
    mount(kelo);
    (await find("button", "Assistant")).click();
    const off = await waitFor(() => doc.querySelector("#assistant-off"), "the notice that AI is off");
    assert.match(off.textContent ?? "", /AI is switched off for this vault\. The agent, tag suggestions and a provider work only once/);

    (await find("button", "Settings")).click();
    const tags = await find("checkbox", "Suggest tags on this device");
    assert.equal(tags.closest("section")?.querySelector("h2")?.textContent, "AI");
    (await find("checkbox", "The assistant")).click();
    await waitFor(() => record.ai_enabled, "the assistant switched on");
    (await find("button", "Assistant")).click();
    await find("button", "Ask");
    await waitFor(() => doc.querySelector("#assistant-off") === null, "the notice gone");
  });
});

describe("what works on this computer", () => {
  test("each feature available or why not, in words, from the back end's report; asked again on demand", async () => {
    const feature = (available: boolean, cause: string | null = null) => ({ available, cause });
    let report = {
      compiled: true,
      backend_id: "ondevice",
      backend_class: "in_process_local",
      generation: feature(false, "no_model"),
      transcription: feature(true),
      auto_tag: feature(false, "no_model"),
    };
    const kelo = backend(defaults()).on("local-inference|ai_capability_report", () => report);
    mount(kelo);
    (await find("button", "Settings")).click();
    const items = () => [...doc.querySelectorAll("[aria-label='What works on this computer'] li")].map((li) => li.textContent);
    await waitFor(() => items().length === 3, "the report");
    assert.deepEqual(items(), [
      "Text generation: not available. No text model is chosen. Choose one under Models, or set a model server or provider.",
      "Transcription of recordings: available.",
      "Tag suggestions: not available. No tag model is installed on this computer. Download or choose one under Models.",
    ]);
    assert.match(doc.querySelector(".what-works")?.textContent ?? "", /Requests go to the built-in engine on this computer/);

    // A provider chosen without the consent: the built-in engine still answers.
    report = { ...report, generation: feature(false, "consent_missing") };
    (await find("button", "Check again")).click();
    await waitFor(() => /allow Kelo to send your requests/.test(items()[0] ?? ""), "the report asked again");
    report = { ...report, backend_id: "remote", backend_class: "remote", generation: feature(true) };
    (await find("button", "Check again")).click();
    await waitFor(() => items()[0] === "Text generation: available.", "the provider's report");
    assert.equal(kelo.called("local-inference|ai_capability_report").length, 3);
    assert.match(doc.querySelector(".what-works")?.textContent ?? "", /Requests go to the chosen provider/);
  });
});

describe("Settings → About", () => {
  const aboutText = () => doc.querySelector("[aria-label=Updates]")?.textContent ?? "";
  // What the updater answers, and what the section then shows and offers.
  const cases: { name: string; check: () => unknown; says: RegExp; buttons: string[]; alert?: RegExp }[] = [
    {
      name: "a build without a release host says so and offers no check",
      check: () => {
        throw "unsupported";
      },
      says: /cannot update itself: it was built without a release host/,
      buttons: [],
    },
    { name: "up to date", check: () => ({ kind: "up_to_date" }), says: /^Kelo is up to date\.$/, buttons: ["Check for updates"] },
    {
      name: "a newer version is offered with its install",
      check: () => ({ kind: "available", version: "1.4.0", notes: null }),
      says: /^Kelo 1\.4\.0 is available\.$/,
      buttons: ["Check for updates", "Install 1.4.0 and restart"],
    },
    {
      name: "an unreachable host is a failure, and the check stays",
      check: () => {
        throw "unreachable";
      },
      says: /^$/,
      buttons: ["Check for updates"],
      alert: /could not be reached/,
    },
  ];
  for (const c of cases)
    test(c.name, async () => {
      const { kelo } = await openSettings(defaults());
      kelo.on("update|update_check", c.check);
      (await find("button", "Check for updates")).click();
      await waitFor(() => kelo.called("update|update_check").length === 1 && aboutText() !== "Checking for updates…", "the check answered");
      await waitFor(() => c.says.test(aboutText()), `the About line to match ${c.says}`);
      const section = doc.querySelector("section[aria-labelledby=set-about]")!;
      assert.deepEqual(
        Array.from(section.querySelectorAll(".actions button")).map((b) => b.textContent),
        c.buttons,
      );
      assert.match(section.querySelector("[role=alert]")?.textContent ?? "", c.alert ?? /^$/);
    });

  test("a build that cannot update never shows the check while the page opens", async () => {
    // A control shown and then taken away moves the page under the person
    // (and leaves a window test holding an element that is gone).
    const kelo = backend(defaults())
      .on("update|update_get_auto_check", true)
      .on("update|update_check", () => {
        throw "unsupported";
      });
    mount(kelo);
    const shown: string[] = [];
    const offered = (n: Node) =>
      n.nodeType === 1 &&
      [n as Element, ...Array.from((n as Element).querySelectorAll("button, label"))].some((e) => /^Check for updates/.test(e.textContent ?? ""));
    const note = (records: MutationRecord[]) => {
      for (const r of records) for (const n of Array.from(r.addedNodes)) if (offered(n)) shown.push((n as Element).outerHTML);
    };
    const watch = new MutationObserver(note);
    watch.observe(doc.body, { childList: true, subtree: true });
    try {
      (await find("button", "Settings")).click();
      await waitFor(() => /cannot update itself/.test(aboutText()), "the build's answer");
      note(watch.takeRecords());
    } finally {
      watch.disconnect();
    }
    assert.deepEqual(shown, []);
    const section = doc.querySelector("section[aria-labelledby=set-about]")!;
    assert.equal(section.querySelectorAll("button, input").length, 0);
  });

  test("checking by itself is a device-wide choice, and on it checks as the page opens", async () => {
    const kelo = backend(defaults())
      .on("update|update_get_auto_check", true)
      .on("update|update_check", { kind: "up_to_date" })
      .on("update|update_set_auto_check", null);
    mount(kelo);
    (await find("button", "Settings")).click();
    await waitFor(() => aboutText() === "Kelo is up to date.", "the check made at once");
    const box = await find("checkbox", "Check for updates when this page opens");
    assert.equal((box as HTMLInputElement).checked, true);
    box.click();
    await waitFor(() => kelo.called("update|update_set_auto_check").length === 1, "the choice sent");
    assert.deepEqual(kelo.called("update|update_set_auto_check")[0]?.args, { enabled: false });
    await waitFor(() => !(byRole("checkbox", "Check for updates when this page opens") as HTMLInputElement).checked, "the box off");
  });
});
