"""A person using the assistant with a model server on this computer (the scripted stand-in of
tests/aiserver): the server set in Settings → AI answers on the Assistant page after a restart; a server
on another host is refused in words; "Ask several" stopped after the first answer keeps that answer; a
lock during a batch returns to the unlock screen and the server is asked nothing more; a conversation of two
exchanges comes back after a restart, is renamed and deleted after its confirmation; a single Ask is
stopped, its prompt still there after a visit elsewhere, and bytes that are no reply are no late answer;
tags come from the tag model on this computer while the server serves chat. A provider's consent is
shown as stored, given and withdrawn by clicks, and Ask and "What works" name it. And with a model
file on this computer chosen in Settings → AI → Models: the answer is the one infer_bench --generate
prints for the same file and prompt, and no server is asked."""

import json
import os
import re
import subprocess
import sys
import unittest
import urllib.request

from kelo_e2e import QUICK, SLOW, KeloTestCase
from webdriver import KEY_ENTER, wait_until
import test_editor_flows
import test_vault_flows

PASSWORD = test_vault_flows.PASSWORD
_vault = test_vault_flows.VaultFlows
SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "aiserver", "fake_model_server.py")
MAKE_MODELS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "make_test_models.py")


class FakeModelServer:
    """The scripted server on 127.0.0.1 at a port the system picks."""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, SERVER], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            raise AssertionError(f"the model server did not start: {line!r}")
        self.port = int(line.split()[1])
        self.url = f"http://127.0.0.1:{self.port}"

    def _exchange(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        with urllib.request.urlopen(urllib.request.Request(self.url + path, data=data), timeout=QUICK) as r:
            return json.loads(r.read() or b"null")

    def script(self, *steps):
        self._exchange("/_script", {"replies": list(steps)})

    def log(self):
        return self._exchange("/_log")

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=QUICK)
        self.proc.stdout.close()


class AssistantFlows(KeloTestCase):
    create_vault = _vault.create_vault
    lock_by_button = _vault.lock_by_button
    unlock_with_password = _vault.unlock_with_password
    wait_until_open = staticmethod(_vault.wait_until_open)
    label_of = staticmethod(_vault.label_of)
    write_note = test_editor_flows.EditorFlows.write_note
    type_in_editor = test_editor_flows.EditorFlows.type_in_editor
    wait_saved = staticmethod(test_editor_flows.EditorFlows.wait_saved)
    switch_on = test_editor_flows.EditorFlows.switch_on
    choose_model = test_editor_flows.EditorFlows.choose_model
    tag_suggestions_on = test_editor_flows.EditorFlows.tag_suggestions_on
    chips = staticmethod(test_editor_flows.EditorFlows.chips)

    def setUp(self):
        super().setUp()
        self.server = FakeModelServer()
        self.addCleanup(self.server.close)

    def open_vault(self):
        app = self.start_app()
        self.create_vault(app)
        self.wait_until_open(app)
        return app

    @staticmethod
    def open_settings(app):
        app.click("button", "Settings")
        app.find("heading", "Settings")
        app.find("textbox", "Server address", timeout=SLOW)

    def set_server(self, app, url, model="m1"):
        self.open_settings(app)
        app.fill("Server address", url)
        app.fill("Server model", model)
        app.click("button", "Save model server")

    def restart_and_unlock(self, app):
        app = self.restart(app)
        app.find("heading", "Your vaults", timeout=SLOW)
        vaults = app.find("list", "Vaults")
        app.all("button", within=app.all("listitem", within=vaults)[0])[0].click()
        self.unlock_with_password(app, PASSWORD)
        return app

    def with_server_after_restart(self):
        app = self.open_vault()
        self.set_server(app, self.server.url)
        app.wait_for_text(r"Saved\. Kelo uses this model server", timeout=SLOW)
        app.screenshot("settings: local model server saved")
        app = self.restart_and_unlock(app)
        app.click("button", "Assistant")
        app.find("heading", "Assistant", timeout=SLOW)
        return app

    def log_has(self, condition, what):
        return self.wait(lambda: condition(self.server.log()), what)

    @staticmethod
    def wait(condition, what, timeout=SLOW):
        return wait_until(condition, timeout, what=what)

    # ---- the flows ------------------------------------------------------------------------------------

    def test_the_server_set_in_settings_answers_on_the_assistant_page(self):
        self.server.script({"text": "Forty-two, said the <b>model</b>."})
        app = self.with_server_after_restart()
        app.fill("Prompt", "What is the answer?")
        app.click("button", "Ask")
        answer = app.find("region", "Answer", timeout=SLOW)
        self.assertEqual(answer.text.strip(), "Forty-two, said the <b>model</b>.")
        app.screenshot("assistant: the answer")
        log = self.server.log()
        self.assertEqual([e["path"] for e in log], ["/api/generate"])
        self.assertEqual(log[0]["body"], {"model": "m1", "prompt": "What is the answer?", "stream": False})

    def turn_texts(self, app):
        turns = app.find("list", "This conversation", timeout=SLOW)
        return [i.text.strip() for i in app.all("listitem", within=turns)]

    def test_a_conversation_of_two_exchanges_survives_a_restart(self):
        self.server.script({"text": "first answer"}, {"text": "second answer"})
        app = self.with_server_after_restart()
        app.wait_for_text(r"No saved conversations yet", timeout=SLOW)
        app.fill("Prompt", "First question")
        app.click("button", "Ask")
        saved = app.find("list", "Saved conversations", timeout=SLOW)
        self.wait(lambda: len(app.all("listitem", within=saved)) == 1, "the new conversation in the list")
        app.fill("Prompt", "Second question")
        app.click("button", "Ask")
        want = ["You First question", "Assistant first answer", "You Second question", "Assistant second answer"]
        self.wait(lambda: self.turn_texts(app) == want, "both exchanges in the conversation")
        # The second prompt carried the first exchange.
        log = self.log_has(lambda log: len(log) == 2 and log, "both prompts at the server")
        self.assertIn("User: First question", log[1]["body"]["prompt"])
        app.screenshot("assistant: a conversation of two exchanges")

        app = self.restart_and_unlock(app)
        app.click("button", "Assistant")
        app.click("button", "First question", timeout=SLOW)
        self.wait(lambda: self.turn_texts(app) == want, "the turns back after the restart")

        app.click("button", "Rename First question")
        app.fill("New title", "Plans for spring")
        app.click("button", "Save title")
        app.find("button", "Plans for spring", timeout=SLOW)
        app.click("button", "Delete Plans for spring")
        app.find("alertdialog", "Delete this conversation?")
        app.screenshot("assistant: deleting a conversation asks first")
        app.click("button", "Keep it")
        app.gone("alertdialog", "Delete this conversation?")
        app.find("button", "Plans for spring")
        app.click("button", "Delete Plans for spring")
        app.click("button", "Delete conversation")
        app.wait_for_text(r"No saved conversations yet", timeout=SLOW)
        app.gone("list", "This conversation")

    def test_a_server_on_another_host_is_refused_in_words(self):
        app = self.open_vault()
        self.set_server(app, "http://10.0.0.1:11434")
        self.assertIn("must be on this computer", app.alert_text(timeout=SLOW))
        app.screenshot("settings: another host refused")
        self.set_server(app, "http://localhost")
        self.assertIn("with its port", app.alert_text(timeout=SLOW))

    def test_ask_several_stopped_after_the_first_answer(self):
        self.server.script({"text": "first answer"}, {"fault": "hold"})
        app = self.with_server_after_restart()
        app.fill("Prompts, one a line", KEY_ENTER.join(["one", "two", "three"]))
        app.click("button", "Ask several")
        app.wait_for_text(r"1 of 3 answered", timeout=SLOW)
        self.log_has(lambda log: len(log) == 2, "the second prompt to reach the server")
        app.click("button", "Stop")
        answers = app.find("list", "Answers", timeout=SLOW)
        items = app.all("listitem", within=answers)
        self.assertEqual([i.text.strip() for i in items], ["first answer"])
        app.wait_for_text(r"stopped", timeout=QUICK)
        app.screenshot("assistant: stopped after the first")
        self.log_has(lambda log: log[1].get("ended") == "abandoned", "the held request to be given up")
        self.assertEqual(len(self.server.log()), 2)

    def test_a_lock_during_a_batch_asks_nothing_more(self):
        self.server.script({"fault": "hold"})
        app = self.with_server_after_restart()
        app.fill("Prompts, one a line", KEY_ENTER.join(["alpha", "beta", "gamma"]))
        app.click("button", "Ask several")
        self.log_has(lambda log: len(log) == 1, "the first prompt to reach the server")
        self.lock_by_button(app)
        app.screenshot("assistant: locked during a batch")
        self.log_has(lambda log: log[0].get("ended") == "abandoned", "the held request to be given up")
        self.unlock_with_password(app, PASSWORD)
        app.click("button", "Assistant")
        app.fill("Prompt", "after the lock")
        app.click("button", "Ask")
        self.assertEqual(app.find("region", "Answer", timeout=SLOW).text.strip(), "answer: after the lock")
        prompts = [e["body"]["prompt"] for e in self.server.log()]
        self.assertEqual(prompts, ["alpha", "after the lock"])

    # ---- consent, stop, and what failures say -----------------------------------------------------------

    CONSENT = "Send notes to this provider when I ask the assistant"

    def consent_ticked(self, app):
        return app.find("checkbox", self.CONSENT).dom_property("checked")

    def what_works(self, app):
        return app.find("list", "What works on this computer", timeout=SLOW).text

    def ask_says(self, app, prompt, pattern):
        app.click("button", "Assistant")
        app.find("heading", "Assistant", timeout=SLOW)
        app.fill("Prompt", prompt)
        app.click("button", "Ask")
        self.wait(lambda: re.search(pattern, app.alert_text(timeout=SLOW)), f"Ask to say {pattern}")

    def test_consent_to_a_provider_is_shown_given_and_withdrawn(self):
        app = self.open_vault()
        self.open_settings(app)
        app.click("checkbox", "The assistant")
        app.fill("Provider", "openrouter")
        app.click("button", "Save provider")
        no_consent = r"may not be used until you allow Kelo to send your requests to it"
        self.wait(lambda: re.search(no_consent, self.what_works(app)), "What works to name the consent")
        self.assertFalse(self.consent_ticked(app))
        # Ask names the same cause as What works.
        self.ask_says(app, "Plan my week", no_consent)
        self.assertEqual(app.find("textbox", "Prompt").dom_property("value"), "Plan my week")

        self.open_settings(app)
        app.click("checkbox", self.CONSENT)
        self.wait(lambda: self.consent_ticked(app), "the box to show the consent given")
        self.wait(lambda: re.search(r"No usable key is stored", self.what_works(app)), "What works past the consent")
        app.screenshot("settings: consent given")
        self.assertEqual(app.invoke("prefs", "prefs_read")["ok"]["ai_provider_consent"], "openrouter@device")

        # The second click withdraws it, and the provider may not be used again.
        app.click("checkbox", self.CONSENT)
        self.wait(lambda: not self.consent_ticked(app), "the box to show the consent withdrawn")
        self.wait(lambda: re.search(no_consent, self.what_works(app)), "What works to name the consent again")
        self.assertIsNone(app.invoke("prefs", "prefs_read")["ok"]["ai_provider_consent"])
        app.screenshot("settings: consent withdrawn")

    def test_a_single_ask_is_stopped_and_its_prompt_outlives_the_page(self):
        self.server.script({"fault": "hold"}, {"fault": "not_http"})
        app = self.with_server_after_restart()
        app.fill("Prompt", "A question that takes long")
        app.click("button", "Ask")
        self.log_has(lambda log: len(log) == 1, "the prompt to reach the server")
        app.click("button", "Stop")
        app.wait_for_text(r"Stopped before the answer came\. The prompt is kept\.", timeout=SLOW)
        self.log_has(lambda log: log[0].get("ended") == "abandoned", "the held request to be given up")
        app.screenshot("assistant: a single ask stopped")
        # Away and back: the prompt is still there.
        app.click("button", "Settings")
        app.find("heading", "Settings")
        app.click("button", "Assistant")
        self.assertEqual(app.find("textbox", "Prompt", timeout=SLOW).dom_property("value"), "A question that takes long")
        # Bytes that are no reply, answered at once, are no late answer.
        app.click("button", "Ask")
        text = app.alert_text(timeout=SLOW)
        self.assertIn("did not give a usable answer", text)
        self.assertNotIn("in time", text)

    def test_tags_come_from_the_device_while_a_model_server_serves_chat(self):
        app = self.with_server_after_restart()
        self.tag_suggestions_on(app)
        app.click("button", "Check again")
        self.wait(lambda: re.search(r"Tag suggestions: available", self.what_works(app)), "What works to offer tags")
        app.click("button", "Notes")
        app.find("tree", "Notes")
        self.write_note(app, "Beds", "Tomatoes want sun, water and deep beds of soil.")
        app.click("tab", "Tags and properties")
        chips = self.chips(app)
        self.assertGreater(len(chips), 0)
        app.screenshot("tags: suggested beside a model server")
        self.assertEqual(self.server.log(), [], "tags never go to the model server")

    def test_on_device_model_answers_on_the_assistant_page(self):
        models = os.path.join(self.home, "models-here")
        subprocess.run(["/usr/bin/python3", MAKE_MODELS, "--out", models, "--types", "F32"], check=True,
                       stdout=subprocess.DEVNULL, timeout=SLOW)
        model = os.path.join(models, "tiny-f32", "model.gguf")
        prompt = "What is the answer?"
        bench = os.path.join(os.path.dirname(os.environ["KELO_DESKTOP"]), "..", "bench", "infer_bench")
        expected = subprocess.run([bench, "--generate", model, prompt], check=True, capture_output=True,
                                  timeout=SLOW).stdout.decode("utf-8")
        app = self.open_vault()
        app.click("button", "Settings")
        app.find("heading", "Settings")
        app.find("group", "Text model", timeout=SLOW)
        app.click("button", "Choose text model…")
        app.answer_file_dialog("Choose a text model", model, "models: the tiny model")
        app._waiting(lambda: app.find("status", "Text model").text.strip() == model, QUICK, "the model shown")
        app.click("button", "Assistant")
        app.find("heading", "Assistant", timeout=SLOW)
        app.fill("Prompt", prompt)
        app.click("button", "Ask")
        answer = app.find("region", "Answer", timeout=SLOW)
        # The page shows the text as laid out: compare it with runs of white space as one.
        self.assertEqual(" ".join(answer.text.split()), " ".join(expected.split()))
        app.screenshot("assistant: an on-device answer")
        self.assertEqual(self.server.log(), [])


if __name__ == "__main__":
    unittest.main()
