"""The model files on the AI settings page in the real program, as a person
chooses them: a text model picked in the desktop's own file dialog shows its
path, is still shown after a restart and an unlock, and is forgotten by
Remove while the file stays; a file inside a vault's folder is refused in
words; the tag model cannot be downloaded from this build, and the page
says so."""

import glob
import os
import unittest

from kelo_e2e import QUICK, SLOW, KeloTestCase
import test_vault_flows

PASSWORD = test_vault_flows.PASSWORD
_vault = test_vault_flows.VaultFlows


class ModelFlows(KeloTestCase):
    create_vault = _vault.create_vault
    unlock_with_password = _vault.unlock_with_password
    wait_until_open = staticmethod(_vault.wait_until_open)
    label_of = staticmethod(_vault.label_of)

    @staticmethod
    def open_models(app):
        app.click("button", "Settings")
        app.find("heading", "Settings")
        app.find("group", "Text model", timeout=SLOW)

    @staticmethod
    def shown(app, label, text):
        app._waiting(lambda: app.find("status", label).text.strip() == text, QUICK, f"{label} showing {text!r}")

    def test_choose_a_model_file_restart_and_remove_it(self):
        app = self.start_app()
        self.create_vault(app)
        self.wait_until_open(app)
        model = os.path.join(self.home, "models-here", "small.gguf")
        os.makedirs(os.path.dirname(model))
        with open(model, "wb") as f:
            f.write(b"GGUF" + bytes(60))

        self.open_models(app)
        self.shown(app, "Text model", "No text model is chosen.")
        app.click("button", "Choose text model…")
        app.answer_file_dialog("Choose a text model", model, "models: the open dialog")
        self.shown(app, "Text model", model)
        app.find("button", "Remove text model")
        app.wait_for_text("the file stays where it is")
        app.screenshot("models: a text model chosen")

        # A file kept in a vault's folder is refused, and the earlier choice stays.
        vaults = glob.glob(os.path.join(self.home, ".local", "share", "*", "vaults"))
        self.assertEqual(len(vaults), 1, vaults)
        inside = os.path.join(vaults[0], "in-the-vault.gguf")
        with open(inside, "wb") as f:
            f.write(b"GGUF")
        app.click("button", "Choose text model…")
        app.answer_file_dialog("Choose a text model", inside, "models: a file in the vault tree")
        self.assertIn("inside a vault's folder", app.alert_text())
        self.shown(app, "Text model", model)
        os.remove(inside)

        # This build publishes no tag model to download.
        app.click("button", "Download the tag model")
        app.wait_for_text("no tag model to download")
        app.screenshot("models: nothing to download")

        app = self.restart(app)
        app.find("heading", "Your vaults")
        vaults_list = app.find("list", "Vaults")
        app.all("button", within=app.all("listitem", within=vaults_list)[0])[0].click()
        self.unlock_with_password(app, PASSWORD)
        self.wait_until_open(app)
        self.open_models(app)
        self.shown(app, "Text model", model)

        app.click("button", "Remove text model")
        self.shown(app, "Text model", "No text model is chosen.")
        app.gone("button", "Remove text model")
        self.assertTrue(os.path.exists(model), "a file outside Kelo's models folder is never deleted")
        app.screenshot("models: removed")


if __name__ == "__main__":
    unittest.main()
