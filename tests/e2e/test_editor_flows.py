"""A person writing with the editor's keys in the real program: a note made,
titled, formatted and linked with the keyboard alone, a task ticked in live
preview, a link followed and gone back from; a command rebound and its new
keys used after a restart; a toolbar item and a slash-menu item hidden; the
quick switcher finding one note among a thousand by three letters; tags
suggested beside the note by a tag model on this computer, one of them added
with a click, and the suggestions waiting while the assistant works."""

import os
import re
import subprocess
import time
import unittest

from kelo_e2e import KEY_CONTROL, KEY_ENTER, QUICK, SLOW, KeloTestCase
from webdriver import KEY_TAB
import test_notes_flows
import test_settings_flows
import test_vault_flows

PASSWORD = test_vault_flows.PASSWORD
MAKE_MODELS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "make_test_models.py")
KEY_ALT = "\ue00a"
KEY_SHIFT = "\ue008"
KEY_END = "\ue010"
KEY_LEFT = "\ue012"
KEY_UP = "\ue013"
KEY_DOWN = "\ue015"
KEY_HOME = "\ue011"
KEY_ESCAPE = "\ue00c"

_notes = test_notes_flows.NotesFlows
_settings = test_settings_flows.SettingsFlows


class EditorFlows(KeloTestCase):
    create_vault = _notes.create_vault
    label_of = staticmethod(_notes.label_of)
    lock_by_button = _notes.lock_by_button
    unlock_with_password = _notes.unlock_with_password
    wait_until_open = staticmethod(_notes.wait_until_open)
    open_vault = _notes.open_vault
    wait_saved = staticmethod(_notes.wait_saved)
    write_note = _notes.write_note
    type_in_editor = _notes.type_in_editor
    open_settings = staticmethod(_settings.open_settings)

    @staticmethod
    def shown_text(app):
        """What the editor shows (in live preview, without the markup of the lines away from the caret)."""
        return app.session.execute(
            "const e = document.querySelector('.note-editor[data-note-open] .cm-content'); return e ? e.innerText : '';")

    @staticmethod
    def type_here(app, *texts):
        """Types into what has the focus, as a person goes on typing."""
        app.session.active_element().type("".join(texts))

    @staticmethod
    def title_field(app):
        return app.find("textbox", "Title").dom_property("value")

    def wait_title(self, app, title):
        app._waiting(lambda: self.title_field(app) == title, QUICK, f"the note {title!r} open")

    def restart_to_the_notes(self, app):
        """The program started again, the vault unlocked, its notes shown."""
        app = self.restart(app)
        vaults = app.find("list", "Vaults")
        app.all("button", within=app.all("listitem", within=vaults)[0])[0].click()
        self.unlock_with_password(app, PASSWORD)
        app.click("button", "Notes")
        app.find("tree", "Notes")
        return app

    def new_note_by_keys(self, app, title):
        app.press(KEY_CONTROL, "n")
        app._waiting(lambda: app.session.execute(
            "const t = document.activeElement; return !!t && t.getAttribute('aria-label') === 'Title' && t.value === '';"),
            QUICK, "the new note's title")
        app.find("textbox", "Title").type(title)
        # Enter goes on under the title.
        app.press(KEY_ENTER)
        app._waiting(lambda: app.name_of_focus() == "Note text", QUICK, "the caret in the text")

    @staticmethod
    def caret_line(app):
        """The text of the editor's line that holds the caret."""
        return app.session.execute("""
            const n = document.getSelection().focusNode;
            const line = n && (n.nodeType === 1 ? n : n.parentElement).closest('.note-editor .cm-line');
            return line ? line.textContent : null;""")

    @staticmethod
    def drawn_table(app):
        """Whether live preview shows the table drawn (not as its source)."""
        return app.session.execute("return !!document.querySelector('.note-editor .cm-live-table td');")

    def test_a_table_is_edited_where_it_is_drawn_in_live_preview(self):
        app = self.open_vault()
        self.new_note_by_keys(app, "Crops")
        self.type_here(app, "Crops to sow:", KEY_ENTER, KEY_ENTER, "| Plant | Weeks |", KEY_ENTER, "| - | - |", KEY_ENTER,
                       "| Basil | 4 |", KEY_ENTER, KEY_ENTER, "after")
        self.wait_saved(app)
        # The caret below it: the table is drawn.
        app._waiting(lambda: self.drawn_table(app), QUICK, "the table drawn")
        app.screenshot("editor: a table drawn in live preview")

        # Up from below goes into its last row, which shows as source.
        app.press(KEY_UP)
        app.press(KEY_UP)
        app._waiting(lambda: self.caret_line(app) == "| Basil | 4 |" and not self.drawn_table(app), QUICK,
                     "the caret in the table's last row")
        app.screenshot("editor: the table as source with the caret in it")
        # Out again, and down from above into its first row.
        app.press(KEY_DOWN)
        app.press(KEY_DOWN)
        app._waiting(lambda: self.caret_line(app) == "after" and self.drawn_table(app), QUICK, "the table drawn again")
        # (The text starts with the title's heading.)
        app.press(KEY_CONTROL, KEY_HOME)
        for _ in range(3):
            app.press(KEY_DOWN)
        app._waiting(lambda: self.caret_line(app) == "| Plant | Weeks |" and not self.drawn_table(app), QUICK,
                     "the caret in the table's first row")

        # A click in a drawn cell puts the caret in that cell's text.
        app.press(KEY_CONTROL, KEY_END)
        app._waiting(lambda: self.drawn_table(app), QUICK, "the table drawn again")
        cell = [c for c in app.session.find_css(".note-editor .cm-live-table td") if c.text == "Basil"][0]
        cell.click()
        app._waiting(lambda: self.caret_line(app) == "| Basil | 4 |", QUICK, "the caret in the clicked row")
        self.type_here(app, "9")
        note = app.invoke("notes", "note_list")["ok"][0]

        def basil_row():
            text = app.invoke("notes", "note_read", {"noteId": note}).get("ok", "")
            return next((line for line in text.split("\n") if "9" in line), None)

        app._waiting(lambda: basil_row() is not None, SLOW, "the typed digit saved")
        row = basil_row()
        self.assertRegex(row, r"^\| B\w*9\w* \| 4 \|$")
        self.assertEqual(row.replace("9", ""), "| Basil | 4 |")

    def test_tab_moves_between_a_tables_cells_in_live_preview(self):
        app = self.open_vault()
        self.new_note_by_keys(app, "Crops")
        self.type_here(app, "| Plant | Weeks |", KEY_ENTER, "| - | - |", KEY_ENTER, "| Basil | 4 |", KEY_ENTER, KEY_ENTER, "after")
        self.wait_saved(app)
        app._waiting(lambda: self.drawn_table(app), QUICK, "the table drawn")
        app.press(KEY_CONTROL, KEY_HOME)
        app.press(KEY_DOWN)
        app._waiting(lambda: self.caret_line(app) == "| Plant | Weeks |", QUICK, "the caret in the table's first row")
        app.press(KEY_HOME)
        # Tab selects the next cell's text, so typing replaces it; Shift+Tab
        # goes back over the delimiter row; Tab past the last cell adds a row.
        self.type_here(app, KEY_TAB, KEY_TAB, KEY_TAB, "Mint", KEY_SHIFT + KEY_TAB + KEY_SHIFT, "Days",
                       KEY_TAB, KEY_TAB, KEY_TAB, "Dill")
        app.screenshot("editor: a table filled in with Tab")
        note = app.invoke("notes", "note_list")["ok"][0]
        want = "| Plant | Days |\n| - | - |\n| Mint | 4 |\n| Dill |  |\n\nafter"
        app._waiting(lambda: want in app.invoke("notes", "note_read", {"noteId": note}).get("ok", ""), SLOW,
                     "the table filled in and saved")

    def test_the_tables_of_a_long_note_are_drawn_wherever_it_is_scrolled_to(self):
        app = self.open_vault()
        # Far longer than the part around the screen that live preview draws.
        rows = "".join(f"Group {i} of the harvest log.\n\n| Crop | Row |\n| - | - |\n| crop{i} | {i} |\n\n"
                       for i in range(1500))
        self.assertIn("ok", app.invoke("notes", "note_create", {"plaintext": f"# Harvest\n\n{rows}last line"}))
        app = self.restart_to_the_notes(app)
        app.press(KEY_CONTROL, "o")
        app.find("dialog", "Open a note")
        self.type_here(app, "Harvest")
        app._waiting(lambda: [o.text.split("\n")[0] for o in app.all("option")][:1] == ["Harvest"], QUICK, "the note")
        app.press(KEY_ENTER)
        self.wait_title(app, "Harvest")

        def cells():
            return app.session.execute(
                "return [...document.querySelectorAll('.note-editor .cm-live-table td')].map((c) => c.textContent);")

        def drawn_at(fraction, crop):
            # Scrolled again at each look: what comes into view is measured as it does, and the height changes.
            app.session.execute("""
                const s = document.querySelector('.note-editor .cm-scroller');
                s.scrollTop = (s.scrollHeight - s.clientHeight) * arguments[0];""", fraction)
            shown = cells()
            return any(c.startswith("crop") for c in shown) and (crop is None or crop in shown)

        app._waiting(lambda: "crop0" in cells(), QUICK, "the first table drawn")
        # Scrolled to the end, to the middle, and back to the top: the tables there are drawn.
        for fraction, crop, what in ((1, "crop1499", "the end"), (0.5, None, "the middle"), (0, "crop0", "the top")):
            app._waiting(lambda: drawn_at(fraction, crop), QUICK, f"the tables at {what} drawn")
        # The caret put at the end from the keys: the last table drawn.
        app.find("textbox", "Note text").click()
        app.press(KEY_CONTROL, KEY_END)
        app._waiting(lambda: "crop1499" in cells() and self.caret_line(app) == "last line", QUICK, "the last table drawn")

    def test_line_numbers_stay_beside_their_lines_below_a_drawn_properties_block(self):
        app = self.open_vault()
        self.open_settings(app)
        app.click("checkbox", "Line numbers")
        app._waiting(lambda: app.find("checkbox", "Line numbers").dom_property("checked"), QUICK, "line numbers on")
        app.click("button", "Notes")
        self.new_note_by_keys(app, "Garden")
        self.type_here(app, "beans", KEY_ENTER, "peas", KEY_ENTER, "leeks")
        # Properties typed at the top of the text, the caret then back at the end.
        app.press(KEY_CONTROL, KEY_HOME)
        self.type_here(app, "---", KEY_ENTER, "tags: garden", KEY_ENTER, "sown: spring", KEY_ENTER, "---", KEY_ENTER)
        app.press(KEY_CONTROL, KEY_END)
        self.wait_saved(app)
        app._waiting(lambda: app.session.execute(
            "return !!document.querySelector('.note-editor .cm-live-properties .md-properties');"), QUICK,
                     "the properties drawn")
        note = app.invoke("notes", "note_list")["ok"][0]
        lines = app.invoke("notes", "note_read", {"noteId": note})["ok"].split("\n")
        app.screenshot("editor: line numbers below drawn properties")
        beside = app.session.execute("""
            const numbers = [...document.querySelectorAll('.note-editor .cm-lineNumbers .cm-gutterElement')];
            const at = (y) => numbers.find((g) => { const b = g.getBoundingClientRect();
                                                    return b.height > 0 && b.top <= y && y < b.bottom; });
            return arguments[0].map((word) => {
              const line = [...document.querySelectorAll('.note-editor .cm-line')].find((l) => l.textContent === word);
              if (!line) return null;
              const b = line.getBoundingClientRect();
              const g = at(b.top + b.height / 2);
              return g ? g.textContent : null;
            });""", ["beans", "peas", "leeks"])
        self.assertEqual(beside, [str(lines.index(w) + 1) for w in ["beans", "peas", "leeks"]])

    def test_the_link_completion_near_the_panel_is_drawn_whole(self):
        app = self.open_vault()
        self.new_note_by_keys(app, "Target")
        self.type_here(app, "The note linked to.")
        self.wait_saved(app)
        self.new_note_by_keys(app, "Plan")
        # Words up to near the text's right edge, beside the panel.
        near_edge = """
            const r = document.getSelection().getRangeAt(0).getBoundingClientRect();
            const c = document.querySelector('.note-editor .cm-content').getBoundingClientRect();
            return c.right - r.right;"""
        for _ in range(80):
            if app.session.execute(near_edge) < 140:
                break
            self.type_here(app, "ab ")
        self.type_here(app, "[[Tar")
        option = app.find("option", "Target", timeout=QUICK)
        app.screenshot("editor: the link completion beside the panel")
        seen = app.session.execute("""
            const box = arguments[0].closest('.cm-tooltip');
            const b = box.getBoundingClientRect();
            const points = [[b.right - 3, b.top + b.height / 2], [b.left + 3, b.top + b.height / 2]];
            return points.map(([x, y]) => { const e = document.elementFromPoint(x, y); return !!e && box.contains(e); });""",
                                   option)
        self.assertEqual(seen, [True, True], "the completion hidden in part")
        self.assertTrue(app.shows("complementary", "Beside the note"), "the panel is shown beside the note")

    def test_the_toolbar_shows_most_of_its_items_at_the_windows_first_size(self):
        app = self.open_vault()
        self.new_note_by_keys(app, "Plan")
        bar = app.find("toolbar", "Formatting")
        # Laid out: what it shows fits in its row (the rest folded into its menu).
        app._waiting(lambda: app.session.execute("""
            const bar = arguments[0].getBoundingClientRect();
            const buttons = [...arguments[0].querySelectorAll('button')];
            return buttons.length > 0 && buttons.every((b) => b.getBoundingClientRect().right <= bar.right + 0.5);""", bar),
                     QUICK, "the toolbar laid out")
        app.screenshot("editor: the toolbar at the first size")
        shown = [b.attribute("aria-label") or b.text for b in app.all("button", within=bar)]
        self.assertGreaterEqual(len([s for s in shown if s != "More formatting"]), 6, shown)
        # Each button still says in full what it does.
        self.assertEqual(shown[:3], ["Bold", "Italic", "Strikethrough"])

    def test_write_a_note_using_only_the_keyboard(self):
        app = self.open_vault()
        self.new_note_by_keys(app, "Target")
        self.type_here(app, "The note linked to.")
        self.wait_saved(app)

        self.new_note_by_keys(app, "Plan")
        # Bold by Ctrl+B around what is typed next; End leaves the marks.
        app.press(KEY_CONTROL, "b")
        self.type_here(app, "strong words", KEY_END, KEY_ENTER)
        # "[[" offers the titles; Enter takes the one chosen.
        self.type_here(app, "see [[Tar")
        app.find("option", "Target", timeout=QUICK)
        app.screenshot("editor: link completion")
        app.press(KEY_ENTER)
        self.type_here(app, KEY_END, KEY_ENTER, "- [ ] buy milk")
        self.wait_saved(app)
        # Live preview: the markup of the other lines is hidden, the link drawn as one.
        app._waiting(lambda: "strong words" in self.shown_text(app) and "**" not in self.shown_text(app), QUICK,
                     "the bold text without its marks")
        app.find("checkbox", "Open task")
        app.screenshot("editor: live preview")

        # The task box ticks in live preview; the text gets the mark.
        app.click("checkbox", "Open task")
        app.find("checkbox", "Done task")
        self.wait_saved(app)

        # Ctrl+Enter follows the link at the caret, Alt+Left comes back.
        # (The box took no focus: the caret is still in the text.)
        app.press(KEY_UP)
        app.press(KEY_END)
        app.press(KEY_LEFT)
        app.press(KEY_CONTROL, KEY_ENTER)
        self.wait_title(app, "Target")
        app.press(KEY_ALT, KEY_LEFT)
        self.wait_title(app, "Plan")

        # Ctrl+E cycles: live preview, reading, source. Source shows the
        # markdown exactly as typed.
        app._waiting(lambda: app.name_of_focus() == "Note text", QUICK, "the caret back in the text")
        app.press(KEY_CONTROL, "e")
        rendered = app.find("document", "Rendered note")
        app.find("heading", "Plan", within=rendered)
        app.screenshot("editor: reading")
        app.press(KEY_CONTROL, "e")
        app._waiting(lambda: app.find("radio", "Source").attribute("aria-checked") == "true", QUICK, "source mode")
        app._waiting(lambda: "see [[Target]]" in self.shown_text(app), QUICK, "the markdown as typed")
        shown = self.shown_text(app)
        for typed in ("# Plan", "**strong words**", "- [x] buy milk", "see [[Target]]"):
            self.assertIn(typed, shown)
        app.screenshot("editor: source")

        # The palette runs a command by its name.
        app.press(KEY_CONTROL, KEY_SHIFT, "p")
        app.find("dialog", "Run a command")
        self.type_here(app, "live prev")
        app.screenshot("editor: palette")
        app.press(KEY_ENTER)
        app.gone("dialog", "Run a command")
        app._waiting(lambda: app.find("radio", "Live preview").attribute("aria-checked") == "true", QUICK,
                     "live preview again")
        # Escape closes what opened last.
        app.press(KEY_CONTROL, "o")
        app.find("dialog", "Open a note")
        app.press(KEY_ESCAPE)
        app.gone("dialog", "Open a note")

    def test_rebind_a_command_and_use_the_new_keys_after_a_restart(self):
        app = self.open_vault()
        self.open_settings(app)
        app.click("button", "Change the keys of New note")
        app.press(KEY_CONTROL, KEY_ALT, "j")
        row = app._waiting(lambda: app.session.execute(
            "return document.querySelector('tr[data-command=\"note.new\"]')?.innerText || '';"), QUICK, "the row")
        app._waiting(lambda: "Ctrl+Alt+J" in app.session.execute(
            "return document.querySelector('tr[data-command=\"note.new\"]').innerText;"), QUICK, "the new keys shown")
        self.assertTrue(row)
        app.screenshot("settings: shortcuts")

        app = self.restart_to_the_notes(app)
        # The old keys do nothing now; the new ones make a note.
        app.press(KEY_CONTROL, "n")
        time.sleep(1)
        self.assertFalse(app.shows("textbox", "Title"))
        app.press(KEY_CONTROL, KEY_ALT, "j")
        app.find("textbox", "Title")
        app.find("treeitem", "Untitled", timeout=SLOW)

    def test_hide_a_toolbar_item_and_a_slash_menu_item(self):
        app = self.open_vault()
        self.open_settings(app)
        toolbar = app.find("group", "Shown in the toolbar")
        app.scroll_to(toolbar)
        app.find("checkbox", "Bold", within=toolbar).click()
        slash = app.find("group", "Shown in the slash menu")
        app.find("checkbox", "Table", within=slash).click()
        app._waiting(lambda: not app.find("checkbox", "Bold", within=app.find("group", "Shown in the toolbar")).dom_property("checked")
                     and not app.find("checkbox", "Table", within=app.find("group", "Shown in the slash menu")).dom_property("checked"),
                     QUICK, "both unticked")
        app.screenshot("settings: toolbar and slash menu")

        app.click("button", "Notes")
        app.click("button", "New note")
        bar = app.find("toolbar", "Formatting")
        self.assertFalse(app.all("button", "Bold", within=bar))
        app.find("button", "Italic", within=bar)
        app.find("textbox", "Note text").click()
        self.type_here(app, "/")
        app.find("option", "Code block")
        self.assertFalse(app.shows("option", "Table"))
        app.screenshot("editor: slash menu")
        # A slash entry runs its action on the text.
        self.type_here(app, "code bl")
        app._waiting(lambda: [o.text for o in app.all("option")] == ["Code block"], QUICK, "the one entry left")
        app.press(KEY_ENTER)
        app._waiting(lambda: "```" in app.session.execute(
            "return document.querySelector('.note-editor .cm-content').textContent;"), QUICK, "the code block")

    def test_the_switcher_opens_a_note_among_a_thousand_by_three_letters(self):
        app = self.open_vault()
        # A thousand notes have no screen to be made by; the one sought among them.
        for i in range(1000):
            made = app.invoke("notes", "note_create", {"plaintext": f"# Entry {i:04d} of the pile\n\nbody {i}\n"})
            self.assertIn("ok", made)
        self.assertIn("ok", app.invoke("notes", "note_create", {"plaintext": "# Quokka sightings\n\nOne on the path.\n"}))
        app = self.restart_to_the_notes(app)

        app.press(KEY_CONTROL, "o")
        app.find("dialog", "Open a note")
        self.type_here(app, "quo")
        app._waiting(lambda: [o.text.split("\n")[0] for o in app.all("option")][:1] == ["Quokka sightings"], QUICK,
                     "the note first")
        app.screenshot("switcher")
        app.press(KEY_ENTER)
        self.wait_title(app, "Quokka sightings")
        app._waiting(lambda: "One on the path." in self.shown_text(app), QUICK, "its text")


    # ---- tags suggested beside the note ----------------------------------

    def switch_on(self, app, setting, label):
        if not app.session.execute(f"return document.querySelector('[data-setting={setting}] input').checked;"):
            app.click("checkbox", label)
        app._waiting(lambda: app.session.execute(
            f"return document.querySelector('[data-setting={setting}] input').checked;"), QUICK, f"{label} on")

    def choose_model(self, app, kind, path):
        app.find("group", "Text model", timeout=SLOW)
        app.click("button", f"Choose {kind} model…")
        app.answer_file_dialog(f"Choose a {kind} model", path, f"tags: the {kind} model")
        app._waiting(lambda: app.find("status", f"{kind.capitalize()} model").text.strip() == path, QUICK,
                     f"the {kind} model shown")

    @staticmethod
    def chips(app):
        return app.all("button", within=app.find("list", "Suggested tags for this note", timeout=SLOW))

    @staticmethod
    def frontmatter_tags(text):
        """The tags of a frontmatter "tags: [..]" line, unquoted."""
        m = re.search(r"^tags: \[(.*)\]$", text, re.M)
        if not m:
            return []
        return [t.strip().strip('"') for t in m.group(1).split(",")]

    def tag_suggestions_on(self, app):
        """AI and tag suggestions switched on in Settings, with a tiny model of random weights (and its
        tokenizer) as the tag model: what it suggests is whatever it generates. Answers the model's path."""
        models = os.path.join(self.home, "models-here")
        subprocess.run(["/usr/bin/python3", MAKE_MODELS, "--out", models, "--types", "Q8_0"], check=True,
                       stdout=subprocess.DEVNULL, timeout=SLOW)
        model = os.path.join(models, "tiny-q8_0", "model.gguf")
        self.open_settings(app)
        self.switch_on(app, "ai-enabled", "The assistant")
        self.switch_on(app, "auto-tag", "Suggest tags on this device")
        self.choose_model(app, "tag", model)
        return model

    def test_tags_are_suggested_added_with_a_click_and_wait_for_the_assistant(self):
        app = self.open_vault()
        model = self.tag_suggestions_on(app)
        # The assistant's own work, which tags give way to, runs on the same small model.
        self.choose_model(app, "text", model)
        app.click("button", "Notes")
        app.find("tree", "Notes")

        self.write_note(app, "Beds", "Tomatoes want sun, water and deep beds of soil.")
        app.click("tab", "Tags and properties")
        chips = self.chips(app)
        self.assertGreater(len(chips), 0)
        self.assertLessEqual(len(chips), 8)
        app.screenshot("tags: suggested")
        shown = chips[0].text
        self.assertTrue(shown.startswith("#"), shown)
        tag = shown[1:]
        ids = app.invoke("notes", "note_list")["ok"]
        self.assertEqual(len(ids), 1, ids)
        chips[0].click()
        # The tag is in the note's frontmatter as the back end reads it, and in the tab's own list.
        norm = lambda t: " ".join(t.split())
        stored = lambda: app.invoke("notes", "note_read", {"noteId": ids[0]})["ok"]
        app._waiting(lambda: norm(tag) in [norm(t) for t in self.frontmatter_tags(stored())], SLOW,
                     f"the tag {tag!r} stored in the note's frontmatter")
        self.assertIn("Tomatoes want sun", stored())
        tags = app.find("list", "Tags of this note", timeout=SLOW)
        app._waiting(lambda: any(norm(b.text) == norm(shown) for b in app.all("button", within=tags)), QUICK,
                     "the added tag among the note's tags")
        app.screenshot("tags: one added")

        # While the assistant answers several prompts, the tab says the tag model is busy, and asks again
        # by itself once after a pause; should the assistant still be at work then, the button asks.
        app.click("button", "Assistant")
        app.find("heading", "Assistant", timeout=SLOW)
        prompt = "Tell me everything about tomatoes, sun, water and the soil of deep beds."
        app.fill("Prompts, one a line", KEY_ENTER.join([prompt] * 4))
        app.click("button", "Ask several")
        app.find("button", "Stop", timeout=SLOW)
        app.click("button", "Notes")
        app.click("treeitem", "Beds")
        app.click("tab", "Tags and properties")
        app.wait_for_text(r"Busy with other AI work — will try again", timeout=SLOW)
        app.screenshot("tags: busy with other AI work")

        def suggested():
            page = app.text()
            if "Still busy with other AI work" in page:
                app.click("button", "Suggest tags")
            return bool(app.all("list", "Suggested tags for this note")) or "No tags to suggest." in page
        app._waiting(suggested, SLOW, "the suggestions once the assistant is done")
        app.screenshot("tags: suggested after the wait")

if __name__ == "__main__":
    unittest.main()
