"""A markdown file outside any vault, named on the command line: it shows,
is edited and saved with its line endings, refuses to overwrite what another
program changed until reloaded, and is saved as a copy elsewhere."""

import os
import unittest

from kelo_e2e import KEY_CONTROL, KEY_ENTER, KeloTestCase

KEY_END = "\ue010"


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class PlainFileFlows(KeloTestCase):
    def type_at_end(self, app, text):
        editor = app.find("textbox", "File text")
        editor.click()
        app.press(KEY_CONTROL, KEY_END)
        editor.type(text)

    def test_a_file_named_at_start_is_edited_saved_copied_and_a_conflict_reloaded(self):
        folder = os.path.join(self.home, "Documents")
        os.makedirs(folder)
        path = os.path.join(folder, "Harbour log.md")
        with open(path, "wb") as f:
            f.write(b"# Harbour log\r\nfog at dawn\r\n")
        os.chmod(path, 0o644)
        app = self.start_app([path])

        app.find("main", "File Harbour log.md")
        app.find("heading", "Harbour log.md")
        app.wait_for_text("fog at dawn")
        app.screenshot("plain file: opened from the command line")

        # Typed and saved: the file keeps its CRLF line endings and its mode.
        self.type_at_end(app, "boats out" + KEY_ENTER)
        app.find("status", "Unsaved changes")
        app.click("button", "Save")
        app.find("status", "Saved")
        self.assertEqual(read_bytes(path), b"# Harbour log\r\nfog at dawn\r\nboats out\r\n")
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o644)

        # Another program writes the file: the next save is refused and
        # nothing is overwritten until the person reloads.
        with open(path, "wb") as f:
            f.write(b"# Harbour log\nwritten elsewhere\n")
        self.type_at_end(app, "mine")
        app.click("button", "Save")
        self.assertIn("Another program changed", app.alert_text())
        app.find("status", "Not saved: changed by another program")
        self.assertEqual(read_bytes(path), b"# Harbour log\nwritten elsewhere\n")
        app.screenshot("plain file: changed by another program")
        app.click("button", "Reload from disk")
        app.wait_for_text("written elsewhere")
        self.type_at_end(app, "after reload")
        app.click("button", "Save")
        app.find("status", "Saved")
        self.assertEqual(read_bytes(path), b"# Harbour log\nwritten elsewhere\nafter reload")

        # A copy elsewhere: the save dialog proposes the file's name.
        copy = os.path.join(self.home, "copy.md")
        app.click("button", "Save a copy…")
        app.answer_file_dialog("Save a copy", copy, "plain file: the save dialog")
        app.wait_for_text("Saved a copy as copy.md")
        self.assertEqual(read_bytes(copy), b"# Harbour log\nwritten elsewhere\nafter reload")
        self.assertEqual(os.stat(copy).st_mode & 0o777, 0o600)

        # A copy into Kelo's own data folder is refused, nothing written.
        data = os.path.join(self.home, ".local", "share", "app.kelo.desktop")
        os.makedirs(data, exist_ok=True)
        inside = os.path.join(data, "sneaky.md")
        app.click("button", "Save a copy…")
        app.answer_file_dialog("Save a copy", inside, "plain file: a copy into the data folder")
        self.assertIn("cannot be saved inside Kelo", app.alert_text())
        self.assertFalse(os.path.exists(inside))

        # Closed: the first screen is back.
        app.click("button", "Close")
        app.find("heading", "Welcome to Kelo")
        app.screenshot("plain file: closed")


if __name__ == "__main__":
    unittest.main()
