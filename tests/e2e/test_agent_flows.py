"""A person asking, in Settings → AI, whether the model on this computer (the scripted stand-in of
tests/aiserver) can edit notes: a model that places the asked edit twice passes "2 of 2", and the server
was asked exactly twice for the sample note; a model whose passage occurs twice fails, in words.

And the agent on the Assistant page: a run over a folder that lists, reads one note, proposes one change
and finishes shows the passage before and after and the model's summary, and the note's text reached the
server only with the answer to the read; a Cancel during a slow reply ends the run as cancelled. A run that
asks for another folder asks the person, and once allowed it goes on and finishes."""

import json
import unittest

from kelo_e2e import SLOW, KeloTestCase
from test_assistant_flows import AssistantFlows, FakeModelServer


def action(**fields):
    return {"text": json.dumps(fields)}


def edit(anchor, replacement):
    return {"text": json.dumps({"action": "propose_edit", "note_id": "probe-1", "anchor": anchor,
                                "replacement": replacement})}


SAMPLE_NOTE = "Shopping list\n\n- apples\n- bread\n- milk\n"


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


if __name__ == "__main__":
    unittest.main()
