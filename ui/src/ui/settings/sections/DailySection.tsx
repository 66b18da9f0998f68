// Daily and periodic notes: their folders, date formats and templates.
import type { Prefs } from "../../../api/settings";
import type { AppModel } from "../../../state/app";
import { notesFor } from "../../../state/app-notes";
import { DAILY_DEFAULT_FOLDER, DAILY_DEFAULT_FORMAT } from "../../../state/daily";
import { UNTITLED } from "../../../state/notes-list";
import { Choice, TextSetting, usePrefs, type Option } from "../controls";
import { Section } from "./parts";

const TEMPLATE_INVALID = "That is not a note id. Choose the template note from the list.";

export function DailySection({ p, app }: { p: Prefs; app: AppModel }) {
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
