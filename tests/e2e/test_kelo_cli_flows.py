"""`kelo` run from a shell as a person runs it, against the real program:
one table of commands with what they print and their exit status, while the
app is not running, with command-line access off, open, with a folder kept
out, with the vault locked, and for arguments that make no command."""

import glob
import json
import os
import re
import subprocess
import unittest

from kelo_e2e import QUICK, SLOW, KeloTestCase
import test_find_flows
import test_settings_flows

# The exit statuses kelo documents in its --help.
OK, REFUSED, USAGE, NOT_RUNNING, ACCESS_OFF, LOCKED, NOT_FOUND, EXCLUDED = 0, 1, 2, 3, 4, 5, 6, 7
UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"


class KeloCliFlows(KeloTestCase):
    create_vault = test_settings_flows.SettingsFlows.create_vault
    wait_until_open = staticmethod(test_settings_flows.SettingsFlows.wait_until_open)
    label_of = staticmethod(test_settings_flows.SettingsFlows.label_of)
    open_settings = staticmethod(test_settings_flows.SettingsFlows.open_settings)
    lock_by_button = test_settings_flows.SettingsFlows.lock_by_button
    unlock_with_password = test_settings_flows.SettingsFlows.unlock_with_password

    def kelo(self, *args, stdin="", program="kelo"):
        """kelo by its name, from the folder the app put it in, in the home folder."""
        env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, ".local", "share"),
                   PATH=os.path.join(self.home, ".local", "bin") + os.pathsep + os.environ.get("PATH", ""))
        ran = subprocess.run([program, *args], input=stdin.encode(), capture_output=True, env=env, cwd=self.home,
                             timeout=SLOW)
        return ran.returncode, ran.stdout.decode(), ran.stderr.decode()

    def check(self, rows):
        """Each row: arguments, standard input, exit status, a pattern standard
        output must match (whole), a text standard error must hold."""
        results = []
        for args, stdin, status, out, err in rows:
            code, got_out, got_err = self.kelo(*args, stdin=stdin)
            what = f"kelo {' '.join(args)}: {code} {got_out!r} {got_err!r}"
            self.assertEqual(code, status, what)
            self.assertRegex(got_out, "^" + out + "$", what)
            self.assertIn(err, got_err, what)
            if err == "":
                self.assertEqual(got_err, "", what)
            results.append(got_out)
        return results

    def socket_there(self):
        return glob.glob(os.path.join(self.home, ".local", "share", "*", "cli.sock"))

    def test_kelo_answers_as_the_app_does_and_says_why_when_it_cannot(self):
        shim = os.path.join(self.home, ".local", "bin", "kelo")
        program = os.path.join(os.path.dirname(os.environ["KELO_DESKTOP"]), "kelo")
        self.assertTrue(os.access(program, os.X_OK), "kelo is built beside kelo-desktop")

        # Before the app ever ran: nothing answers, and kelo says so.
        code, out, err = self.kelo("list", program=program)
        self.assertEqual((code, out), (NOT_RUNNING, ""))
        self.assertIn("Kelo is not running", err)

        app = self.start_app()
        password = test_settings_flows.PASSWORD
        self.create_vault(app)
        self.wait_until_open(app)
        # The app put kelo on the PATH folder beside kelo-mcp at its start.
        app._waiting(lambda: os.path.exists(shim), QUICK, "the kelo shim")
        with open(shim, encoding="utf-8") as f:
            self.assertIn("# kelo-cli-shim v1", f.read())

        self.open_settings(app)
        app.click("checkbox", "Let the kelo command reach this vault")
        app._waiting(self.socket_there, SLOW, "the bridge's socket")

        folder = os.path.join(self.home, "Documents")
        os.makedirs(folder)
        notes_md = os.path.join(folder, "Harbour.md")
        with open(notes_md, "w", encoding="utf-8") as f:
            f.write("# Harbour\nfog\n")
        with open(os.path.join(folder, "list.txt"), "w", encoding="utf-8") as f:
            f.write("x")
        with open(os.path.join(folder, "Latin.md"), "wb") as f:
            f.write(b"# Caf\xe9\n")
        os.mkfifo(os.path.join(folder, "Pipe.md"))

        app.click("button", "Notes")
        seed, plain = self.check([
            (["new", "--folder", "Garden", "Seed", "list"], "beans\npeas\n", OK, UUID + "\n", ""),
            (["new", "Harbour", "plan"], "", OK, UUID + "\n", ""),
        ])
        seed, plain = seed.strip(), plain.strip()
        # The window's list follows what kelo wrote, as it follows a sync.
        app.find("treeitem", "Seed list", timeout=QUICK)
        app.find("treeitem", "Harbour plan", timeout=QUICK)
        app.screenshot("kelo new: the notes in the window's list")
        seed_text = "---\nfolder: Garden/\n---\n# Seed list\n\nbeans\npeas\n"
        listed = self.check([(["list"], "", OK, r"(%s\n)+" % UUID, "")])[0].split()
        self.assertIn(seed, listed)
        self.assertIn(plain, listed)
        self.check([
            (["list", "Garden"], "", OK, seed + "\n", ""),
            (["list", "Nowhere"], "", OK, "", ""),
            (["show", seed], "", OK, re.escape(seed_text), ""),
            (["show", "Seed", "list"], "", OK, re.escape(seed_text), ""),
            (["show", "Seed"], "", NOT_FOUND, "", "no note is titled “Seed”"),
            (["show", "0" * 8 + "-0000-7000-8000-" + "0" * 12], "", NOT_FOUND, "", "no matching note"),
            (["search", "beans"], "", OK, seed + "\tSeed list\n", ""),
            (["--json", "list", "Garden"], "", OK, re.escape(json.dumps({"notes": [seed], "ok": True},
                                                                      separators=(",", ":"))) + "\n", ""),
            (["daily", "--append", "- fed the cat"], "", OK, "", ""),
            (["daily"], "", OK, r"(.|\n)*- fed the cat\n", ""),
            (["period", "weekly"], "", OK, r"(.|\n)*", ""),
            (["period", "yearly"], "", USAGE, "", "this app does not know that period"),
            (["open", "Documents/Harbour.md"], "", OK, "", ""),
            (["open", "Documents/list.txt"], "", REFUSED, "", "only .md and .markdown files open here"),
            (["open", "Documents/gone.md"], "", NOT_FOUND, "", "no such file"),
            (["open", "Documents/Latin.md"], "", REFUSED, "", "the file is not UTF-8 text"),
            (["open", "Documents/Pipe.md"], "", REFUSED, "", "that is not a plain file"),
            (["new", "--folder", "../../escape", "x"], "", USAGE, "", "not folder names"),
            # Arguments that make no command: nothing is asked of the app.
            ([], "", USAGE, "", "no command given"),
            (["frobnicate"], "", USAGE, "", "unknown command frobnicate"),
            (["show"], "", USAGE, "", "show needs"),
            (["new", "--folder"], "", USAGE, "", "--folder needs a folder"),
            (["list", "a", "b"], "", USAGE, "", "at most one folder"),
            (["--help"], "", OK, r"Usage: kelo (.|\n)*", ""),
        ])
        # kelo open showed the file in the app, relative to kelo's folder.
        app.find("main", "File Harbour.md")
        app.screenshot("kelo open: the file in the app")
        app.click("button", "Close")

        # A folder kept out of the command line's reach.
        self.open_settings(app)
        app.fill("Folder to add to folders the command line does not reach", "Garden")
        app.click("button", "Add to folders the command line does not reach")
        app._waiting(lambda: self.kelo("list", "Garden")[0] == EXCLUDED, SLOW, "the folder kept out")
        self.check([
            (["list", "Garden"], "", EXCLUDED, "", "that folder is excluded from CLI access"),
            (["new", "--folder", "Garden/Sub", "x"], "y", EXCLUDED, "", "that folder is excluded from CLI access"),
            (["show", seed], "", NOT_FOUND, "", "no matching note"),
            (["search", "beans"], "", OK, "", ""),
        ])
        self.assertNotIn(seed, self.kelo("list")[1].split())

        # Locked: kelo says so.
        self.lock_by_button(app)
        app._waiting(lambda: self.kelo("list")[0] == LOCKED, SLOW, "the bridge to close")
        self.check([(["list"], "", LOCKED, "", "locked")])
        self.unlock_with_password(app, password)
        app._waiting(self.socket_there, SLOW, "the bridge's socket again")

        # Access switched off.
        self.open_settings(app)
        app.click("checkbox", "Let the kelo command reach this vault")
        app._waiting(lambda: not self.socket_there(), SLOW, "the socket to go")
        self.check([(["list"], "", ACCESS_OFF, "", "Settings, Command line")])
        self.check([(["--json", "list"], "", ACCESS_OFF, r'\{"error":\{"kind":"door_disabled"(.|\n)*', "")])

        # The app gone.
        pid = app.close_window_as_the_window_manager_does()
        app._waiting(lambda: app.program_ended(pid), 60, "the program to end")
        self.check([(["list"], "", NOT_RUNNING, "", "Kelo is not running")])

    def test_notes_made_with_kelo_list_every_backlink_in_the_open_window(self):
        app = self.start_app()
        self.create_vault(app)
        self.wait_until_open(app)
        self.open_settings(app)
        app.click("checkbox", "Let the kelo command reach this vault")
        app._waiting(self.socket_there, SLOW, "the bridge's socket")
        app.click("button", "Notes")
        links = lambda n: "".join(f"Item {i} goes to [[Hub]].\n" for i in range(n))
        # Made while the window is open: the list shows them, and the note
        # they link to lists every link from them.
        self.check([
            (["new", "Hub"], "Everything links here.\n", OK, UUID + "\n", ""),
            (["new", "Index"], links(2000), OK, UUID + "\n", ""),
            (["new", "Page"], links(1000), OK, UUID + "\n", ""),
        ])
        want = {"rows": ["Index (2000 times)", "Page (1000 times)"], "count": "2 notes link here, 3000 links."}
        test_find_flows.FindFlows.hub_lists_backlinks(app, want, "every link from the notes kelo made")


if __name__ == "__main__":
    unittest.main()
