"""A person asking, in Settings → AI, whether the model on this computer (the scripted stand-in of
tests/aiserver) can edit notes: a model that places the asked edit twice passes "2 of 2", and the server
was asked exactly twice for the sample note; a model whose passage occurs twice fails, in words.

And the agent on the Assistant page: a run over a folder that lists, reads one note, proposes one change
and finishes shows the passage before and after and the model's summary, and the note's text reached the
server only with the answer to the read; a Cancel during a slow reply ends the run as cancelled. A run that
asks for another folder asks the person, and once allowed it goes on and finishes.

And applying and undoing: the person ticks a proposed change and a proposed new note and applies them; the
open note shows the change and the new note is in the list. Undo takes the change back, the new note stays,
and the page says so. Another run's change applied, then typed over by the person: Undo keeps the typing and
says why."""

import json
import unittest

from kelo_e2e import KEY_CONTROL, KEY_ENTER, QUICK, SLOW, KeloTestCase
from test_assistant_flows import AssistantFlows, FakeModelServer


def action(**fields):
    return {"text": json.dumps(fields)}


def edit(anchor, replacement):
    return {"text": json.dumps({"action": "propose_edit", "note_id": "probe-1", "anchor": anchor,
                                "replacement": replacement})}


SAMPLE_NOTE = "Shopping list\n\n- apples\n- bread\n- milk\n"
KEY_END = "\ue010"


class AgentFlows(KeloTestCase):
    create_vault = AssistantFlows.create_vault
    unlock_with_password = AssistantFlows.unlock_with_password
    wait_until_open = staticmethod(AssistantFlows.wait_until_open)
    label_of = staticmethod(AssistantFlows.label_of)
    open_vault = AssistantFlows.open_vault
    open_settings = staticmethod(AssistantFlows.open_settings)
    set_server = AssistantFlows.set_server
    restart_and_unlock = AssistantFlows.restart_and_unlock
    wait = staticmethod(AssistantFlows.wait)

    def setUp(self):
        super().setUp()
        self.server = FakeModelServer()
        self.addCleanup(self.server.close)

    def check(self, app):
        app.click("button", "Check this model")

    def test_probe(self):
        app = self.open_vault()
        self.set_server(app, self.server.url)
        app.wait_for_text(r"Saved\. Kelo uses this model server", timeout=SLOW)
        # The backends are fixed when Kelo starts.
        app = self.restart_and_unlock(app)
        self.open_settings(app)
        if not app.session.execute("return document.querySelector('[data-setting=ai-enabled] input').checked;"):
            app.click("checkbox", "The assistant")
        self.wait(lambda: app.session.execute(
            "return document.querySelector('[data-setting=ai-enabled] input').checked;"), "the assistant to be on")

        self.server.script(edit("- bread", "- rye bread"), edit("bread", "rye bread"))
        self.check(app)
        app.wait_for_text(r"passed, 2 of 2", timeout=SLOW)
        app.wait_for_text(r"the pass mark has not been measured yet")
        app.screenshot("settings: the model can edit notes")
        log = self.server.log()
        self.assertEqual(len(log), 2, log)
        for entry in log:
            self.assertEqual(entry["path"], "/api/chat")
            self.assertIn(SAMPLE_NOTE, entry["body"]["messages"][-1]["content"])

        self.server.script(edit("- ", "- rye bread"), edit("- ", "- rye bread"))
        self.check(app)
        app.wait_for_text(r"the passage was not found exactly once", timeout=SLOW)
        app.wait_for_text(r"failed, 0 of 2 passed")
        app.screenshot("settings: the model cannot edit notes")
        self.assertEqual(len(self.server.log()), 4)


    # ---- the agent on the Assistant page ---------------------------------------------------------------

    def note(self, app, folder, text):
        made = app.invoke("notes", "note_create", {"plaintext": f"---\nfolder: {folder}\n---\n{text}"})
        self.assertIn("ok", made, made)
        return made["ok"]

    def assistant_with_agent(self, app):
        """The model server saved, Kelo started again with it, the assistant on, the Assistant page open."""
        self.set_server(app, self.server.url)
        app.wait_for_text(r"Saved\. Kelo uses this model server", timeout=SLOW)
        app = self.restart_and_unlock(app)
        self.open_settings(app)
        if not app.session.execute("return document.querySelector('[data-setting=ai-enabled] input').checked;"):
            app.click("checkbox", "The assistant")
        self.wait(lambda: app.session.execute(
            "return document.querySelector('[data-setting=ai-enabled] input').checked;"), "the assistant to be on")
        app.click("button", "Assistant")
        app.find("heading", "Agent", timeout=SLOW)
        return app

    @staticmethod
    def choose_folder(app, folder):
        app.click("radio", "A folder")
        app.session.execute(
            "const s = arguments[0]; s.value = arguments[1]; s.dispatchEvent(new Event('change', {bubbles: true}));",
            app.find("combobox", "Folder"), folder)

    @staticmethod
    def sent(entry):
        """Everything one model request carried."""
        return "\n".join(str(m.get("content", "")) for m in entry["body"].get("messages", []))

    def test_run(self):
        app = self.open_vault()
        plan = self.note(app, "Plans", "# Launch plan\nWe ship on Friday.\n")
        self.note(app, "Plans", "# Budget\nTwelve coins.\n")
        self.note(app, "Diary", "# Tuesday\nA quiet day.\n")
        app = self.assistant_with_agent(app)

        self.server.script(action(action="list_scope"), action(action="read_note", note_id=plan),
                           action(action="propose_edit", note_id=plan, anchor="We ship on Friday.",
                                  replacement="We ship on Monday."),
                           action(action="finish", summary="Moved the launch to Monday."))
        app.fill("Task", "Move the launch to Monday.")
        self.choose_folder(app, "Plans")
        app.wait_for_text(r"(?m)^2 notes$", timeout=SLOW)
        app.screenshot("assistant: the agent's scope before a run")
        app.click("button", "Start")
        app.wait_for_text(r"Finished: Moved the launch to Monday\.", timeout=SLOW)
        changes = app.find("region", "Proposed changes")
        self.assertIn("We ship on Friday.", changes.text)
        self.assertIn("We ship on Monday.", changes.text)
        self.assertIn("Launch plan", changes.text)
        app.scroll_to(changes)
        app.screenshot("assistant: the agent proposes a change")
        log = self.server.log()
        self.assertEqual([e["path"] for e in log], ["/api/chat"] * 4)
        # The note's text went out only with the answer to its read.
        self.assertNotIn("We ship on Friday", self.sent(log[0]))
        self.assertNotIn("We ship on Friday", self.sent(log[1]))
        self.assertIn("We ship on Friday", self.sent(log[2]))
        self.assertFalse(any("A quiet day" in self.sent(e) for e in log), "a note outside the scope never went out")

        # A slow reply, cancelled by the person.
        self.server.script({"fault": "hold"})
        app.fill("Task", "Tidy the plans.")
        app.click("button", "Start")
        self.wait(lambda: len(self.server.log()) == 5, "the request to reach the server")
        app.click("button", "Cancel")
        app.wait_for_text(r"(?m)^Cancelled\.$", timeout=SLOW)
        app.gone("region", "Proposed changes")
        app.screenshot("assistant: the agent's run cancelled")
        self.wait(lambda: self.server.log()[4].get("ended") == "abandoned", "the held request to be given up")

    def test_scope_request(self):
        app = self.open_vault()
        self.note(app, "Plans", "# Launch plan\nWe ship on Friday.\n")
        old = self.note(app, "Archive", "# Old plan\nWe shipped in May.\n")
        app = self.assistant_with_agent(app)

        self.server.script(action(action="request_scope", folder="Archive", reason="the older plans"),
                           action(action="read_note", note_id=old),
                           action(action="finish", summary="Last time you shipped in May."))
        app.fill("Task", "When did we ship last time?")
        self.choose_folder(app, "Plans")
        app.wait_for_text(r"(?m)^1 note$", timeout=SLOW)
        app.click("button", "Start")
        ask = app.find("alertdialog", "The agent asks for more", timeout=SLOW)
        self.assertIn("the folder “Archive”", ask.text)
        app.wait_for_text(r"The agent asks to read the folder “Archive”: the older plans")
        app.scroll_to(ask)
        app.screenshot("assistant: the agent asks for another folder")
        self.assertEqual(len(self.server.log()), 1)
        self.assertFalse(any("We shipped in May" in self.sent(e) for e in self.server.log()))
        app.click("button", "Allow")
        app.wait_for_text(r"Finished: Last time you shipped in May\.", timeout=SLOW)
        app.wait_for_text(r"2 notes in scope · you allowed the agent's request")
        app.scroll_to(app.find("region", "Proposed changes"))
        app.screenshot("assistant: the agent finished after the request was allowed")
        log = self.server.log()
        self.assertEqual(len(log), 3)
        self.assertIn("We shipped in May", self.sent(log[2]))

    # ---- applying what the agent proposes, and undoing it -----------------------------------------------

    @staticmethod
    def editor_text(app):
        return app.session.execute(
            "const e = document.querySelector('.note-editor .cm-content'); return e ? e.innerText : '';")

    def note_shows(self, app, text, what):
        app._waiting(lambda: text in self.editor_text(app), SLOW, what)

    def to_notes(self, app):
        app.click("button", "Notes")
        app.find("tree", "Notes", timeout=SLOW)

    def to_agent(self, app):
        app.click("button", "Assistant")
        app.find("heading", "Agent", timeout=SLOW)

    def run_agent(self, app, task, *steps):
        self.server.script(*steps)
        app.fill("Task", task)
        self.choose_folder(app, "Plans")
        app.wait_for_text(r"(?m)^1 note$", timeout=SLOW)
        app.click("button", "Start")

    def test_apply_undo(self):
        app = self.open_vault()
        plan = self.note(app, "Plans", "# Launch plan\nWe ship on Friday.\n")
        app = self.assistant_with_agent(app)
        # The note is open in the editor while the agent works.
        self.to_notes(app)
        app.click("treeitem", "Launch plan", timeout=SLOW)
        self.note_shows(app, "We ship on Friday.", "the note open")
        self.to_agent(app)
        app.gone("button", "Undo the agent's last changes")

        self.run_agent(app, "Move the launch to Monday and make a checklist.",
                       action(action="read_note", note_id=plan),
                       action(action="propose_edit", note_id=plan, anchor="We ship on Friday.",
                              replacement="We ship on Monday."),
                       action(action="propose_note", title="Launch checklist", body="- book the hall\n"),
                       action(action="finish", summary="Moved the launch and made a checklist."))
        app.wait_for_text(r"Finished: Moved the launch and made a checklist\.", timeout=SLOW)
        # Nothing is applied until the person approves it.
        self.assertIn("We ship on Friday.", app.invoke("notes", "note_read", {"noteId": plan})["ok"])
        app.click("checkbox", "Apply the change to “Launch plan”")
        app.click("checkbox", "Apply the new note “Launch checklist”")
        app.scroll_to(app.find("region", "Proposed changes"))
        app.screenshot("assistant: two proposals ticked")
        app.click("button", "Apply selected")
        done = app.find("region", "What was applied", timeout=SLOW)
        self.assertIn("1 change applied to “Launch plan”.", done.text)
        self.assertIn("A copy of “Launch plan” was kept, to undo with.", done.text)
        app.find("button", "Launch checklist", within=done)
        self.assertIn("We ship on Monday.", app.invoke("notes", "note_read", {"noteId": plan})["ok"])
        # What was applied can no longer be ticked.
        app.gone("checkbox", "Apply the change to “Launch plan”")
        app.gone("button", "Apply all")
        app.scroll_to(done)
        app.screenshot("assistant: what was applied")

        self.to_notes(app)
        self.note_shows(app, "We ship on Monday.", "the open note showing the change")
        app.find("treeitem", "Launch checklist", timeout=SLOW)
        app.screenshot("notes: the agent's change and its new note")

        # Undo, from the page shown afresh. The new note reached the indices: the whole vault holds two.
        self.to_agent(app)
        app.wait_for_text(r"(?m)^2 notes$", timeout=SLOW)
        app.click("button", "Undo the agent's last changes", timeout=SLOW)
        undone = app.find("region", "What was undone", timeout=SLOW)
        self.assertIn("Restored “Launch plan”.", undone.text)
        self.assertIn("The new note the agent made stays.", undone.text)
        app.gone("button", "Undo the agent's last changes")
        app.scroll_to(undone)
        app.screenshot("assistant: the agent's change undone")
        self.to_notes(app)
        self.note_shows(app, "We ship on Friday.", "the open note back as it was")
        self.assertNotIn("Monday", self.editor_text(app))
        app.find("treeitem", "Launch checklist")

        # Another run's change, typed over by the person before the undo.
        self.to_agent(app)
        self.run_agent(app, "Move the launch to Sunday.",
                       action(action="read_note", note_id=plan),
                       action(action="propose_edit", note_id=plan, anchor="We ship on Friday.",
                              replacement="We ship on Sunday."),
                       action(action="finish", summary="Moved the launch to Sunday."))
        app.wait_for_text(r"Finished: Moved the launch to Sunday\.", timeout=SLOW)
        app.click("checkbox", "Apply the change to “Launch plan”")
        app.click("button", "Apply selected")
        done = app.find("region", "What was applied", timeout=SLOW)
        self.assertIn("1 change applied to “Launch plan”.", done.text)
        self.to_notes(app)
        self.note_shows(app, "We ship on Sunday.", "the second change")
        editor = app.find("textbox", "Note text")
        editor.click()
        app.press(KEY_CONTROL, KEY_END)
        editor.type(KEY_ENTER + "Typed by hand.")
        app.find("status", "Saved", timeout=SLOW)
        app._waiting(lambda: "Typed by hand." in app.invoke("notes", "note_read", {"noteId": plan})["ok"], QUICK,
                     "the typing stored")
        self.to_agent(app)
        app.click("button", "Undo the agent's last changes", timeout=SLOW)
        undone = app.find("region", "What was undone", timeout=SLOW)
        self.assertIn("No note was restored.", undone.text)
        self.assertIn("“Launch plan” was not restored: you edited it since the agent changed it", undone.text)
        app.scroll_to(undone)
        app.screenshot("assistant: an undo that keeps the person's typing")
        stored = app.invoke("notes", "note_read", {"noteId": plan})["ok"]
        self.assertIn("Typed by hand.", stored)
        self.assertIn("We ship on Sunday.", stored)
        self.to_notes(app)
        self.note_shows(app, "Typed by hand.", "the typing still in the editor")


if __name__ == "__main__":
    unittest.main()
