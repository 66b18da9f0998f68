// A month of the vault's events (notes whose "kind" is "event"), with the
// repeating ones listed once and the event notes that cannot be read.
import { useMemo, useState } from "preact/hooks";
import type { CalendarRow } from "../../api/commands";
import { askCalendarRange, askCalendarSeries } from "../../state/find-indices";
import { CalendarFiles } from "../../state/calendar-files";
import { notesFor } from "../../state/app-notes";
import { ErrorLine, Heading, Notice } from "../common";
import { useApp } from "../context";
import { NoteLink, Status, noteLabel, useAsk } from "./common";

const pad = (n: number) => String(n).padStart(2, "0");
const dayText = (y: number, m: number, d: number) => `${y}-${pad(m + 1)}-${pad(d)}`;

/** The month's window as the calendar commands take it. */
export function monthWindow(year: number, month: number): { windowStart: string; windowEnd: string; days: number } {
  const days = new Date(Date.UTC(year, month + 1, 0)).getUTCDate();
  return { windowStart: dayText(year, month, 1), windowEnd: dayText(year, month, days), days };
}

/** The dates of the month a row covers: all-day ends are exclusive, timed ends inclusive. */
export function rowDays(row: CalendarRow, year: number, month: number): number[] {
  const first = row.start.slice(0, 10);
  let last = (row.end ?? row.start).slice(0, 10);
  if (row.allDay && row.end !== null && last > first) {
    const d = new Date(`${last}T00:00:00Z`);
    d.setUTCDate(d.getUTCDate() - 1);
    last = d.toISOString().slice(0, 10);
  }
  const { days } = monthWindow(year, month);
  const out: number[] = [];
  for (let d = 1; d <= days; d++) {
    const t = dayText(year, month, d);
    if (t >= first && t <= last) out.push(d);
  }
  return out;
}

const REASONS: Record<string, string> = {
  "start-missing": "it has no start",
  "start-unreadable": "its start is not a date",
  "end-unreadable": "its end is not a date",
  "end-before-start": "it ends before it starts",
  "end-time-without-start-time": "its end has a time but its start does not",
  "calendar-unreadable": "its calendar name cannot be used",
  "timezone-unreadable": "its time zone is unknown",
};

function zone(): string | null {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone ?? null;
  } catch {
    return null;
  }
}

function timeOf(row: CalendarRow): string {
  if (row.allDay) return "";
  if (row.startUtc !== null) {
    const d = new Date(row.startUtc);
    return `${pad(d.getHours())}:${pad(d.getMinutes())} `;
  }
  return `${row.start.slice(11, 16)} `;
}

const WEEKDAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"];

/** Saving the calendar or one event to a file, and adding a file's events. */
function CalendarFileActions({ files, year, monthRows }: { files: CalendarFiles; year: number; monthRows: CalendarRow[] }) {
  const app = useApp();
  const [pickOne, setPickOne] = useState(false);
  const busy = files.task.busy.value;
  const pending = files.pending.value;
  const saveYear = async () => {
    const z = zone();
    const rows = await askCalendarSeries({ windowStart: `${year}-01-01`, windowEnd: `${year}-12-31` }, z)(app.client).catch(() => null);
    if (rows !== null) await files.save(rows.rows, `Calendar ${year}`);
    else files.task.say("The calendar could not read that year.");
  };
  return (
    <section aria-label="Calendar files">
      <div class="actions">
        <button type="button" disabled={busy} onClick={() => void saveYear()}>
          Save the calendar of {year}…
        </button>
        <button type="button" disabled={busy} onClick={() => void files.pick()}>
          Open a calendar file…
        </button>
      </div>
      {pending && (
        <div class="note-banner" role="alertdialog" aria-label="Add these events?">
          <p>
            {pending.name}: {pending.read.events.length === 1 ? "1 event" : `${pending.read.events.length} events`} to add as
            event notes.
          </p>
          <ul>
            {pending.read.events.map((e, i) => (
              <li key={i}>
                {e.summary}, {e.start}
                {e.timezone ? ` (${e.timezone})` : ""}
                {e.repeat ? `, ${e.repeat}` : ""}
              </li>
            ))}
          </ul>
          {pending.read.skipped.length > 0 && (
            <>
              <p>Left out:</p>
              <ul>
                {pending.read.skipped.map((e, i) => (
                  <li key={i}>
                    {e.summary}: {e.why}
                  </li>
                ))}
              </ul>
            </>
          )}
          <div class="actions">
            <button type="button" class="primary" disabled={busy || pending.read.events.length === 0} onClick={() => void files.addPending()}>
              Add {pending.read.events.length === 1 ? "the event" : `${pending.read.events.length} events`}
            </button>
            <button type="button" data-escape onClick={() => files.cancel()}>
              Cancel
            </button>
          </div>
        </div>
      )}
      {monthRows.length > 0 && (
        <>
          <button type="button" aria-expanded={pickOne} onClick={() => setPickOne(!pickOne)}>
            Save one event
          </button>
          {pickOne && (
            <ul aria-label="Events of this month">
              {monthRows.map((r) => (
                <li key={r.noteId}>
                  <button type="button" disabled={busy} onClick={() => void files.save([r], r.title ?? "Event")}>
                    Save “{noteLabel(r.title)}” as a calendar file…
                  </button>
                </li>
              ))}
            </ul>
          )}
        </>
      )}
      <Notice text={files.message.value} />
      <ErrorLine text={files.task.error.value} />
    </section>
  );
}

export function Calendar() {
  const app = useApp();
  const files = useMemo(
    () => new CalendarFiles(app.client, undefined, (id, text) => notesFor(app).list.upsert(id, text)),
    [app],
  );
  const now = new Date();
  const [ym, setYm] = useState({ y: now.getFullYear(), m: now.getMonth() });
  const win = monthWindow(ym.y, ym.m);
  const z = zone();
  const range = useAsk(askCalendarRange(win, z), [win.windowStart]);
  const series = useAsk(askCalendarSeries(win, z), [win.windowStart]);
  const byDay = new Map<number, CalendarRow[]>();
  for (const r of range.value?.rows ?? [])
    for (const d of rowDays(r, ym.y, ym.m)) byDay.set(d, [...(byDay.get(d) ?? []), r]);
  const monthName = new Date(ym.y, ym.m, 1).toLocaleString(undefined, { month: "long", year: "numeric" });
  const lead = (new Date(ym.y, ym.m, 1).getDay() + 6) % 7;
  const cells: (number | null)[] = [...Array<null>(lead).fill(null), ...Array.from({ length: win.days }, (_, i) => i + 1)];
  while (cells.length % 7 !== 0) cells.push(null);
  const weeks: (number | null)[][] = [];
  for (let i = 0; i < cells.length; i += 7) weeks.push(cells.slice(i, i + 7));
  const step = (delta: number) => setYm(({ y, m }) => ({ y: m + delta < 0 ? y - 1 : m + delta > 11 ? y + 1 : y, m: (m + delta + 12) % 12 }));
  const repeating = (series.value?.rows ?? []).filter((r) => r.repeat !== null);
  const unreadable = range.value?.unreadable ?? [];
  return (
    <div class="page calendar">
      <Heading focus>Calendar</Heading>
      <div class="actions">
        <button type="button" onClick={() => step(-1)}>
          Previous month
        </button>
        <h2 aria-live="polite">{monthName}</h2>
        <button type="button" onClick={() => step(1)}>
          Next month
        </button>
      </div>
      <CalendarFileActions files={files} year={ym.y} monthRows={CalendarFiles.series(series.value?.rows ?? [])} />
      <Status loaded={range} empty="No event this month. A note becomes an event with “kind: event” and a “start:” date in its frontmatter." count={range.value?.rows.length ?? 0} />
      <table class="month" aria-label={monthName}>
        <thead>
          <tr>
            {WEEKDAYS.map((d) => (
              <th key={d} scope="col">
                {d}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {weeks.map((w, i) => (
            <tr key={i}>
              {w.map((d, j) => (
                <td key={j} aria-label={d === null ? undefined : dayText(ym.y, ym.m, d)}>
                  {d !== null && (
                    <>
                      <span class="day">{d}</span>
                      <ul>
                        {(byDay.get(d) ?? []).map((r, k) => (
                          <li key={k} class={r.conflicts ? "conflict" : undefined}>
                            {timeOf(r)}
                            <NoteLink noteId={r.noteId} title={r.title} />
                            {r.conflicts && <span class="visually-hidden"> (overlaps another event)</span>}
                          </li>
                        ))}
                      </ul>
                    </>
                  )}
                </td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
      {repeating.length > 0 && (
        <section aria-label="Repeating events">
          <h2>Repeating events</h2>
          <ul>
            {repeating.map((r) => (
              <li key={r.noteId}>
                <NoteLink noteId={r.noteId} title={r.title} />: {r.repeat}
                {r.repeatUnrecognized && " (Kelo does not understand this rule, so the event shows once)"}
              </li>
            ))}
          </ul>
        </section>
      )}
      {unreadable.length > 0 && (
        <section aria-label="Events that cannot be shown">
          <h2>Events that cannot be shown</h2>
          <ul>
            {unreadable.map((u) => (
              <li key={u.noteId}>
                {noteLabel(u.title)}: {REASONS[u.reason] ?? u.reason}
              </li>
            ))}
          </ul>
        </section>
      )}
    </div>
  );
}
