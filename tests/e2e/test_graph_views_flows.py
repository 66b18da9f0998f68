"""The notes graph and the saved views as a person uses them: notes written
in the editor, their link drawn in the graph, a note found and opened from
it with a click; the layout kept over a restart; a colour group set from
the graph; a saved view listing the notes its filter names."""

import json
import unittest

from kelo_e2e import KEY_ENTER, QUICK, SLOW, KeloTestCase
import test_editor_flows
import test_notes_flows

_notes = test_notes_flows.NotesFlows
_editor = test_editor_flows.EditorFlows


class GraphViewsFlows(KeloTestCase):
    create_vault = _notes.create_vault
    label_of = staticmethod(_notes.label_of)
    unlock_with_password = _notes.unlock_with_password
    wait_until_open = staticmethod(_notes.wait_until_open)
    open_vault = _notes.open_vault
    wait_saved = staticmethod(_notes.wait_saved)
    type_in_editor = _notes.type_in_editor
    write_note = _notes.write_note
    restart_to_the_notes = _editor.restart_to_the_notes

    def write_three_notes(self, app):
        self.write_note(app, "Seeds", "When to sow. #garden")
        self.write_note(app, "Beds", "Raised beds, see [[Seeds]]. #garden")
        self.write_note(app, "Invoices", "Paid in March. #work")

    def test_the_graph_draws_the_links_and_opens_a_note_by_click(self):
        app = self.open_vault()
        self.write_three_notes(app)
        app.click("button", "Graph")
        app.find("heading", "Graph")
        app.wait_for_text(r"3 notes, 1 link(?! ·)", timeout=SLOW)
        app.screenshot("graph: three notes, one link")

        app.fill("Find a note", "Seeds", role="searchbox")
        app.click("button", "Show")
        app.wait_for_text(r"chosen: Seeds")
        app.screenshot("graph: a note found and centred")
        # The found note is drawn in the middle: a click there opens it.
        app.find("img", "Graph of the notes", exact=False).click()
        app.find("textbox", "Title")
        self.assertEqual(app.find("textbox", "Title").dom_property("value"), "Seeds")
        app.screenshot("graph: the clicked note open")

        # Narrowed to a tag the graph shows only its notes.
        app.click("button", "Graph")
        app.wait_for_text(r"3 notes, 1 link(?! ·)", timeout=SLOW)
        app.session.execute(
            "const s = arguments[0]; s.value = 'work'; s.dispatchEvent(new Event('change', {bubbles: true}));",
            app.find("combobox", "Tag"))
        app.wait_for_text(r"1 note, 0 links")

        # The layout was kept: after a restart it is read back, not made anew.
        stored = app.invoke("graph-layout", "graph_layout_read")
        positions = json.loads(stored["ok"])["positions"]
        self.assertEqual(len(positions), 3)
        app = self.restart_to_the_notes(app)
        app.click("button", "Graph")
        app.wait_for_text(r"3 notes, 1 link(?! ·)", timeout=SLOW)
        self.assertEqual(json.loads(app.invoke("graph-layout", "graph_layout_read")["ok"])["positions"], positions)

    def test_a_colour_group_and_a_saved_view(self):
        app = self.open_vault()
        self.write_three_notes(app)

        app.click("button", "Graph")
        app.wait_for_text(r"3 notes, 1 link(?! ·)", timeout=SLOW)
        app.click("button", "Add a colour group")
        app.fill("Name", "Gardening")
        app.click("button", "Add a condition")
        app.fill("Condition 1: tag", "garden")
        app.click("button", "Save colour group")
        group = app.find("list", "Colour groups")
        app._waiting(lambda: "Gardening" in group.text and "tag #garden" in group.text, QUICK, "the group listed")
        app.screenshot("graph: coloured by a group")

        app.click("button", "Views")
        app.find("heading", "Views")
        app.click("button", "New view")
        app.fill("Name", "Work")
        app.click("button", "Add a condition")
        app.fill("Condition 1: tag", "work")
        app.click("button", "Save view")
        listed = app.find("list", "Notes of Work", timeout=SLOW)
        app._waiting(lambda: listed.text.split("\n") == ["Invoices"], QUICK, "only the work note listed")
        app.screenshot("views: a saved view of one tag")

        # As a table of notes in a folder-less vault, every note.
        app.click("button", "Edit view")
        app.click("button", "Remove condition 1")
        app.session.execute(
            "const s = arguments[0]; s.value = 'table'; s.dispatchEvent(new Event('change', {bubbles: true}));",
            app.find("combobox", "Show as"))
        app.click("button", "Save view")
        table = app.find("table", "Notes of Work", timeout=SLOW)
        app._waiting(lambda: all(t in table.text for t in ("Beds", "Invoices", "Seeds")), QUICK, "every note in the table")
        app.screenshot("views: the view as a table")

        # Both are kept in the vault's settings: back after a restart.
        app = self.restart_to_the_notes(app)
        app.click("button", "Views")
        app.find("button", "Work")
        app.click("button", "Graph")
        app.find("list", "Colour groups")
        app.wait_for_text(r"Gardening")


if __name__ == "__main__":
    unittest.main()
