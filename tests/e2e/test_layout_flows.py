"""The window's layout as a person uses it: the panel beside a note, its tab
chosen and kept over a restart, hidden and shown again by its keys; the
note's actions in one menu run from the keyboard."""

import unittest

from kelo_e2e import KEY_CONTROL, KEY_ENTER, QUICK, KeloTestCase
import test_editor_flows
import test_notes_flows
import test_settings_flows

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
    lock_by_button = _notes.lock_by_button
    open_settings = staticmethod(test_settings_flows.SettingsFlows.open_settings)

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

    def test_the_open_note_and_a_detached_window_come_back_after_a_restart(self):
        app = self.start_app()
        self.create_vault(app, name="Allotment")
        # The name given at creation names the vault at once.
        app._waiting(lambda: app.session.execute("return document.querySelector('.sidebar-vault').innerText") == "Allotment",
                     QUICK, "the vault's name in the sidebar")
        self.write_note(app, "Seeds", "Beans and peas.")
        self.write_note(app, "Tools", "A spade.")
        app.note_action("Open in a new window")
        main = app.session.call("GET", "/window")
        app._waiting(lambda: len(app.session.call("GET", "/window/handles")) == 2, QUICK, "the note's own window")
        app.click("treeitem", "Seeds")
        app._waiting(lambda: app.find("textbox", "Title").dom_property("value") == "Seeds", QUICK, "Seeds open")
        app.screenshot("layout: a note open and another in its own window")

        app = self.restart_to_the_notes(app)
        app._waiting(lambda: app.find("textbox", "Title").dom_property("value") == "Seeds", QUICK,
                     "the note open before the restart open again")
        handles = app._waiting(lambda: (lambda h: h if len(h) == 2 else None)(app.session.call("GET", "/window/handles")),
                               QUICK, "the detached window back")
        main = app.session.call("GET", "/window")
        other = next(h for h in handles if h != main)
        app.session.call("POST", "/window", {"handle": other})
        app._waiting(lambda: app.find("textbox", "Title").dom_property("value") == "Tools", QUICK,
                     "the detached window shows its note")
        app.screenshot("layout: the detached window after a restart")
        app.session.call("POST", "/window", {"handle": main})

    def test_a_colour_and_an_icon_set_on_a_folder_show_in_the_list(self):
        app = self.open_vault()
        made = app.invoke("notes", "note_create", {"plaintext": "---\nfolder: Garden\n---\n# Beds\n\nSix rows.\n"})
        self.assertIn("ok", made, made)
        # The list is read at unlock.
        self.lock_by_button(app)
        self.unlock_with_password(app, test_notes_flows.PASSWORD)
        app.find("treeitem", "Garden", exact=False)

        self.open_settings(app)
        test_settings_flows.SettingsFlows.choose(app, "Folder colour", "Green")
        app.fill("Folder icon (an emoji)", "★")
        app.click("button", "Save folder icon")
        app._waiting(lambda: app.find("textbox", "Folder icon (an emoji)").dom_property("value") == "★", QUICK,
                     "the icon kept")
        app.screenshot("layout: a folder's colour and icon in the settings")

        app.click("button", "Notes")
        row = app.find("treeitem", "Garden", exact=False)
        app._waiting(lambda: "★" in row.text and row.attribute("data-color") == "#3f9d4f", QUICK,
                     "the folder drawn with its icon and colour")
        app.screenshot("layout: a folder's colour and icon in the list")


if __name__ == "__main__":
    unittest.main()
