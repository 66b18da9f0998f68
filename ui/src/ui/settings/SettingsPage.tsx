// The settings of the open vault: one section per group of settings, each
// control bound to its command.
import { useEffect, useState } from "preact/hooks";
import type { ArgsOf, CommandOf } from "../../api/commands";
import type { AppModel } from "../../state/app";
import { UNTITLED } from "../../state/notes-list";
import { useApp } from "../context";
import { ErrorLine, Heading, Progress } from "../common";
import { notesFor } from "../../state/app-notes";
import { CONTENT_WIDTHS, FONT_FAMILIES, LINE_SPACINGS, TEXT_SIZES } from "../../state/appearance";
import type { EditorLayout, HomeCard, Prefs } from "../../api/settings";
import { Choice, GroupError, OrderSetting, PrefsContext, SetSetting, TextSetting, Toggle, usePrefs, type Option } from "./controls";
import { DAILY_DEFAULT_FOLDER, DAILY_DEFAULT_FORMAT } from "../../state/daily";
import { favoriteTitle, RIBBON_ACTIONS, ribbonItems, useNoteList } from "./frame-parts";
import { prefsFor } from "../../state/prefs";
import { HOME_CARD_KINDS, homeCards } from "./HomePage";
import { spellLanguages, type PrefsCommandTaking, type PrefsModel } from "../../state/prefs";

/** The sidebar's entries a person can hide or move (the settings stay). */
export interface BarPage {
  page: string;
  title: string;
}

export const SPELL_LANGUAGES: Option[] = [
  ["en-US", "English (US)"],
  ["en-GB", "English (UK)"],
  ["bg", "Bulgarian"],
  ["ca", "Catalan"],
  ["de", "German"],
  ["es", "Spanish"],
  ["fa", "Persian"],
  ["fr", "French"],
  ["he", "Hebrew"],
  ["hu", "Hungarian"],
  ["it", "Italian"],
  ["ko", "Korean"],
  ["lt", "Lithuanian"],
  ["lv", "Latvian"],
  ["nl", "Dutch"],
  ["pl", "Polish"],
  ["pt", "Portuguese"],
  ["ro", "Romanian"],
  ["ru", "Russian"],
  ["sk", "Slovak"],
  ["sl", "Slovenian"],
  ["sv", "Swedish"],
].map(([value, label]) => ({ value: value ?? null, label: label ?? "" }));

/** Auto-lock times offered, in seconds; the back end keeps them within 30 s to an hour. */
export const AUTO_LOCK: Option[] = [
  { value: "30", label: "30 seconds" },
  { value: "60", label: "1 minute" },
  { value: "120", label: "2 minutes" },
  { value: "300", label: "5 minutes" },
  { value: "600", label: "10 minutes" },
  { value: "900", label: "15 minutes" },
  { value: "1800", label: "30 minutes" },
  { value: "3600", label: "1 hour" },
];

export function SettingsPage({ bar }: { bar: BarPage[] }) {
  const app = useApp();
  useNoteList();
  const m = prefsFor(app);
  const p = m.record.value;
  return (
    <PrefsContext.Provider value={m}>
      <div class="page settings">
        <Heading focus>Settings</Heading>
        {p === null ? (
          m.load$.error.value ? (
            <>
              <ErrorLine text={m.load$.error.value} />
              <button type="button" onClick={() => void m.load()}>
                Try again
              </button>
            </>
          ) : (
            <Progress label="Reading the settings…" />
          )
        ) : (
          <>
            <EditorSection p={p} />
            <LayoutSection p={p} bar={bar} app={app} />
            <NotesSection p={p} />
            <DailySection p={p} app={app} />
            <DatesSection p={p} />
            <CalendarSection p={p} />
            <AttachmentsSection p={p} />
            <AiSection p={p} />
            <McpSection p={p} />
            <CliSection p={p} />
            <SecuritySection p={p} app={app} />
            <IdentitySection p={p} />
          </>
        )}
      </div>
    </PrefsContext.Provider>
  );
}

function Section(props: { id: string; title: string; children: preact.ComponentChildren }) {
  return (
    <section aria-labelledby={`set-${props.id}`}>
      <h2 id={`set-${props.id}`}>{props.title}</h2>
      {props.children}
    </section>
  );
}

// One checkbox an item, each with its label.
function Checks(props: {
  idPrefix: string;
  items: { key: string; label: string; checked: boolean }[];
  onToggle: (key: string, checked: boolean) => void;
}) {
  return (
    <>
      {props.items.map((o) => {
        const id = `${props.idPrefix}${o.key}`;
        return (
          <div key={o.key}>
            <input
              id={id}
              type="checkbox"
              checked={o.checked}
              onChange={(e) => props.onToggle(o.key, (e.currentTarget as HTMLInputElement).checked)}
            />{" "}
            <label for={id}>{o.label}</label>
          </div>
        );
      })}
    </>
  );
}

function text<C extends CommandOf<"prefs">>(
  m: PrefsModel,
  id: string,
  command: C,
  args: (v: string | null) => ArgsOf<"prefs", C>,
  invalid?: string,
) {
  return (v: string) => void m.write(id, "prefs", command, args(v === "" ? null : v), invalid);
}

function EditorSection({ p }: { p: Prefs }) {
  const m = usePrefs();
  const pick = (id: string, command: PrefsCommandTaking<{ value?: string | null }>) => (value: string | null) =>
    void m.write(id, "prefs", command, { value });
  return (
    <Section id="editor" title="Editor and appearance">
      <Choice
        id="theme"
        label="Theme"
        value={p.theme}
        options={[
          { value: null, label: "As the system" },
          { value: "light", label: "Light" },
          { value: "dark", label: "Dark" },
          { value: "amoled", label: "Black" },
        ]}
        onPick={(theme) => void m.write("theme", "prefs", "set_theme", { theme })}
      />
      <Themes p={p} />
      <Choice id="text-size" label="Text size" value={p.editor_text_size} options={TEXT_SIZES} onPick={pick("text-size", "set_editor_text_size")} />
      <Choice id="content-width" label="Text width" value={p.editor_content_width} options={CONTENT_WIDTHS} onPick={pick("content-width", "set_editor_content_width")} />
      <Choice id="line-spacing" label="Line spacing" value={p.editor_line_spacing} options={LINE_SPACINGS} onPick={pick("line-spacing", "set_editor_line_spacing")} />
      <Choice id="font" label="Font" value={p.editor_font_family} options={FONT_FAMILIES} onPick={pick("font", "set_editor_font_family")} />
      <Choice
        id="view-mode"
        label="Notes open for"
        value={p.editor_default_view_mode}
        options={[
          { value: null, label: "Editing" },
          { value: "reading", label: "Reading" },
        ]}
        onPick={pick("view-mode", "set_editor_default_view_mode")}
      />
      <Toggle id="line-numbers" label="Line numbers" value={p.editor_line_numbers === true} command="set_editor_line_numbers" />
      <Toggle
        id="vim-mode"
        label="Vim keys"
        value={p.editor_vim_mode === true}
        command="set_editor_vim_mode"
      />
      <Toggle id="focus-dim" label="Dim the paragraphs around the cursor" value={p.editor_focus_dim_inactive === true} command="set_editor_focus_dim_inactive" />
      <Toggle id="typewriter" label="Keep the cursor line in the middle" value={p.editor_focus_typewriter === true} command="set_editor_focus_typewriter" />
      <Toggle id="task-marker" label="Show task markers" value={p.show_task_marker} command="set_show_task_marker" />
      <Toggle id="timestamps" label="Show when notes were changed" value={p.show_note_timestamps} command="set_show_note_timestamps" />
      <Spelling p={p} />
    </Section>
  );
}

function Themes({ p }: { p: Prefs }) {
  const m = usePrefs();
  const [name, setName] = useState("");
  const [json, setJson] = useState("");
  const themes = m.themes.value;
  return (
    <>
      <Choice
        id="custom-theme"
        label="Custom theme"
        value={p.custom_theme}
        options={[{ value: null, label: "None" }, ...themes.map((t) => ({ value: t.name, label: t.name }))]}
        onPick={(v) => void m.write("custom-theme", "prefs", "set_custom_theme", { customTheme: v })}
        {...(m.paletteError.value ? { hint: `The chosen theme is not shown: ${m.paletteError.value}` } : {})}
      />
      {themes.length > 0 && (
        <ul class="set-list" aria-label="Custom themes">
          {themes.map((t) => (
            <li key={t.name}>
              <span>{t.name}</span>
              <button type="button" class="link" aria-label={`Delete theme ${t.name}`} onClick={() => void m.deleteTheme(t.name)}>
                Delete
              </button>
              <GroupError id={`theme-delete:${t.name}`} />
            </li>
          ))}
        </ul>
      )}
      <form
        class="setting"
        data-setting="theme-import"
        onSubmit={async (e) => {
          e.preventDefault();
          if (await m.importTheme(name, json)) {
            setName("");
            setJson("");
          }
        }}
      >
        <span class="setting-label">Add a custom theme</span>
        <div class="field">
          <label for="theme-import-name">Theme name</label>
          <input id="theme-import-name" type="text" value={name} onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)} />
        </div>
        <div class="field">
          <label for="theme-import-json">Theme colours (JSON)</label>
          <textarea
            id="theme-import-json"
            rows={5}
            value={json}
            spellcheck={false}
            placeholder='{"--paper": "#ffffff", "--ink-1": "#1d1e22", …}'
            onInput={(e) => setJson((e.currentTarget as HTMLTextAreaElement).value)}
          />
        </div>
        <div class="actions">
          <button type="submit">Add theme</button>
        </div>
        <GroupError id="theme-import" />
      </form>
    </>
  );
}

function Spelling({ p }: { p: Prefs }) {
  const m = usePrefs();
  const on = p.spell_enabled === true;
  const langs = spellLanguages(p);
  return (
    <>
      <Toggle id="spell-enabled" label="Check spelling" value={on} command="set_spell_enabled" onPick={(v) => void m.setSpell(v, langs)} />
      <fieldset class="setting" data-setting="spell-languages">
        <legend>Spelling languages</legend>
        <div class="languages">
          <Checks
            idPrefix="spell-lang-"
            items={SPELL_LANGUAGES.map((o) => {
              const code = o.value ?? "";
              return { key: code, label: o.label, checked: langs.includes(code) };
            })}
            onToggle={(code, checked) => {
              const next = checked ? [...langs.filter((l) => l !== code), code] : langs.filter((l) => l !== code);
              void m.setSpell(on, next);
            }}
          />
        </div>
        <GroupError id="spell-languages" />
      </fieldset>
    </>
  );
}

function LayoutSection({ p, bar, app }: { p: Prefs; bar: BarPage[]; app: AppModel }) {
  const m = usePrefs();
  const ribbon = ribbonItems(p).map((a) => ({ key: a.id, label: a.label }));
  const notInRibbon = RIBBON_ACTIONS.filter((a) => !ribbon.some((r) => r.key === a.id));
  const order = [...bar].sort((a, b) => {
    const ra = p.bar_items_order.indexOf(a.page);
    const rb = p.bar_items_order.indexOf(b.page);
    return (ra < 0 ? 1e6 + bar.indexOf(a) : ra) - (rb < 0 ? 1e6 + bar.indexOf(b) : rb);
  });
  const favs = p.favorites.map((id) => ({ key: id, label: favoriteTitle(app, id) }));
  const open = notesFor(app).current.value?.session.id ?? null;
  return (
    <Section id="layout" title="Layout and navigation">
      <Toggle id="ribbon-visible" label="Show the ribbon" value={p.ribbon_visible} command="set_ribbon_visible" arg="visible" />
      <OrderSetting
        id="ribbon-items"
        label="Ribbon buttons"
        items={ribbon}
        removable
        onChange={(keys) => void m.write("ribbon-items", "prefs", "set_ribbon_items", { items: keys })}
      >
        {notInRibbon.length > 0 && (
          <div class="setting-row">
            {notInRibbon.map((a) => (
              <button
                key={a.id}
                type="button"
                aria-label={`Add ${a.label} to the ribbon`}
                onClick={() => void m.write("ribbon-items", "prefs", "set_ribbon_items", { items: [...ribbon.map((r) => r.key), a.id] })}
              >
                + {a.label}
              </button>
            ))}
          </div>
        )}
      </OrderSetting>
      <OrderSetting
        id="bar-order"
        label="Sidebar order"
        items={order.map((b) => ({ key: b.page, label: b.title }))}
        onChange={(keys) => void m.write("bar-order", "prefs", "set_bar_items_order", { order: keys })}
      />
      <fieldset class="setting" data-setting="bar-hidden">
        <legend>Shown in the sidebar</legend>
        <Checks
          idPrefix="bar-shown-"
          items={bar
            .filter((b) => b.page !== "settings")
            .map((b) => ({ key: b.page, label: b.title, checked: !p.hidden_bar_items.includes(b.page) }))}
          onToggle={(page, shown) => {
            const items = shown ? p.hidden_bar_items.filter((h) => h !== page) : [...p.hidden_bar_items, page];
            void m.write("bar-hidden", "prefs", "set_hidden_bar_items", { items });
          }}
        />
        <GroupError id="bar-hidden" />
      </fieldset>
      <OrderSetting
        id="favorites"
        label="Favourites"
        items={favs}
        removable
        empty="No favourites yet."
        onChange={(keys) => void m.write("favorites", "prefs", "set_favorites", { order: keys })}
      >
        {open !== null && !p.favorites.includes(open) && (
          <button type="button" onClick={() => void m.write("favorites", "prefs", "set_favorites", { order: [...p.favorites, open] })}>
            Add the open note to favourites
          </button>
        )}
      </OrderSetting>
      <HomeCards p={p} />
      <Toggle id="home-on-start" label="Open the home page at start" value={p.home_open_on_start} command="set_home_open_on_start" />
      <StartupOpen p={p} app={app} />
      <Layout p={p} />
    </Section>
  );
}

function HomeCards({ p }: { p: Prefs }) {
  const m = usePrefs();
  const cards = homeCards(p);
  const save = (next: HomeCard[]) => void m.write("home-cards", "prefs", "set_home_cards", { cards: next });
  const label = (c: HomeCard) => HOME_CARD_KINDS.find((k) => k.kind === c.kind)?.label ?? c.kind;
  return (
    <OrderSetting
      id="home-cards"
      label="Home page cards"
      items={cards.map((c) => ({ key: c.id, label: label(c) }))}
      removable
      empty="The home page has no cards."
      onChange={(keys) => save(keys.map((k) => cards.find((c) => c.id === k)).filter((c): c is HomeCard => c !== undefined))}
    >
      <div class="setting-row">
        {HOME_CARD_KINDS.filter((k) => !cards.some((c) => c.kind === k.kind)).map((k) => (
          <button key={k.kind} type="button" aria-label={`Add the ${k.label} card`} onClick={() => save([...cards, { id: k.kind, kind: k.kind }])}>
            + {k.label}
          </button>
        ))}
      </div>
    </OrderSetting>
  );
}

function StartupOpen({ p, app }: { p: Prefs; app: AppModel }) {
  const m = usePrefs();
  const entries = [...notesFor(app).list.entries.value.values()].filter((e) => e.marker === null);
  const noteOptions: Option[] = entries.slice(0, 500).map((e) => ({ value: e.id, label: e.title || UNTITLED }));
  return (
    <>
      <Choice
        id="startup-open"
        label="At start, open"
        value={p.startup_open}
        options={[
          { value: null, label: "The note list" },
          { value: "home", label: "The home page" },
          { value: "today", label: "Today's note" },
          { value: "note", label: "A chosen note" },
        ]}
        onPick={(mode) => void m.write("startup-open", "prefs", "set_startup_open", { mode, note: mode === "note" ? p.startup_open_note : null })}
      />
      {p.startup_open === "note" && (
        <Choice
          id="startup-note"
          label="The note to open at start"
          value={p.startup_open_note}
          options={[{ value: null, label: "None chosen" }, ...noteOptions]}
          onPick={(note) => void m.write("startup-note", "prefs", "set_startup_open", { mode: "note", note })}
        />
      )}
    </>
  );
}

function Layout({ p }: { p: Prefs }) {
  const m = usePrefs();
  const cur: EditorLayout = p.editor_layout ?? { left_width: 0, right_width: 0, left_collapsed: false, right_collapsed: false };
  const save = (change: Partial<EditorLayout>) => void m.write("editor-layout", "prefs", "set_editor_layout", { layout: { ...cur, ...change } });
  const widthSetting = (id: string, panel: string, key: "left_width" | "right_width") => (
    <TextSetting
      id={id}
      label={`${panel} width (pixels, 0 for standard)`}
      value={String(cur[key])}
      type="number"
      saveLabel={`Save ${panel.toLowerCase()} width`}
      onSave={(v) => {
        const n = Number(v.trim());
        if (Number.isInteger(n) && n >= 0 && n <= 4000) save({ [key]: n });
      }}
    />
  );
  return (
    <fieldset class="setting" data-setting="side-panels">
      <legend>Side panels</legend>
      {widthSetting("layout-left", "Note list", "left_width")}
      {widthSetting("layout-right", "Links panel", "right_width")}
      <Toggle id="layout-left-hidden" label="Hide the note list beside a note" value={cur.left_collapsed} onPick={(v) => save({ left_collapsed: v })} />
      <Toggle id="layout-right-hidden" label="Hide the links panel under a note" value={cur.right_collapsed} onPick={(v) => save({ right_collapsed: v })} />
      <GroupError id="editor-layout" />
    </fieldset>
  );
}

function NotesSection({ p }: { p: Prefs }) {
  const m = usePrefs();
  return (
    <Section id="notes" title="Notes and folders">
      <Choice
        id="new-note-location"
        label="New notes go"
        value={p.new_note_location}
        options={[
          { value: null, label: "Into the folder of the open note" },
          { value: "root", label: "To the top of the vault" },
          { value: "specific", label: "Into a chosen folder" },
        ]}
        onPick={(location) =>
          void m.write("new-note-location", "prefs", "set_new_note_location", {
            location,
            folder: location === "specific" ? p.new_note_location_folder : null,
          })
        }
      />
      {p.new_note_location === "specific" && (
        <TextSetting
          id="new-note-folder"
          label="Folder for new notes"
          value={p.new_note_location_folder}
          onSave={(folder) => void m.write("new-note-folder", "prefs", "set_new_note_location", { location: "specific", folder: folder === "" ? null : folder })}
        />
      )}
      <Toggle id="folder-notes" label="Folder notes (a note that stands for its folder)" value={p.folder_notes_enabled} command="set_folder_notes_enabled" />
      <Toggle id="archive" label="Archiving" value={p.archive_disabled !== true} inverted command="set_archive_disabled" />
      <Toggle id="auto-tag" label="Suggest tags on this device" value={p.auto_tag_enabled} command="set_auto_tag_enabled" />
      <SetSetting id="deliberate-folders" label="Folders kept even when empty" values={p.deliberate_folders} command="set_deliberate_folders" />
      <SetSetting id="archived-folders" label="Archived folders" values={p.archived_folders} command="set_archived_folders" />
    </Section>
  );
}

const TEMPLATE_INVALID = "That is not a note id. Choose the template note from the list.";

function DailySection({ p, app }: { p: Prefs; app: AppModel }) {
  const m = usePrefs();
  const entries = [...notesFor(app).list.entries.value.values()].filter((e) => e.marker === null);
  const templates: Option[] = [{ value: null, label: "No template" }, ...entries.slice(0, 500).map((e) => ({ value: e.id, label: e.title || UNTITLED }))];
  const periodic = (period: string, setting: string) => p.periodic_notes[`${period}.${setting}`] ?? null;
  return (
    <Section id="daily" title="Daily and periodic notes">
      <TextSetting
        id="daily-folder"
        label="Daily note folder"
        value={p.daily_folder ?? DAILY_DEFAULT_FOLDER}
        onSave={(folder) => void m.write("daily-folder", "prefs", "set_daily_folder", { folder })}
      />
      <TextSetting
        id="daily-format"
        label="Daily note date format"
        value={p.daily_date_format ?? DAILY_DEFAULT_FORMAT}
        hint="YYYY year, MM month, DD day, dddd weekday; text in [brackets] stays as typed."
        onSave={(format) => void m.write("daily-format", "prefs", "set_daily_date_format", { format })}
      />
      <Choice
        id="daily-template"
        label="Daily note template"
        value={p.daily_template}
        options={templates}
        onPick={(templateId) => void m.write("daily-template", "prefs", "set_daily_template", { templateId }, TEMPLATE_INVALID)}
      />
      {(["weekly", "monthly"] as const).map((period) => (
        <fieldset class="setting" key={period} data-setting={`periodic-${period}`}>
          <legend>{period === "weekly" ? "Weekly notes" : "Monthly notes"}</legend>
          {(["folder", "format"] as const).map((setting) => (
            <TextSetting
              key={setting}
              id={`periodic-${period}-${setting}`}
              label={`${period === "weekly" ? "Weekly" : "Monthly"} note ${setting === "folder" ? "folder" : "date format"}`}
              value={periodic(period, setting)}
              placeholder={setting === "folder" ? (period === "weekly" ? "Weekly/" : "Monthly/") : period === "weekly" ? "gggg-[W]ww" : "YYYY-MM"}
              onSave={(v) =>
                void m.write(`periodic-${period}-${setting}`, "prefs", "set_periodic_note_setting", { period, setting, value: v === "" ? null : v })
              }
            />
          ))}
          <Choice
            id={`periodic-${period}-template`}
            label={`${period === "weekly" ? "Weekly" : "Monthly"} note template`}
            value={periodic(period, "template")}
            options={templates}
            onPick={(value) =>
              void m.write(`periodic-${period}-template`, "prefs", "set_periodic_note_setting", { period, setting: "template", value }, TEMPLATE_INVALID)
            }
          />
        </fieldset>
      ))}
    </Section>
  );
}

function DatesSection({ p }: { p: Prefs }) {
  const m = usePrefs();
  return (
    <Section id="dates" title="Dates and times">
      <TextSetting id="date-format" label="Date format" value={p.date_format} placeholder="YYYY-MM-DD" onSave={text(m, "date-format", "set_date_format", (value) => ({ value }))} />
      <TextSetting id="time-format" label="Time format" value={p.time_format} placeholder="HH:mm" onSave={text(m, "time-format", "set_time_format", (value) => ({ value }))} />
      <TextSetting
        id="timezone"
        label="Time zone"
        value={p.timezone}
        placeholder="Europe/Berlin"
        hint="Empty: this device's time zone."
        onSave={text(m, "timezone", "set_timezone", (value) => ({ value }))}
      />
    </Section>
  );
}

function CalendarSection({ p }: { p: Prefs }) {
  const m = usePrefs();
  const cal = (setting: string, invalid: string) => (v: string) =>
    void m.write(`calendar-${setting}`, "prefs", "set_calendar_setting", { setting, value: v === "" ? null : v }, invalid);
  return (
    <Section id="calendar" title="Calendar and reminders">
      <TextSetting
        id="calendar-default_calendar"
        label="Default calendar"
        value={p.calendar_settings["default_calendar"] ?? null}
        onSave={cal("default_calendar", "A calendar name may not be empty, start or end with spaces, end with a full stop or hold a slash.")}
      />
      <TextSetting
        id="calendar-default_timezone"
        label="Calendar time zone"
        value={p.calendar_settings["default_timezone"] ?? null}
        placeholder="Europe/Berlin"
        onSave={cal("default_timezone", "Kelo does not know this time zone. Use a name such as Europe/Berlin or America/New_York.")}
      />
      <TextSetting
        id="calendar-day_reminder_anchor"
        label="Time of all-day reminders"
        value={p.calendar_settings["day_reminder_anchor"] ?? null}
        placeholder="09:00"
        onSave={cal("day_reminder_anchor", "Write the time as hours and minutes, such as 09:00.")}
      />
      <Toggle id="reminders" label="Reminders" value={p.reminders_enabled} command="set_reminders_enabled" />
      <Toggle id="reminder-text" label="Show the note's text in a reminder" value={p.reminder_show_text} command="set_reminder_show_text" />
      <TextSetting
        id="reminder-horizon"
        label="Remind of what is due within (days)"
        value={p.reminder_horizon_days === null ? null : String(p.reminder_horizon_days)}
        type="number"
        onSave={(v) => {
          const n = Number(v);
          if (v === "" || (Number.isInteger(n) && n >= 0)) void m.write("reminder-horizon", "prefs", "set_reminder_horizon_days", { days: v === "" ? null : n });
        }}
      />
    </Section>
  );
}

function AttachmentsSection({ p }: { p: Prefs }) {
  return (
    <Section id="attachments" title="Attachments">
      <Toggle id="ocr" label="Read the text in images and scans" value={p.attachment_ocr_enabled} command="set_attachment_ocr_enabled" />
      <Toggle id="compression" label="Make large images smaller" value={p.attachment_compression_enabled} command="set_attachment_compression_enabled" />
      <Toggle id="transcription" label="Write down what voice notes say" value={p.transcription_enabled} command="set_transcription_enabled" />
      <SetSetting id="attachment-folders" label="Attachment folders" values={p.deliberate_attachment_folders} command="set_attachment_folders" />
    </Section>
  );
}

function AiSection({ p }: { p: Prefs }) {
  const m = usePrefs();
  const [hasKey, setHasKey] = useState<boolean | null>(null);
  useEffect(() => {
    void m.hasProviderKey().then(setHasKey, () => setHasKey(null));
  }, [p.ai_provider]);
  return (
    <Section id="ai" title="AI">
      <Toggle id="ai-enabled" label="The assistant" value={p.ai_enabled} command="set_ai_enabled" />
      <TextSetting id="ai-provider" label="Provider" value={p.ai_provider} placeholder="ollama" onSave={text(m, "ai-provider", "set_ai_provider", (provider) => ({ provider }))} />
      <TextSetting id="ai-model" label="Model" value={p.ai_provider_model} onSave={text(m, "ai-model", "set_ai_provider_model", (model) => ({ model }))} />
      <Toggle
        id="ai-consent"
        label="Send notes to this provider when I ask the assistant"
        value={p.ai_provider_consent !== null && p.ai_provider_consent === p.ai_provider}
        onPick={(on) => void m.write("ai-consent", "prefs", "set_ai_provider_consent", { grantedFor: on ? p.ai_provider : null })}
      />
      <TextSetting
        id="ai-key"
        label="Provider key"
        value=""
        type="password"
        hint={hasKey ? "A key is kept. Saving an empty field removes it." : "No key is kept."}
        onSave={async (v) => {
          await m.write("ai-key", "prefs", "set_ai_provider_key", { key: v === "" ? null : v });
          setHasKey(await m.hasProviderKey().catch(() => null));
        }}
      />
      <SetSetting id="ai-excluded" label="Folders the assistant does not read" values={p.ai_excluded_folders} command="set_ai_excluded_folders" />
      <TextSetting
        id="chat-budget"
        label="Chat history kept (messages)"
        value={p.chat_history_budget === null ? null : String(p.chat_history_budget)}
        type="number"
        onSave={(v) => {
          const n = Number(v);
          if (v === "" || (Number.isInteger(n) && n >= 0)) void m.write("chat-budget", "prefs", "set_chat_history_budget", { budget: v === "" ? null : n });
        }}
      />
      <TextSetting id="meeting-prompt" label="Meeting summary instructions" value={p.meeting_ai_prompt} multiline onSave={text(m, "meeting-prompt", "set_meeting_ai_prompt", (prompt) => ({ prompt }))} />
    </Section>
  );
}

function McpSection({ p }: { p: Prefs }) {
  const m = usePrefs();
  const grants = Object.entries(p.mcp_connections);
  return (
    <Section id="mcp" title="MCP connections">
      {grants.length === 0 ? (
        <p class="hint">No program is connected.</p>
      ) : (
        <ul class="set-list" aria-label="Connected programs">
          {grants.map(([name, g]) => (
            <li key={name}>
              <span>
                {name}: {g.model === "exclude" ? (g.excluded_folders.length > 0 ? `all but ${g.excluded_folders.join(", ")}` : "the whole vault") : g.folders.join(", ")}
                {g.write_folders.length > 0 ? `; writes to ${g.write_folders.join(", ")}` : ""}
              </span>
              <button type="button" class="link" aria-label={`Disconnect ${name}`} onClick={() => void m.write(`mcp:${name}`, "prefs", "revoke_mcp_connection", { name })}>
                Disconnect
              </button>
              <GroupError id={`mcp:${name}`} />
            </li>
          ))}
        </ul>
      )}
      {p.mcp_write_requests.length > 0 && (
        <ul class="set-list" aria-label="Access requests">
          {p.mcp_write_requests.map((r) => {
            const id = `mcp-req:${r.connection}:${r.folder}:${r.kind}`;
            const args = { connection: r.connection, folder: r.folder };
            return (
              <li key={id}>
                <span>
                  {r.connection} asks to {r.kind} {r.folder}: {r.summary}
                </span>
                <button
                  type="button"
                  aria-label={`Allow ${r.connection} to ${r.kind} ${r.folder}`}
                  onClick={() => void m.write(id, "prefs", r.kind === "write" ? "accept_mcp_write_request" : "accept_mcp_read_request", args)}
                >
                  Allow
                </button>
                <button
                  type="button"
                  aria-label={`Refuse ${r.connection} to ${r.kind} ${r.folder}`}
                  onClick={() => void m.write(id, "prefs", "dismiss_mcp_write_request", { ...args, kind: r.kind })}
                >
                  Refuse
                </button>
                <GroupError id={id} />
              </li>
            );
          })}
        </ul>
      )}
    </Section>
  );
}

function CliSection({ p }: { p: Prefs }) {
  return (
    <Section id="cli" title="Command line">
      <Toggle id="cli-enabled" label="Let the kelo command reach this vault" value={p.cli_enabled} command="set_cli_enabled" />
      <Toggle
        id="cli-rate"
        label="Limit how fast the command line may ask"
        value={p.cli_rate_limit_disabled !== true}
        inverted
        command="set_cli_rate_limit_disabled"
        arg="disabled"
      />
      <SetSetting id="cli-excluded" label="Folders the command line does not reach" values={p.cli_excluded_folders} command="set_cli_excluded_folders" />
    </Section>
  );
}

function SecuritySection({ p, app }: { p: Prefs; app: AppModel }) {
  const m = usePrefs();
  const secs = p.auto_lock_seconds === null ? "300" : String(Math.min(3600, Math.max(30, p.auto_lock_seconds)));
  return (
    <Section id="security" title="Security">
      <Choice
        id="auto-lock"
        label="Lock after being away for"
        value={secs}
        options={AUTO_LOCK}
        onPick={(v) => void m.write("auto-lock", "prefs", "set_auto_lock_timeout", { seconds: Number(v ?? "300") })}
      />
      <Toggle
        id="screen-capture"
        label="Keep Kelo's windows out of screenshots and screen sharing"
        value={p.screen_capture_protection}
        command="set_screen_capture_protection"
      />
      <Toggle id="developer-mode" label="Developer mode" value={p.developer_mode} command="set_developer_mode" />
      <div class="setting">
        <span class="setting-label">Password and PIN</span>
        <button type="button" onClick={() => app.go({ name: "app", page: "security" })}>
          Change the password or the PIN…
        </button>
      </div>
    </Section>
  );
}

function IdentitySection({ p }: { p: Prefs }) {
  const m = usePrefs();
  const devices = Object.entries(p.device_names);
  return (
    <Section id="identity" title="Names">
      <TextSetting id="vault-label" label="Vault name" value={p.label} onSave={text(m, "vault-label", "vault_set_label", (label) => ({ label }))} />
      <TextSetting id="vault-icon" label="Vault icon" value={p.icon} placeholder="📓" onSave={text(m, "vault-icon", "vault_set_icon", (icon) => ({ icon }))} />
      {devices.map(([id, name]) => (
        <TextSetting
          key={id}
          id={`device:${id}`}
          label={`Name of device ${id.slice(0, 8)}`}
          value={name}
          onSave={(v) => void m.write(`device:${id}`, "prefs", "set_device_name", { deviceIdHex: id, name: v }, "A device name may not be empty or too long.")}
        />
      ))}
    </Section>
  );
}
