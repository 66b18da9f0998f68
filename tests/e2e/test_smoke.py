"""The program starts for a WebDriver session and shows its first screen."""

import unittest

from kelo_e2e import KeloTestCase


class Smoke(KeloTestCase):
    def test_first_screen_shows(self):
        app = self.start_app()
        self.assertEqual(app.session.capabilities.get("browserName"), "kelo-desktop")
        self.assertEqual(app.session.current_url, "kelo-app://localhost/index.html")
        # The bundle ran and asked the back end: without a vault the first
        # screen welcomes, styled by the stylesheet the policy let through.
        app.find("main", "Welcome")
        app.find("heading", "Welcome to Kelo")
        app.find("button", "Create a vault")
        self.assertNotEqual(app.session.execute("return getComputedStyle(document.body).margin;"), "8px")
        app.screenshot("first screen")
        # The page runs under the policy: no eval; and the bridge is there.
        self.assertEqual(app.session.execute("""
            try { eval("1"); return "eval ran"; } catch (e) { return e.name; }"""), "EvalError")
        self.assertEqual(app.session.execute("return typeof window.kelo.invoke;"), "function")
        # Started for automation, and saying so.
        with open(app.log.name, encoding="utf-8", errors="replace") as log:
            self.assertIn('event="automation_enabled"', log.read())


if __name__ == "__main__":
    unittest.main()
