// Calendar files (.ics, RFC 5545) to and from the vault's event notes: the
// back end moves the file's text unchanged, so writing and reading the
// format is this page's. An event note is a note whose frontmatter says
// "kind: event" with its "start" (and "end", "timezone", "repeat", "uid",
// "skip"); the calendar's rows carry the same fields.
import type { CalendarRow } from "../api/commands";

// ---- Writing ----

/** TEXT values escape backslash, semicolon, comma and line breaks. */
export function escapeText(s: string): string {
  return s.replace(/\\/g, "\\\\").replace(/;/g, "\\;").replace(/,/g, "\\,").replace(/\r\n|\r|\n/g, "\\n");
}

/** Lines longer than 75 octets are folded, never inside a character. */
export function foldLine(line: string): string {
  const enc = new TextEncoder();
  const out: string[] = [];
  let cur = "";
  let size = 0;
  for (const ch of line) {
    const n = enc.encode(ch).length;
    if (size + n > (out.length === 0 ? 75 : 74)) {
      out.push(cur);
      cur = "";
      size = 0;
    }
    cur += ch;
    size += n;
  }
  out.push(cur);
  return out.join("\r\n ");
}

const compact = (s: string) => s.replace(/[-:]/g, "");

/** "2026-03-04" or "2026-03-04 10:30" (either separator) as a DATE or DATE-TIME property. */
function instantProperty(name: string, instant: string, zone: string | null): string {
  const t = instant.trim();
  if (t.length === 10) return `${name};VALUE=DATE:${compact(t)}`;
  const date = compact(t.slice(0, 10));
  const time = compact(t.slice(11, 16)) + "00";
  return zone ? `${name};TZID=${zone}:${date}T${time}` : `${name}:${date}T${time}`;
}

const WEEKDAYS = ["monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"];
const BYDAY = ["MO", "TU", "WE", "TH", "FR", "SA", "SU"];
const ORDINALS = ["first", "second", "third", "fourth", "last"];
const UNITS: Record<string, string> = { day: "DAILY", week: "WEEKLY", month: "MONTHLY", year: "YEARLY" };

/** The event's repeat rule as an RRULE, or null for a rule that has none (or none Kelo understands). */
export function ruleToRrule(rule: string): string | null {
  let t = rule.trim().toLowerCase();
  if (t.length > 9 && t.endsWith(" when done")) t = t.slice(0, -10).trimEnd();
  t = t.split(/\s+/).join(" ");
  if (t.length <= 5) return null;
  if (t === "last day of every month") return "FREQ=MONTHLY;BYMONTHDAY=-1";
  if (t.endsWith(" of every month")) {
    const p = t.slice(0, -15);
    const day = /^day \+?(\d+)$/.exec(p);
    if (day) {
      const n = Number(day[1]);
      return n >= 1 && n <= 31 ? `FREQ=MONTHLY;BYMONTHDAY=${n}` : null;
    }
    const w = p.split(" ");
    const ord = ORDINALS.indexOf(w[0] ?? "");
    const wd = WEEKDAYS.indexOf(w[1] ?? "");
    if (w.length !== 2 || ord < 0 || wd < 0) return null;
    return `FREQ=MONTHLY;BYDAY=${ord === 4 ? -1 : ord + 1}${BYDAY[wd]}`;
  }
  if (!t.startsWith("every ")) return null;
  const rest = t.slice(6);
  const words = rest.split(" ");
  const unit = (w: string | undefined) => (w === undefined ? undefined : UNITS[w.replace(/s$/, "")]);
  if (words.length === 2 && /^\+?\d+$/.test(words[0]!)) {
    const n = Number(words[0]);
    const u = unit(words[1]);
    if (!u || n < 1 || n > 999) return null;
    return n === 1 ? `FREQ=${u}` : `FREQ=${u};INTERVAL=${n}`;
  }
  if (words.length === 1 && unit(words[0])) return `FREQ=${unit(words[0])}`;
  const days = new Set<number>();
  for (const piece of rest.split(/[ ,]/)) {
    if (piece === "" || piece === "and") continue;
    const i = WEEKDAYS.indexOf(piece);
    if (i < 0) return null;
    days.add(i);
  }
  if (days.size === 0) return null;
  return `FREQ=WEEKLY;BYDAY=${[...days].sort((a, b) => a - b).map((i) => BYDAY[i]).join(",")}`;
}

export interface IcsOptions {
  /** The moment of the export, for DTSTAMP. */
  now: Date;
}

function stamp(d: Date): string {
  return d.toISOString().replace(/[-:]/g, "").replace(/\.\d{3}/, "");
}

/** One calendar file of the given events (each row once: series rows, not occurrences). */
export function calendarFile(rows: readonly CalendarRow[], opts: IcsOptions): string {
  const lines = ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Kelo//Kelo notes//EN", "CALSCALE:GREGORIAN"];
  for (const r of rows) {
    const zone = r.allDay ? null : r.timezone;
    lines.push("BEGIN:VEVENT");
    lines.push(`UID:${escapeText(r.uid ?? `${r.noteId}@kelo`)}`);
    lines.push(`DTSTAMP:${stamp(opts.now)}`);
    lines.push(instantProperty("DTSTART", r.start, zone));
    if (r.end !== null) lines.push(instantProperty("DTEND", r.end, zone));
    lines.push(`SUMMARY:${escapeText(r.title ?? "Untitled")}`);
    if (r.calendar !== null) lines.push(`CATEGORIES:${escapeText(r.calendar)}`);
    const rrule = r.repeat === null || r.repeatUnrecognized ? null : ruleToRrule(r.repeat);
    if (rrule !== null) lines.push(`RRULE:${rrule}`);
    for (const day of r.skip) lines.push(instantProperty("EXDATE", day, null));
    lines.push("END:VEVENT");
  }
  lines.push("END:VCALENDAR");
  return lines.map(foldLine).join("\r\n") + "\r\n";
}

// ---- Reading ----

export interface IcsEvent {
  summary: string;
  description: string | null;
  /** "YYYY-MM-DD" or "YYYY-MM-DD HH:MM", local to `timezone` when one is given. */
  start: string;
  end: string | null;
  timezone: string | null;
  repeat: string | null;
  uid: string | null;
  skip: string[];
}

export interface IcsRead {
  events: IcsEvent[];
  /** Events left out, each with why (in words). */
  skipped: { summary: string; why: string }[];
}

interface Prop {
  name: string;
  params: Map<string, string>;
  value: string;
}

function unfold(text: string): string[] {
  return text.replace(/\r\n|\r/g, "\n").replace(/\n[ \t]/g, "").split("\n");
}

function readProp(line: string): Prop | null {
  // The value starts at the first colon outside a quoted parameter.
  let quoted = false;
  let colon = -1;
  for (let i = 0; i < line.length; i++) {
    const c = line[i];
    if (c === '"') quoted = !quoted;
    else if (c === ":" && !quoted) {
      colon = i;
      break;
    }
  }
  if (colon < 0) return null;
  const [name = "", ...params] = line.slice(0, colon).split(";");
  const map = new Map<string, string>();
  for (const p of params) {
    const eq = p.indexOf("=");
    if (eq > 0) map.set(p.slice(0, eq).toUpperCase(), p.slice(eq + 1).replace(/^"|"$/g, ""));
  }
  return { name: name.toUpperCase(), params: map, value: line.slice(colon + 1) };
}

export function unescapeText(s: string): string {
  return s.replace(/\\([\\;,nN])/g, (_, c: string) => (c === "n" || c === "N" ? "\n" : c));
}

/** A DATE or DATE-TIME value as the note's instant, its zone, or null when unreadable. */
function readInstant(p: Prop): { instant: string; zone: string | null } | null {
  const v = p.value.trim();
  const d = /^(\d{4})(\d{2})(\d{2})$/.exec(v);
  if (d) return { instant: `${d[1]}-${d[2]}-${d[3]}`, zone: null };
  const t = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})(Z?)$/.exec(v);
  if (!t) return null;
  const zone = t[7] === "Z" ? "UTC" : (p.params.get("TZID") ?? null);
  return { instant: `${t[1]}-${t[2]}-${t[3]} ${t[4]}:${t[5]}`, zone };
}

const DAY_NAMES: Record<string, string> = { MO: "monday", TU: "tuesday", WE: "wednesday", TH: "thursday", FR: "friday", SA: "saturday", SU: "sunday" };
const UNIT_WORDS: Record<string, string> = { DAILY: "day", WEEKLY: "week", MONTHLY: "month", YEARLY: "year" };

/** An RRULE as the words of a repeat rule; null when the rule says more than those words can. */
export function rruleToRule(rrule: string): string | null {
  const parts = new Map<string, string>();
  for (const kv of rrule.split(";")) {
    const eq = kv.indexOf("=");
    if (eq > 0) parts.set(kv.slice(0, eq).toUpperCase(), kv.slice(eq + 1).toUpperCase());
  }
  const freq = parts.get("FREQ") ?? "";
  const interval = Number(parts.get("INTERVAL") ?? "1");
  const known = new Set(["FREQ", "INTERVAL", "BYDAY", "BYMONTHDAY", "WKST"]);
  // COUNT and UNTIL end a series, which a repeat rule cannot say.
  for (const k of parts.keys()) if (!known.has(k)) return null;
  if (!Number.isInteger(interval) || interval < 1 || interval > 999) return null;
  const byday = parts.get("BYDAY");
  const bymonthday = parts.get("BYMONTHDAY");
  if (freq === "WEEKLY" && byday !== undefined && bymonthday === undefined && interval === 1) {
    const names = byday.split(",").map((d) => DAY_NAMES[d]);
    if (names.some((n) => n === undefined)) return null;
    return `every ${names.join(", ")}`;
  }
  if (freq === "MONTHLY" && interval === 1 && byday !== undefined && bymonthday === undefined) {
    const m = /^([+-]?\d)(MO|TU|WE|TH|FR|SA|SU)$/.exec(byday);
    if (!m) return null;
    const n = Number(m[1]);
    const ord = n === -1 ? "last" : n >= 1 && n <= 4 ? ORDINALS[n - 1] : undefined;
    return ord ? `${ord} ${DAY_NAMES[m[2]!]} of every month` : null;
  }
  if (freq === "MONTHLY" && interval === 1 && bymonthday !== undefined && byday === undefined) {
    const n = Number(bymonthday);
    if (n === -1) return "last day of every month";
    return Number.isInteger(n) && n >= 1 && n <= 31 ? `day ${n} of every month` : null;
  }
  const unit = UNIT_WORDS[freq];
  if (unit === undefined || byday !== undefined || bymonthday !== undefined) return null;
  return interval === 1 ? `every ${unit}` : `every ${interval} ${unit}s`;
}

/** The events of a calendar file; what cannot become an event note is listed with why. */
export function readCalendarFile(text: string): IcsRead {
  const out: IcsRead = { events: [], skipped: [] };
  let props: Prop[] | null = null;
  let depth = 0; // components nested inside the event (alarms)
  for (const line of unfold(text)) {
    if (line.trim() === "") continue;
    const p = readProp(line);
    if (p === null) continue;
    if (p.name === "BEGIN" && p.value.toUpperCase() === "VEVENT" && props === null) {
      props = [];
      continue;
    }
    if (props === null) continue;
    if (p.name === "BEGIN") depth++;
    else if (p.name === "END" && depth > 0) depth--;
    else if (p.name === "END" && p.value.toUpperCase() === "VEVENT") {
      readEvent(props, out);
      props = null;
    } else if (depth === 0) props.push(p);
  }
  return out;
}

function readEvent(props: Prop[], out: IcsRead): void {
  const first = (name: string) => props.find((p) => p.name === name);
  const summary = unescapeText(first("SUMMARY")?.value ?? "").trim() || "Untitled event";
  const dtstart = first("DTSTART");
  const start = dtstart ? readInstant(dtstart) : null;
  if (start === null) {
    out.skipped.push({ summary, why: dtstart ? "its start is not a date Kelo reads" : "it has no start" });
    return;
  }
  const dtend = first("DTEND");
  const end = dtend ? readInstant(dtend) : null;
  if (dtend && end === null) {
    out.skipped.push({ summary, why: "its end is not a date Kelo reads" });
    return;
  }
  const rrule = first("RRULE");
  const repeat = rrule ? rruleToRule(rrule.value) : null;
  if (rrule && repeat === null) {
    out.skipped.push({ summary, why: "it repeats in a way Kelo's events cannot say" });
    return;
  }
  const skip: string[] = [];
  for (const ex of props.filter((p) => p.name === "EXDATE"))
    for (const v of ex.value.split(",")) {
      const i = readInstant({ ...ex, value: v });
      if (i !== null) skip.push(i.instant.slice(0, 10));
    }
  const description = first("DESCRIPTION");
  out.events.push({
    summary,
    description: description ? unescapeText(description.value) : null,
    start: start.instant,
    end: end?.instant ?? null,
    timezone: start.instant.length > 10 ? start.zone : null,
    repeat,
    uid: first("UID")?.value ?? null,
    skip,
  });
}

/** A YAML scalar that reads back as the same text. */
function scalar(s: string): string {
  return /^[A-Za-z0-9][A-Za-z0-9 _./:+@-]*$/.test(s) && !/: |\s$/.test(s) ? s : JSON.stringify(s);
}

/** The note an imported event becomes. */
export function eventNote(e: IcsEvent): string {
  const fm = ["kind: event", `start: ${scalar(e.start)}`];
  if (e.end !== null) fm.push(`end: ${scalar(e.end)}`);
  if (e.timezone !== null) fm.push(`timezone: ${scalar(e.timezone)}`);
  if (e.repeat !== null) fm.push(`repeat: ${scalar(e.repeat)}`);
  if (e.skip.length > 0) fm.push(`skip: ${scalar(e.skip.join(", "))}`);
  if (e.uid !== null) fm.push(`uid: ${scalar(e.uid)}`);
  const body = e.description !== null && e.description.trim() !== "" ? `\n${e.description.trim()}\n` : "";
  return `---\n${fm.join("\n")}\n---\n# ${e.summary.replace(/\n/g, " ")}\n${body}`;
}
