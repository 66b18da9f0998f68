"""The vault screens as a person uses them: create a vault and write down
its phrase, lock with Ctrl+L, a wrong password, unlock, set a PIN and use it
(or, where the program cannot redeem one, the password), change the
password, recover by account number and phrase, delete the vault. A
screenshot of each screen is kept."""

import re
import unittest

from kelo_e2e import QUICK, SLOW, KeloTestCase, KEY_CONTROL

PW = "correct horse battery staple"
PW2 = "another long password here"


def expect(app, pattern, timeout=QUICK):
    """Waits for the text; on a timeout keeps the screen that shows instead."""
    try:
        return app.wait_for_text(pattern, timeout)
    except Exception:
        app.screenshot("failure")
        raise


class VaultScreens(KeloTestCase):
    def test_vault_life(self):
        app = self.start_app()
        app.find("heading", "Welcome to Kelo", exact=True)
        app.screenshot("welcome")
        app.click("button", "Create a vault", exact=True)
        app.fill("Password", "short", exact=True)
        app.fill("Repeat password", "short", exact=True)
        app.click("button", "Create vault", exact=True)
        expect(app, "too short", SLOW)
        app.screenshot("create weak password")
        app.fill("Password", PW, exact=True)
        app.fill("Repeat password", PW, exact=True)
        app.click("button", "Create vault", exact=True)
        app.screenshot("create deriving")
        app.find("heading", "Write down your recovery phrase", exact=True, timeout=SLOW)
        words = app.session.execute(
            "return [...document.querySelectorAll('ol[aria-label=\"Recovery phrase\"] li')].map(li => li.textContent)")
        self.assertEqual(len(words), 24)
        account = expect(app, r"Account number:\s*(\S+)").group(1)
        app.screenshot("recovery phrase")
        app.click("checkbox", "I have written down", exact=False)
        app.click("button", "Continue", exact=True)
        app.find("heading", "Check your recovery phrase", exact=True)
        labels = app.session.execute(
            "return [...document.querySelectorAll('label')].map(l => l.textContent).filter(t => /^Word \\d+$/.test(t))")
        for label in labels:
            app.fill(label, words[int(label.split()[1]) - 1], exact=True)
        app.screenshot("check phrase")
        app.click("button", "Create vault", exact=True)
        app.find("navigation", "Sidebar", exact=True, timeout=SLOW)
        expect(app, "Storage healthy")
        app.screenshot("frame notes")

        # Lock with Ctrl+L, a wrong password, then the right one.
        app.press(KEY_CONTROL, "l")
        app.find("textbox", "Password", exact=True)
        app.screenshot("unlock")
        app.fill("Password", "wrong password", exact=True)
        app.click("button", "Unlock", exact=True)
        expect(app, "does not open this vault", SLOW)
        app.screenshot("unlock wrong password")
        app.fill("Password", PW, exact=True)
        app.click("button", "Unlock", exact=True)
        app.find("navigation", "Sidebar", exact=True, timeout=SLOW)

        # A PIN, then lock and unlock with it (a wrong one first).
        app.click("button", "Security", exact=True)
        app.fill("New PIN", "246810", exact=True)
        app.fill("Repeat PIN", "246810", exact=True)
        app.click("button", "Set PIN", exact=True)
        expect(app, "The PIN is set", SLOW)
        app.screenshot("security")
        app.click("button", "Lock", exact=True)
        app.find("textbox", "PIN", exact=True)
        app.fill("PIN", "111111", exact=True)
        app.click("button", "Unlock", exact=True)
        m = expect(app, "4 attempts left|cannot unlock with a PIN", SLOW)
        app.screenshot("unlock wrong pin")
        if "attempts" in m.group(0):
            app.fill("PIN", "246810", exact=True)
        else:
            app.fill("Password", PW, exact=True)
        app.click("button", "Unlock", exact=True)
        app.find("navigation", "Sidebar", exact=True, timeout=SLOW)

        # Change the password.
        app.click("button", "Security", exact=True)
        app.fill("Current password", PW, exact=True)
        app.fill("New password", PW2, exact=True)
        app.fill("Repeat new password", PW2, exact=True)
        app.click("button", "Change password", exact=True)
        expect(app, "The password was changed", SLOW)

        # Diagnostics and the vault page.
        app.click("button", "Diagnostics", exact=True)
        app.find("switch", "Write a diagnostic log", exact=True)
        expect(app, "The report will hold")
        app.screenshot("diagnostics")
        app.click("button", "Vault", exact=True)
        app.screenshot("vault page")

        # Recover with the phrase, by account number.
        app.click("button", "Lock", exact=True)
        app.click("button", "Other vaults", exact=True)
        app.find("heading", "Your vaults", exact=True)
        app.screenshot("vault list")
        app.click("button", "Recover a vault", exact=True)
        app.fill("Account number", account, exact=True)
        app.click("button", "Find vault", exact=True)
        app.fill("Recovery phrase", " ".join(words), exact=True)
        app.click("button", "Check phrase", exact=True)
        app.find("heading", "Choose a new password", exact=True, timeout=SLOW)
        app.fill("New password", PW, exact=True)
        app.fill("Repeat new password", PW, exact=True)
        app.click("button", "Save password and open", exact=True)
        app.find("navigation", "Sidebar", exact=True, timeout=SLOW)

        # Delete it.
        app.click("button", "Vault", exact=True)
        app.click("button", "Delete vault…", exact=True)
        name = app.session.execute("return document.querySelector('h1').textContent")
        m = re.match(r"Delete (.*)\?$", name)
        app.fill(f"Type {m.group(1)} to confirm", m.group(1), exact=True)
        app.screenshot("delete")
        app.click("button", "Delete vault", exact=True)
        app.find("heading", "Welcome to Kelo", exact=True, timeout=SLOW)
        expect(app, "deleted from this device")


if __name__ == "__main__":
    unittest.main()
