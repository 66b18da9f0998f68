// The calendar's defaults and the reminders.
import type { Prefs } from "../../../api/settings";
import { TextSetting, Toggle, usePrefs } from "../controls";
import { Section } from "./parts";

export function CalendarSection({ p }: { p: Prefs }) {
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
