"""Finding and connecting notes in the real program, by clicks and
keystrokes: search as the words are typed, the backlink on the linked note,
tags and tasks, an earlier version restored, the vault exported to files.
Until the editor lands, the notes themselves are written through
window.kelo.invoke in the set-up only."""

import datetime
import os
import re
import unittest

from kelo_e2e import KEY_CONTROL, QUICK, SLOW, KeloTestCase, wait_until

KEY_ARROW_DOWN = "\ue015"
KEY_ENTER = "\ue007"
KEY_END = "\ue010"
from test_vault_flows import PASSWORD, VaultFlows

GARDEN = "# Garden plans\n\nPlant #garden/roses near the [[Shed Inventory]], as Frau Müller said.\n\n- [ ] buy compost\n"
SHED = "# Shed Inventory\n\nRakes, spades and a wheelbarrow.\n"
SHED_EDITED = "# Shed Inventory\n\nRakes and a ladder.\n"
MONTH = datetime.date.today().strftime("%Y-%m")
EVENT = f"---\nkind: event\nstart: {MONTH}-15\n---\n# Plant roses\n"


class FindFlows(KeloTestCase):
    # The vault screens' own steps.
    create_vault = VaultFlows.create_vault
    lock_by_button = VaultFlows.lock_by_button
    unlock_with_password = VaultFlows.unlock_with_password
    label_of = staticmethod(VaultFlows.label_of)
    wait_until_open = staticmethod(VaultFlows.wait_until_open)

    def open_vault_with_notes(self):
        """A new vault holding the two notes; after a lock and an unlock the
        indices have read them, as after any unlock."""
        app = self.start_app()
        self.create_vault(app)
        ids = {}
        for name, text in (("garden", GARDEN), ("shed", SHED), ("event", EVENT)):
            r = app.invoke("notes", "note_create", {"plaintext": text})
            self.assertIn("ok", r, r)
            ids[name] = r["ok"]
        self.lock_by_button(app)
        self.unlock_with_password(app, PASSWORD)
        return app, ids

    def search(self, app):
        app.click("button", "Search")
        box = app.find("searchbox", "Search notes")
        box.click()
        return box

    def test_search_finds_a_note_as_words_are_typed_and_the_backlink_shows(self):
        app, _ = self.open_vault_with_notes()
        box = self.search(app)
        app.screenshot("search: empty")
        # The last word matches by its beginning: results come as it is typed.
        for ch in "whe":
            box.type(ch)
        results = app.find("listbox", "Search results")
        hit = app.find("option", "Shed Inventory", exact=False, within=results, timeout=SLOW)
        wait_until(lambda: app.session.execute("return arguments[0].querySelector('mark')?.innerText;", hit) == "wheelbarrow",
                   10, what="the matched word marked in the passage")
        app.screenshot("search: typed whe")
        for ch in "elbarrow":
            box.type(ch)
        app.wait_for_text(r"\b1 result\.")
        self.assertEqual(len(app.all("option", within=results)), 1)

        # Accents are ignored when nothing matches exactly.
        app.fill("Search notes", "muller", role="searchbox")
        app.find("option", "Garden plans", exact=False, within=results)
        app.wait_for_text(r"ignoring accents and letter case")
        app.screenshot("search: folded pass")

        # Enter opens the selected result; the note it links from shows beside it.
        app.fill("Search notes", "shed inv", role="searchbox")
        app.find("option", "Shed Inventory", exact=False, within=results)
        # The second note also mentions the shed: the inventory itself ranks by its title.
        selected = "return document.querySelector('[role=option][aria-selected=true] .search-title').innerText;"
        for _ in range(3):
            if app.session.execute(selected) == "Shed Inventory":
                break
            app.press(KEY_ARROW_DOWN)
        self.assertEqual(app.session.execute(selected), "Shed Inventory")
        app.press(KEY_ENTER)
        backlinks = app.find("list", "Backlinks", timeout=SLOW)
        app.find("button", "Garden plans", within=backlinks)
        app.screenshot("note: backlinks")

        # And the other way: the garden note links to the shed.
        # The panels are drawn again once the garden note has opened: look the
        # list up afresh until it holds the link.
        app.click("button", "Garden plans")
        app.click("tab", "Links")
        wait_until(
            lambda: app.all("button", "Shed Inventory", within=app.find("list", "Outgoing links")) or None,
            SLOW,
            what="the outgoing link to Shed Inventory",
        )

        # Tags: the nested tag under its parent, and the notes under it.
        app.click("button", "Tags")
        tree = app.find("navigation", "Tag tree")
        app.find("button", "#garden 1", within=tree)
        app.click("button", "#roses 1")
        app.find("button", "Garden plans", within=app.find("region", "Notes tagged #garden/roses"))
        app.screenshot("tags")

        app.click("button", "Tasks")
        app.wait_for_text(r"buy compost")
        app.screenshot("tasks")
        # Only the event note is linked from nowhere and links nowhere.
        app.click("button", "Connections")
        orphans = app.find("list", "Notes without links")
        app.find("button", "Plant roses", within=orphans)
        self.assertEqual([b.text for b in app.all("button", within=orphans)], ["Plant roses"])
        app.screenshot("connections")
        # The event shows on its day of this month.
        app.click("button", "Calendar")
        app.find("button", "Plant roses", within=app.find("cell", f"{MONTH}-15"))
        app.screenshot("calendar")

        # Lock, unlock: everything is still found.
        self.lock_by_button(app)
        self.unlock_with_password(app, PASSWORD)
        box = self.search(app)
        box.type("roses")
        app.find("option", "Garden plans", exact=False, within=app.find("listbox", "Search results"), timeout=SLOW)

    @staticmethod
    def backlinks_shown(app):
        """The rows of the Backlinks list and the line that counts them, the
        figures without their thousands separators."""
        shown = app.session.execute("""
            const list = document.querySelector('[aria-label="Backlinks"]');
            const count = document.querySelector('[aria-label="Linked from"] [role=status]');
            return {rows: list ? [...list.querySelectorAll('li')].map((li) => li.innerText.trim()) : null,
                    count: count ? count.innerText : null};""")
        plain = lambda t: re.sub(r"(?<=\d)[,.\u202f\u00a0](?=\d{3})", "", t)
        return {"rows": [plain(r) for r in shown["rows"] or []], "count": plain(shown["count"] or "")}

    @classmethod
    def hub_lists_backlinks(cls, app, want, what):
        """Opens the note Hub at its Backlinks and waits for `want` there,
        and again after a visit to another tab."""
        app.click("button", "Notes")
        app.click("treeitem", "Hub", timeout=SLOW)
        app.click("tab", "Backlinks", timeout=SLOW)
        wait_until(lambda: cls.backlinks_shown(app) == want, SLOW, what=what)
        app.click("tab", "Links")
        app.click("tab", "Backlinks")
        wait_until(lambda: cls.backlinks_shown(app) == want, SLOW, what="the backlinks again after a tab switch")

    def test_backlinks_list_a_note_linked_two_thousand_times(self):
        app = self.start_app()
        self.create_vault(app)
        self.assertIn("ok", app.invoke("notes", "note_create", {"plaintext": "# Hub\n\nEverything links here.\n"}))
        # One note linking here 2,000 times, and 30 notes once each, made in
        # an order that is not their titles'.
        many = "# Index\n\n" + "".join(f"Item {i} goes to [[Hub]].\n" for i in range(2000))
        for i in reversed(range(30)):
            self.assertIn("ok", app.invoke("notes", "note_create", {"plaintext": f"# Page {i}\n\nSee [[Hub]].\n"}))
        self.assertIn("ok", app.invoke("notes", "note_create", {"plaintext": many}))
        self.lock_by_button(app)
        self.unlock_with_password(app, PASSWORD)
        want = {"rows": ["Index (2000 times)"] + [f"Page {i}" for i in range(30)],
                "count": "31 notes link here, 2030 links."}
        self.hub_lists_backlinks(app, want, "every note that links here, by title, and how many")
        app.screenshot("note: 2,030 backlinks")

    def test_restore_an_earlier_version(self):
        app, ids = self.open_vault_with_notes()
        r = app.invoke("notes", "note_update", {"noteId": ids["shed"], "plaintext": SHED_EDITED})
        self.assertIn("ok", r, r)

        box = self.search(app)
        box.type("ladder")
        app.click("option", "Shed Inventory", exact=False, timeout=SLOW)
        app.note_action("History", timeout=SLOW)
        app.find("heading", "History of Shed Inventory")
        versions = app.find("list", "Versions")
        entries = wait_until(lambda: app.all("button", within=versions), 10, what="the versions")
        # Newest first: the note as it was created is the last.
        self.assertGreaterEqual(len(entries), 2, [e.text for e in entries])
        app.screenshot("history: versions")
        entries[-1].click()
        diff = app.find("region", "Differences to the current text")
        text = diff.text
        self.assertIn("− Rakes, spades and a wheelbarrow.", text)
        self.assertIn("+ Rakes and a ladder.", text)
        app.screenshot("history: differences")

        app.click("button", "Restore this version")
        app.find("alertdialog", "Restore this version?")
        app.screenshot("history: confirm restore")
        app.click("button", "Restore")
        app.find("status", "The version was restored", exact=False, timeout=SLOW)
        self.assertEqual(app.invoke("notes", "note_read", {"noteId": ids["shed"]}), {"ok": SHED})
        # What it replaced is now a version of its own.
        wait_until(lambda: len(app.all("button", within=app.find("list", "Versions"))) == len(entries) + 1, 10,
                   what="the replaced text kept as a version")
        app.screenshot("history: restored")

    def test_a_restored_version_shows_in_the_open_note_and_typing_goes_on_from_it(self):
        app, ids = self.open_vault_with_notes()
        r = app.invoke("notes", "note_update", {"noteId": ids["shed"], "plaintext": SHED_EDITED})
        self.assertIn("ok", r, r)
        app.click("button", "Notes")
        app.click("treeitem", "Shed Inventory", timeout=SLOW)
        editor_text = "const e = document.querySelector('.note-editor[data-note-open] .cm-content'); return e ? e.innerText : null;"
        app._waiting(lambda: "ladder" in (app.session.execute(editor_text) or ""), QUICK, "the note in the editor")

        app.note_action("History")
        versions = app.find("list", "Versions")
        entries = wait_until(lambda: app.all("button", within=versions), 10, what="the versions")
        entries[-1].click()
        app.find("region", "Differences to the current text")
        app.click("button", "Restore this version")
        app.click("button", "Restore")
        app.find("status", "The version was restored", exact=False, timeout=SLOW)

        # Back to the note: the editor shows the restored text from its first frame.
        app.click("button", "Notes")
        shown = app._waiting(lambda: app.session.execute(editor_text), QUICK, "the note's editor")
        self.assertIn("wheelbarrow", shown)
        self.assertNotIn("ladder", shown)
        app.screenshot("history: the restored note in the editor")

        # Typing goes on from it, and the save keeps it.
        editor = app.find("textbox", "Note text")
        editor.click()
        app.press(KEY_CONTROL, KEY_END)
        editor.type("And a saw.")
        app.find("status", "Saved", timeout=SLOW)
        app._waiting(lambda: app.invoke("notes", "note_read", {"noteId": ids["shed"]}).get("ok") == SHED + "And a saw.",
                     SLOW, "the typing saved after the restored text")
        self.assertNotIn("ladder", app.session.execute(editor_text))

    def test_export_the_vault_and_compare_the_files(self):
        app, _ = self.open_vault_with_notes()
        app.click("button", "Export")
        # The save dialog opens from the focused button with Enter, and
        # Escape closes it with nothing written.
        destination = os.path.join(self.home, "Kelo export")
        app.session.execute("arguments[0].focus();", app.find("button", "Export vault"))
        app.press(KEY_ENTER)
        app.cancel_file_dialog("Export the vault to a new folder")
        app.find("button", "Export vault")
        self.assertFalse(os.path.exists(destination))
        # The save dialog asks where the new folder goes.
        app.click("button", "Export vault")
        app.answer_file_dialog("Export the vault to a new folder", destination, "export: the save dialog")
        app.find("status", "Exported 3 notes", exact=False, timeout=SLOW)
        app.screenshot("export: done")
        written = {}
        for root, _, files in os.walk(destination):
            for f in files:
                with open(os.path.join(root, f), encoding="utf-8") as fh:
                    written[os.path.relpath(os.path.join(root, f), destination)] = fh.read()
        self.assertEqual(sorted(written.values()), sorted([GARDEN, SHED, EVENT]), written)



if __name__ == "__main__":
    unittest.main()
