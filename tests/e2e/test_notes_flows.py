"""A person writing notes in the real program: a new note, its title and
text typed, saved on its own; lock and unlock and it is there; a change
stored elsewhere meanwhile shows both versions, and the merge keeps both."""

import unittest

from kelo_e2e import KEY_BACKSPACE, KEY_CONTROL, KEY_ENTER, QUICK, SLOW, KeloTestCase
import test_vault_flows

PASSWORD = test_vault_flows.PASSWORD
KEY_END = "\ue010"
KEY_HOME = "\ue011"
KEY_LEFT = "\ue012"
KEY_SHIFT = "\ue008"


_vault = test_vault_flows.VaultFlows


class NotesFlows(KeloTestCase):
    # The vault screens' steps, as the vault flows take them.
    create_vault = _vault.create_vault
    lock_by_button = _vault.lock_by_button
    unlock_with_password = _vault.unlock_with_password
    label_of = staticmethod(_vault.label_of)
    wait_until_open = staticmethod(_vault.wait_until_open)

    def open_vault(self):
        app = self.start_app()
        self.create_vault(app)
        app.find("tree", "Notes")
        return app

    @staticmethod
    def open_notes_in_source(app):
        """Notes open showing their markdown as typed (the source view), as
        this person chose in the settings; back on the notes page."""
        app.click("button", "Settings")
        box = app.find("combobox", "Notes open for", timeout=SLOW)
        app.scroll_to(box)
        app.session.execute("return [...arguments[0].options].find((o) => o.text === 'Source');", box).click()
        app._waiting(lambda: app.session.execute(
            "const s = arguments[0]; return s.options[s.selectedIndex].text;", app.find("combobox", "Notes open for")) == "Source",
            QUICK, "the source view chosen")
        app.click("button", "Notes")
        app.find("tree", "Notes")

    @staticmethod
    def editor_text(app):
        return app.session.execute("const e = document.querySelector('.cm-content'); return e ? e.innerText : '';")

    @staticmethod
    def wait_saved(app):
        app.find("status", "Saved", timeout=SLOW)

    def type_in_editor(self, app, text):
        """Types at the end of the note's text, as a person who clicked
        into it and pressed Ctrl+End."""
        editor = app.find("textbox", "Note text")
        editor.click()
        app.press(KEY_CONTROL, KEY_END)
        editor.type(text)

    def write_note(self, app, title, text):
        app.click("button", "New note")
        # The new note opens with an empty title, focused.
        app._waiting(lambda: app.session.execute(
            "const t = document.activeElement; return !!t && t.getAttribute('aria-label') === 'Title' && t.value === '';"),
            QUICK, "the new note")
        app.fill("Title", title)
        self.type_in_editor(app, text)
        self.wait_saved(app)
        app.find("treeitem", title)

    def test_write_a_note_lock_unlock_and_it_is_there(self):
        app = self.open_vault()
        app.screenshot("notes: none yet")
        self.write_note(app, "Shopping", "Milk and #groceries" + KEY_ENTER + "- [ ] buy bread")
        self.assertIn("buy bread", self.editor_text(app))
        app.screenshot("notes: a saved note")

        # The rendered view shows the markdown as a page, its markup as text.
        app.click("radio", "Reading")
        rendered = app.find("document", "Rendered note")
        app.find("heading", "Shopping", within=rendered)
        self.assertEqual(len(app.all("checkbox", "Not done", within=rendered)), 1)
        app.screenshot("notes: rendered")
        app.click("radio", "Source")

        self.write_note(app, "Second", "More text")
        app.screenshot("notes: two notes")

        self.lock_by_button(app)
        self.unlock_with_password(app, PASSWORD)
        app.click("treeitem", "Shopping")
        app._waiting(lambda: "buy bread" in self.editor_text(app), QUICK, "the note's text")
        self.assertEqual(app.find("textbox", "Title").dom_property("value"), "Shopping")
        app.screenshot("notes: after unlock")

        # Typing then locking at once: the lock waits for the save.
        self.type_in_editor(app, KEY_ENTER + "last words")
        self.lock_by_button(app)
        self.unlock_with_password(app, PASSWORD)
        app.click("treeitem", "Shopping")
        app._waiting(lambda: "last words" in self.editor_text(app), QUICK, "the text typed before the lock")

    def test_enter_in_a_new_notes_title_goes_on_under_the_title(self):
        app = self.open_vault()
        app.click("button", "New note")
        title = app._waiting(lambda: app.session.execute(
            "const t = document.activeElement; return t && t.getAttribute('aria-label') === 'Title' && t.value === '' ? t : null;"),
            QUICK, "the new note's title focused")
        title.type("Scratch")
        app.press(KEY_ENTER)
        self.assertEqual(app.name_of_focus(), "Note text")
        app.session.active_element().type("first thought" + KEY_ENTER + "second")
        self.wait_saved(app)
        note = app.invoke("notes", "note_list")["ok"][0]
        self.assertEqual(app.invoke("notes", "note_read", {"noteId": note})["ok"], "# Scratch\nfirst thought\nsecond\n")
        self.assertEqual(app.find("textbox", "Title").dom_property("value"), "Scratch")
        app.find("treeitem", "Scratch")
        app.screenshot("notes: typed on under the title")

        # The title's line is the last: Enter makes the line under it.
        editor = app.find("textbox", "Note text")
        editor.click()
        app.press(KEY_CONTROL, "a")
        app.press(KEY_BACKSPACE)
        editor.type("# Only a title")
        self.wait_saved(app)
        app._waiting(lambda: app.find("textbox", "Title").dom_property("value") == "Only a title", QUICK,
                     "the title field following the text")
        app.click("textbox", "Title")
        app.press(KEY_ENTER)
        app.session.active_element().type("below")
        self.wait_saved(app)
        app._waiting(lambda: app.invoke("notes", "note_read", {"noteId": note}).get("ok") == "# Only a title\nbelow",
                     SLOW, "the text saved under the title")
        app.find("treeitem", "Only a title")

    def test_the_next_note_opens_at_its_top_after_a_note_scrolled_down(self):
        # A long note scrolls within its editor; the next note opens at its top.
        app = self.open_vault()
        self.write_note(app, "Long", KEY_ENTER.join(f"line {i}" for i in range(120)))
        scroller = "document.querySelector('.note-editor .cm-scroller')"
        # Drawn without compositing (Xvfb's GL is a software one), the
        # scrollbars are classic ones, which take their width: overlay ones
        # fade in frames that typing waits behind.
        self.assertGreater(app.session.execute(f"return {scroller}.offsetWidth - {scroller}.clientWidth;"), 0)
        app.session.execute(f"{scroller}.scrollTop = 1500;")
        app._waiting(lambda: app.session.execute(f"return {scroller}.scrollTop;") > 1000, QUICK, "the note scrolled down")
        self.write_note(app, "Short", "short text")
        self.assertEqual(app.session.execute(f"return {scroller}.scrollTop;"), 0)
        app.click("treeitem", "Long")
        app._waiting(lambda: "line 119" in app.session.execute(
            "const e = document.querySelector('.note-editor .cm-content'); return e ? e.textContent : '';"), QUICK,
            "the long note again")
        self.assertEqual(app.session.execute(f"return {scroller}.scrollTop;"), 0)
        self.assertEqual(app.find("textbox", "Title").dom_property("value"), "Long")

    def test_long_lines_wrap_inside_the_editor(self):
        # A sentence longer than the editor is wide, and a word longer than
        # that: both go on over more rows, and nothing scrolls sideways.
        app = self.open_vault()
        sentence = " ".join(["words"] * 60)
        word = "x" * 300
        self.write_note(app, "Wide", sentence + KEY_ENTER + word)
        shown = app.session.execute("""
            const s = document.querySelector('.note-editor .cm-scroller');
            const edge = s.getBoundingClientRect().right;
            const lines = {};
            for (const l of s.querySelectorAll('.cm-line')) {
              const r = document.createRange();
              r.selectNodeContents(l);
              const boxes = [...r.getClientRects()];
              lines[l.textContent] = {
                rows: new Set(boxes.map((b) => Math.round(b.top))).size,
                inside: boxes.every((b) => b.right <= edge),
              };
            }
            return {lines, sideways: s.scrollWidth - s.clientWidth};""")
        app.screenshot("notes: long lines wrapped")
        self.assertEqual(shown["sideways"], 0)
        for text in (sentence, word):
            line = shown["lines"][text]
            self.assertGreater(line["rows"], 1, text[:20])
            self.assertTrue(line["inside"], text[:20])

    def test_a_change_stored_elsewhere_shows_both_sides(self):
        app = self.open_vault()
        self.write_note(app, "Plan", "line one" + KEY_ENTER + "line two")
        ids = app.invoke("notes", "note_list")["ok"]
        self.assertEqual(len(ids), 1)
        # Another window of the same note stores its version meanwhile: a
        # note of a new vault is a CRDT note, open in a live session.
        stored = app.invoke("live", "live_session_read", {"noteId": ids[0]})["ok"]
        theirs = stored + "\nadded elsewhere"
        self.assertIn("ok", app.invoke("live", "live_session_patch_frontmatter", {"noteId": ids[0], "markdown": theirs}))

        self.type_in_editor(app, KEY_ENTER + "added here")
        app.find("heading", "This note was changed elsewhere", timeout=SLOW)
        self.assertIn("Not saved", app.find("status", "Not saved", exact=False).text)
        self.assertIn("added elsewhere", app.text())
        mine = app.session.execute("return document.querySelector('pre[aria-label=\"Your text\"]').innerText;")
        saved = app.session.execute("return document.querySelector('pre[aria-label=\"The saved version\"]').innerText;")
        self.assertIn("added here", mine)
        self.assertNotIn("added elsewhere", mine)
        self.assertIn("added elsewhere", saved)
        app.screenshot("notes: changed elsewhere")

        app.click("button", "Merge both")
        self.wait_saved(app)
        app.gone("heading", "This note was changed elsewhere")
        stored = app.invoke("live", "live_session_read", {"noteId": ids[0]})["ok"]
        self.assertIn("added here", stored)
        self.assertIn("added elsewhere", stored)
        app.screenshot("notes: merged")

    def test_locking_while_both_sides_show_keeps_this_windows_text(self):
        app = self.open_vault()
        self.write_note(app, "Plan", "line one" + KEY_ENTER + "line two")
        note = app.invoke("notes", "note_list")["ok"][0]
        stored = app.invoke("live", "live_session_read", {"noteId": note})["ok"]
        self.assertIn("ok", app.invoke("live", "live_session_patch_frontmatter",
                                       {"noteId": note, "markdown": stored + "\nadded elsewhere"}))
        self.type_in_editor(app, KEY_ENTER + "added here")
        app.find("heading", "This note was changed elsewhere", timeout=SLOW)

        # Locked with the conflict open: after unlock the note is back with
        # both sides.
        self.lock_by_button(app)
        self.unlock_with_password(app, PASSWORD)
        app.find("heading", "This note was changed elsewhere", timeout=SLOW)
        mine = app.session.execute("return document.querySelector('pre[aria-label=\"Your text\"]').innerText;")
        self.assertIn("added here", mine)
        app.screenshot("notes: both sides after unlock")

        app.click("button", "Merge both")
        self.wait_saved(app)
        stored = app.invoke("live", "live_session_read", {"noteId": note})["ok"]
        self.assertIn("added here", stored)
        self.assertIn("added elsewhere", stored)

    def test_a_task_checked_in_the_task_list_is_checked_in_its_note(self):
        app = self.open_vault()
        # The marks of the tasks are read in the markdown itself.
        self.open_notes_in_source(app)
        self.write_note(app, "Chores", "- [ ] sweep the floor")
        self.write_note(app, "Errands", "- [ ] post the letter")
        # Errands is the open note, Chores is not: both are saved as typing is.
        app.click("button", "Tasks")
        for task in ("sweep the floor", "post the letter"):
            app.click("checkbox", task, timeout=SLOW)
            app.gone("checkbox", task)
        app.click("radio", "Done tasks")
        for task in ("sweep the floor", "post the letter"):
            self.assertTrue(app.find("checkbox", task).dom_property("checked"))
        app.screenshot("tasks: both done")

        app.click("button", "Notes")
        app._waiting(lambda: "- [x] post the letter" in self.editor_text(app), QUICK, "the open note's task checked")
        app.click("treeitem", "Chores")
        app._waiting(lambda: "- [x] sweep the floor" in self.editor_text(app), QUICK, "the other note's task checked")
        self.assertNotIn("[ ]", self.editor_text(app))

        # Cleared again from the list of done tasks.
        app.click("button", "Tasks")
        app.click("radio", "Done tasks")
        app.click("checkbox", "sweep the floor")
        app.gone("checkbox", "sweep the floor")
        app.click("button", "Notes")
        app._waiting(lambda: "- [ ] sweep the floor" in self.editor_text(app), QUICK, "the task open again")

    def test_typing_at_the_caret_and_over_a_selection_then_undo(self):
        app = self.open_vault()
        self.write_note(app, "Words", "one two three")
        note = app.invoke("notes", "note_list")["ok"][0]

        def shows(text, what):
            # The note's text is under its title's heading.
            app._waiting(lambda: self.editor_text(app).rstrip().split("\n")[-1] == text, QUICK, what)

        def stored_is(text):
            app._waiting(lambda: app.invoke("notes", "note_read", {"noteId": note}).get("ok", "").rstrip().endswith("\n" + text),
                         SLOW, f"{text!r} saved")

        # The word before the caret, selected from the keyboard, typed over.
        app.press(KEY_CONTROL, KEY_SHIFT, KEY_LEFT)
        app.session.active_element().type("four")
        shows("one two four", "the selection typed over")
        stored_is("one two four")
        # At the start of the line, and a character in the middle of a word.
        app.press(KEY_HOME)
        app.session.active_element().type("zero ")
        for _ in range(3):
            app.press(KEY_LEFT)
        app.session.active_element().type("-")
        shows("ze-ro one two four", "the text typed at the caret")
        app.screenshot("notes: typed at the caret")
        stored_is("ze-ro one two four")
        # Undo takes the typing back in the order it came, the typed-over word last.
        for expected in ("zero one two four", "one two four", "one two three"):
            app.press(KEY_CONTROL, "z")
            shows(expected, f"{expected!r} after undo")
        stored_is("one two three")

    def test_two_windows_of_one_note_show_each_others_edits(self):
        app = self.open_vault()
        self.write_note(app, "Shared", "first line")
        note = app.invoke("notes", "note_list")["ok"][0]
        main = app.session.call("GET", "/window")
        app.click("button", "Open in a new window")
        second = app._waiting(
            lambda: next((h for h in app.session.call("GET", "/window/handles") if h != main), None),
            QUICK, "the note's own window")

        def to(handle):
            app.session.call("POST", "/window", {"handle": handle})

        def shows(text):
            app._waiting(lambda: text in self.editor_text(app), SLOW, f"{text!r} in the editor")

        def stored():
            return app.invoke("notes", "note_read", {"noteId": note}).get("ok", "")

        def saved(text):
            app._waiting(lambda: text in stored(), SLOW, f"{text!r} saved")

        to(second)
        app.find("textbox", "Note text")
        shows("first line")
        self.type_in_editor(app, KEY_ENTER + "typed in the second window")
        saved("typed in the second window")
        app.screenshot("notes: the second window")
        to(main)
        shows("typed in the second window")
        self.type_in_editor(app, KEY_ENTER + "typed in the first window")
        saved("typed in the first window")
        to(second)
        shows("typed in the first window")
        self.assertEqual(self.editor_text(app).count("typed in the second window"), 1)

        # The second window closes: the first goes on with the note alone,
        # in its live session again.
        app.session.call("DELETE", "/window")
        to(main)
        app._waiting(lambda: "ok" in app.invoke("live", "live_session_read", {"noteId": note}), QUICK,
                     "the note's live session")
        # The editor is made anew for that session: typing waits for it.
        app._waiting(lambda: app.session.execute(
            "return !!document.querySelector('.note-editor[data-note-mode=live] .cm-content');"),
            QUICK, "the editor on the live session")
        self.type_in_editor(app, KEY_ENTER + "after it closed")
        saved("after it closed")
        text = stored()
        for line in ("first line", "typed in the second window", "typed in the first window", "after it closed"):
            self.assertEqual(text.count(line), 1, line)
        app.screenshot("notes: one window again")


class NoteSteps:
    """The notes flows' steps, for the flows of other screens that start
    from an open vault and a note (mixed into a KeloTestCase)."""
    create_vault = NotesFlows.create_vault
    lock_by_button = NotesFlows.lock_by_button
    unlock_with_password = NotesFlows.unlock_with_password
    label_of = staticmethod(NotesFlows.label_of)
    wait_until_open = staticmethod(NotesFlows.wait_until_open)
    open_vault = NotesFlows.open_vault
    editor_text = staticmethod(NotesFlows.editor_text)
    open_notes_in_source = staticmethod(NotesFlows.open_notes_in_source)
    wait_saved = staticmethod(NotesFlows.wait_saved)
    type_in_editor = NotesFlows.type_in_editor
    write_note = NotesFlows.write_note


if __name__ == "__main__":
    unittest.main()
