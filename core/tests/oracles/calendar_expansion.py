#!/usr/bin/env python3
"""Reference calendar expansions for the calendar tests.

Generates a fixed table of event notes and windows (seeded, so every run
prints the same table) and the rows each expansion must give, computed with
zoneinfo (offsets, with fold=0 taking the offset in force before a gap or a
fold) and dateutil (rrule for the repeat rules: a monthly or yearly series
skips the months that lack its day, as RFC 5545 says). The random table is
followed by fixed month-end series over long windows. Prints one JSON object:
{"cases": [{"props": {...}, "windowStart", "windowEnd", "windowZone",
            "rows": [[start, startUtc, endUtc], ...]}, ...]}
"""
import json
import random
import sys
from datetime import date, datetime, timedelta
from zoneinfo import ZoneInfo

from dateutil import rrule
from dateutil.relativedelta import relativedelta

ZONES = ["UTC", "Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "Asia/Kolkata",
         "America/Santiago", "Pacific/Chatham", "Europe/London"]
WEEKDAYS = ["monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"]
RR_WEEKDAYS = [rrule.MO, rrule.TU, rrule.WE, rrule.TH, rrule.FR, rrule.SA, rrule.SU]
ORDINALS = ["first", "second", "third", "fourth", "last"]
EPOCH = date(1970, 1, 1)
MAX_DAYS = 10001


def millis(d, minute, zone):
    local = datetime(d.year, d.month, d.day, minute // 60, minute % 60, tzinfo=ZoneInfo(zone), fold=0)
    return int(local.timestamp()) * 1000


def until(days, last_day):
    return [d for d in days if d <= last_day][:MAX_DAYS]


def occurrence_days(start, rule, last_day):
    if rule is None:
        return [start]
    if start > last_day:
        return []
    kind = rule[0]
    dt = datetime(start.year, start.month, start.day)
    end = datetime(last_day.year, last_day.month, last_day.day)
    if kind in ("day", "week"):
        freq = rrule.DAILY if kind == "day" else rrule.WEEKLY
        return until([x.date() for x in rrule.rrule(freq, interval=rule[1], dtstart=dt, until=end)], last_day)
    if kind in ("month", "year"):
        # RFC 5545: a month (or year) without the start's day has no
        # occurrence; rrule skips it and keeps counting from the start.
        freq = rrule.MONTHLY if kind == "month" else rrule.YEARLY
        return until([x.date() for x in rrule.rrule(freq, interval=rule[1], dtstart=dt, until=end)], last_day)
    # The start day always comes first; the rule takes over after it.
    if kind == "weekdays":
        after = dt + timedelta(days=1)
        rest = rrule.rrule(rrule.DAILY, byweekday=[RR_WEEKDAYS[w] for w in rule[1]], dtstart=after, until=end)
    else:
        after = datetime(start.year, start.month, 1) + relativedelta(months=1)
        if kind == "nth":
            ordinal, weekday = rule[1], rule[2]
            n = -1 if ordinal == 4 else ordinal + 1
            rest = rrule.rrule(rrule.MONTHLY, byweekday=RR_WEEKDAYS[weekday](n), dtstart=after, until=end)
        else:  # "dom": a day capped to the month, or the last day
            day = rule[1]
            if day is None:
                rest = rrule.rrule(rrule.MONTHLY, bymonthday=-1, dtstart=after, until=end)
            elif day <= 28:
                rest = rrule.rrule(rrule.MONTHLY, bymonthday=day, dtstart=after, until=end)
            else:
                rest = rrule.rrule(rrule.MONTHLY, bymonthday=tuple(range(28, day + 1)), bysetpos=-1,
                                   dtstart=after, until=end)
    return until([start] + [x.date() for x in rest], last_day)


def rule_text(rule):
    kind = rule[0]
    if kind in ("day", "week", "month", "year"):
        return "every %d %ss" % (rule[1], kind) if rule[1] > 1 else "every " + kind
    if kind == "weekdays":
        names = [WEEKDAYS[w] for w in rule[1]]
        return "every " + (", ".join(names[:-1]) + " and " + names[-1] if len(names) > 1 else names[0])
    if kind == "nth":
        return "%s %s of every month" % (ORDINALS[rule[1]], WEEKDAYS[rule[2]])
    return "last day of every month" if rule[1] is None else "day %d of every month" % rule[1]


def random_rule(rng):
    kind = rng.choice([None, "day", "week", "month", "year", "weekdays", "nth", "dom"])
    if kind is None:
        return None
    if kind == "day":
        return ("day", rng.randint(1, 3))
    if kind == "week":
        return ("week", rng.randint(1, 2))
    if kind == "month":
        return ("month", rng.randint(1, 3))
    if kind == "year":
        return ("year", 1)
    if kind == "weekdays":
        return ("weekdays", sorted(rng.sample(range(7), rng.randint(1, 3))))
    if kind == "nth":
        return ("nth", rng.randint(0, 4), rng.randint(0, 6))
    return ("dom", rng.choice([None, 1, 15, 28, 29, 30, 31]))


def text_date(d):
    return d.isoformat()


def text_time(d, minute):
    return "%s %02d:%02d" % (d.isoformat(), minute // 60, minute % 60)


def one_case(rng, fixed=None):
    zone = rng.choice(ZONES)
    window_zone = rng.choice(ZONES)
    all_day = rng.random() < 0.25
    # Starts cluster around the spring and autumn changes, at the hours they
    # move, so gaps and folds come up often.
    year = rng.randint(1990, 2060)
    start = date(year, rng.choice([3, 4, 9, 10, 11]), rng.randint(1, 28))
    minute = rng.choice([0, 30, 59, 60, 90, 120, 150, 179, 180, 570, 1439]) if not all_day else 0
    rule = random_rule(rng)
    if fixed is not None:
        start, rule = fixed
    props = {"kind": "event"}
    end_days = end_minute = None
    if all_day:
        props["start"] = text_date(start)
        if rng.random() < 0.6:
            end_days = rng.choice([0, 0, 1, 3])
            props["end"] = text_date(start + timedelta(days=end_days))
    else:
        props["start"] = text_time(start, minute)
        props["timezone"] = zone
        if rng.random() < 0.6:
            length = rng.choice([1, 30, 60, 150, 1440, 1500])
            end_ord = minute + length
            props["end"] = text_time(start + timedelta(days=end_ord // 1440), end_ord % 1440)
            end_days, end_minute = end_ord // 1440, end_ord % 1440
    if rule is not None:
        props["repeat"] = rule_text(rule)

    window_start = start + timedelta(days=rng.randint(-20, 200))
    window_end = window_start + timedelta(days=rng.randint(0, 90))
    if fixed is not None:
        window_start, window_end = start, start + timedelta(days=3 * 366 if rule[0] == "month" else 9 * 366)
    last_day = window_end + timedelta(days=1)
    ws_ms = millis(window_start, 0, window_zone)
    we_ms = millis(window_end, 1439, window_zone)

    rows = []
    for day in occurrence_days(start, rule, last_day):
        if all_day:
            s = millis(day, 0, window_zone)
            if end_days is None:
                e = s + 86400000
            else:
                # An end on the start day still lasts the whole day.
                e = millis(day + timedelta(days=max(end_days, 1)), 0, window_zone)
            if e > ws_ms and s <= we_ms:
                rows.append([text_date(day), None, None])
            continue
        s = millis(day, minute, zone)
        if end_days is None:
            e, end_utc = s + 60000, None
        else:
            duration = end_days * 1440 + end_minute - minute
            end_ord = minute + duration
            e = millis(day + timedelta(days=end_ord // 1440), end_ord % 1440, zone)
            end_utc = e
        if e > ws_ms and s <= we_ms:
            rows.append([text_time(day, minute), s, end_utc])
    rows.sort(key=lambda r: (r[1] if r[1] is not None else 0, r[0]))
    return {"props": props, "windowStart": text_date(window_start), "windowEnd": text_date(window_end),
            "windowZone": window_zone, "rows": rows}


def main():
    rng = random.Random(20241217)
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 400
    cases = [one_case(rng) for _ in range(count)]
    # Series on days that some months (or years) lack.
    month_ends = [(date(2024, 1, 31), ("month", 1)), (date(2023, 1, 31), ("month", 1)),
                  (date(2024, 1, 30), ("month", 1)), (date(2023, 1, 29), ("month", 1)),
                  (date(2024, 3, 31), ("month", 2)), (date(2024, 5, 31), ("month", 3)),
                  (date(2023, 8, 31), ("month", 1)), (date(2024, 2, 29), ("year", 1)),
                  (date(2000, 2, 29), ("year", 1)), (date(2024, 10, 31), ("month", 1))]
    cases += [one_case(rng, fixed) for fixed in month_ends]
    json.dump({"cases": cases}, sys.stdout)


if __name__ == "__main__":
    main()
