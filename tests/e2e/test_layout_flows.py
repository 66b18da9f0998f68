"""The window's layout as a person uses it: the panel beside a note, its tab
chosen and kept over a restart, hidden and shown again by its keys; the
note's actions in one menu run from the keyboard."""

import datetime
import unittest

from kelo_e2e import KEY_CONTROL, KEY_ENTER, QUICK, SLOW, KeloTestCase
from webdriver import ELEMENT_KEY
import test_editor_flows
import test_notes_flows
import test_settings_flows

KEY_SHIFT = "\ue008"
KEY_DOWN = "\ue015"
KEY_ESCAPE = "\ue00c"
KEY_PAGE_DOWN = "\ue00f"
KEY_ALT = "\ue00a"
KEY_UP = "\ue013"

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

    @staticmethod
    def ctrl_click(app, el):
        """A click with Ctrl held, as a person opens a note in a tab of its own."""
        app.scroll_to(el)
        pause = {"type": "pause", "duration": 0}
        app.session.call("POST", "/actions", {"actions": [
            {"type": "key", "id": "keyboard", "actions": [{"type": "keyDown", "value": KEY_CONTROL}, pause, pause, pause,
                                                          {"type": "keyUp", "value": KEY_CONTROL}]},
            {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": [
                pause, {"type": "pointerMove", "origin": {ELEMENT_KEY: el.id}, "x": 0, "y": 0},
                {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}, pause]},
        ]})
        app.session.call("DELETE", "/actions")

    @staticmethod
    def note_tabs(app):
        strip = app.all("tablist", "Open notes")
        if not strip:
            return []
        return [(t.dom_property("innerText").strip(), t.attribute("aria-selected") == "true")
                for t in app.all("tab", within=strip[0])]

    def shown_title(self, app, title):
        app._waiting(lambda: app.find("textbox", "Title").dom_property("value") == title, QUICK, f"{title} shown")

    def test_notes_open_as_tabs_and_come_back_after_a_restart(self):
        app = self.open_vault()
        for title in ("Beds", "Seeds", "Tools"):
            self.write_note(app, title, f"About {title.lower()}.")
        # A new note takes the place of the one shown: one note, no strip.
        self.assertEqual(self.note_tabs(app), [])
        app.click("treeitem", "Beds")
        self.shown_title(app, "Beds")
        self.ctrl_click(app, app.find("treeitem", "Seeds"))
        self.shown_title(app, "Seeds")
        self.ctrl_click(app, app.find("treeitem", "Tools"))
        self.shown_title(app, "Tools")
        want = [("Beds", False), ("Seeds", False), ("Tools", True)]
        app._waiting(lambda: self.note_tabs(app) == want, QUICK, "three tabs, the last shown")
        # A tab clicked shows its note; the keys step to the next one.
        app.click("tab", "Seeds")
        self.shown_title(app, "Seeds")
        app.find("textbox", "Note text").click()
        app.press(KEY_CONTROL, KEY_PAGE_DOWN)
        self.shown_title(app, "Tools")
        app.click("tab", "Beds")
        self.shown_title(app, "Beds")
        app.screenshot("layout: three notes as tabs")

        app = self.restart_to_the_notes(app)
        app._waiting(lambda: self.note_tabs(app) == [("Beds", True), ("Seeds", False), ("Tools", False)], QUICK,
                     "the same tabs after the restart")
        self.shown_title(app, "Beds")
        app.screenshot("layout: the tabs after a restart")
        # Closing the tab shown shows its neighbour.
        app.click("button", "Close Beds")
        self.shown_title(app, "Seeds")
        app._waiting(lambda: self.note_tabs(app) == [("Seeds", True), ("Tools", False)], QUICK, "two tabs left")
        # A note picked in the list takes the place of the tab shown.
        app.click("treeitem", "Beds")
        self.shown_title(app, "Beds")
        self.assertEqual(self.note_tabs(app), [("Beds", True), ("Tools", False)])

    @staticmethod
    def shift_click(app, el):
        """A click with Shift held, as a person opens a note beside the open one."""
        app.scroll_to(el)
        pause = {"type": "pause", "duration": 0}
        app.session.call("POST", "/actions", {"actions": [
            {"type": "key", "id": "keyboard", "actions": [{"type": "keyDown", "value": KEY_SHIFT}, pause, pause, pause,
                                                          {"type": "keyUp", "value": KEY_SHIFT}]},
            {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": [
                pause, {"type": "pointerMove", "origin": {ELEMENT_KEY: el.id}, "x": 0, "y": 0},
                {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}, pause]},
        ]})
        app.session.call("DELETE", "/actions")

    @staticmethod
    def split_title(app):
        pane = app.all("region", "Split note")
        if not pane:
            return None
        field = app.all("textbox", "Title", within=pane[0])
        return field[0].dom_property("value") if field else None

    def test_three_tabs_and_a_split_below_come_back_after_a_restart(self):
        app = self.open_vault()
        for title in ("Beds", "Seeds", "Tools", "Compost"):
            self.write_note(app, title, f"About {title.lower()}.")
        app.click("treeitem", "Beds")
        self.shown_title(app, "Beds")
        self.ctrl_click(app, app.find("treeitem", "Seeds"))
        self.ctrl_click(app, app.find("treeitem", "Tools"))
        app.click("tab", "Seeds")
        self.shown_title(app, "Seeds")
        # Shift+click: the note beside the open one, which stays.
        self.shift_click(app, app.find("treeitem", "Compost"))
        app._waiting(lambda: self.split_title(app) == "Compost", QUICK, "Compost beside Seeds")
        app.click("button", "Split below")
        app.find("button", "Split beside")
        # Typing in the split goes into its note; the main pane keeps its own.
        split = app.find("region", "Split note")
        app.find("textbox", "Note text", within=split).click()
        app.press(KEY_CONTROL, "\ue010")
        app.find("textbox", "Note text", within=split).type(" Turned weekly.")
        app._waiting(lambda: app.all("status", "Saved", within=split), QUICK, "the split note saved")
        app.screenshot("layout: three tabs and a note split below")
        want_tabs = [("Beds", False), ("Seeds", True), ("Tools", False)]
        self.assertEqual(self.note_tabs(app), want_tabs)

        app = self.restart_to_the_notes(app)
        app._waiting(lambda: self.note_tabs(app) == want_tabs, QUICK, "the same tabs after the restart")
        app._waiting(lambda: self.split_title(app) == "Compost", QUICK, "the split back after the restart")
        app.find("button", "Split beside")
        split = app.find("region", "Split note")
        app._waiting(lambda: "Turned weekly." in app.find("textbox", "Note text", within=split).text, QUICK,
                     "the split note's text kept")
        app.screenshot("layout: the tabs and the split after a restart")
        # Its note opened in the main pane leaves the split (one note, one pane).
        app.click("treeitem", "Compost")
        # While the panes change over, the note leaving may still be drawn: wait for one title, Compost's.
        app._waiting(lambda: self.split_title(app) is None and
                     [t.dom_property("value") for t in app.all("textbox", "Title")] == ["Compost"], QUICK,
                     "Compost in the main pane alone")

    def tree_titles(self, app):
        return [r.dom_property("innerText").strip() for r in app.all("treeitem", within=app.find("tree", "Notes"))]

    def test_notes_put_in_the_persons_order_by_keys_keep_it_after_a_restart(self):
        app = self.open_vault()
        for title in ("Alpha", "Beta", "Gamma"):
            self.write_note(app, title, f"About {title.lower()}.")
        test_settings_flows.SettingsFlows.choose(app, "Sort by", "Your order (Alt+arrows move a note)")
        self.assertEqual(self.tree_titles(app), ["Alpha", "Beta", "Gamma"])
        # The row picked, then moved up twice from the keyboard.
        row = app.find("treeitem", "Gamma")
        row.click()
        self.shown_title(app, "Gamma")
        app.session.execute("arguments[0].focus();", row)
        app.press(KEY_ALT, KEY_UP)
        app._waiting(lambda: self.tree_titles(app) == ["Alpha", "Gamma", "Beta"], QUICK, "Gamma moved up")
        app.press(KEY_ALT, KEY_UP)
        app._waiting(lambda: self.tree_titles(app) == ["Gamma", "Alpha", "Beta"], QUICK, "Gamma at the top")
        app.screenshot("layout: a note moved to the top of the list")

        app = self.restart_to_the_notes(app)
        app.find("treeitem", "Gamma")
        self.assertEqual(self.tree_titles(app), ["Alpha", "Beta", "Gamma"], "sorted by title as the list starts")
        test_settings_flows.SettingsFlows.choose(app, "Sort by", "Your order (Alt+arrows move a note)")
        app._waiting(lambda: self.tree_titles(app) == ["Gamma", "Alpha", "Beta"], QUICK, "the order kept")
        app.screenshot("layout: the person's order after a restart")
        # Dragged with the mouse onto the first row, the last one goes first.
        step = lambda y: {"type": "pointerMove", "origin": "pointer", "x": 0, "y": y, "duration": 50}
        app.session.call("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": [
            {"type": "pointerMove", "origin": {ELEMENT_KEY: app.find("treeitem", "Beta").id}, "x": 0, "y": 0},
            {"type": "pointerDown", "button": 0}, step(-20), step(-20), step(-20),
            {"type": "pointerUp", "button": 0}]}]})
        app.session.call("DELETE", "/actions")
        app._waiting(lambda: self.tree_titles(app) == ["Beta", "Gamma", "Alpha"], QUICK, "Beta dragged to the top")
        self.assertNotEqual(app.find("textbox", "Title").dom_property("value"), "Beta", "a drag opens no note")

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

    def test_todays_note_opens_at_start_in_place_of_the_notes_open_last_time(self):
        app = self.open_vault()
        self.write_note(app, "Seeds", "Beans and peas.")
        self.open_settings(app)
        test_settings_flows.SettingsFlows.choose(app, "At start, open", "Today's note")
        app.click("button", "Notes")
        self.shown_title(app, "Seeds")

        app = self.restart_to_the_notes(app)
        self.shown_title(app, datetime.date.today().isoformat())
        app.find("treeitem", "Seeds", timeout=QUICK)
        app.screenshot("layout: today's note at start")
        # Locked and unlocked again, what was open comes back.
        app.click("treeitem", "Seeds")
        self.shown_title(app, "Seeds")
        self.lock_by_button(app)
        self.unlock_with_password(app, test_notes_flows.PASSWORD)
        app.find("button", "Notes", within=app.find("navigation", "Sidebar")).click()
        self.shown_title(app, "Seeds")

    def test_a_colour_and_an_icon_set_on_a_folder_show_in_the_list(self):
        app = self.open_vault()
        made = app.invoke("notes", "note_create", {"plaintext": "---\nfolder: Garden\n---\n# Beds\n\nSix rows.\n"})
        self.assertIn("ok", made, made)
        # The list is read at unlock.
        self.lock_by_button(app)
        self.unlock_with_password(app, test_notes_flows.PASSWORD)
        app.find("treeitem", "Garden", exact=False)

        self.open_settings(app)
        test_settings_flows.SettingsFlows.choose(app, "Folder colour", "Moss")
        test_settings_flows.SettingsFlows.choose(app, "Folder icon", "★ Star")
        app.screenshot("layout: a folder's colour and icon in the settings")

        app.click("button", "Notes")
        row = app.find("treeitem", "Garden", exact=False)
        app._waiting(lambda: "★" in row.text and row.attribute("data-color") == "#5f8a3a", QUICK,
                     "the folder drawn with its icon and colour")
        app.screenshot("layout: a folder's colour and icon in the list")

    # What a person cannot see whole of the controls on the screen: a box
    # past the window's sides, past a pane that clips it, or under something
    # else; a pane that must be scrolled sideways; a button's text cut short.
    # Scrolling down is what a person does: what lies below a scrolling pane's
    # edge counts as seen, and so do the lists that scroll (the sidebar's
    # pages, the notes, the panel's lists, the text); but never what the
    # second argument names, which is to be in sight as the screen opens.
    CUT_OFF = """
        const clipped = [];
        const sel = 'button, input, select, [role=tab], .sidebar-vault, .status-line span';
        const root = arguments[0] ? document.querySelector(arguments[0]) : document;
        const out = (r, b, x, y) => (x && (r.left < b.left - 0.5 || r.right > b.right + 0.5)) ||
                                    (y && (r.top < b.top - 0.5 || r.bottom > b.bottom + 0.5));
        for (const el of root.querySelectorAll(sel)) {
          // Scrolled lists, and what is drawn for a screen reader alone.
          if (el.closest('.sidebar-scroll, .note-rows, .right-panel-body, .cm-editor, [hidden], .visually-hidden')) continue;
          const r = el.getBoundingClientRect();
          if (r.width === 0 || r.height === 0) continue;
          const name = (el.getAttribute('aria-label') || el.innerText || el.value || el.tagName).trim().slice(0, 40);
          let cut = out(r, { left: 0, right: innerWidth, top: 0, bottom: innerHeight }, true, false);
          let below = false;
          for (let a = el.parentElement; a && !cut; a = a.parentElement) {
            const o = getComputedStyle(a);
            const b = a.getBoundingClientRect();
            const scrollsX = o.overflowX === 'auto' || o.overflowX === 'scroll';
            const scrollsY = o.overflowY === 'auto' || o.overflowY === 'scroll';
            if (scrollsX && a.scrollWidth > a.clientWidth + 1) cut = true;
            else if (scrollsY && out(r, b, false, true)) below = true;
            else if (o.overflowX !== 'visible' || o.overflowY !== 'visible')
              cut = out(r, b, o.overflowX !== 'visible', o.overflowY !== 'visible' && !scrollsY);
          }
          if (below && arguments[1] && el.matches(arguments[1])) cut = true;
          if (!cut && !below && r.bottom > innerHeight + 0.5) cut = true;
          if (!cut && !below) {
            const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            cut = !(hit && (hit === el || el.contains(hit) || (el.labels && [...el.labels].includes(hit))));
          }
          if (!cut && el.tagName === 'BUTTON' && el.scrollWidth > el.clientWidth + 1) cut = true;
          if (cut) clipped.push(name);
        }
        return clipped;"""

    # The vault's name and the way out of it: in sight on every page.
    ALWAYS_IN_SIGHT = ".sidebar-vault, .sidebar-end button, .status-line span"

    # Whether an element lies whole inside the window and is the one drawn at its middle.
    IN_SIGHT = """
        const r = arguments[0].getBoundingClientRect();
        if (r.width === 0 || r.top < 0 || r.left < 0 || r.bottom > innerHeight || r.right > innerWidth) return false;
        const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return !!at && (at === arguments[0] || arguments[0].contains(at));"""

    def test_the_status_line_stays_one_line_and_the_sidebar_keeps_search_and_todays_note(self):
        app = self.start_app()
        long_name = "Allotment notes of the community garden on the far side of the river " * 2
        self.create_vault(app, name=long_name.strip())
        app.session.call("POST", "/window/rect", {"width": 1100, "height": 720})
        app._waiting(lambda: app.session.execute("return [innerWidth, innerHeight]") == [1100, 720], QUICK,
                     "the window at 1100×720")
        status = app.find("contentinfo", "Status")
        # Each text in it keeps to one line, and they stand in one row.
        rows = app.session.execute("""
            const line = parseFloat(getComputedStyle(arguments[0]).lineHeight) || 20;
            const texts = [...arguments[0].querySelectorAll('[title]')].map((e) => e.getBoundingClientRect());
            return {wrapped: texts.filter((r) => r.height > 1.5 * line).length,
                    rows: new Set(texts.map((r) => Math.round((r.top + r.bottom) / 2 / 4))).size,
                    texts: texts.length};""", status)
        self.assertEqual((rows["wrapped"], rows["rows"]), (0, 1), rows)
        self.assertGreaterEqual(rows["texts"], 2, rows)
        # The vault's name is cut short there, and whole on hover.
        unlocked = app.session.execute(
            "return [...arguments[0].querySelectorAll('[title]')].map((e) => e.title).find((t) => t.startsWith('Unlocked: '));",
            status)
        self.assertEqual(unlocked, "Unlocked: " + long_name.strip())
        sync = app.find("status", "Sync status", timeout=SLOW)
        app.screenshot("layout: the status line at 1100x720 with a long vault name")
        self.assertTrue(app.session.execute(self.IN_SIGHT, app.find("button", "Sync now", within=status)),
                        "Sync now in sight beside the long texts")
        self.assertEqual(app.session.execute("return arguments[0].closest('[title]').title;", sync), sync.text.strip())
        # A click on the sync status opens the Sync page with it in full.
        sync.click()
        app.find("main", "Sync", timeout=SLOW)

        sidebar = app.find("navigation", "Sidebar")
        app.session.execute("const s = arguments[0].querySelector('.sidebar-scroll'); s.scrollTop = s.scrollHeight;", sidebar)
        for role, name in (("button", "Today's note"), ("button", "Search"), ("button", "Lock")):
            self.assertTrue(app.session.execute(self.IN_SIGHT, app.find(role, name, within=sidebar)),
                            f"{name} in sight with the sidebar scrolled to its end")
        app.screenshot("layout: the sidebar scrolled to its end at 1100x720")
        app.find("button", "Search", within=sidebar).click()
        app.find("main", "Search")

    def test_nothing_is_cut_off_in_a_small_window(self):
        app = self.open_vault()
        self.write_note(app, "Compost", "Greens and browns, turned weekly.")
        app.session.call("POST", "/window/rect", {"width": 880, "height": 600})
        app._waiting(lambda: app.session.execute("return [innerWidth, innerHeight]") == [880, 600], QUICK,
                     "the window at 880×600")
        for tab in ("Backlinks", "Outline", "History"):
            self.panel_tab(app, tab).click()
            app._waiting(lambda: self.panel_tab(app, tab).attribute("aria-selected") == "true", QUICK, f"the {tab} tab")
            self.assertEqual(app.session.execute(self.CUT_OFF, None, self.ALWAYS_IN_SIGHT), [],
                             f"cut off with the {tab} tab shown")
        app.screenshot("layout: a note at 880x600")
        app.find("button", "Note actions").click()
        app.find("menu", "Note actions")
        # The menu lies over the note: its entries are what is to be seen whole.
        self.assertEqual(app.session.execute(self.CUT_OFF, "[role=menu]"), [], "cut off in the note's actions")
        app.screenshot("layout: the note's actions at 880x600")
        app.press(KEY_ESCAPE)
        for page in ("Settings", "Search", "Home"):
            app.find("button", page, within=app.find("navigation", "Sidebar")).click()
            app.find("main", page)
            self.assertEqual(app.session.execute(self.CUT_OFF, None, self.ALWAYS_IN_SIGHT), [], f"cut off on the {page} page")
            app.screenshot(f"layout: the {page} page at 880x600")
        app.find("button", "Lock").click()
        app.find("button", "Unlock")
        self.assertEqual(app.session.execute(self.CUT_OFF), [], "cut off on the unlock screen")
        app.screenshot("layout: the unlock screen at 880x600")


    # The width each note pane's column (title, toolbar, text) and its panel get.
    PANE_WIDTHS = """
        return [...document.querySelectorAll('.note-pane')].map((p) => {
          const column = p.querySelector('.note-column');
          const panel = p.querySelector('.right-panel');
          return {split: p.classList.contains('split-pane'),
                  column: column ? Math.round(column.getBoundingClientRect().width) : 0,
                  panel: panel ? Math.round(panel.getBoundingClientRect().width) : 0};
        });"""

    # Room enough to write in: a line of a few words beside the toolbar's first items.
    USABLE = 300

    def test_panes_keep_room_to_write_and_the_settings_scroll_in_their_pane(self):
        app = self.open_vault()
        for title in ("Beds", "Seeds"):
            self.write_note(app, title, f"About {title.lower()}.")

        def window(width, height):
            app.session.call("POST", "/window/rect", {"width": width, "height": height})
            app._waiting(lambda: app.session.execute("return [innerWidth, innerHeight]") == [width, height], QUICK,
                         f"the window at {width}×{height}")

        def panes_usable(what, count):
            def usable():
                panes = app.session.execute(self.PANE_WIDTHS)
                return len(panes) == count and all(p["column"] >= self.USABLE for p in panes)
            try:
                app._waiting(usable, QUICK, what)
            finally:
                app.screenshot(f"layout: {what}")

        # A split beside in a window 1,100 wide: both notes keep room to write.
        window(1100, 700)
        app.click("treeitem", "Beds")
        self.shown_title(app, "Beds")
        self.shift_click(app, app.find("treeitem", "Seeds"))
        app._waiting(lambda: self.split_title(app) == "Seeds", QUICK, "Seeds beside Beds")
        panes_usable("a split at 1100x700", 2)
        app.click("button", "Close split")
        app._waiting(lambda: self.split_title(app) is None, QUICK, "the split closed")

        # A small window: the panel beside the note gives way, not the note.
        window(880, 600)
        panes_usable("a note at 880x600", 1)
        panel = app.session.execute(self.PANE_WIDTHS)[0]["panel"]
        self.assertLess(panel, 280, "the panel kept its whole width")

        # The settings scroll inside their pane: the page itself never moves,
        # and the sidebar's vault name stays in sight.
        app.find("button", "Settings", within=app.find("navigation", "Sidebar")).click()
        app.find("main", "Settings")
        # The page's end is known once About has its answer (a control of a
        # page still filling in may yet go); the last control is read then,
        # in the step that scrolls to it.
        app._waiting(lambda: app.find("status", "Updates").text.strip() not in ("", "Checking for updates…")
                     or app.shows("button", "Check for updates"), QUICK, "the About section's answer")
        scrolled_to = app.session.execute("const all = document.querySelectorAll('main button, main input, main select');"
                                          "const el = all[all.length - 1]; if (!el) return null;"
                                          "el.scrollIntoView({block: 'end'}); return el.outerHTML.slice(0, 80);")
        self.assertIsNotNone(scrolled_to, "no control in the settings")
        app.screenshot("layout: the end of the settings at 880x600")
        page = app.session.execute("""
            const v = document.querySelector('.sidebar-vault').getBoundingClientRect();
            return {scrolled: document.scrollingElement.scrollTop, tall: document.scrollingElement.scrollHeight - innerHeight,
                    vault: v.top >= 0 && v.bottom <= innerHeight};""")
        self.assertEqual(page, {"scrolled": 0, "tall": 0, "vault": True})


if __name__ == "__main__":
    unittest.main()
