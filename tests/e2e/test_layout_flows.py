"""The window's layout as a person uses it: the panel beside a note, its tab
chosen and kept over a restart, hidden and shown again by its keys; the
note's actions in one menu run from the keyboard."""

import unittest

from kelo_e2e import KEY_CONTROL, KEY_ENTER, QUICK, KeloTestCase
import test_editor_flows
import test_notes_flows

KEY_SHIFT = "\ue008"
KEY_DOWN = "\ue015"
KEY_ESCAPE = "\ue00c"

_notes = test_notes_flows.NotesFlows
_editor = test_editor_flows.EditorFlows


class LayoutFlows(KeloTestCase):
    create_vault = _notes.create_vault
    label_of = staticmethod(_notes.label_of)
    unlock_with_password = _notes.unlock_with_password
    wait_until_open = staticmethod(_notes.wait_until_open)
    open_vault = _notes.open_vault
    wait_saved = staticmethod(_notes.wait_saved)
    type_in_editor = _notes.type_in_editor
    write_note = _notes.write_note
    restart_to_the_notes = _editor.restart_to_the_notes

    def panel_tab(self, app, name):
        return app.find("tab", name, within=app.find("tablist", "Panel tabs"))

    def test_the_panel_tab_chosen_and_the_panel_hidden_survive_a_restart(self):
        app = self.open_vault()
        self.write_note(app, "Garden", "## Tomatoes" + KEY_ENTER + "Rows of six." + KEY_ENTER + "### Stakes")
        # The panel is beside the note, its first tab shown.
        self.assertEqual(self.panel_tab(app, "Backlinks").attribute("aria-selected"), "true")
        self.panel_tab(app, "Outline").click()
        outline = app.find("list", "Outline")
        app._waiting(lambda: [b.text for b in app.all("button", within=outline)] == ["Garden", "Tomatoes", "Stakes"],
                     QUICK, "the note's headings in the outline")
        app.screenshot("layout: the outline beside the note")
        # A heading clicked puts the caret on its line.
        app.find("button", "Stakes", within=outline).click()
        app._waiting(lambda: app.name_of_focus() == "Note text", QUICK, "the caret in the text")

        # Its keys hide the panel, and show it again.
        app.press(KEY_CONTROL, KEY_SHIFT, "b")
        app.gone("tablist", "Panel tabs")
        app.screenshot("layout: the panel hidden")
        app.press(KEY_CONTROL, KEY_SHIFT, "b")
        self.assertEqual(self.panel_tab(app, "Outline").attribute("aria-selected"), "true")

        # The note's actions: one menu, by keys alone.
        app.find("button", "Note actions").click()
        app._waiting(lambda: app.name_of_focus() == "Open in a new window", QUICK, "the menu on its first entry")
        app.press(KEY_DOWN)
        app._waiting(lambda: app.name_of_focus() == "Archive", QUICK, "the next entry")
        app.screenshot("layout: the note's actions")
        app.press(KEY_ESCAPE)
        app.gone("menu", "Note actions")

        app = self.restart_to_the_notes(app)
        app.click("treeitem", "Garden")
        app.find("textbox", "Note text")
        tab = self.panel_tab(app, "Outline")
        self.assertEqual(tab.attribute("aria-selected"), "true")
        app.find("button", "Tomatoes", within=app.find("list", "Outline"))
        app.screenshot("layout: the tab kept after a restart")


if __name__ == "__main__":
    unittest.main()
