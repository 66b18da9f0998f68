// How dates and times are written, and the time zone.
import type { Prefs } from "../../../api/settings";
import { TextSetting, usePrefs } from "../controls";
import { Section, text } from "./parts";

export function DatesSection({ p }: { p: Prefs }) {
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
