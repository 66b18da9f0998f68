"""An assistant's MCP client reaching the real program through kelo-mcp: the
standard client of the MCP package spawns kelo-mcp from the folder the app
puts it in, lists the tools and calls them. Once the person lets the command
line in and approves the assistant, the app itself answers: reads, a write
in the folder named for writing, a write elsewhere queued for review; with access switched off again every call
is refused in words the model can act on; after the app quits, the client is
told it is not running. No refusal ever makes the client throw."""

import glob
import json
import os
import subprocess
import unittest

from kelo_e2e import QUICK, SLOW, KeloTestCase
import test_find_flows
import test_settings_flows

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT = os.path.join(HERE, "..", "oracles", "mcp_client.mjs")
DOOR_REASONS = {"door_disabled", "vault_locked", "app_not_running", "door_unreachable"}
READING = ["note_search", "note_read", "vault_list", "vault_state", "attachment_list", "attachment_read",
           "calendar_read", "view_list"]


class McpFlows(KeloTestCase):
    create_vault = test_settings_flows.SettingsFlows.create_vault
    wait_until_open = staticmethod(test_settings_flows.SettingsFlows.wait_until_open)
    label_of = staticmethod(test_settings_flows.SettingsFlows.label_of)
    open_vault = test_settings_flows.SettingsFlows.open_vault
    open_settings = staticmethod(test_settings_flows.SettingsFlows.open_settings)

    def client_env(self):
        return dict(os.environ, HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, ".local", "share"),
                    KELO_MCP_CONNECTION="e2e-assistant")

    def client_command(self):
        return [os.environ.get("KELO_NODE", "node"), CLIENT, os.path.join(self.home, ".local", "bin", "kelo-mcp")]

    def client(self, calls):
        ran = subprocess.run(self.client_command(), input=json.dumps({"calls": calls}).encode(), capture_output=True,
                             env=self.client_env(), timeout=SLOW)
        self.assertEqual(ran.returncode, 0, ran.stderr)
        out = json.loads(ran.stdout)
        self.assertEqual(out["stderr"], "")
        for done in out["calls"]:
            self.assertNotIn("threw", done, done)
        return out

    def let_in(self, app, folders_field, folders):
        """The command line let in, and the assistant approved under the name
        its client sends, with folders typed into one of the approval's fields."""
        self.open_settings(app)
        app.click("checkbox", "Let the kelo command reach this vault")
        app._waiting(lambda: glob.glob(os.path.join(self.home, ".local", "share", "*", "cli.sock")), SLOW,
                     "the bridge's socket")
        app.fill("Program name", "e2e-assistant")
        app.fill(folders_field, folders)
        app.click("button", "Approve")

    def reasons(self, out):
        return {done["name"]: done["result"].get("_meta", {}).get("reason") for done in out["calls"]}

    def test_a_client_reaches_the_app_through_kelo_mcp(self):
        app = self.open_vault()
        calls = [{"name": name, "arguments": {}} for name in READING] + [
            {"name": "note_create", "arguments": {"folder": "x", "title": "t", "body": "b"}}]

        share = os.path.join(self.home, ".local", "share", "*")
        # The person approves the assistant under the name its client sends,
        # with one folder it may write to.
        self.let_in(app, "Folders it may write to, one a line", "x")
        app.screenshot("mcp-approved")

        # The app answers now: a write lands in the folder named for writing,
        # one elsewhere waits for the person's review, and the reading tools
        # give results their output schemas accept (the client checks them).
        out = self.client([
            {"name": "note_create", "arguments": {"folder": "x", "title": "Seeds", "body": "Sow the beans"}},
            {"name": "note_create", "arguments": {"folder": "y", "title": "u", "body": "b"}},
            {"name": "vault_state", "arguments": {}},
        ])
        self.assertEqual(out["serverInfo"]["name"], "kelo-mcp")
        self.assertEqual(len(out["tools"]), 13)
        created, queued, state = (done["result"] for done in out["calls"])
        self.assertFalse(created["isError"], created)
        self.assertEqual(created["structuredContent"]["folder"], "x/")
        self.assertEqual(queued["_meta"]["reason"], "write_queued_for_review")
        self.assertFalse(state["isError"], state)
        self.assertEqual(state["structuredContent"]["appVersion"], out["serverInfo"]["version"])
        self.assertEqual(state["structuredContent"]["writeFolderCount"], 1)

        note_id = created["structuredContent"]["noteId"]
        # The window's list follows the client's writes as it follows a sync.
        app.click("button", "Notes")
        app.find("treeitem", "Seeds", timeout=QUICK)
        later = self.client([{"name": "note_create", "arguments": {"folder": "x", "title": "Peas later",
                                                                  "body": "Sow the peas in June"}}])
        self.assertFalse(later["calls"][0]["result"]["isError"], later)
        app.find("treeitem", "Peas later", timeout=QUICK)
        app.screenshot("mcp: the client's new note in the window's list")
        self.open_settings(app)

        reads = [
            {"name": "note_read", "arguments": {"note_id": note_id}},
            {"name": "note_search", "arguments": {"query": "beans"}},
            {"name": "vault_list", "arguments": {}},
            {"name": "attachment_list", "arguments": {}},
            {"name": "attachment_read", "arguments": {"attachment_id": "0" * 64}},
            {"name": "calendar_read", "arguments": {"from": "2026-01-01", "to": "2026-12-31"}},
            {"name": "view_list", "arguments": {}},
        ]
        results = {done["name"]: done["result"] for done in self.client(reads)["calls"]}
        self.assertTrue(results["note_read"]["content"][0]["text"].endswith("Sow the beans"), results)
        self.assertIsNone(results["note_read"]["structuredContent"]["nextOffset"], results)
        hits = results["note_search"]["structuredContent"]
        self.assertEqual([hit["noteId"] for hit in hits["items"]], [note_id], hits)
        self.assertEqual(results["attachment_read"]["_meta"]["reason"], "unknown_file")
        for name in ("vault_list", "attachment_list", "calendar_read", "view_list"):
            self.assertFalse(results[name]["isError"], results[name])

        # Access switched off: the status file says so.
        app.click("checkbox", "Let the kelo command reach this vault")
        app._waiting(lambda: not glob.glob(os.path.join(share, "cli.sock")), SLOW, "the socket to go")
        self.assertEqual(set(self.reasons(self.client(calls)).values()), {"door_disabled"})

        pid = app.close_window_as_the_window_manager_does()
        app._waiting(lambda: app.program_ended(pid), 60, "the program to end")
        self.assertEqual(glob.glob(os.path.join(share, "cli-status")), [], "the status file outlived the app")
        self.assertEqual(set(self.reasons(self.client(calls)).values()), {"app_not_running"})

    def test_a_read_request_accepted_while_the_client_waits(self):
        """A search of a folder kept out is refused and leaves a request; the
        person allows it in the settings while the same client session waits,
        and its next search finds the note there."""
        app = self.open_vault()
        folder = os.path.join(self.home, "Private")
        os.makedirs(folder)
        with open(os.path.join(folder, "Plans.md"), "w") as f:
            f.write("Plant the orchard in autumn\n")
        app.click("button", "Import")
        app.click("button", "Import a folder…")
        app.answer_file_dialog("Choose a folder of notes to import", folder, "import: the folder kept out")
        app.click("button", "Import the notes", timeout=SLOW)
        app.wait_for_text(r"Imported 1 note into the folder Private\.", timeout=SLOW)

        self.let_in(app, "Folders to keep out, one a line", "Private")
        app.wait_for_text(r"e2e-assistant reads 0 notes in 0 folders; kept out of Private", timeout=SLOW)

        reached = os.path.join(self.home, "client-reached")
        resume = os.path.join(self.home, "client-resume")
        search = {"name": "note_search", "arguments": {"query": "orchard", "folder": "Private"}}
        client = subprocess.Popen(self.client_command(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=self.client_env())
        self.addCleanup(client.stderr.close)
        self.addCleanup(client.stdout.close)
        self.addCleanup(lambda: client.poll() is None and client.kill())
        client.stdin.write(json.dumps({"calls": [search, {"reached": reached, "resume": resume}, search]}).encode())
        client.stdin.close()
        app._waiting(lambda: os.path.exists(reached) or client.poll() is not None, SLOW, "the first search")
        self.assertIsNone(client.poll(), "the client did not wait")

        # The settings read afresh show the request, under the folder's key.
        app.click("button", "Notes")
        self.open_settings(app)
        allow = app.find("button", "Allow e2e-assistant to read private/", timeout=SLOW)
        app.scroll_to(allow)
        app.screenshot("mcp: a read request")
        allow.click()
        app.gone("button", "Allow e2e-assistant to read private/", timeout=SLOW)
        app.wait_for_text(r"e2e-assistant reads 1 note in 1 folder")
        app.screenshot("mcp: the request allowed")

        with open(resume, "w"):
            pass
        client.wait(SLOW)
        out, err = client.stdout.read(), client.stderr.read()
        self.assertEqual(client.returncode, 0, err)
        refused, found = (done["result"] for done in json.loads(out)["calls"])
        self.assertEqual(refused["_meta"]["reason"], "out_of_scope_folder", refused)
        self.assertFalse(found["isError"], found)
        self.assertEqual(len(found["structuredContent"]["items"]), 1, found)


    def test_a_write_request_allowed_while_the_client_waits(self):
        """A note written to a folder not named for writing is not made; the
        answer says the change was not kept and is to be sent again once the
        person allows the folder. The person allows it while the same client
        session waits; the change sent again lands, and the note is there."""
        app = self.open_vault()
        self.let_in(app, "Folders it may write to, one a line", "x")
        app.wait_for_text(r"e2e-assistant reads 0 notes in 0 folders; writes to x", timeout=SLOW)

        reached = os.path.join(self.home, "client-reached")
        resume = os.path.join(self.home, "client-resume")
        create = {"name": "note_create", "arguments": {"folder": "Garden", "title": "Beans", "body": "Sow in May"}}
        client = subprocess.Popen(self.client_command(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=self.client_env())
        self.addCleanup(client.stderr.close)
        self.addCleanup(client.stdout.close)
        self.addCleanup(lambda: client.poll() is None and client.kill())
        client.stdin.write(json.dumps({"calls": [create, {"reached": reached, "resume": resume}, create]}).encode())
        client.stdin.close()
        app._waiting(lambda: os.path.exists(reached) or client.poll() is not None, SLOW, "the first write")
        self.assertIsNone(client.poll(), "the client did not wait")

        app.click("button", "Notes")
        self.open_settings(app)
        app.wait_for_text(r"it does not make the change it asked for, which the program\s+sends again", timeout=SLOW)
        allow = app.find("button", "Allow e2e-assistant to write garden/", timeout=SLOW)
        app.scroll_to(allow)
        allow.click()
        app.gone("button", "Allow e2e-assistant to write garden/", timeout=SLOW)
        app.wait_for_text(r"e2e-assistant reads \d+ notes? in \d+ folders?; writes to [^;]*garden/", timeout=SLOW)

        with open(resume, "w"):
            pass
        client.wait(SLOW)
        out, err = client.stdout.read(), client.stderr.read()
        self.assertEqual(client.returncode, 0, err)
        asked, made = (done["result"] for done in json.loads(out)["calls"])
        self.assertEqual(asked["_meta"]["reason"], "write_queued_for_review", asked)
        text = asked["content"][0]["text"]
        self.assertIn("Kelo kept no copy", text)
        self.assertTrue(text.endswith("Once allowed, send the same change again."), text)
        self.assertFalse(made["isError"], made)
        note_id = made["structuredContent"]["noteId"]
        read = self.client([{"name": "note_read", "arguments": {"note_id": note_id}}])["calls"][0]["result"]
        self.assertFalse(read["isError"], read)
        self.assertIn("Sow in May", read["content"][0]["text"])


    def test_a_long_note_is_read_in_parts_the_client_accepts(self):
        """A note of 2,000,000 characters comes back in parts of at most 1 MiB,
        the text once per answer: the first part ends with a line that says
        where to go on, and the parts read on from there make the note."""
        app = self.open_vault()
        self.let_in(app, "Folders it may write to, one a line", "x")
        app.wait_for_text(r"e2e-assistant reads 0 notes in 0 folders; writes to x", timeout=SLOW)
        words = ("okapi census in May " * 100000)[:2000000]
        created = self.client([{"name": "note_create", "arguments": {"folder": "x", "title": "Long",
                                                                      "body": words}}])["calls"][0]["result"]
        self.assertFalse(created["isError"], created)
        note_id = created["structuredContent"]["noteId"]

        first = self.client([{"name": "note_read", "arguments": {"note_id": note_id}}])["calls"][0]["result"]
        self.assertFalse(first["isError"], first)
        part = first["structuredContent"]
        self.assertEqual(part["offset"], 0)
        self.assertEqual(part["nextOffset"], 1048576)
        text = first["content"][0]["text"]
        self.assertNotIn("body", part)
        self.assertTrue(text.endswith("Call note_read with offset 1048576 to read on.]"), text[-200:])
        whole = text[:1048576]
        rest = self.client([{"name": "note_read", "arguments": {"note_id": note_id, "offset": 1048576}}])
        second = rest["calls"][0]["result"]
        self.assertIsNone(second["structuredContent"]["nextOffset"], second["structuredContent"])
        whole += second["content"][0]["text"]
        self.assertTrue(whole.endswith(words), whole[-100:])
        self.assertEqual(len(whole.encode()), part["totalBytes"])

    def test_notes_a_client_makes_list_every_backlink_in_the_open_window(self):
        app = self.open_vault()
        self.let_in(app, "Folders it may write to, one a line", "x")
        app.wait_for_text(r"e2e-assistant reads 0 notes in 0 folders; writes to x", timeout=SLOW)
        self.assertIn("ok", app.invoke("notes", "note_create", {"plaintext": "# Hub\n\nEverything links here.\n"}))
        links = lambda n: "".join(f"Item {i} goes to [[Hub]].\n" for i in range(n))
        out = self.client([
            {"name": "note_create", "arguments": {"folder": "x", "title": "Index", "body": links(2000)}},
            {"name": "note_create", "arguments": {"folder": "x", "title": "Page", "body": links(1000)}},
        ])
        for done in out["calls"]:
            self.assertFalse(done["result"]["isError"], done)
        want = {"rows": ["Index (2000 times)", "Page (1000 times)"], "count": "2 notes link here, 3000 links."}
        test_find_flows.FindFlows.hub_lists_backlinks(app, want, "every link from the notes the client made")


if __name__ == "__main__":
    unittest.main()
