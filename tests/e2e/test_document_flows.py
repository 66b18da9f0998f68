"""The document screens of the real program: a note exported to PDF reads
dark on white, every line there and its title once; the calendar saved to
an .ics file and a file's events added; the recovery sheet saved under
Security into a file only its owner reads; a markdown file outside any vault
opened from the File menu, past the gate's question, and saved in place."""

import datetime
import glob
import os
import re
import shutil
import subprocess
import tempfile
import unicodedata
import unittest

from kelo_e2e import QUICK, SLOW, KEY_ENTER, KeloTestCase
import test_notes_flows

_notes = test_notes_flows.NotesFlows
TITLE = "Greenhouse plan"
LINES = [
    "Tomatoes need six hours of light.",
    "Water the basil every morning before nine.",
    "## Seedlings",
    "Sow chard in the second week of March, thin it after ten days.",
    "| Plant | Care through the whole season |",
    "|---|---|",
    "| Basil | pinch the flowers off as soon as they show so that the leaves keep coming all summer long |",
    "",
]
# Enough weeks of a diary for several pages, a heading every few lines.
for week in range(1, 13):
    LINES.append(f"## Week {week}")
    LINES.extend(f"Entry {week}.{n} of the planting diary, written down the evening it happened." for n in range(1, 6))
# Last: the editor keeps a code line's indent on the lines typed after it.
LINES += ["", "    print('one long line of code that runs well past the width of the page and must wrap to stay readable')"]


def luminance(rgb):
    def channel(c):
        c = c / 255
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (channel(c) for c in rgb[:3])
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    hi, lo = max(a, b), min(a, b)
    return (hi + 0.05) / (lo + 0.05)


class Ppm:
    """An image as pdftoppm writes it (binary PPM), read without any imaging package."""

    def __init__(self, path):
        with open(path, "rb") as f:
            data = f.read()
        fields, at = [], 0
        while len(fields) < 4:
            while data[at:at + 1].isspace():
                at += 1
            if data[at:at + 1] == b"#":
                at = data.index(b"\n", at)
                continue
            end = at
            while not data[end:end + 1].isspace():
                end += 1
            fields.append(data[at:end])
            at = end
        assert fields[0] == b"P6" and fields[3] == b"255", fields
        self.width, self.height = int(fields[1]), int(fields[2])
        self.pixels = data[at + 1:]

    def pixel(self, x, y):
        i = 3 * (y * self.width + x)
        return tuple(self.pixels[i:i + 3])

    def commonest(self):
        seen = {}
        for y in range(0, self.height, 4):
            for x in range(0, self.width, 4):
                p = self.pixel(x, y)
                seen[p] = seen.get(p, 0) + 1
        return max(seen, key=seen.get)


def words(text):
    # The print sets ligatures (fl, ff); pdftotext gives them as one character.
    return re.findall(r"[A-Za-z]+", unicodedata.normalize("NFKC", text))


class DocumentFlows(KeloTestCase):
    create_vault = _notes.create_vault
    wait_until_open = staticmethod(_notes.wait_until_open)
    label_of = staticmethod(_notes.label_of)
    open_vault = _notes.open_vault
    type_in_editor = _notes.type_in_editor
    write_note = _notes.write_note
    wait_saved = staticmethod(_notes.wait_saved)
    editor_text = staticmethod(_notes.editor_text)

    def out_dir(self):
        return tempfile.mkdtemp(dir=self.home, prefix="out-")

    # ---- PDF ----------------------------------------------------------

    def test_a_note_exported_to_pdf_reads_dark_on_white_with_every_line_and_its_title_once(self):
        app = self.open_vault()
        self.write_note(app, TITLE, KEY_ENTER.join(LINES))
        app.note_action("Export note…")
        app.click("radio", "PDF")
        app.screenshot("pdf: the export choice")
        # A folder name longer than the banner is wide, with nowhere to break.
        folder = os.path.join(self.out_dir(), "GardenNotesKeptForTheWholeYear" * 4)
        os.makedirs(folder)
        target = os.path.join(folder, f"{TITLE}.pdf")
        app.click("button", "Export this note")
        app.answer_file_dialog("Export the note as PDF", target, "pdf: the save dialog")
        status = app.find("status", f"Exported to {target}.", timeout=SLOW)
        self.assertTrue(app.session.execute("""
            const s = arguments[0];
            const box = s.closest('.note-banner').getBoundingClientRect();
            return s.scrollWidth <= s.clientWidth + 1 && s.getBoundingClientRect().right <= box.right + 0.5;""", status),
                        "the path where the note went is shown whole")
        app.screenshot("pdf: exported")
        self.assertEqual(os.listdir(os.path.dirname(target)), [os.path.basename(target)])
        shutil.copy(target, os.path.join(self.artefacts, "note.pdf"))

        layout = subprocess.run(["pdftotext", "-layout", target, "-"], capture_output=True, text=True, check=True).stdout
        flat = " ".join(layout.split())
        # Every line's words, in order; wrapped lines only break between words.
        for line in LINES:
            if set(line) <= set("|-"):
                continue
            self.assertIn(" ".join(words(line)), " ".join(words(flat)), line)
        # The title once above the text; each page's footer names it beside its number.
        self.assertEqual([l.strip() for l in layout.splitlines()].count(TITLE), 1, layout)
        pages = [p for p in layout.split("\f") if p.strip()]
        self.assertGreaterEqual(len(pages), 2, "the diary runs over more than one page")
        for n, sheet in enumerate(pages, 1):
            lines = [l.strip() for l in sheet.splitlines() if l.strip()]
            self.assertRegex(lines[-1], rf"^{TITLE}\s+{n}\s*/\s*{len(pages)}$")
            # A heading never ends a page: it goes over with its text.
            if n < len(pages):
                self.assertNotRegex(lines[-2], r"^(Week \d+|Seedlings)$", f"page {n} ends with a heading")
        # No text runs into the footer's band (its baseline 28 pt above the edge).
        boxes_all = subprocess.run(["pdftotext", "-bbox", target, "-"], capture_output=True, text=True, check=True).stdout
        for n, page_xml in enumerate(re.findall(r"<page [^>]*>.*?</page>", boxes_all, re.S), 1):
            height = float(re.search(r'height="([\d.]+)"', page_xml).group(1))
            footer_top = height - 28 - 9 - 3
            band = []
            for y_min, y_max, word in re.findall(r'yMin="([\d.]+)" xMax="[\d.]+" yMax="([\d.]+)">([^<]*)<', page_xml):
                if float(y_min) >= footer_top:
                    band.append(word)
                else:
                    self.assertLess(float(y_max), footer_top, f"“{word}” on page {n} runs into the footer")
            # The band holds the footer alone: the title and "n / N".
            self.assertEqual(band, TITLE.split() + [str(n), "/", str(len(pages))], f"page {n}")

        # The first page as printed: a light page, and the text of a sampled
        # line dark enough on it to read (7:1, the stricter of WCAG's levels).
        shots = tempfile.mkdtemp(dir=self.home, prefix="pages-")
        subprocess.run(["pdftoppm", "-r", "150", "-f", "1", "-l", "1", target, os.path.join(shots, "page")], check=True)
        subprocess.run(["pdftoppm", "-r", "60", "-f", "1", "-l", "1", "-png", target,
                        os.path.join(self.artefacts, "pdf-page")], check=True)
        page = Ppm(glob.glob(os.path.join(shots, "page*.ppm"))[0])
        background = page.commonest()
        self.assertGreater(luminance(background), 0.9, f"the page is {background}")
        boxes = subprocess.run(["pdftotext", "-bbox", "-f", "1", "-l", "1", target, "-"], capture_output=True, text=True,
                               check=True).stdout
        word = re.search(r'<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">Tomatoes</word>', boxes)
        self.assertIsNotNone(word, boxes)
        scale = 150 / 72
        x0, y0, x1, y1 = (int(float(v) * scale) for v in word.groups())
        ink = min(luminance(page.pixel(x, y)) for x in range(x0, x1) for y in range(y0, y1))
        self.assertGreaterEqual(contrast(luminance(background), ink), 7.0)

    # ---- Calendar files -----------------------------------------------

    def test_a_calendar_file_adds_its_events_and_the_calendar_and_one_event_are_saved(self):
        today = datetime.date.today()
        month = today.strftime("%Y%m")
        ics = os.path.join(self.home, "Club.ics")
        with open(ics, "w", encoding="utf-8", newline="") as f:
            f.write("\r\n".join([
                "BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Elsewhere//EN",
                "BEGIN:VEVENT", "UID:call-1@elsewhere", "SUMMARY:Team call", f"DTSTART;TZID=Europe/Berlin:{month}10T090000",
                f"DTEND;TZID=Europe/Berlin:{month}10T093000", "RRULE:FREQ=WEEKLY;BYDAY=TU", "END:VEVENT",
                "BEGIN:VEVENT", "UID:fair-1@elsewhere", "SUMMARY:Garden fair", f"DTSTART;VALUE=DATE:{month}12",
                f"DTEND;VALUE=DATE:{month}13", "DESCRIPTION:Bring seeds\\, pots", "END:VEVENT",
                "BEGIN:VEVENT", "SUMMARY:Three times", f"DTSTART;VALUE=DATE:{month}14", "RRULE:FREQ=DAILY;COUNT=3",
                "END:VEVENT", "END:VCALENDAR", ""]))
        app = self.open_vault()
        app.click("button", "Calendar")
        app.find("heading", "Calendar")
        app.click("button", "Open a calendar file…")
        app.answer_file_dialog("Open a calendar file", ics, "calendar: the open dialog")
        question = app.find("alertdialog", "Add these events?")
        self.assertIn("Club.ics: 2 events", question.text)
        self.assertIn("Three times: it repeats in a way Kelo's events cannot say", question.text)
        app.screenshot("calendar: the events to add")
        app.click("button", "Add 2 events")
        app.find("status", "Added 2 events from Club.ics.", timeout=SLOW)
        # The weekly call shows on each of its days, the fair on its own.
        app._waiting(lambda: len(app.all("button", "Team call")) >= 2, SLOW, "the weekly call in the month")
        app.find("button", "Garden fair")
        app.screenshot("calendar: the events added")

        out = self.out_dir()
        whole = os.path.join(out, "club-copy.ics")
        app.click("button", f"Save the calendar of {today.year}…")
        app.answer_file_dialog("Save the calendar", whole, "calendar: the save dialog")
        app.find("status", f"Saved 2 events to {whole}.", timeout=SLOW)
        with open(whole, encoding="utf-8", newline="") as f:
            text = f.read()
        self.assertTrue(text.startswith("BEGIN:VCALENDAR\r\n"), text)
        self.assertIn("SUMMARY:Team call\r\n", text)
        self.assertIn(f"DTSTART;TZID=Europe/Berlin:{month}10T090000\r\n", text)
        self.assertIn("RRULE:FREQ=WEEKLY;BYDAY=TU\r\n", text)
        self.assertIn(f"DTSTART;VALUE=DATE:{month}12\r\n", text)
        self.assertIn("UID:call-1@elsewhere\r\n", text)

        one = os.path.join(out, "fair.ics")
        app.click("button", "Save one event")
        app.click("button", "Save “Garden fair” as a calendar file…")
        app.answer_file_dialog("Save the event", one, "calendar: one event")
        app.find("status", f"Saved 1 event to {one}.", timeout=SLOW)
        with open(one, encoding="utf-8") as f:
            text = f.read()
        self.assertEqual(text.count("BEGIN:VEVENT"), 1)
        self.assertIn("SUMMARY:Garden fair", text)

        # A file that is no calendar Kelo reads is refused in words.
        bad = os.path.join(self.home, "Broken.ics")
        with open(bad, "wb") as f:
            f.write(b"BEGIN:VCALENDAR\r\n\xff\xfe\r\n")
        app.click("button", "Open a calendar file…")
        app.answer_file_dialog("Open a calendar file", bad, "calendar: a broken file")
        self.assertIn("not UTF-8", app.alert_text(timeout=SLOW))

    # ---- The recovery sheet -------------------------------------------

    def test_the_recovery_sheet_is_saved_where_the_person_says_readable_by_them_alone(self):
        app = self.start_app()
        phrase, account = self.create_vault(app)
        app.find("tree", "Notes")
        app.click("button", "Security")
        app.find("heading", "Export secrets")
        # A sheet that would not recover this vault is not written: no file is asked for.
        refused = [
            ("123", "not my phrase", "It reads like KL-XXXX-XXXX-XXXX-XXXX-XXXX"),
            (account, "not my phrase", "A recovery phrase has 24 words; this one has 3"),
            (account, " ".join(reversed(phrase)), "does not open this vault: it would not recover it"),
        ]
        app.click("checkbox", "I understand that whoever can read this file can open the vault")
        for typed_account, typed_phrase, words in refused:
            app.fill("Account number", typed_account)
            app.fill("Recovery phrase", typed_phrase)
            app.click("button", "Save the recovery sheet…")
            app.wait_for_text(re.escape(words) + r"\. Nothing was saved", timeout=SLOW)
        app.screenshot("security: a sheet that would not recover the vault")
        app.click("checkbox", "I understand that whoever can read this file can open the vault")
        app.fill("Account number", account)
        app.fill("Recovery phrase", " ".join(phrase))
        save = app.find("button", "Save the recovery sheet…")
        self.assertFalse(save.enabled, "nothing is written before the confirmation")
        app.click("checkbox", "I understand that whoever can read this file can open the vault")
        app.screenshot("security: the recovery sheet")
        sheet = os.path.join(self.out_dir(), "sheet.txt")
        app.click("button", "Save the recovery sheet…")
        app.answer_file_dialog("Save the recovery sheet", sheet, "security: the save dialog")
        app.find("status", f"Saved to {sheet}. Only your user account can read it.", timeout=SLOW)
        self.assertEqual(os.stat(sheet).st_mode & 0o777, 0o600)
        with open(sheet, encoding="utf-8") as f:
            text = f.read()
        self.assertIn(f"Account number: {account}\n", text)
        for i, w in enumerate(phrase, 1):
            self.assertIn(f"{i:2d}. {w}\n", text)
        # The typed secret left the form.
        self.assertEqual(app.session.execute("return arguments[0].value;", app.find("textbox", "Recovery phrase")), "")

        # Kelo's own data folder is refused, and nothing is written there.
        data = glob.glob(os.path.join(self.home, ".local", "share", "app.*"))[0]
        inside = os.path.join(data, "sheet.txt")
        app.fill("Account number", account)
        app.fill("Recovery phrase", " ".join(phrase))
        app.click("checkbox", "I understand that whoever can read this file can open the vault")
        app.click("button", "Save the recovery sheet…")
        app.answer_file_dialog("Save the recovery sheet", inside, "security: into the data folder")
        self.assertIn("outside Kelo's own data", app.alert_text(timeout=SLOW))
        self.assertFalse(os.path.exists(inside))

    # ---- A markdown file outside any vault ----------------------------

    def test_file_open_asks_past_the_gate_and_the_file_is_saved_in_place(self):
        folder = os.path.join(self.home, "Documents")
        os.makedirs(folder)
        path = os.path.join(folder, "Tide table.md")
        with open(path, "w", encoding="utf-8") as f:
            f.write("# Tide table\nhigh water at six\n")
        os.chmod(path, 0o640)
        before = os.stat(path)
        app = self.open_vault()
        # The gate switched off beforehand (no screen turns it off).
        self.assertEqual(app.invoke("plain-file", "gate_set", {"enabled": False}), {"ok": None})

        app.click("button", "File")
        app.click("menuitem", "Open a markdown file…")
        app.find("alertdialog", "Open files outside a vault?")
        app.screenshot("open file: the gate's question")
        app.click("button", "Cancel")
        app.gone("alertdialog", "Open files outside a vault?")
        self.assertEqual(app.invoke("plain-file", "gate_get"), {"ok": False})

        app.click("button", "File")
        app.click("menuitem", "Open a markdown file…")
        app.click("button", "Switch on and choose a file")
        app.answer_file_dialog("Open a markdown file", path, "open file: the open dialog")
        app.find("main", "File Tide table.md", timeout=SLOW)
        app.wait_for_text("high water at six")
        self.assertEqual(app.invoke("plain-file", "gate_get"), {"ok": True})

        editor = app.find("textbox", "File text")
        editor.click()
        app.press("\ue009", "\ue010")  # Ctrl+End
        editor.type("low water at noon" + KEY_ENTER)
        app.click("button", "Save")
        app.find("status", "Saved", timeout=SLOW)
        with open(path, encoding="utf-8") as f:
            self.assertEqual(f.read(), "# Tide table\nhigh water at six\nlow water at noon\n")
        after = os.stat(path)
        # Written beside and renamed over it: a new file, the old one's mode.
        self.assertNotEqual(after.st_ino, before.st_ino)
        self.assertEqual(after.st_mode & 0o777, 0o640)
        self.assertEqual(sorted(os.listdir(folder)), ["Tide table.md"])
        app.screenshot("open file: saved")


if __name__ == "__main__":
    unittest.main()
