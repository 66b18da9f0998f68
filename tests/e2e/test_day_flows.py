"""A person's working day through the real window, the steps that went
wrong before: the notes that link to a note many times over, a new note
started beside a note in a folder, the note open at a lock back after the
unlock, links and code copied and followed from the editor. Notes that have
no screen to be made in are written through window.kelo.invoke in the set-up
only."""

import datetime
import os
import unittest

from kelo_e2e import KEY_CONTROL, QUICK, SLOW, KeloTestCase

KEY_END = "\ue010"
KEY_UP = "\ue013"
from test_attachment_flows import png_bytes
from test_settings_flows import SettingsFlows
from test_vault_flows import PASSWORD, VaultFlows


class DayFlows(KeloTestCase):
    create_vault = VaultFlows.create_vault
    lock_by_button = VaultFlows.lock_by_button
    unlock_with_password = VaultFlows.unlock_with_password
    label_of = staticmethod(VaultFlows.label_of)
    wait_until_open = staticmethod(VaultFlows.wait_until_open)

    def vault_with(self, *texts):
        """A new vault holding the notes; after a lock and an unlock the
        indices and the list have read them, as after any unlock."""
        app = self.start_app()
        self.create_vault(app)
        ids = []
        for text in texts:
            r = app.invoke("notes", "note_create", {"plaintext": text})
            self.assertIn("ok", r, r)
            ids.append(r["ok"])
        self.lock_by_button(app)
        self.unlock_with_password(app, PASSWORD)
        app.find("tree", "Notes", timeout=SLOW)
        return app, ids

    @staticmethod
    def shown_title(app, title):
        app._waiting(lambda: app.session.execute(
            "const t = document.querySelector('input[aria-label=Title]'); return t ? t.value : null;") == title,
            SLOW, f"the note “{title}” open")

    def test_every_note_linking_here_is_listed_once_with_how_often(self):
        many = "# Hub notes\n\n" + "".join(f"See [[Target]] again ({i}).\n" for i in range(500))
        few = "# Side notes\n\n" + "".join(f"Also [[Target]] ({i}).\n" for i in range(50))
        once = "# Lone note\n\nJust [[target]] once.\n"
        app, _ = self.vault_with("# Target\n\nLinked from far and wide.\n", many, few, once)
        app.click("treeitem", "Target")
        self.shown_title(app, "Target")
        backlinks = app.find("list", "Backlinks", timeout=SLOW)

        def rows():
            return [li.text.strip() for li in app.all("listitem", within=backlinks)]
        app._waiting(lambda: len(rows()) == 3, SLOW, "the three linking notes listed")
        self.assertEqual(sorted(rows()), ["Hub notes (500 times)", "Lone note", "Side notes (50 times)"])
        self.assertFalse(app.shows("paragraph", "No note links here."))
        app.screenshot("backlinks: a note linked 551 times from three notes")

    def test_a_new_note_beside_a_note_in_a_folder_starts_at_its_title(self):
        app, _ = self.vault_with("---\nfolder: Garden\n---\n# Beds\n\nSix rows.\n")
        folder = app.find("treeitem", "Garden", exact=False)
        if folder.attribute("aria-expanded") != "true":
            folder.click()
        app.click("treeitem", "Beds")
        self.shown_title(app, "Beds")
        app.click("button", "New note")
        app._waiting(lambda: app.session.execute(
            "const t = document.activeElement; return !!t && t.getAttribute('aria-label') === 'Title' && t.value === '';"),
            QUICK, "the new note's title focused")
        app.session.execute("return document.activeElement;").type("Compost heap")
        app.find("status", "Saved", timeout=SLOW)
        self.shown_title(app, "Compost heap")
        app.find("treeitem", "Compost heap", timeout=SLOW)
        # Typed once, as the title: the text under it is still empty.
        text = app.session.execute("return document.querySelector('.cm-content').innerText;")
        self.assertEqual(text.count("Compost heap"), 1, text)
        app.screenshot("new note: titled in its folder")

    def test_the_note_open_at_a_lock_is_open_again_after_the_unlock(self):
        app, _ = self.vault_with("# Seeds\n\nBeans and peas.\n", "# Tools\n\nA rake.\n")
        for lock in ("button", "keys", "button"):
            app.click("treeitem", "Tools")
            self.shown_title(app, "Tools")
            app.click("treeitem", "Seeds")
            self.shown_title(app, "Seeds")
            if lock == "keys":
                app.find("textbox", "Note text").click()
                app.press(KEY_CONTROL, "l")
                app.find("heading", "Unlock ", exact=False, timeout=SLOW)
            else:
                self.lock_by_button(app)
            self.unlock_with_password(app, PASSWORD)
            # Straight back at the note, with nothing clicked.
            self.shown_title(app, "Seeds")
            app.find("textbox", "Note text", timeout=SLOW)
        app.screenshot("unlock: the note open at the lock is open again")

    # Where the open note's editor stands: the caret and how far it is scrolled.
    PLACE = """
        const s = document.querySelector('.cm-scroller');
        const sel = window.getSelection();
        return {scroll: s ? Math.round(s.scrollTop) : -1,
                caretLine: sel && sel.focusNode ? (sel.focusNode.nodeType === 3 ? sel.focusNode.parentElement : sel.focusNode).closest('.cm-line')?.textContent ?? null : null};"""

    def test_the_note_open_at_a_lock_from_any_page_comes_back_at_its_place(self):
        lines = "".join(f"Row {i} of the seed list.\n" for i in range(200))
        app, _ = self.vault_with("# Seeds\n\n" + lines, "# Tools\n\nA rake.\n")
        sidebar = app.find("navigation", "Sidebar")
        # Locked from the notes and from pages that do not show the note; each
        # round repeated, as the note did not come back in some runs only.
        for round, page in enumerate(("Notes", "Settings", "Sync", "Notes", "Search", "Settings")):
            app.find("button", "Notes", within=sidebar).click()
            app.click("treeitem", "Tools")
            self.shown_title(app, "Tools")
            app.click("treeitem", "Seeds")
            self.shown_title(app, "Seeds")
            editor = app.find("textbox", "Note text")
            editor.click()
            app.press(KEY_CONTROL, KEY_END)
            app.press(KEY_UP)
            app.press(KEY_END)
            app._waiting(lambda: app.session.execute(self.PLACE)["scroll"] > 0, SLOW, "the note scrolled to its end")
            before = app.session.execute(self.PLACE)
            self.assertEqual(before["caretLine"], "Row 199 of the seed list." + "!" * round, before)
            if page != "Notes":
                app.find("button", page, within=sidebar).click()
                app.find("main", page)
            self.lock_by_button(app)
            self.unlock_with_password(app, PASSWORD)
            app.find("button", "Notes", within=app.find("navigation", "Sidebar", timeout=SLOW)).click()
            self.shown_title(app, "Seeds")
            app.find("textbox", "Note text", timeout=SLOW)
            app._waiting(lambda: app.session.execute(self.PLACE)["scroll"] > 0, QUICK,
                         f"the note scrolled as it was, locked from {page}")
            # Typing goes on where the caret was.
            app.press("!")
            typed = "Row 199 of the seed list." + "!" * (round + 1)
            app._waiting(lambda: typed in app.session.execute(
                "return document.querySelector('.cm-content').innerText;"), SLOW, f"typed at the caret, locked from {page}")
            app.find("status", "Saved", timeout=SLOW)
            sidebar = app.find("navigation", "Sidebar")
        app.screenshot("unlock: the note back at its place after a lock from another page")

    def test_the_note_open_at_an_idle_lock_is_open_again_after_the_unlock(self):
        app, _ = self.vault_with("# Seeds\n\nBeans and peas.\n", "# Tools\n\nA rake.\n")
        SettingsFlows.open_settings(app)
        SettingsFlows.choose(app, "Lock after being away for", "30 seconds")
        app.click("button", "Notes")
        app.click("treeitem", "Seeds")
        self.shown_title(app, "Seeds")
        app.find("status", "Saved", timeout=SLOW)
        # Hands off: the vault locks by itself, and the window reloads.
        app.find("heading", "Unlock ", exact=False, timeout=SLOW)
        app.find("textbox", "Password", timeout=SLOW)
        self.unlock_with_password(app, PASSWORD)
        self.shown_title(app, "Seeds")
        app.find("textbox", "Note text", timeout=SLOW)
        app.screenshot("unlock: the note open at an idle lock is open again")

    def paste_at_the_end(self, app):
        """Into the open note's markdown (the source view), after its text."""
        app.click("radio", "Source")
        editor = app.find("textbox", "Note text")
        editor.click()
        app.press(KEY_CONTROL, KEY_END)
        app.press(KEY_CONTROL, "v")

    @staticmethod
    def editor_text(app):
        return app.session.execute("const e = document.querySelector('.cm-content'); return e ? e.innerText : '';")

    def test_a_link_to_a_note_and_a_code_block_are_copied_and_pasted(self):
        app, _ = self.vault_with("# Seeds\n\nBeans and peas.\n", "# Recipes\n\n```\nsoak overnight\n```\n")
        app.click("treeitem", "Seeds")
        self.shown_title(app, "Seeds")
        app.note_action("Copy a link to this note")
        app.find("status", "Copied [[Seeds]]", exact=False, timeout=SLOW)

        app.click("treeitem", "Recipes")
        self.shown_title(app, "Recipes")
        self.paste_at_the_end(app)
        app._waiting(lambda: "[[Seeds]]" in self.editor_text(app), SLOW, "the link pasted")
        app.find("status", "Saved", timeout=SLOW)

        app.click("radio", "Reading")
        rendered = app.find("document", "Rendered note", timeout=SLOW)
        app.click("button", "Copy the code")
        app._waiting(lambda: app.find("button", "Copy the code", within=rendered).text == "Copied", SLOW, "the code copied")
        app.screenshot("reading: a code block copied")
        self.paste_at_the_end(app)
        app._waiting(lambda: self.editor_text(app).count("soak overnight") == 2, SLOW, "the code pasted")

    RECENT_OF_ANOTHER_PROGRAM = """<?xml version="1.0" encoding="UTF-8"?>
<xbel version="1.0" xmlns:bookmark="http://www.freedesktop.org/standards/desktop-bookmarks"
      xmlns:mime="http://www.freedesktop.org/standards/shared-mime-info">
  <bookmark href="file:///srv/holiday-photos.odt" added="{when}" modified="{when}" visited="{when}">
    <info><metadata owner="http://freedesktop.org"><mime:mime-type type="application/vnd.oasis.opendocument.text"/>
      <bookmark:applications><bookmark:application name="writer" exec="'writer %u'" modified="{when}" count="1"/></bookmark:applications>
    </metadata></info>
  </bookmark>
</xbel>
"""

    def test_files_chosen_in_the_programs_dialogs_stay_out_of_the_recent_files(self):
        recent = os.path.join(self.home, ".local", "share", "recently-used.xbel")
        os.makedirs(os.path.dirname(recent), exist_ok=True)
        with open(recent, "w", encoding="utf-8") as f:
            # Lately: the desktop's list forgets entries older than a month.
            when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
            f.write(self.RECENT_OF_ANOTHER_PROGRAM.format(when=when))
        app, _ = self.vault_with("# Garden\n\nWhere things go.\n")
        folder = os.path.join(self.home, "Private papers")
        os.makedirs(folder)
        image = os.path.join(folder, "divorce-lawyer-letter.png")
        with open(image, "wb") as f:
            f.write(png_bytes())
        app.click("treeitem", "Garden")
        self.shown_title(app, "Garden")
        app.note_action("Attach files…")
        app.answer_file_dialog("Attach files", image, "attach: the open dialog")
        app.find("status", "Attached ", exact=False, timeout=SLOW)
        # The desktop's list of recently used files (any other program would
        # show it) names nothing the person chose here, and keeps what
        # another program put there.
        with open(recent, encoding="utf-8") as f:
            listed = f.read()
        self.assertNotIn("divorce-lawyer-letter", listed)
        self.assertNotIn("Private%20papers", listed)
        self.assertIn("holiday-photos.odt", listed)


if __name__ == "__main__":
    unittest.main()
