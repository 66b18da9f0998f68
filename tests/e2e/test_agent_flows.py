"""A person asking, in Settings → AI, whether the model on this computer (the scripted stand-in of
tests/aiserver) can edit notes: a model that places the asked edit twice passes "2 of 2", and the server
was asked exactly twice for the sample note; a model whose passage occurs twice fails, in words."""

import json
import unittest

from kelo_e2e import SLOW, KeloTestCase
from test_assistant_flows import AssistantFlows, FakeModelServer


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


if __name__ == "__main__":
    unittest.main()
