"""People and shared vaults in the real program, against the loopback fake
sync server: a person account made, registered, locked and unlocked; an own
vault made shared; two people invited by identity code who accept on their
own programs (each its own home and its own Secret Service), open the
vault with a password of their own and write in it under their names; one
removed, after which the other still reads and writes and the removed one
keeps its old copy but gets nothing written since. And three members, one
out of reach across a removal and writing meanwhile: every kept member ends
reading and writing every note, on a server that refuses no retired id."""

import os
import unittest

from kelo_e2e import KEY_BACKSPACE, KEY_CONTROL, QUICK, SLOW, KeloTestCase, wait_until
import test_notes_flows
import test_sync_flows
import test_vault_flows

PASSWORD = test_vault_flows.PASSWORD

MEMBER_PASSWORD = "a member's own passphrase"


class SharingFlows(KeloTestCase):
    # The steps of the vault, notes and sync flows (borrowed, so that their
    # own flows do not run again here).
    create_vault = test_vault_flows.VaultFlows.create_vault
    label_of = staticmethod(test_vault_flows.VaultFlows.label_of)
    wait_until_open = staticmethod(test_vault_flows.VaultFlows.wait_until_open)
    write_note = test_notes_flows.NotesFlows.write_note
    type_in_editor = test_notes_flows.NotesFlows.type_in_editor
    wait_saved = staticmethod(test_notes_flows.NotesFlows.wait_saved)
    editor_text = staticmethod(test_notes_flows.NotesFlows.editor_text)
    start_server = test_sync_flows.SyncFlows.start_server
    status = staticmethod(test_sync_flows.SyncFlows.status)
    wait_status = test_sync_flows.SyncFlows.wait_status
    open_sync_page = test_sync_flows.SyncFlows.open_sync_page
    set_server = test_sync_flows.SyncFlows.set_server
    enrol = test_sync_flows.SyncFlows.enrol
    sync_now = test_sync_flows.SyncFlows.sync_now
    wait_editor_has = test_sync_flows.SyncFlows.wait_editor_has

    # ---- steps ----------------------------------------------------------------

    def program(self, home=None):
        return self.start_app(home=home or self.second_home(), own_bus=True)

    @staticmethod
    def says(app, label, text, timeout=SLOW):
        """Waits until the status line named `label` shows `text`."""
        app._waiting(lambda: any(text in el.text for el in app.all("status", label)), timeout,
                     f"“{label}” saying “{text}”")

    def go(self, app, page, heading=None):
        app.click("button", page)
        app.find("heading", heading or page)

    def make_person(self, app, who):
        """Person page: a person account made (its phrase shown once and
        confirmed) and registered; returns the phrase and the identity code."""
        self.go(app, "Person", "Person account")
        self.says(app, "Person account status", "This device has no person account.", QUICK)
        app.screenshot(f"{who}: person, none yet")
        app.click("button", "Create a person account")
        phrase_list = app.find("list", "Person recovery phrase", timeout=SLOW)
        phrase = " ".join(item.text.strip() for item in app.all("listitem", within=phrase_list))
        self.assertEqual(len(phrase.split()), 24, phrase)
        app.screenshot(f"{who}: person recovery phrase")
        self.assertFalse(app.find("button", "Continue").enabled, "Continue before the phrase is written down")
        app.click("checkbox", "I have written down the person recovery phrase")
        app.click("button", "Continue")
        app.gone("list", "Person recovery phrase")
        self.assertNotIn(phrase, app.text())
        self.says(app, "Person account status", "not registered with a sync server yet, and unlocked")
        app.fill("Person recovery phrase", phrase)
        app.click("button", "Register")
        self.says(app, "Person account status", "Your person account is registered with the sync server and unlocked.")
        app.find("status", "Your person account is registered with the sync server.", timeout=SLOW)
        app.wait_for_text(r"Fingerprint: [0-9a-f]{4} [0-9a-f]{4}", timeout=SLOW)
        code = app.find("textbox", "Identity code").dom_property("value")
        self.assertTrue(code.startswith("KELO-PERSON-1:"), code[:40])
        app.screenshot(f"{who}: person registered")
        return phrase, code

    def paste_code(self, source, target, field):
        """The identity code copied on `source` (its Person page), pasted into
        `field` on `target`, as a person passes it along."""
        code = source.find("textbox", "Identity code").dom_property("value")
        source.click("button", "Copy identity code")
        source.find("status", "Copied.")
        el = target.find("textbox", field)
        target.scroll_to(el)
        el.click()
        if el.dom_property("value"):
            target.press(KEY_CONTROL, "a")
            target.press(KEY_BACKSPACE)
        target.press(KEY_CONTROL, "v")
        target._waiting(lambda: el.dom_property("value").strip() == code, QUICK, f"the code pasted into “{field}”")

    def member(self, server, owner, who, name):
        """A second program with a home and Secret Service of its own: a vault
        of its own to reach the Sync page, the server set, a person made."""
        app = self.program()
        self.create_vault(app)
        self.open_sync_page(app)
        self.set_server(app, server.url)
        phrase, code = self.make_person(app, who)
        return app, phrase, code

    def invite(self, owner, member, who):
        """The owner invites the member by the identity code it pasted."""
        self.go(member, "Person", "Person account")
        self.go(owner, "Sharing")
        # The code is checked before it is sent.
        owner.fill("Their identity code", "KELO-PERSON-1:not-a-code")
        owner.click("button", "Invite")
        self.assertIn("incomplete or damaged", owner.alert_text())
        self.paste_code(member, owner, "Their identity code")
        owner.click("button", "Invite")
        owner.find("status", "The invitation was sent.", exact=False, timeout=SLOW)
        sent = owner.find("list", "Invitations sent", timeout=SLOW)
        owner.screenshot(f"owner: {who} invited")
        return sent

    def accept(self, owner, member, phrase, who):
        """The member's Invitations: accepted with the owner's identity code,
        its person phrase and a password of its own for the vault; the shared
        vault opens with that password."""
        self.go(member, "Person", "Person account")
        member.click("button", "Refresh invitations")
        self.accept_and_join(owner, member, phrase, who)
        member.click("button", "Open the shared vault")
        member.find("heading", "Unlock", exact=False)
        member.wait_for_text("A shared vault", timeout=SLOW)
        member.fill("Password", "not the password")
        member.click("button", "Unlock")
        self.assertIn("does not open this vault", member.alert_text(timeout=SLOW))
        member.screenshot(f"{who}: shared vault, a wrong password")
        member.fill("Password", MEMBER_PASSWORD)
        member.click("button", "Unlock")
        member.find("navigation", "Sidebar", timeout=SLOW)

    def accept_and_join(self, owner, member, phrase, who):
        """The invitation listed on the member's Person page, accepted with
        the owner's identity code, its person phrase and a password of its
        own for the vault."""
        member.click("button", "Accept…", timeout=SLOW)
        member.screenshot(f"{who}: an invitation")
        self.go(owner, "Person", "Person account")
        self.paste_code(owner, member, "Owner's identity code")
        member.fill("Person recovery phrase", phrase)
        member.fill("Password for this vault on this device", MEMBER_PASSWORD)
        member.fill("Repeat the password", MEMBER_PASSWORD)
        member.click("button", "Accept and join")
        member.find("status", "You joined the shared vault.", exact=False, timeout=SLOW)
        member.screenshot(f"{who}: joined")

    def set_name(self, app, name, who):
        self.go(app, "Sharing")
        app.find("list", "Members", timeout=SLOW)
        app.fill("Display name", name)
        app.click("button", "Save name")
        app.find("status", "Your name in this vault is saved.", timeout=SLOW)
        app.find("listitem", f"{name} (you)", exact=False, timeout=SLOW)
        app.screenshot(f"{who}: sharing, named")

    def shared_vault(self, server, vault_name=None):
        """The owner's program: a vault enrolled, a person made, the vault
        made shared under the owner's name (and named `vault_name` as it is
        shared, when given)."""
        owner = self.program(self.home)
        _, account = self.create_vault(owner)
        self.enrol(owner, server, account)
        self.make_person(owner, "owner")
        self.go(owner, "Sharing")
        if vault_name is not None:
            owner.fill("The vault's name", vault_name)
        owner.fill("Your name in this vault", "Olga")
        owner.click("button", "Make this vault shared")
        owner.find("list", "Members", timeout=SLOW)
        return owner

    @staticmethod
    def devices(server):
        """Every device the server knows, of a vault account or a person."""
        dump = server.cmd("dump")
        return ({d for a in dump["accounts"].values() for d in a["devices"]} |
                {d for devices in dump["persons"].values() for d in devices})

    def sync(self, app):
        self.open_sync_page(app)
        self.sync_now(app)

    def open_note(self, app, title, text):
        app.click("button", "Notes")
        app.find("tree", "Notes")
        app._waiting(lambda: app.shows("treeitem", title), SLOW, f"the note “{title}” in the list")
        app.click("treeitem", title)
        self.wait_editor_has(app, text)

    def sync_until_note(self, app, title, text):
        """Syncs and looks in the notes list, until the note is there."""
        def there():
            self.sync(app)
            app.click("button", "Notes")
            app.find("tree", "Notes")
            return app.shows("treeitem", title)
        wait_until(there, SLOW, what=f"the note “{title}” after a sync")
        self.open_note(app, title, text)

    # ---- the flows --------------------------------------------------------------

    def test_a_person_is_made_registered_locked_unlocked_and_a_vault_made_shared(self):
        server = self.start_server()
        owner = self.program(self.home)
        _, account = self.create_vault(owner)
        self.enrol(owner, server, account)
        phrase, _ = self.make_person(owner, "owner")

        # Locked, the identity code goes; a wrong phrase says so; the right one unlocks.
        owner.click("button", "Lock person account")
        self.says(owner, "Person account status", "registered with the sync server and locked")
        owner.gone("textbox", "Identity code")
        owner.fill("Person recovery phrase", "abandon " * 23 + "zoo")
        owner.click("button", "Unlock person account")
        self.assertIn("does not open your person account", owner.alert_text(timeout=SLOW))
        owner.screenshot("owner: person locked, a wrong phrase")
        owner.fill("Person recovery phrase", phrase)
        owner.click("button", "Unlock person account")
        self.says(owner, "Person account status", "registered with the sync server and unlocked")
        owner.find("textbox", "Identity code")

        # The Sync page's checks: the vault is on the server; the doctor's findings.
        self.open_sync_page(owner)
        self.says(owner, "Published state", "This vault is on the sync server")
        owner.scroll_to(owner.find("list", "Vault doctor", timeout=SLOW))
        owner.screenshot("owner: sync checks")

        # Sharing explains what changes before it starts, then makes the vault shared.
        self.go(owner, "Sharing")
        owner.find("heading", "Share this vault", timeout=SLOW)
        owner.wait_for_text("It cannot be made an own vault again", timeout=SLOW)
        owner.screenshot("owner: sharing, before")
        owner.fill("Your name in this vault", "Olga")
        owner.click("button", "Make this vault shared")
        owner.find("status", "This vault is now shared.", exact=False, timeout=SLOW)
        members = owner.find("list", "Members", timeout=SLOW)
        owner.find("listitem", "Olga (you)", exact=False, within=members, timeout=SLOW)
        self.assertIn("Owner", members.text)
        owner.screenshot("owner: sharing, shared")

        # With the person locked and no vault open, a new vault cannot be made
        # in its name: the create screen offers the unlock, which works there.
        self.go(owner, "Person", "Person account")
        owner.click("button", "Lock person account")
        self.says(owner, "Person account status", "registered with the sync server and locked")
        owner.click("button", "Lock")
        owner.click("button", "Other vaults", timeout=SLOW)
        owner.find("heading", "Your vaults")
        owner.click("button", "Create a new vault")
        owner.fill("Password", PASSWORD)
        owner.fill("Repeat password", PASSWORD)
        owner.click("button", "Create vault")
        self.assertIn("person account is locked", owner.alert_text(timeout=SLOW))
        owner.screenshot("create: the person account is locked")
        owner.click("button", "Unlock person account")
        owner.find("heading", "Person account")
        owner.fill("Person recovery phrase", phrase)
        owner.click("button", "Unlock person account")
        self.says(owner, "Person account status", "registered with the sync server and unlocked")
        owner.screenshot("person account, from the vault list")
        owner.click("button", "Back")
        owner.click("button", "Create a new vault")
        owner.fill("Password", PASSWORD)
        owner.fill("Repeat password", PASSWORD)
        owner.click("button", "Create vault")
        owner.find("navigation", "Sidebar", timeout=SLOW)

    def test_two_members_invited_write_under_their_names_and_one_removed_keeps_only_the_old(self):
        server = self.start_server()
        owner = self.shared_vault(server)

        mira, mira_phrase, mira_code = self.member(server, owner, "mira", "Mira")
        cato, cato_phrase, cato_code = self.member(server, owner, "cato", "Cato")
        sent = self.invite(owner, mira, "mira")
        self.assertIn("waiting for an answer", sent.text)
        flip = lambda c: "1" if c == "0" else "0"

        # A damaged copy of Cato's code taken first (one digit of his ML-DSA
        # key changed): nothing tells it from his own, so it is sent; his own
        # code then takes its place, and Cato is shown one invitation, which
        # opens.
        prefix, cato_person, kem, ed, mldsa = cato_code.strip().split(":")
        invites_to_cato = lambda: [i for i in server.cmd("dump")["invites"].values() if i["recipient"] == cato_person]
        owner.fill("Their identity code", ":".join([prefix, cato_person, kem, ed, mldsa[:-1] + flip(mldsa[-1])]))
        owner.click("button", "Invite")
        wait_until(lambda: len(invites_to_cato()) == 1, SLOW, what="the damaged copy's invitation on the server")
        self.invite(owner, cato, "cato")
        wait_until(lambda: len(invites_to_cato()) == 2, SLOW, what="the invitation of Cato's own code on the server")
        self.go(cato, "Person", "Person account")
        cato.click("button", "Refresh invitations")
        cato.find("button", "Accept…", timeout=SLOW)
        self.assertEqual(len(cato.all("button", "Accept…")), 1)
        cato.screenshot("cato: one invitation after a damaged copy")

        self.accept(owner, mira, mira_phrase, "mira")
        self.accept(owner, cato, cato_phrase, "cato")
        self.set_name(mira, "Mira", "mira")
        self.set_name(cato, "Cato", "cato")

        # Each writes; each reads the others' notes.
        owner.click("button", "Notes")
        owner.find("tree", "Notes")
        self.write_note(owner, "From Olga", "written by the owner")
        self.sync(owner)
        self.sync_until_note(mira, "From Olga", "written by the owner")
        self.write_note(mira, "From Mira", "written by a member")
        self.sync(mira)
        self.sync_until_note(owner, "From Mira", "written by a member")
        # Who wrote what: the note's history names the member.
        owner.note_action("History", timeout=SLOW)
        # The pulled note is known by its title: the back end indexed it.
        owner.find("heading", "History of From Mira", timeout=SLOW)
        versions = owner.find("list", "Versions")
        wait_until(lambda: any("by Mira" in e.text for e in owner.all("button", within=versions)), SLOW,
                   what="a version by Mira")
        owner.screenshot("owner: history names the member")
        # The owner's own versions carry her name too, on her device and on Mira's.
        for app, who in ((owner, "owner"), (mira, "mira")):
            self.open_note(app, "From Olga", "written by the owner")
            app.note_action("History", timeout=SLOW)
            app.find("heading", "History of From Olga", timeout=SLOW)
            versions = app.find("list", "Versions")
            wait_until(lambda: any("by Olga" in e.text for e in app.all("button", within=versions)), SLOW,
                       what=f"a version by Olga on {who}'s device")
            app.screenshot(f"{who}: history names the owner")
        self.sync_until_note(cato, "From Mira", "written by a member")
        cato.screenshot("cato: Mira's note")

        # The owner's member list names all three.
        self.go(owner, "Sharing")
        members = owner.find("list", "Members", timeout=SLOW)
        wait_until(lambda: "Mira" in members.text and "Cato" in members.text, SLOW, what="the members named")
        owner.screenshot("owner: three members")
        # Damaged copies of Mira's code (her keys under another person id;
        # one digit of a signing key changed), now that she has joined and
        # named herself, are refused before anything is sent.
        prefix, person, kem, ed, mldsa = mira_code.strip().split(":")
        waiting = len(server.cmd("dump")["invites"])
        for damaged in (":".join([prefix, flip(person[0]) + person[1:], kem, ed, mldsa]),
                        ":".join([prefix, person, kem, ed, mldsa[:-1] + flip(mldsa[-1])])):
            owner.fill("Their identity code", damaged)
            owner.click("button", "Invite")
            owner._waiting(lambda: any("does not match a member" in a.text for a in owner.all("alert")), SLOW,
                           "the damaged code refused")
            self.assertEqual(len(server.cmd("dump")["invites"]), waiting)
        owner.screenshot("owner: a damaged identity code refused")
        members = owner.find("list", "Members")
        self.assertIn("Mira", members.text)
        self.assertIn("Cato", members.text)
        # The devices writing into the vault, each under its member's name.
        def devices_named():
            owner.click("button", "Refresh the devices")
            shown = owner.all("list", "Devices of this vault")
            return bool(shown) and all(n in shown[0].text for n in ("Mira", "Cato"))
        wait_until(devices_named, SLOW, what="the vault's devices under the members' names")
        owner.session.execute("arguments[0].scrollIntoView({block: 'center'});", owner.find("list", "Devices of this vault"))
        owner.screenshot("owner: the devices of the vault")

        # Removing Cato: the confirmation says what happens; the vault is re-keyed.
        owner.click("button", "Remove Cato")
        confirm = owner.find("alertdialog", "Remove a member")
        for words in ("re-keyed", "keeps the notes already on their devices", "out of their reach"):
            self.assertIn(words, confirm.text)
        owner.screenshot("owner: remove a member")
        owner.click("button", "Remove and re-key")
        self.says(owner, "Removal", "Cato was removed. The vault was re-keyed")
        owner.gone("button", "Remove Cato")
        owner.screenshot("owner: a member removed")

        # After the removal: the owner writes; Mira still reads and writes.
        owner.click("button", "Notes")
        owner.find("tree", "Notes")
        self.write_note(owner, "After removal", "for the remaining members")
        self.sync(owner)
        self.sync_until_note(mira, "After removal", "for the remaining members")
        self.write_note(mira, "Mira again", "still a member")
        self.sync(mira)
        self.sync_until_note(owner, "Mira again", "still a member")
        mira.screenshot("mira: after the removal")

        # Cato keeps what it had and gets nothing written since.
        self.open_sync_page(cato)
        cato.click("button", "Sync now")
        # The server no longer takes it as a member: told so, not sent to enrol again.
        self.wait_status(cato, "no longer takes you as a member")
        self.assertNotIn("Enrol", self.status(cato))
        self.go(cato, "Sharing")
        ended = cato.find("status", "Membership ended", timeout=SLOW)
        self.assertIn("ask the owner for a new invitation", ended.text)
        cato.screenshot("cato: told the membership ended")
        cato.click("button", "Notes")
        cato.find("tree", "Notes")
        self.open_note(cato, "From Mira", "written by a member")
        self.assertFalse(cato.shows("treeitem", "After removal"))
        self.assertFalse(cato.shows("treeitem", "Mira again"))
        cato.screenshot("cato: removed, the old notes kept")

        # Mira opens the shared vault with a PIN of its own from now on; a
        # wrong one says how many tries are left.
        self.go(mira, "Sharing")
        mira.find("list", "Members", timeout=SLOW)
        mira.fill("New PIN", "246810")
        mira.fill("Repeat the PIN", "246810")
        mira.click("button", "Change to this PIN")
        mira.find("status", "This vault now opens with the new PIN on this device.", timeout=SLOW)
        mira.click("button", "Lock")
        mira.fill("PIN", "135790", timeout=SLOW)
        mira.click("button", "Unlock")
        self.assertIn("PIN does not open", mira.alert_text(timeout=SLOW))
        mira.wait_for_text("4 attempts left", timeout=SLOW)
        mira.screenshot("mira: shared vault, a wrong PIN")
        mira.fill("PIN", "246810")
        mira.click("button", "Unlock")
        mira.find("navigation", "Sidebar", timeout=SLOW)
        self.open_note(mira, "Mira again", "still a member")

    def test_an_invitation_says_what_is_known_and_a_vault_joined_here_is_opened_named_and_synced_as_a_members(self):
        server = self.start_server()
        # The vault made without a name is named as it is shared: the name
        # its members will see it by.
        owner = self.shared_vault(server, "Team notes")

        mira = self.program()
        self.create_vault(mira, name="Mira's own")
        self.open_sync_page(mira)
        self.set_server(mira, server.url)
        phrase, _ = self.make_person(mira, "mira")
        self.invite(owner, mira, "mira")
        # Her own vault, never enrolled, waits for no one's approval, though
        # she registered and an invitation came.
        self.wait_status(mira, "not set up for this vault")

        # The server out of reach: the refusal alone, no word on what is there.
        server.cmd("fault_add", match={"count": 0}, action={"kind": "reset"})
        mira.click("button", "Refresh invitations")
        self.assertIn("could not reach the sync server", mira.alert_text(timeout=SLOW))
        self.assertNotIn("No invitation is addressed to you", mira.text())
        mira.screenshot("mira: invitations, the server out of reach")
        server.cmd("fault_clear")
        mira.click("button", "Refresh invitations")
        waiting = mira.find("listitem", "waiting for your answer", exact=False, timeout=SLOW)
        # The listing names no sender: none is claimed for it.
        self.assertNotIn("from its owner", waiting.text)
        self.assertIn("identity code", waiting.text)
        self.accept_and_join(owner, mira, phrase, "mira")
        # Joining opened the shared vault in place of her own: the window follows.
        mira._waiting(lambda: "Unlocked: Mira's own" not in mira.text(), QUICK, "her own vault no longer named open")
        # Joined here: said so, and opening is all it offers.
        joined = mira.find("listitem", "you joined this shared vault, and it is on this device", exact=False, timeout=SLOW)
        # Who shared it, as far as the acceptance checked: the owner's code, short.
        self.assertIn("identity code is KELO-PERSON-1:", joined.text)
        self.assertFalse(mira.shows("button", "Join on this device…"))
        self.assertEqual(len(mira.all("button", "Open the shared vault")), 1)
        mira.screenshot("mira: joined here")
        mira.click("button", "Open the shared vault")
        mira.fill("Password", MEMBER_PASSWORD, timeout=SLOW)
        mira.click("button", "Unlock")
        mira.find("navigation", "Sidebar", timeout=SLOW)

        # The member vault's Sync page: no terms, no enrolment.
        self.open_sync_page(mira)
        mira.wait_for_text("syncs through your person account", timeout=SLOW)
        self.assertFalse(mira.shows("button", "Accept the beta terms"))
        self.assertFalse(mira.shows("button", "Enrol"))
        mira.screenshot("mira: the Sync page of a member's vault")

        # The owner's list, open before Mira names herself, follows by itself.
        self.go(owner, "Sharing")
        members = owner.find("list", "Members", timeout=SLOW)
        wait_until(lambda: "name not received yet" in members.text, QUICK, what="a member not named yet")
        owner.screenshot("owner: a member, name not received yet")
        self.set_name(mira, "Mira", "mira")
        self.sync(mira)
        wait_until(lambda: "Mira" in owner.find("list", "Members").text, 90, what="Mira's name, with no Sync now")
        owner.screenshot("owner: the member named")

        # The vault list names the shared vault as its owner did.
        mira.click("button", "Lock")
        mira.click("button", "Other vaults", timeout=SLOW)
        wait_until(lambda: mira.shows("button", "Team notes"), QUICK, what="the shared vault by its name")
        mira.screenshot("mira: the vault list")

    def test_a_member_away_across_a_removal_comes_back_and_every_kept_member_reads_and_writes(self):
        # A server that serves the retired ids as any other: nothing but the
        # programs keeps old-key copies out.
        server = self.start_server({"retired_ids_gone": False})
        owner = self.shared_vault(server)

        owner.click("button", "Notes")
        owner.find("tree", "Notes")
        self.write_note(owner, "From Olga", "written before the removal")
        self.sync(owner)
        apps, joined = {}, {}
        for who, name in (("mira", "Mira"), ("dara", "Dara"), ("cato", "Cato")):
            before = self.devices(server)
            app, phrase, _ = self.member(server, owner, who, name)
            self.invite(owner, app, who)
            self.accept(owner, app, phrase, who)
            self.set_name(app, name, who)
            self.sync_until_note(app, "From Olga", "written before the removal")
            joined[who] = self.devices(server) - before
            apps[who] = app
        mira, dara, cato = apps["mira"], apps["dara"], apps["cato"]
        self.assertTrue(joined["dara"], "Dara's device on the server")

        # Dara goes out of reach: the server answers nothing her device asks.
        for device in joined["dara"]:
            server.cmd("fault_add", match={"device": device, "count": 0}, action={"kind": "status", "status": 503})
        self.write_note(dara, "Dara, away", "written out of reach")
        dara.screenshot("dara: a note written out of reach")
        # Mira's last note before the removal: the owner has not pulled it.
        self.write_note(mira, "Mira, just before", "pushed before the removal")
        self.sync(mira)

        self.go(owner, "Sharing")
        members = owner.find("list", "Members", timeout=SLOW)
        wait_until(lambda: all(n in members.text for n in ("Mira", "Dara", "Cato")), SLOW, what="the members named")
        owner.click("button", "Remove Cato")
        owner.find("alertdialog", "Remove a member")
        owner.click("button", "Remove and re-key")
        self.says(owner, "Removal", "Cato was removed. The vault was re-keyed")
        owner.screenshot("owner: Cato removed, Dara away")

        owner.click("button", "Notes")
        owner.find("tree", "Notes")
        self.write_note(owner, "After removal", "for the kept members")
        self.sync(owner)
        self.sync_until_note(mira, "After removal", "for the kept members")
        self.write_note(mira, "Mira, after", "a kept member writes")
        self.sync(mira)

        # Dara comes back: her first cycle follows the re-key before it sends
        # her note written away.
        # All her routes at once: one still refused would be a flapping
        # network, not her return.
        server.cmd("fault_clear")
        self.sync_until_note(dara, "After removal", "for the kept members")
        self.write_note(dara, "Dara, after", "back in reach")
        self.sync(dara)
        dara.screenshot("dara: back after the removal")

        # Every kept member reads every note.
        every = {"From Olga": "written before the removal", "Dara, away": "written out of reach",
                 "Mira, just before": "pushed before the removal", "After removal": "for the kept members",
                 "Mira, after": "a kept member writes", "Dara, after": "back in reach"}
        for who, app in (("owner", owner), ("mira", mira), ("dara", dara)):
            for title, text in every.items():
                self.sync_until_note(app, title, text)
            app.screenshot(f"{who}: every note")

        # Cato is refused and gets nothing written since.
        self.open_sync_page(cato)
        cato.click("button", "Sync now")
        self.wait_status(cato, "no longer takes you as a member")
        cato.click("button", "Notes")
        cato.find("tree", "Notes")
        for title in ("After removal", "Mira, after", "Dara, after", "Dara, away"):
            self.assertFalse(cato.shows("treeitem", title), title)
        cato.screenshot("cato: removed")

        # No program broke the server's rules on the way.
        self.assertEqual(server.cmd("dump")["violations"], [])


if __name__ == "__main__":
    unittest.main()
