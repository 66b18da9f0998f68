"""A person who types and at once closes the window (its close button, as
the window manager hands it on) or whose session ends the program (SIGTERM):
after a restart the last words are in the note, in a small note and in one
of a megabyte, which the page saves only after a longer pause."""

import os
import signal
import unittest

from kelo_e2e import KEY_ENTER, QUICK, SLOW, KeloTestCase
import test_notes_flows
import test_vault_flows

PASSWORD = test_vault_flows.PASSWORD
_notes = test_notes_flows.NotesFlows
_vault = test_vault_flows.VaultFlows


class CloseFlows(KeloTestCase):
    create_vault = _vault.create_vault
    unlock_with_password = _vault.unlock_with_password
    label_of = staticmethod(_vault.label_of)
    wait_until_open = staticmethod(_vault.wait_until_open)
    open_vault = _notes.open_vault
    write_note = _notes.write_note
    type_in_editor = _notes.type_in_editor
    editor_text = staticmethod(_notes.editor_text)
    wait_saved = staticmethod(_notes.wait_saved)

    def end_at_once(self, app, how):
        """Ends the program right after the last key, the way `how` says,
        and waits for it to be gone."""
        if how == "close":
            pid = app.close_window_as_the_window_manager_does()
        else:
            pid = app.program_pid()
            os.kill(pid, signal.SIGTERM)
        # The exit waits for the page and for the final persist, each bounded.
        app._waiting(lambda: app.program_ended(pid), 60, "the program to end")

    def reopen(self, app, title):
        app = self.restart(app)
        app.find("heading", "Your vaults")
        vaults = app.find("list", "Vaults")
        app.all("button", within=app.all("listitem", within=vaults)[0])[0].click()
        self.unlock_with_password(app, PASSWORD)
        app.click("button", "Notes")
        app.click("treeitem", title, timeout=SLOW)
        return app

    def typed_then_ended(self, how):
        app = self.open_vault()
        self.write_note(app, "Diary", "first line")
        self.type_in_editor(app, KEY_ENTER + "the last words")
        # Not saved yet: the page waits for a pause in the typing.
        self.assertTrue(app.shows("status", "Unsaved changes", exact=False))
        self.end_at_once(app, how)
        app = self.reopen(app, "Diary")
        app._waiting(lambda: "the last words" in self.editor_text(app), QUICK, "the words typed before the end")
        app.screenshot(f"after {how}: the last words")

    def test_typing_then_closing_the_window_keeps_the_text(self):
        self.typed_then_ended("close")

    def test_typing_then_sigterm_keeps_the_text(self):
        self.typed_then_ended("sigterm")

    def test_a_megabyte_note_typed_into_then_closed_keeps_the_text(self):
        app = self.open_vault()
        # The megabyte itself is set up at once; the person types the end.
        body = "\n".join(f"line {i:07d} " + "x" * 48 for i in range(17000))
        self.assertGreater(len(body), 1 << 20)
        created = app.invoke("notes", "note_create", {"plaintext": "# Big\n\n" + body + "\n"})
        self.assertIn("ok", created)
        app.session.refresh()
        self.wait_until_open(app)
        app.click("button", "Notes")
        app.click("treeitem", "Big", timeout=SLOW)
        app._waiting(lambda: app.session.execute(
            "return !!document.querySelector('.note-editor .cm-content');"), SLOW, "the big note's editor")
        self.type_in_editor(app, KEY_ENTER + "the very end")
        self.assertTrue(app.shows("status", "Unsaved changes", exact=False))
        self.end_at_once(app, "close")
        app = self.reopen(app, "Big")
        note = created["ok"]
        stored = app.invoke("notes", "note_read", {"noteId": note})["ok"]
        self.assertTrue(stored.rstrip().endswith("the very end"), stored[-80:])
        self.assertIn(body, stored)
        app.screenshot("after close: the big note")

if __name__ == "__main__":
    unittest.main()
