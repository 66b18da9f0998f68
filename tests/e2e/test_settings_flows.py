"""A person changing the settings in the real program: the theme (the page's
colours change), a custom theme and one that is refused, the auto-lock time
at its minimum (the vault locks), the daily note's folder (today's note is
made there), a misspelled word added to the dictionary (its mark goes),
every setting still there after a restart, the command-line row (where
the programs were put, and the bridge's last use), and a program approved
for MCP with a folder kept out that does not exist yet (the folder stays
out once it is made)."""

import glob
import json
import os
import re
import socket
import struct
import subprocess
import time
import unittest

from kelo_e2e import QUICK, SLOW, KeloTestCase
from webdriver import ELEMENT_KEY, KEY_ENTER
import test_vault_flows

PASSWORD = test_vault_flows.PASSWORD
_vault = test_vault_flows.VaultFlows

# A dark theme that passes the validator: every colour it needs, readable.
EMBER = {
    "--paper": "#102030", "--paper-2": "#1a2a3a", "--paper-3": "#243444",
    "--ink-0": "#ffffff", "--ink-1": "#f0f0f0", "--ink-2": "#c8c8c8", "--ink-3": "#a0a0a0",
    "--line-1": "#334455", "--line-2": "#445566", "--line-3": "#556677",
    "--accent": "#ffb000", "--accent-hover": "#ffc040", "--accent-press": "#e09000",
    "--accent-soft": "#403010", "--accent-on": "#000000",
    "--danger": "#ff6060", "--danger-soft": "#402020", "--warning": "#ffd060",
    "--warning-soft": "#403820", "--success": "#60d060", "--success-soft": "#204020",
}


class SettingsFlows(KeloTestCase):
    create_vault = _vault.create_vault
    lock_by_button = _vault.lock_by_button
    unlock_with_password = _vault.unlock_with_password
    wait_until_open = staticmethod(_vault.wait_until_open)
    label_of = staticmethod(_vault.label_of)

    def open_vault(self):
        app = self.start_app()
        self.create_vault(app)
        self.wait_until_open(app)
        return app

    @staticmethod
    def open_settings(app):
        app.click("button", "Settings")
        app.find("heading", "Settings")
        app.find("combobox", "Theme", timeout=SLOW)

    def test_about_says_this_build_cannot_update_and_a_theme_exports_its_colours(self):
        app = self.open_vault()
        app.session.call("POST", "/window/rect", {"width": 1100, "height": 720})
        self.open_settings(app)
        # A build without a release host: the check made as the page opens
        # says so, and no button offers what cannot work.
        about = app.find("status", "Updates", timeout=SLOW)
        app._waiting(lambda: "cannot update itself" in about.text, SLOW, "About saying updates are not built in")
        self.assertFalse(app.shows("button", "Check for updates"))
        app.session.execute("arguments[0].scrollIntoView({block: 'center'});", about)
        app.screenshot("settings: About in a build without a release host")

        app.fill("Theme name", "Ember")
        app.fill("Theme colours (JSON)", json.dumps(EMBER))
        app.click("button", "Add theme")
        app.click("button", "Export theme Ember", timeout=SLOW)
        shown = app.find("textbox", "Colours of Ember (JSON)", timeout=SLOW)
        self.assertEqual(json.loads(shown.dom_property("value")), EMBER)
        app.find("button", "Copy the colours")
        app.screenshot("settings: a custom theme's colours exported")

    @staticmethod
    def choose(app, label, option):
        """Picks an entry of a drop-down list, as a person does."""
        box = app.find("combobox", label)
        app.scroll_to(box)
        # The options of a closed list are not drawn; WebDriver picks one as a click in the open list would.
        entry = app.session.execute("return [...arguments[0].options].find((o) => o.text === arguments[1]) || null;", box, option)
        if entry is None:
            raise AssertionError(f"{label} offers no {option!r}")
        entry.click()
        app._waiting(lambda: app.session.execute(
            "const s = arguments[0]; return s.options[s.selectedIndex].text === arguments[1] && !s.disabled;",
            box, option), QUICK, f"{label} to show {option}")

    @staticmethod
    def background(app):
        return app.session.execute("return getComputedStyle(document.body).backgroundColor;")

    @staticmethod
    def error_beside(app, setting):
        return app.session.execute(
            "const e = document.querySelector(`[data-setting=\"${arguments[0]}\"] [role=alert]`); return e ? e.innerText : '';",
            setting)

    @staticmethod
    def editor_text(app):
        return app.session.execute("const e = document.querySelector('.cm-content'); return e ? e.innerText : '';")

    def test_change_the_theme_and_the_page_colours_change(self):
        app = self.open_vault()
        self.open_settings(app)
        self.choose(app, "Theme", "Dark")
        app._waiting(lambda: self.background(app) == "rgb(27, 28, 32)", QUICK, "the dark page")
        app.screenshot("settings: dark")
        self.choose(app, "Theme", "Light")
        app._waiting(lambda: self.background(app) == "rgb(247, 247, 248)", QUICK, "the light page")
        self.choose(app, "Theme", "Black")
        app._waiting(lambda: self.background(app) == "rgb(0, 0, 0)", QUICK, "the black page")

        # A theme whose text is hard to read is refused, and says why.
        unreadable = dict(EMBER, **{"--ink-1": "#1a2a3a"})
        app.fill("Theme name", "Murk")
        app.fill("Theme colours (JSON)", json.dumps(unreadable))
        app.click("button", "Add theme")
        app._waiting(lambda: "too hard to read" in self.error_beside(app, "theme-import"), SLOW, "the refusal")
        self.assertIn("--ink-1", self.error_beside(app, "theme-import"))
        app.screenshot("settings: a theme refused")

        app.fill("Theme name", "Ember")
        app.fill("Theme colours (JSON)", json.dumps(EMBER))
        app.click("button", "Add theme")
        app._waiting(lambda: app.find("combobox", "Custom theme").text.find("Ember") >= 0, SLOW, "the theme listed")
        self.choose(app, "Custom theme", "Ember")
        app._waiting(lambda: self.background(app) == "rgb(16, 32, 48)", QUICK, "the custom theme's page")
        app.screenshot("settings: custom theme")
        self.choose(app, "Custom theme", "None")
        app._waiting(lambda: self.background(app) == "rgb(0, 0, 0)", QUICK, "back to black")

    def test_the_first_screen_is_in_the_desktops_light_or_dark(self):
        # Before a vault is open its theme is not known: the screens shown
        # then, and the window under them, follow the desktop.
        for gtk_theme, colour in (("Adwaita:dark", "rgb(27, 28, 32)"), ("Adwaita", "rgb(247, 247, 248)")):
            saved = os.environ.get("GTK_THEME")
            os.environ["GTK_THEME"] = gtk_theme
            try:
                app = self.start_app()
            finally:
                if saved is None:
                    del os.environ["GTK_THEME"]
                else:
                    os.environ["GTK_THEME"] = saved
            app._waiting(lambda: app.session.execute(
                "return document.readyState === 'complete' && !!document.querySelector('#app *');"), QUICK, "the page")
            app._waiting(lambda: self.background(app) == colour, QUICK, f"the first screen under {gtk_theme}")
            app.screenshot(f"first screen under {gtk_theme}")
            app.close()

    def test_auto_lock_at_its_minimum_locks_the_vault(self):
        app = self.open_vault()
        self.open_settings(app)
        self.choose(app, "Lock after being away for", "30 seconds")
        self.assertEqual(self.error_beside(app, "auto-lock"), "")
        app.screenshot("settings: lock after 30 seconds")
        started = time.monotonic()
        # Hands off: the vault locks by itself and the unlock screen shows,
        # long before the standard five minutes.
        app.find("heading", "Unlock ", exact=False, timeout=SLOW)
        self.assertLess(time.monotonic() - started, 120)
        # The window reloads after an idle lock and may not be drawn (no
        # screenshot then): the unlock screen of the reloaded page.
        time.sleep(3)
        app.find("heading", "Unlock ", exact=False, timeout=SLOW)
        app.find("textbox", "Password", timeout=SLOW)

    def test_daily_note_goes_to_its_folder(self):
        app = self.open_vault()
        self.open_settings(app)
        app.fill("Daily note folder", "Journal")
        app.click("button", "Save daily note folder")
        app.fill("Daily note date format", "DD.MM.YYYY")
        app.click("button", "Save daily note date format")
        app._waiting(lambda: app.find("textbox", "Daily note date format").dom_property("value") == "DD.MM.YYYY"
                     and not app.find("textbox", "Daily note date format").dom_property("disabled"), QUICK, "the format kept")
        app.screenshot("settings: daily note")

        app.click("button", "Today's note")
        today = time.strftime("%d.%m.%Y")
        app._waiting(lambda: app.find("textbox", "Title").dom_property("value") == today, SLOW, "today's note open")
        app.find("treeitem", "Journal", exact=False, timeout=SLOW)
        ids = app.invoke("notes", "note_list")["ok"]
        self.assertEqual(len(ids), 1)
        text = app.invoke("notes", "note_read", {"noteId": ids[0]})["ok"]
        self.assertTrue(text.startswith(f'---\ntitle: "{today}"\nfolder: Journal/\n---\n'), text)
        app.screenshot("notes: today's note")

        # Asked again, the same note opens; no second one is made.
        app.click("button", "Settings")
        app.click("button", "Today's note")
        app._waiting(lambda: app.find("textbox", "Title").dom_property("value") == today, SLOW, "today's note again")
        self.assertEqual(len(app.invoke("notes", "note_list")["ok"]), 1)

    def test_a_misspelled_word_added_to_the_dictionary(self):
        app = self.open_vault()
        self.open_settings(app)
        app.click("checkbox", "Check spelling")
        app._waiting(lambda: app.find("checkbox", "Check spelling").dom_property("checked"), QUICK, "spelling on")
        app.click("button", "Notes")
        app.click("button", "New note")
        app.fill("Title", "Letters")
        editor = app.find("textbox", "Note text")
        editor.click()
        editor.type("A note about zorblaxian words ")
        marked = lambda: app.session.execute(
            "return [...document.querySelectorAll('.cm-misspelled')].map((e) => e.innerText);")
        app._waiting(lambda: marked() == ["zorblaxian"], SLOW, "the misspelled word marked")
        app.screenshot("spell: marked")

        # A context click on the marked word opens its menu.
        mark = app.session.execute("return document.querySelector('.cm-misspelled');")
        app.session.call("POST", "/actions", {"actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            "actions": [{"type": "pointerMove", "origin": {ELEMENT_KEY: mark.id}, "x": 0, "y": 0},
                        {"type": "pointerDown", "button": 2}, {"type": "pointerUp", "button": 2}]}]})
        app.session.call("DELETE", "/actions")
        menu = app.find("menu", "Spelling of zorblaxian", timeout=SLOW)
        app.screenshot("spell: the menu")
        app.find("menuitem", "Add to dictionary", within=menu).click()
        app._waiting(lambda: marked() == [], SLOW, "the mark gone")
        app.screenshot("spell: added")

    def test_restart_and_every_setting_is_kept(self):
        app = self.open_vault()
        self.open_settings(app)
        self.choose(app, "Theme", "Dark")
        self.choose(app, "Text size", "Large")
        app.click("checkbox", "Line numbers")
        app.click("checkbox", "Show the ribbon")
        app.fill("Daily note folder", "Journal")
        app.click("button", "Save daily note folder")
        self.choose(app, "Lock after being away for", "10 minutes")
        self.choose(app, "At start, open", "The home page")
        app.fill("Folder to add to archived folders", "Old")
        app.click("button", "Add to archived folders")
        app.find("button", "Remove Old")
        app._waiting(lambda: app.find("checkbox", "Line numbers").dom_property("checked")
                     and not app.find("checkbox", "Show the ribbon").dom_property("checked"), QUICK, "the switches kept")
        app.screenshot("settings: before the restart")

        app = self.restart(app)
        app.find("heading", "Your vaults")
        vaults = app.find("list", "Vaults")
        app.all("button", within=app.all("listitem", within=vaults)[0])[0].click()
        self.unlock_with_password(app, PASSWORD)
        # What opens at start, and the look, come back at once.
        app.find("heading", "Home", timeout=SLOW)
        app._waiting(lambda: self.background(app) == "rgb(27, 28, 32)", QUICK, "the dark page after the restart")
        self.assertFalse(app.shows("toolbar", "Ribbon"))
        self.open_settings(app)
        shown = lambda label: app.session.execute(
            "const s = arguments[0]; return s.options[s.selectedIndex].text;", app.find("combobox", label))
        self.assertEqual(shown("Theme"), "Dark")
        self.assertEqual(shown("Text size"), "Large")
        self.assertEqual(shown("Lock after being away for"), "10 minutes")
        self.assertEqual(shown("At start, open"), "The home page")
        self.assertTrue(app.find("checkbox", "Line numbers").dom_property("checked"))
        self.assertFalse(app.find("checkbox", "Show the ribbon").dom_property("checked"))
        self.assertEqual(app.find("textbox", "Daily note folder").dom_property("value"), "Journal")
        app.find("button", "Remove Old")
        app.screenshot("settings: after the restart")

        # The editor follows them: line numbers beside a note.
        app.click("button", "Notes")
        app.click("button", "New note")
        app.find("textbox", "Note text")
        app._waiting(lambda: app.session.execute("return !!document.querySelector('.cm-lineNumbers');"), QUICK,
                     "line numbers in the editor")

    def test_the_command_line_row_shows_where_the_programs_are_and_their_last_use(self):
        app = self.open_vault()
        self.open_settings(app)
        shims = os.path.join(self.home, ".local", "bin")
        row = app.find("status", "Command-line access")
        app.scroll_to(row)
        app._waiting(lambda: "Not used since Kelo started." in row.text, QUICK, "the row")
        # Both programs are installed beside the app; their shim folder is not
        # on the PATH the app was started with.
        self.assertIn(f"Kelo puts kelo and kelo-mcp in {shims}, which is not on your PATH", row.text)
        self.assertNotIn("not installed", row.text)
        app.screenshot("settings: command line never used")

        # The folder on PATH, kelo-mcp runs by its name.
        env = dict(os.environ, PATH=shims + os.pathsep + os.environ.get("PATH", ""))
        ping = b'{"jsonrpc":"2.0","id":1,"method":"ping"}\n'
        ran = subprocess.run(["sh", "-c", "kelo-mcp"], env=env, input=ping, capture_output=True, timeout=QUICK)
        self.assertEqual((ran.returncode, ran.stdout, ran.stderr), (0, b'{"id":1,"jsonrpc":"2.0","result":{}}\n', b""))

        # The command line let in, one request through the bridge: the row
        # says when, by itself.
        app.click("checkbox", "Let the kelo command reach this vault")
        app._waiting(lambda: glob.glob(os.path.join(self.home, ".local", "share", "*", "cli.sock")), SLOW,
                     "the bridge's socket")
        sock_path = glob.glob(os.path.join(self.home, ".local", "share", "*", "cli.sock"))[0]
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(QUICK)
            s.connect(sock_path)
            request = b'{"cmd":"list"}'
            s.sendall(struct.pack("<I", len(request)) + request)
            head = s.recv(4, socket.MSG_WAITALL)
            self.assertEqual(len(head), 4)
        app._waiting(lambda: re.search(r"Last used \d+ seconds? ago", row.text), SLOW, "the last use shown")
        app.screenshot("settings: command line just used")

    def preview(self, app):
        return app.session.execute("const e = document.querySelector('[data-preview=mcp]'); return e ? e.innerText : '';")

    def relock(self, app):
        """Locked and unlocked by hand: the notes made meanwhile are read into
        the indices, as after any unlock."""
        self.lock_by_button(app)
        self.unlock_with_password(app, PASSWORD)

    def test_approve_a_program_and_a_folder_made_later_stays_out(self):
        app = self.open_vault()
        # Notes in folders: no screen files a note into a folder by itself yet.
        for text in ("---\nfolder: Work/\n---\n# Plan\n", "---\nfolder: Diary/\n---\n# Monday\n", "# Loose\n"):
            self.assertIn("ok", app.invoke("notes", "note_create", {"plaintext": text}))
        self.relock(app)
        self.open_settings(app)
        app.find("heading", "MCP connections")
        app.wait_for_text(r"No program is connected")
        app.wait_for_text(r"Each program reads at most 300 notes every 15 minutes")

        app.fill("Program name", "Claude")
        app.fill("Folders to keep out, one a line", "Diary" + KEY_ENTER + "Later/Secrets")
        # The preview counts only what exists: Later/Secrets is no folder yet.
        app._waiting(lambda: self.preview(app) == "It would read 2 notes in 2 folders, kept out of diary/.", SLOW,
                     "the preview")
        app.screenshot("settings: approving a program")
        app.click("button", "Approve")
        programs = app.find("list", "Connected programs", timeout=SLOW)
        app._waiting(lambda: programs.text.startswith(
            "Claude reads 2 notes in 2 folders; kept out of diary/, later/secrets/ (no such folder yet); writes nowhere"),
            SLOW, "the approved program")
        self.assertEqual(app.find("textbox", "Program name").dom_property("value"), "")
        app.scroll_to(programs)
        app.screenshot("settings: a program approved")

        # The folder typed before it existed is made: it stays out.
        self.assertIn("ok", app.invoke("notes", "note_create", {"plaintext": "---\nfolder: Later/Secrets/\n---\n# Hidden\n"}))
        self.relock(app)
        self.open_settings(app)
        programs = app.find("list", "Connected programs", timeout=SLOW)
        app._waiting(lambda: programs.text.startswith(
            "Claude reads 2 notes in 3 folders; kept out of diary/, later/secrets/; writes nowhere"), SLOW,
            "the folder made later kept out")
        app.scroll_to(programs)
        app.screenshot("settings: the folder made later stays out")

        app.click("button", "Disconnect Claude")
        app.wait_for_text(r"No program is connected", timeout=SLOW)


if __name__ == "__main__":
    unittest.main()
