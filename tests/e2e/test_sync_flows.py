"""A person's way through sync in the real program, against the loopback
fake sync server the test starts: the server and the beta terms, enrolment,
the status line, devices and their approval, a join code and joining from a
second device (a program with a home of its own), failures in words, Tor
with a stand-in kelo-tor, and a local reset."""

import base64
import json
import os
import queue
import secrets
import shutil
import subprocess
import sys
import threading
import time
import unittest

from kelo_e2e import QUICK, SLOW, KeloTestCase, wait_until
import test_notes_flows
import test_vault_flows

PASSWORD = test_vault_flows.PASSWORD
HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "syncserver", "fake_sync_server.py")
FAKE_TOR = os.path.join(HERE, "..", "..", "core", "tests", "data", "fake_kelo_tor.py")

_vault = test_vault_flows.VaultFlows
_notes = test_notes_flows.NotesFlows


class FakeSyncServer:
    """fake_sync_server.py on 127.0.0.1, driven by its control lines."""

    def __init__(self, log_path, config=None):
        args = [sys.executable, SERVER, "--port", "0"]
        if config:
            args += ["--config", json.dumps(config)]
        self.log = open(log_path, "ab")
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log, text=True)
        self.replies = queue.Queue()
        self.ids = 0
        first = json.loads(self.proc.stdout.readline())
        assert first.get("event") == "listening", first
        self.port = first["port"]
        self.url = f"http://127.0.0.1:{self.port}"
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            msg = json.loads(line)
            if "event" not in msg:
                self.replies.put(msg)

    def cmd(self, cmd, **args):
        self.ids += 1
        self.proc.stdin.write(json.dumps({"id": self.ids, "cmd": cmd, **args}) + "\n")
        self.proc.stdin.flush()
        while True:
            reply = self.replies.get(timeout=QUICK)
            if reply.get("id") == self.ids:
                if not reply.get("ok", False):
                    raise AssertionError(f"{cmd}: {reply}")
                return reply

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        self.log.close()


class SyncFlows(KeloTestCase):
    create_vault = _vault.create_vault
    label_of = staticmethod(_vault.label_of)
    wait_until_open = staticmethod(_vault.wait_until_open)
    write_note = _notes.write_note
    type_in_editor = _notes.type_in_editor
    wait_saved = staticmethod(_notes.wait_saved)

    def start_server(self, config=None):
        os.makedirs(self.artefacts, exist_ok=True)
        server = FakeSyncServer(os.path.join(self.artefacts, "sync-server.log"), config)
        self.addCleanup(server.close)
        return server

    # ---- steps ----------------------------------------------------------------

    @staticmethod
    def status(app):
        return app.find("status", "Sync status").text.strip()

    def wait_status(self, app, text, timeout=SLOW):
        app._waiting(lambda: text.lower() in self.status(app).lower(), timeout, f"the sync status “{text}”")

    def open_sync_page(self, app):
        app.click("button", "Sync")
        app.find("heading", "Sync")

    def set_server(self, app, url):
        app.fill("Server address", url)
        app.click("button", "Set server")
        app.find("status", "The server answered, and its address is set.", timeout=SLOW)

    def enrol(self, app, server, account):
        """From a fresh vault to an enrolled one, through the Sync page."""
        self.open_sync_page(app)
        self.assertIn("no server is set", self.status(app).lower())
        self.set_server(app, server.url)
        app.screenshot("sync: server set")
        app.click("button", "Accept the beta terms")
        app.fill("Account number", account)
        app.fill("Vault password", PASSWORD)
        app.screenshot("sync: enrol")
        app.click("button", "Enrol")
        app.find("status", "This vault is enrolled: sync is on.", timeout=SLOW)
        # Enrolled, the form goes, and the password with it.
        app.gone("textbox", "Vault password")
        self.assertNotIn(PASSWORD, app.text())
        self.wait_status(app, "up to date")
        app.screenshot("sync: enrolled, up to date")

    def device_a(self, server):
        app = self.start_app()
        _, account = self.create_vault(app)
        self.enrol(app, server, account)
        return app, account

    @staticmethod
    def blobs_of(server):
        """The blobs the server holds, over every account, by id (what the
        server sees of them: sizes and versions, never a plaintext)."""
        return {bid: b for acct in server.cmd("dump")["accounts"].values() for bid, b in acct["blobs"].items()}

    def device_b(self, server, a, account):
        """A second program with a home of its own joins A's account and A
        approves it; B opens the vault."""
        b = self.start_app(home=self.second_home())
        b.find("heading", "Welcome to Kelo")
        b.click("button", "Join an account from another device")
        b.find("heading", "Join an account from another device")
        b.fill("Server address", server.url)
        b.fill("Account number", account)
        b.fill("Vault password", PASSWORD)
        b.screenshot("device B: join")
        b.click("button", "Join")
        b.find("heading", "Waiting for approval", timeout=SLOW)
        b_id = b.find("paragraph", "This device's id:", exact=False).text.split(":")[-1].strip()
        b.screenshot("device B: waiting for approval")

        # A sees B waiting, compares the id and approves it.
        a.click("button", "Refresh devices")
        a.click("button", f"Approve {b_id[:8]}…")
        dialog = a.find("dialog", f"Approve device {b_id[:8]}?")
        self.assertIn(b_id, dialog.text)
        a.screenshot("device A: approve device B")
        a.click("button", "Approve")
        a.gone("dialog", f"Approve device {b_id[:8]}?")
        a.wait_for_text(rf"Device {b_id[:8]}\s*Approved")

        b.click("button", "Open the vault")
        b.find("navigation", "Sidebar", timeout=SLOW)
        return b, b_id

    def sync_now(self, app):
        app.click("button", "Sync now")
        self.wait_status(app, "up to date")

    def edit_and_sync(self, writer, reader, typed, shown):
        """`writer` types into its open note and syncs; `reader` syncs and
        its open note shows `shown`."""
        self.type_in_editor(writer, typed)
        self.wait_saved(writer)
        self.sync_now(writer)
        self.sync_now(reader)
        self.wait_editor_has(reader, shown)

    def reset_local(self, app):
        """Reset local sync from the Sync page, the word typed first; the
        list of unsynced notes it leaves."""
        app.click("button", "Reset local sync…")
        self.assertFalse(app.find("button", "Reset local sync").enabled)
        app.fill("Type reset to confirm", "reset")
        app.click("button", "Reset local sync")
        app.find("status", "sync records were reset", exact=False, timeout=SLOW)
        self.wait_status(app, "not set up")
        app.click("button", "Refresh problems")
        return app.find("list", "Unsynced notes", timeout=SLOW)

    def wait_editor_has(self, app, text):
        app._waiting(lambda: text in _notes.editor_text(app), SLOW, f"the note showing “{text}”")

    # ---- the flows --------------------------------------------------------------

    def test_an_outside_address_is_refused_then_the_vault_enrols_and_syncs_a_note(self):
        server = self.start_server()
        app = self.start_app()
        _, account = self.create_vault(app)
        self.open_sync_page(app)
        app.screenshot("sync page: nothing set")
        # Plain http to another computer is refused in words, before anything is sent.
        app.fill("Server address", "http://sync.example.org")
        app.click("button", "Set server")
        self.assertIn("needs an address that starts with https://", app.alert_text(timeout=SLOW))
        self.assertIn("no server is set", self.status(app).lower())
        app.screenshot("sync: an outside http address refused")
        self.enrol(app, server, account)

        # A note written: the cycle runs and the status comes back to up to date.
        app.click("button", "Notes")
        app.find("tree", "Notes")
        self.write_note(app, "Synced note", "to the server")
        app.click("button", "Sync now")
        self.wait_status(app, "up to date")
        app.screenshot("sync: up to date after a note")

    def test_a_second_device_joins_waits_and_is_approved(self):
        server = self.start_server()
        a, account = self.device_a(server)
        b, b_id = self.device_b(server, a, account)
        b.click("button", "Sync now")
        self.wait_status(b, "up to date")
        b.screenshot("device B: up to date")

        # A removes B after typing its name; B is told it was removed and stops.
        a.click("button", f"Remove {b_id[:8]}…")
        remove = a.find("button", "Remove device")
        self.assertFalse(remove.enabled)
        a.fill(f"Type {b_id[:8]} to confirm", b_id[:8])
        a.click("button", "Remove device")
        a.wait_for_text(rf"Device {b_id[:8]}\s*Removed", timeout=SLOW)
        a.screenshot("device A: device B removed")
        b.click("button", "Sync now")
        self.wait_status(b, "removed from the sync account")
        b.screenshot("device B: removed")

    def test_a_note_from_one_device_and_its_edit_reach_the_other_and_after_a_reset_every_note_syncs_again(self):
        server = self.start_server()
        a, account = self.device_a(server)
        before = self.blobs_of(server)
        a.click("button", "Notes")
        a.find("tree", "Notes")
        self.write_note(a, "From A", "written on the first device")
        self.sync_now(a)
        # The server holds something new from A: sealed, so only that it arrived is checked.
        arrived = {bid: blob for bid, blob in self.blobs_of(server).items() if bid not in before}
        self.assertTrue(arrived, "A's note reached the server")
        self.assertTrue(all(blob["size"] > 0 and not blob["tombstone"] for blob in arrived.values()), arrived)
        a.screenshot("device A: a note synced")

        # B joins, syncs and shows A's note.
        self.open_sync_page(a)
        b, _ = self.device_b(server, a, account)
        self.sync_now(b)
        b.click("button", "Notes")
        b.find("tree", "Notes")
        b.click("treeitem", "From A", timeout=SLOW)
        self.wait_editor_has(b, "written on the first device")
        b.screenshot("device B: A's note")

        # A edits it; B's next sync shows the edit.
        a.click("button", "Notes")
        a.click("treeitem", "From A")
        self.edit_and_sync(a, b, " and edited there", "written on the first device and edited there")
        b.screenshot("device B: A's edit")
        # And the other way: B's edit shows on A.
        self.edit_and_sync(b, a, ", then on the second", "edited there, then on the second")
        a.screenshot("device A: B's edit")

        # B resets its local sync after typing the word and enrols again; after its next sync no note is unsynced.
        self.open_sync_page(b)
        unsynced = self.reset_local(b)
        self.assertIn("From A", unsynced.text)
        b.screenshot("device B: reset, the note unsynced")
        if b.shows("button", "Accept the beta terms"):
            b.click("button", "Accept the beta terms")
        b.fill("Account number", account)
        b.fill("Vault password", PASSWORD)
        b.click("button", "Enrol")
        # A sign-in made afresh is a device to approve again, on A.
        b.find("status", "This vault is enrolled and waiting for approval on another device of the account.",
               timeout=SLOW)
        self.wait_status(b, "waiting for approval")
        self.open_sync_page(a)
        a.click("button", "Refresh devices")
        a.click("button", "Approve ", exact=False, timeout=SLOW)
        a.click("button", "Approve")
        a.gone("dialog", "Approve device ", exact=False)
        self.sync_now(b)
        # Every note is accounted for with the server again, none left unsynced.
        b.click("button", "Refresh problems")
        b.gone("list", "Unsynced notes", timeout=SLOW)
        b.screenshot("device B: every note synced again")

    def test_a_note_deleted_on_one_device_goes_from_the_other_and_an_edit_outlives_a_deletion(self):
        server = self.start_server()
        a, account = self.device_a(server)
        a.click("button", "Notes")
        a.find("tree", "Notes")
        self.write_note(a, "Gone everywhere", "deleted on the first device")
        self.write_note(a, "Edited and deleted", "written on the first device")
        self.sync_now(a)
        self.open_sync_page(a)
        b, _ = self.device_b(server, a, account)
        self.sync_now(b)
        b.click("button", "Notes")
        b.find("tree", "Notes")
        b.find("treeitem", "Gone everywhere", timeout=SLOW)

        # A deletes the first note for good; the server gets a tombstone without its text, and B's copy goes.
        # Taken before the deletion: a cycle the deletion starts may push the tombstone at once.
        before = {bid for bid, blob in self.blobs_of(server).items() if blob["tombstone"]}
        a.click("button", "Notes")
        a.click("treeitem", "Gone everywhere")
        a.note_action("Delete…")
        a.click("button", "Delete note")
        a.gone("treeitem", "Gone everywhere")
        self.sync_now(a)

        def new_tombstones():
            return {bid: blob for bid, blob in self.blobs_of(server).items()
                    if blob["tombstone"] and bid not in before}

        wait_until(lambda: new_tombstones(), SLOW, what="the deletion on the server")
        tombstones = new_tombstones()
        self.assertEqual(len(tombstones), 1, tombstones)
        self.assertTrue(all(blob["size"] == 0 for blob in tombstones.values()), tombstones)
        self.sync_now(b)
        b.gone("treeitem", "Gone everywhere", timeout=SLOW)
        b.screenshot("device B: the note A deleted is gone")

        # B edits the second note while A deletes it: the edit is kept on both.
        b.click("treeitem", "Edited and deleted")
        self.type_in_editor(b, " and kept on the second")
        self.wait_saved(b)
        a.click("treeitem", "Edited and deleted")
        a.note_action("Delete…")
        a.click("button", "Delete note")
        a.gone("treeitem", "Edited and deleted")
        self.sync_now(a)
        self.sync_now(b)

        # B's copy may reach the server after A's next cycle has run: A syncs until it shows.
        def back_on_a():
            if a.shows("treeitem", "Edited and deleted"):
                return True
            a.click("button", "Sync now")
            return False

        wait_until(back_on_a, SLOW, interval=1, what="the edited note back on A")
        a.click("treeitem", "Edited and deleted")
        self.wait_editor_has(a, "written on the first device and kept on the second")
        a.screenshot("device A: the edit made on B outlived the deletion")
        # Both settled: the next syncs say up to date and the note list agrees.
        self.sync_now(b)
        b.find("treeitem", "Edited and deleted")
        self.assertFalse(b.shows("treeitem", "Gone everywhere"))
        self.assertFalse(a.shows("treeitem", "Gone everywhere"))

    def test_a_join_code_reads_as_its_image_and_fills_the_fields_on_another_device(self):
        server = self.start_server()
        a, account = self.device_a(server)
        a.fill("Account number for the code", account)
        a.click("button", "Show a join code")
        img = a.find("img", "Join code")
        self.assertTrue(a.session.execute("return arguments[0].complete && arguments[0].naturalWidth > 0;", img))
        self.assertTrue(img.attribute("src").startswith("blob:"))
        payload = a.session.execute("return document.querySelector('[aria-label=\"Join code text\"]').textContent;")
        a.find("timer", "Code lifetime")
        a.screenshot("device A: a join code")
        # What a scanner reads from the picture, as the window shows it, is the text beside it.
        png = os.path.join(self.artefacts, "join-code.png")
        a.scroll_to(img)
        shot = a.session.call("GET", f"/element/{img.id}/screenshot")
        with open(png, "wb") as f:
            f.write(base64.b64decode(shot))
        scanned = subprocess.run(["zbarimg", "--raw", "-q", png], capture_output=True, text=True, timeout=QUICK)
        self.assertEqual(scanned.stdout.strip(), payload)

        b = self.start_app(home=self.second_home())
        b.click("button", "Join an account from another device")
        b.fill("Join code text", payload)
        b.click("button", "Use code")
        b.find("status", "filled in from the code", exact=False)
        self.assertEqual(b.find("textbox", "Server address").dom_property("value"), server.url)
        # The code carries the number's canonical form: its characters without the prefix and dashes.
        self.assertEqual(b.find("textbox", "Account number").dom_property("value"),
                         account.removeprefix("KL-").replace("-", ""))
        b.screenshot("device B: fields from the code")
        # The same code issued 181 s ago is refused in words.
        fields = payload.split("|")
        stale = "|".join(fields[:-1] + [str(int(fields[-1]) - 181)])
        b.fill("Join code text", stale)
        b.click("button", "Use code")
        self.assertIn("too old", b.alert_text())
        b.screenshot("device B: a stale code")

    def test_failures_show_in_words_and_sync_comes_back(self):
        server = self.start_server()
        a, _ = self.device_a(server)
        a.click("button", "Sync now")
        self.wait_status(a, "up to date")
        # The server fails every pull: the error line keeps the last good sync.
        fault = server.cmd("fault_add", match={"route": "pull", "count": 0},
                           action={"kind": "status", "status": 500})["fault"]
        a.click("button", "Sync now")
        self.wait_status(a, "Sync failed")
        # A server that answers is never worded as this computer being
        # offline, and the last good sync is the minute this run recorded.
        self.assertIn("refused the request or answered with something Kelo cannot use", self.status(a))
        self.assertNotIn("offline", self.status(a))
        self.assertRegex(self.status(a), r"Last good sync: (?!never|between)")
        a.screenshot("sync: the server fails pulls")
        server.cmd("fault_clear", fault=fault)
        # The server goes away: the offline sentence.
        server.cmd("fault_add", match={"count": 0}, action={"kind": "reset"})
        a.click("button", "Sync now")
        self.wait_status(a, "offline")
        self.assertRegex(self.status(a), r"Last good sync: (?!never|between)")
        a.screenshot("sync: offline")
        server.cmd("fault_clear")
        a.click("button", "Sync now")
        self.wait_status(a, "up to date")

    def tor_program(self, with_tor):
        """A copy of the program in the test's directory, with the stand-in
        kelo-tor beside it (never the built one, which starts a real tor)."""
        where = os.path.join(self.home, "with-tor" if with_tor else "no-tor")
        os.makedirs(where, exist_ok=True)
        binary = os.path.join(where, "kelo-desktop")
        try:
            os.link(os.environ["KELO_DESKTOP"], binary)
        except OSError:
            shutil.copy2(os.environ["KELO_DESKTOP"], binary)
        if with_tor:
            with open(FAKE_TOR, encoding="utf-8") as f:
                script = f.read().replace("@VARIANT@", "ready")
            tor = os.path.join(where, "kelo-tor")
            with open(tor, "w", encoding="utf-8") as f:
                f.write(script)
            os.chmod(tor, 0o700)
        return binary

    def tor_state(self, app):
        return app.find("status", "Tor state").text

    def test_tor_starts_reaches_the_loopback_server_directly_and_its_setting_stays(self):
        server = self.start_server()
        app = self.start_app(binary=self.tor_program(with_tor=True))
        _, account = self.create_vault(app)
        self.enrol(app, server, account)
        switch = app.find("switch", "Send sync through Tor")
        self.assertFalse(switch.dom_property("checked"))
        self.assertIn("Tor is off", self.tor_state(app))
        app.click("switch", "Send sync through Tor")
        app._waiting(lambda: "Tor is ready" in self.tor_state(app), SLOW, "Tor ready")
        self.assertTrue(app.find("switch", "Send sync through Tor").dom_property("checked"))
        self.assertIn("on this computer and is reached directly", self.tor_state(app))
        app.screenshot("tor: ready, the server reached directly")
        app.click("button", "Sync now")
        self.wait_status(app, "up to date")

        # A restart keeps the setting.
        app = self.restart(app)
        app.find("heading", "Your vaults")
        app.all("button", within=app.all("listitem", within=app.find("list", "Vaults"))[0])[0].click()
        app.find("heading", "Unlock ", exact=False)
        app.fill("Password", PASSWORD)
        app.click("button", "Unlock")
        self.wait_until_open(app)
        self.open_sync_page(app)
        self.assertTrue(app.find("switch", "Send sync through Tor").dom_property("checked"))
        app._waiting(lambda: "Tor is ready" in self.tor_state(app), SLOW, "Tor ready after a restart")
        app.screenshot("tor: on after a restart")
        # Off: stopped.
        app.click("switch", "Send sync through Tor")
        app._waiting(lambda: "Tor is off" in self.tor_state(app), SLOW, "Tor off")
        self.assertFalse(app.find("switch", "Send sync through Tor").dom_property("checked"))

    def test_tor_without_its_helper_fails_in_words(self):
        app = self.start_app(binary=self.tor_program(with_tor=False))
        self.create_vault(app)
        self.open_sync_page(app)
        app.click("switch", "Send sync through Tor")
        app.wait_for_text(r"The Tor helper program \(kelo-tor\) is not installed", timeout=SLOW)
        app._waiting(lambda: "failed" in self.tor_state(app).lower(), SLOW, "Tor failed")
        app.screenshot("tor: no helper")
        # Off again: stopped, as the back end reports.
        app.click("switch", "Send sync through Tor")
        app._waiting(lambda: "Tor is off" in self.tor_state(app), SLOW, "Tor off")

    def test_a_local_reset_after_its_typed_confirmation_lists_every_note_as_unsynced(self):
        server = self.start_server()
        a, _ = self.device_a(server)
        a.click("button", "Notes")
        a.find("tree", "Notes")
        self.write_note(a, "First", "one")
        self.write_note(a, "Second", "two")
        self.open_sync_page(a)
        unsynced = self.reset_local(a)
        self.assertEqual(len(a.all("listitem", within=unsynced)), 2)
        a.screenshot("sync: every note unsynced after a reset")

    def test_a_pulled_note_leaves_no_text_in_memory_after_a_lock(self):
        server = self.start_server()
        a, account = self.device_a(server)
        a.click("button", "Notes")
        a.find("tree", "Notes")
        # Texts no other run writes: the notes typed on A only, the prompt on B.
        unopened = "pulled words " + secrets.token_hex(16)
        shown = "shown words " + secrets.token_hex(16)
        prompt = "asked words " + secrets.token_hex(16)
        self.write_note(a, "From A", unopened)
        self.write_note(a, "Shown on B", shown)
        self.sync_now(a)
        self.open_sync_page(a)
        b, _ = self.device_b(server, a, account)
        # B pulls both notes and shows one, and asks the assistant (which has
        # no model to answer with: the prompt reached the program all the
        # same). Neither text goes through WebDriver, which would leave copies
        # of its own in the program: the note is found on the screen by half
        # of it, the prompt typed at the keyboard.
        self.sync_now(b)
        b.click("button", "Notes")
        b.find("treeitem", "From A", timeout=SLOW)
        b.click("treeitem", "Shown on B", timeout=SLOW)
        b._waiting(lambda: b.session.execute(
            "return (document.querySelector('.cm-content')?.innerText ?? '').includes(arguments[0]);",
            shown.split()[-1]), SLOW, "the pulled note shown")
        b.click("button", "Assistant")
        b.find("heading", "Assistant", timeout=SLOW)
        b.find("textbox", "Prompt").click()
        b.type_at_the_keyboard(prompt)
        b._waiting(lambda: b.session.execute("return arguments[0].value.length;", b.find("textbox", "Prompt"))
                   == len(prompt), QUICK, "the prompt typed")
        b.click("button", "Ask")
        self.assertIn("No model is ready yet", b.alert_text(timeout=SLOW))
        pid = b.program_pid()
        pages = b.web_processes()
        self.assertTrue(pages, "no web process of kelo-desktop")
        for text in (shown, prompt):
            self.assertTrue(any(copies_of(p, text) for p in pages), "the scan does not find what the page showed")
        _vault.lock_by_button(self, b)
        b.screenshot("device B: locked after a pull")
        # What the page showed is gone with the web processes that showed the
        # vault (those there now are scanned too); the program's own memory
        # holds nothing of the note it never showed. (What crossed to the
        # page went through WebKit's own buffers in the program too, which
        # the program lets go to the system after the lock but cannot wipe.)
        # A copy was once seen in a worker thread's heap just as the lock
        # answered on a loaded machine; what stays after a few seconds is a
        # copy the lock left for good.
        def left():
            webs = sorted(set(pages) | set(b.web_processes()))
            return ([("kelo-desktop", where) for where in copies_of(pid, unopened)]
                    + [(f"web process {p}", what, where) for p in webs
                       for what, text in (("note", unopened), ("shown note", shown), ("prompt", prompt))
                       for where in copies_of(p, text)])
        found = left()
        settle = time.monotonic() + 20
        while found and time.monotonic() < settle:
            time.sleep(0.5)
            found = left()
        self.assertEqual(found, [], "text of the vault is left in the locked program's memory")
        # The screen after the lock is still the program's: B unlocks there.
        _vault.unlock_with_password(self, b, PASSWORD)


def copies_of(pid, text):
    """Where `text` lies in process `pid`, in UTF-8 (or Latin-1, as the
    page's script engine keeps such text) and in UTF-16."""
    return copies_in_process(pid, text.encode()) + copies_in_process(pid, text.encode("utf-16-le"))


PAGE = os.sysconf("SC_PAGE_SIZE")


def resident_spans(pid, start, end):
    """The parts of [start, end) of process `pid` that are in memory or
    swapped out: the script engine reserves tens of gigabytes it never
    touches, which a read would fault in page by page."""
    spans = []
    run = None
    zero = bytes(8 << 16)
    with open(f"/proc/{pid}/pagemap", "rb", 0) as pagemap:
        at = start
        while at < end:
            count = min((end - at) // PAGE, 1 << 16)
            pagemap.seek(at // PAGE * 8)
            entries = pagemap.read(count * 8)
            if len(entries) < count * 8:
                break
            if entries == zero[:count * 8]:
                if run:
                    spans.append(run)
                    run = None
            else:
                for i, entry in enumerate(memoryview(entries).cast("Q")):
                    page = at + i * PAGE
                    if entry >> 62:  # present or swapped
                        if run and run[1] == page:
                            run = (run[0], page + PAGE)
                        else:
                            if run:
                                spans.append(run)
                            run = (page, page + PAGE)
                    elif run:
                        spans.append(run)
                        run = None
            at += count * PAGE
    if run:
        spans.append(run)
    return spans


def copies_in_process(pid, needle):
    """Where `needle` lies in the readable memory of process `pid`, as
    (address, mapping) pairs."""
    found = []
    try:
        with open(f"/proc/{pid}/maps") as maps:
            lines = maps.readlines()
        mem = open(f"/proc/{pid}/mem", "rb", 0)
    except (FileNotFoundError, ProcessLookupError):
        return found  # the process has ended: it holds nothing
    with mem:
        for line in lines:
            span, perms = line.split()[:2]
            if not perms.startswith("r") or "[vvar" in line or "[vsyscall]" in line:
                continue
            start, end = (int(x, 16) for x in span.split("-"))
            try:
                spans = resident_spans(pid, start, end)
            except OSError:
                continue
            for start, end in spans:
                at = start
                tail = b""
                while at < end:
                    size = min(end - at, 1 << 20)
                    try:
                        mem.seek(at)
                        chunk = mem.read(size)
                    except OSError:
                        chunk, tail = b"", b""
                    window = tail + chunk
                    i = window.find(needle)
                    while i >= 0:
                        found.append((hex(at - len(tail) + i), line.strip()))
                        i = window.find(needle, i + 1)
                    # A copy across the edge is found in the next window, once.
                    tail = window[-(len(needle) - 1):] if len(needle) > 1 else b""
                    at += size
    return found


if __name__ == "__main__":
    unittest.main()
