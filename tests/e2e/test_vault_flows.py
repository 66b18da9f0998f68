"""A person's way through the vault screens, by clicks and keystrokes, in
the real program: create a vault and write down its phrase, lock, unlock,
a wrong password, recover with the phrase, change the password, set and
use a PIN, delete the vault. Argon2id runs at production cost throughout."""

import glob
import os
import re
import subprocess
import unittest

from kelo_e2e import KEY_CONTROL, QUICK, SLOW, KeloTestCase, wait_until

PASSWORD = "correct horse battery staple"
NEW_PASSWORD = "a quite different passphrase"
PIN = "482916"


class VaultFlows(KeloTestCase):
    # ---- steps shared by the flows ----------------------------------------

    def create_vault(self, app, password=PASSWORD, weak_first=False, copy_phrase=False, name=None, from_welcome=True):
        """From the welcome screen (or the create screen already shown) to the
        open vault; returns the phrase (24 words) and the account number as
        the screen showed them."""
        if from_welcome:
            app.find("heading", "Welcome to Kelo")
            app.screenshot("welcome")
            app.click("button", "Create a vault")
        if weak_first:
            # The password rule is the back end's: the screen shows its answer.
            app.fill("Password", "short")
            app.fill("Repeat password", "short")
            app.click("button", "Create vault")
            self.assertIn("short", app.alert_text(timeout=SLOW))
            app.screenshot("create: weak password")
        if name is not None:
            app.fill("Vault name", name)
        app.fill("Password", password)
        app.fill("Repeat password", password)
        app.screenshot("create: password")
        app.click("button", "Create vault")
        # Making the keys takes seconds: the screen shows it is at work.
        app.find("progressbar", "Making the vault's keys", exact=False)
        app.screenshot("create: making the keys")

        app.find("heading", "Write down your recovery phrase", timeout=SLOW)
        phrase = [item.text.strip() for item in app.all("listitem", within=app.find("list", "Recovery phrase"))]
        self.assertEqual(len(phrase), 24, phrase)
        account = app.wait_for_text(r"Account number:\s*(\S+)").group(1)
        app.screenshot("create: recovery phrase")
        if copy_phrase:
            # One click puts the phrase on the desktop's clipboard, read back as
            # another program would.
            app.click("button", "Copy recovery phrase")
            app.find("status", "Copied.", exact=False)
            pasted = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True,
                                    timeout=QUICK, check=True).stdout
            self.assertEqual(pasted, " ".join(phrase))
        continue_button = app.find("button", "Continue")
        self.assertFalse(continue_button.enabled, "Continue before the phrase is written down")
        app.click("checkbox", "I have written down the recovery phrase and the account number")
        continue_button.click()

        # The check asks for some of the words by their position.
        app.find("heading", "Check your recovery phrase")
        fields = app.all("textbox", "Word ", exact=False)
        self.assertTrue(fields, "no word asked for")
        for field in fields:
            position = int(re.search(r"\d+", self.label_of(app, field)).group())
            field.click()
            field.type(phrase[position - 1])
        app.screenshot("create: check the phrase")
        app.click("button", "Create vault")
        self.wait_until_open(app)
        app.screenshot("vault open")
        return phrase, account

    @staticmethod
    def label_of(app, field):
        return app.session.execute("return arguments[0].labels[0].innerText;", field)

    @staticmethod
    def wait_until_open(app):
        app.find("navigation", "Sidebar", timeout=SLOW)
        app.wait_for_text(r"Unlocked: ")
        app.wait_for_text(r"Storage healthy")

    def lock_by_button(self, app):
        app.click("button", "Lock")
        app.find("heading", "Unlock ", exact=False, timeout=SLOW)

    def unlock_with_password(self, app, password):
        app.fill("Password", password)
        app.click("button", "Unlock")
        self.wait_until_open(app)

    # ---- the flows --------------------------------------------------------

    def test_create_lock_unlock_and_a_wrong_password(self):
        app = self.start_app()
        self.create_vault(app, weak_first=True, copy_phrase=True)

        self.lock_by_button(app)
        app.screenshot("unlock")
        app.fill("Password", "not the password")
        app.click("button", "Unlock")
        error = app.alert_text(timeout=SLOW)
        self.assertIn("does not open this vault", error)
        self.assertIn("try again", error.lower())
        app.screenshot("unlock: wrong password")
        self.unlock_with_password(app, PASSWORD)

        # Ctrl+L locks from anywhere in the open vault.
        app.press(KEY_CONTROL, "l")
        app.find("heading", "Unlock ", exact=False, timeout=SLOW)

        # A new start lists the vault; choosing it asks for its password.
        app = self.restart(app)
        app.find("heading", "Your vaults")
        app.screenshot("vault list after a restart")
        vaults = app.find("list", "Vaults")
        entries = app.all("listitem", within=vaults)
        self.assertEqual(len(entries), 1)
        app.all("button", within=entries[0])[0].click()
        app.find("heading", "Unlock ", exact=False)
        self.unlock_with_password(app, PASSWORD)

    def test_recover_with_the_phrase(self):
        app = self.start_app()
        phrase, _ = self.create_vault(app)
        self.lock_by_button(app)

        app.click("button", "Forgot your password? Recover with the recovery phrase")
        app.find("heading", "Recover ", exact=False)
        app.fill("Recovery phrase", " ".join(phrase))
        app.screenshot("recover: phrase")
        app.click("button", "Check phrase")
        app.find("heading", "Choose a new password", timeout=SLOW)
        app.fill("New password", NEW_PASSWORD)
        app.fill("Repeat new password", NEW_PASSWORD)
        app.screenshot("recover: new password")
        app.click("button", "Save password and open")
        self.wait_until_open(app)

        self.lock_by_button(app)
        self.unlock_with_password(app, NEW_PASSWORD)

    def test_recover_by_account_number_from_the_vault_list(self):
        app = self.start_app()
        phrase, account = self.create_vault(app)
        self.lock_by_button(app)
        app.click("button", "Other vaults")
        app.find("heading", "Your vaults")
        app.screenshot("vault list")
        app.click("button", "Recover a vault")
        app.fill("Account number", account)
        app.click("button", "Find vault")
        app.fill("Recovery phrase", " ".join(phrase), timeout=SLOW)
        app.click("button", "Check phrase")
        app.fill("New password", NEW_PASSWORD, timeout=SLOW)
        app.fill("Repeat new password", NEW_PASSWORD)
        app.click("button", "Save password and open")
        self.wait_until_open(app)

    def test_change_the_password(self):
        app = self.start_app()
        self.create_vault(app)

        app.click("button", "Security")
        app.find("heading", "Security")
        app.fill("Current password", PASSWORD)
        app.fill("New password", NEW_PASSWORD)
        app.fill("Repeat new password", NEW_PASSWORD)
        app.click("button", "Change password")
        app.find("status", "The password was changed", exact=False, timeout=SLOW)
        app.screenshot("security: password changed")

        # The new password opens the vault; the old one no longer does.
        self.lock_by_button(app)
        app.fill("Password", PASSWORD)
        app.click("button", "Unlock")
        self.assertIn("does not open this vault", app.alert_text(timeout=SLOW))
        self.unlock_with_password(app, NEW_PASSWORD)

    def test_set_and_use_a_pin(self):
        app = self.start_app()
        self.create_vault(app)

        app.click("button", "Security")
        app.fill("New PIN", PIN)
        app.fill("Repeat PIN", PIN)
        app.click("button", "Set PIN")
        app.wait_for_text("A PIN is set for this vault", timeout=SLOW)
        app.screenshot("security: PIN set")

        self.lock_by_button(app)
        # The unlock screen offers the PIN once it has asked whether one is set.
        wait_until(lambda: app.shows("textbox", "PIN") or app.shows("button", "Use PIN instead"), QUICK,
                   what="the PIN offered")
        if not app.shows("textbox", "PIN"):
            app.click("button", "Use PIN instead")
        app.fill("PIN", "000000")
        app.click("button", "Unlock")
        wrong = app.alert_text(timeout=SLOW)
        self.assertIn("4 attempts left", wrong)
        app.screenshot("unlock: wrong PIN")
        app.fill("PIN", PIN)
        app.click("button", "Unlock")
        self.wait_until_open(app)

        # The password still works beside the PIN.
        self.lock_by_button(app)
        app.click("button", "Use password instead")
        self.unlock_with_password(app, PASSWORD)

    def test_delete_the_vault(self):
        app = self.start_app()
        self.create_vault(app)
        app.click("button", "Vault")
        app.click("button", "Delete vault…")
        heading = app.find("heading", "Delete ", exact=False)
        name = re.fullmatch(r"Delete (.+)\?", heading.text.strip()).group(1)
        delete = app.find("button", "Delete vault")
        self.assertFalse(delete.enabled, "deletion before the name is typed")
        app.fill(f"Type {name} to confirm", name)
        app.screenshot("delete: confirmed")
        delete.click()
        app.find("heading", "Welcome to Kelo", timeout=SLOW)
        app.wait_for_text("deleted from this device")
        app.screenshot("deleted")

    def test_what_is_left_of_a_vault_whose_key_file_is_gone_is_removed_after_a_confirmation(self):
        app = self.start_app()
        self.create_vault(app, name="Old notes")
        # The key file lost outside the program (a bad copy, a disk fault).
        app.close()
        [meta] = glob.glob(os.path.join(self.home, ".local", "share", "*", "vaults", "*", "vault.meta"))
        folder = os.path.dirname(meta)
        os.remove(meta)
        left = sum(len(dirs) + len(files) for _, dirs, files in os.walk(folder))
        self.assertGreater(left, 0)
        app = self.start_app()
        app.find("heading", "Your vaults", timeout=SLOW)
        app.wait_for_text("Damaged: its key file is missing")
        app.click("button", "Remove what is left of ", exact=False)
        confirm = app.find("alertdialog", "Remove what is left of a damaged vault")
        for words in ("cannot be opened", "its key file is gone", f"the {left} files and folders", "for good"):
            self.assertIn(words, confirm.text)
        app.screenshot("a damaged vault: what removing its files does")
        # Cancel leaves every file.
        app.click("button", "Cancel")
        app.gone("alertdialog", "Remove what is left of a damaged vault")
        self.assertEqual(sum(len(d) + len(f) for _, d, f in os.walk(folder)), left)
        app.click("button", "Remove what is left of ", exact=False)
        app.click("button", "Remove the files")
        app.wait_for_text(f"{left} files and folders left by .+ were removed from this device", timeout=SLOW)
        self.assertEqual([n for _, d, f in os.walk(folder) for n in d + f], [])
        app.screenshot("a damaged vault: its files removed")

    def test_diagnostics(self):
        app = self.start_app()
        app.click("button", "Diagnostics")
        log_switch = app.find("switch", "Write a diagnostic log")
        if log_switch.dom_property("checked"):
            app.click("switch", "Write a diagnostic log")
            app.find("status", "The diagnostic log is off", exact=False)
        app.click("switch", "Write a diagnostic log")
        app.find("status", "Kelo now writes a diagnostic log", exact=False)
        app.wait_for_text(r"The report will hold \d+ log files? \(")
        app.screenshot("diagnostics: log on")

        report = os.path.join(self.home, "kelo-report.txt")
        app.click("button", "Save report…")
        app.answer_file_dialog("Save diagnostic report", report, "diagnostics: the save dialog")
        app.find("status", f"The report was saved to {report}.")
        with open(report, encoding="utf-8") as f:
            self.assertTrue(f.read().strip())
        app.screenshot("diagnostics: report saved")

        app.click("switch", "Write a diagnostic log")
        app.find("status", "The diagnostic log is off and its files were erased.")
        app.click("button", "Back")
        app.find("heading", "Welcome to Kelo")


if __name__ == "__main__":
    unittest.main()
