// Editor and appearance: the theme, custom themes, the typography, what the
// editor shows, and spell checking.
import { useState } from "preact/hooks";
import type { Prefs } from "../../../api/settings";
import { CONTENT_WIDTHS, FONT_FAMILIES, LINE_SPACINGS, TEXT_SIZES } from "../../../state/appearance";
import { spellLanguages, type PrefsCommandTaking } from "../../../state/prefs";
import { Choice, GroupError, Toggle, usePrefs, type Option } from "../controls";
import { Checks, Section } from "./parts";
import { CopyButton } from "../../common";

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

export function EditorSection({ p }: { p: Prefs }) {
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
          { value: null, label: "Live preview" },
          { value: "source", label: "Source" },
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
  // A theme's colours as stored, to copy into another vault's "Add a custom theme".
  const [exported, setExported] = useState<{ name: string; json: string } | null>(null);
  const exportTheme = async (theme: string) => {
    const palette = await m.write(`theme-delete:${theme}`, "themes", "themes_export", { name: theme });
    if (palette !== undefined && palette !== true) setExported({ name: theme, json: JSON.stringify(palette, null, 2) });
  };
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
              <button type="button" class="link" aria-label={`Export theme ${t.name}`} onClick={() => void exportTheme(t.name)}>
                Export
              </button>
              <button type="button" class="link" aria-label={`Delete theme ${t.name}`} onClick={() => void m.deleteTheme(t.name)}>
                Delete
              </button>
              <GroupError id={`theme-delete:${t.name}`} />
            </li>
          ))}
        </ul>
      )}
      {exported && themes.some((t) => t.name === exported.name) && (
        <div class="setting">
          <label class="setting-label" for="theme-export-json">{`Colours of ${exported.name} (JSON)`}</label>
          <textarea id="theme-export-json" rows={5} readOnly spellcheck={false} value={exported.json} />
          <div class="actions">
            <CopyButton text={exported.json} label="Copy the colours" />
            <button type="button" class="link" onClick={() => setExported(null)}>
              Close
            </button>
          </div>
        </div>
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
