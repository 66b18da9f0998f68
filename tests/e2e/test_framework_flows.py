"""The desktop around the window, used as a person uses it: a link in a
rendered note opens in the desktop's default handler for its scheme (a
stand-in registered in the test's own XDG directories records what it was
given), and a link the opener refuses opens nothing."""
import os
import stat
import sys
import unittest

from kelo_e2e import SLOW, KeloTestCase, wait_until
import test_layout_flows
import test_notes_flows

_HANDLER = """import sys
with open(sys.argv[0] + ".got", "a", encoding="utf-8") as f:
    f.write(sys.argv[1] + "\\n")
"""


class FrameworkFlows(test_notes_flows.NoteSteps, KeloTestCase):
    def setUp(self):
        super().setUp()
        # The https handler of this home: a program that records its argument.
        apps = os.path.join(self.home, ".local", "share", "applications")
        os.makedirs(apps, exist_ok=True)
        self.handler = os.path.join(self.home, "browser.py")
        with open(self.handler, "w", encoding="utf-8") as f:
            f.write(_HANDLER)
        os.chmod(self.handler, stat.S_IRWXU)
        with open(os.path.join(apps, "kelo-test-browser.desktop"), "w", encoding="utf-8") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Test browser\n"
                    f"Exec={sys.executable} {self.handler} %u\n"
                    "MimeType=x-scheme-handler/https;x-scheme-handler/http;\nNoDisplay=true\n")
        config = os.path.join(self.home, ".config")
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, "mimeapps.list"), "w", encoding="utf-8") as f:
            f.write("[Default Applications]\nx-scheme-handler/https=kelo-test-browser.desktop\n"
                    "x-scheme-handler/http=kelo-test-browser.desktop\n")

    def received(self):
        try:
            with open(self.handler + ".got", encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def test_a_link_in_a_rendered_note_opens_in_the_default_handler(self):
        app = self.open_vault()
        url = "https://example.com/kelo?from=note#top"
        self.write_note(app, "Links", f"Read [the site]({url}) today.")
        self.wait_saved(app)
        app.click("radio", "Reading")
        rendered = app.find("document", "Rendered note")
        link = app.find("link", "the site", within=rendered)
        link.click()
        got = wait_until(self.received, SLOW, what="the handler to get the link")
        self.assertEqual(got, [url])
        # The window stays on the note.
        app.find("document", "Rendered note")
        app.screenshot("link: opened outside, the note stays")

        # A scheme outside the opener's scope is refused and launches nothing,
        # even when a page asks for it directly.
        refused = app.invoke("opener", "open_url", {"url": "file:///etc/passwd"})
        self.assertEqual(refused.get("error", {}).get("kind"), "ScopeRefused", refused)
        self.assertEqual(self.received(), [url])

    def test_a_web_link_ctrl_clicked_in_the_editor_opens_in_the_default_handler(self):
        app = self.open_vault()
        self.open_notes_in_source(app)
        site = "https://example.com/kelo?from=editor"
        bare = "https://example.org/plain"
        self.write_note(app, "Links", f"Read [the site]({site}) or {bare} today.")
        self.wait_saved(app)
        opened = []
        for url in (site, bare):
            # The address as the editor draws it in the markdown.
            mark = app._waiting(lambda: app.session.execute(
                "return [...document.querySelectorAll('.cm-content .md-link')].find((e) => e.textContent === arguments[0]) || null;",
                url), SLOW, f"the link {url} drawn")
            test_layout_flows.LayoutFlows.ctrl_click(app, mark)
            opened.append(url)
            wait_until(lambda: self.received() == opened, SLOW, what=f"the handler to get {url}")
        # The window stays on the note, in the editor.
        app.find("textbox", "Note text")
        app.screenshot("editor: a web link opened outside, the note stays")


if __name__ == "__main__":
    unittest.main()
