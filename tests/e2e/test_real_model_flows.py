"""A person using the AI features on real models, chosen as files in Settings → AI → Models: the models
that tests/models/prepare.py downloaded from the hub and converted ($KELO_MODELS_DIR, run first by
ctest -L models). The assistant answers "What is the capital of France?" with Paris; the tags suggested
for a note about cooking pasta include a word that fits it; a spoken voice note, attached and transcribed,
shows its sentence."""

import json
import os
import re
import subprocess
import unittest

from kelo_e2e import QUICK, SLOW, wait_until
import test_attachment_flows
import test_editor_flows

# Words a fitting tag for the pasta note holds (a tag may join words: "italian-cooking").
PASTA_TAGS = ("pasta", "cook", "recipe", "food", "italian", "dinner", "spaghetti", "garlic", "meal", "kitchen")
SENTENCE = "Please remember to buy milk and bread on the way home."


def manifest(test):
    d = os.environ.get("KELO_MODELS_DIR")
    path = os.path.join(d, "manifest.json") if d else None
    if not path or not os.path.exists(path):
        test.fail(f"the real models are not laid out ({path or 'KELO_MODELS_DIR unset'}): run them through "
                  "ctest -L models, whose ModelsPrepare test downloads and converts them")
    with open(path, encoding="utf-8") as f:
        return json.load(f)


class RealModelFlows(test_editor_flows.EditorFlows):
    def chat_model(self):
        return os.path.join(manifest(self)["chat"]["Q8_0"], "model.gguf")

    def test_the_assistant_answers_where_paris_is(self):
        model = self.chat_model()
        app = self.open_vault()
        self.open_settings(app)
        self.switch_on(app, "ai-enabled", "The assistant")
        self.choose_model(app, "text", model)
        app.click("button", "Assistant")
        app.find("heading", "Assistant", timeout=SLOW)
        app.fill("Prompt", "What is the capital of France?")
        app.click("button", "Ask")
        answer = app.find("region", "Answer", timeout=SLOW)
        app._waiting(lambda: "Paris" in answer.text, SLOW, "an answer naming Paris")
        app.screenshot("real model: the assistant names Paris")

    def test_tags_suggested_for_a_pasta_recipe_fit_it(self):
        model = self.chat_model()
        app = self.open_vault()
        self.open_settings(app)
        self.switch_on(app, "ai-enabled", "The assistant")
        self.switch_on(app, "auto-tag", "Suggest tags on this device")
        self.choose_model(app, "tag", model)
        app.click("button", "Notes")
        app.find("tree", "Notes")
        # The title names none of the fitting words: the model has to read the text.
        self.write_note(app, "Tuesday",
                        "Cooking pasta: boil the spaghetti in salted water for nine minutes, then toss it with "
                        "garlic, olive oil and parmesan for an Italian dinner.")
        app.click("tab", "Tags and properties")
        tags = [c.text.lstrip("#").lower() for c in self.chips(app)]
        app.screenshot("real model: tags for the pasta note")
        self.assertTrue(any(w in t for t in tags for w in PASTA_TAGS), f"no fitting tag among {tags}")


class RealSpeechFlows(test_attachment_flows.AttachmentFlows):
    def test_a_spoken_voice_note_is_transcribed_to_its_sentence(self):
        model = os.path.join(manifest(self)["speech"]["F16"], "model.gguf")
        folder = os.path.join(self.home, "Recordings")
        os.makedirs(folder)
        raw, wav = os.path.join(folder, "spoken.wav"), os.path.join(folder, "errand.wav")
        subprocess.run(["espeak-ng", "-v", "en-gb", "-w", raw, SENTENCE], check=True)
        subprocess.run(["sox", raw, "-r", "44100", "-c", "2", wav], check=True)

        app = self.open_vault()
        app.click("button", "Settings")
        app.find("group", "Speech model", timeout=SLOW)
        app.click("button", "Choose speech model…")
        app.answer_file_dialog("Choose a speech model", model, "real speech: the speech model chosen")
        app._waiting(lambda: app.find("status", "Speech model").text.strip() == model, QUICK, "the speech model shown")

        app.click("button", "Notes")
        app.find("tree", "Notes")
        self.open_notes_in_source(app)
        self.write_note(app, "Errands", "On the way home.")
        self.attach_by_file_dialog(app, wav)
        app.find("status", "Attached errand.wav.", timeout=SLOW)
        wait_until(lambda: len(self.embeds(app)) == 1, QUICK, what="the recording's embed")
        self.wait_saved(app)

        app.click("button", "Attachments")
        app.click("button", "errand.wav")
        app.click("button", "Transcribe")
        app.find("button", "Transcribe again", timeout=SLOW)
        shown = app.session.execute(
            "const t = document.querySelector(\"pre[aria-label='Transcript text']\"); return t ? t.textContent : null;")
        app.screenshot("real speech: the transcript")
        words = lambda t: re.findall(r"[a-z']+", (t or "").lower())
        self.assertEqual(words(shown), words(SENTENCE), shown)


if __name__ == "__main__":
    unittest.main()
