"""Backups, restore and import in the real program, as a person does them:
a backup saved through the save dialog, its notes read by the importer with
the vault's password, checked and restored beside its own vault into a new
vault that unlocks with its password and shows the notes; a scheduled
backup run when its day has passed (the schedule's times moved back, as the
schedule's own tests move its clock), the oldest trimmed to the number
kept; a folder of notes imported after its preview names the note whose
name is taken and the file left out."""

import glob
import json
import os
import unittest

from kelo_e2e import KEY_ENTER, QUICK, SLOW, KeloTestCase
import test_notes_flows
import test_vault_flows

PASSWORD = test_vault_flows.PASSWORD
_vault = test_vault_flows.VaultFlows
_notes = test_notes_flows.NotesFlows
DAY_MS = 24 * 3600 * 1000


class BackupFlows(KeloTestCase):
    create_vault = _vault.create_vault
    lock_by_button = _vault.lock_by_button
    unlock_with_password = _vault.unlock_with_password
    wait_until_open = staticmethod(_vault.wait_until_open)
    label_of = staticmethod(_vault.label_of)
    write_note = _notes.write_note
    type_in_editor = _notes.type_in_editor
    wait_saved = staticmethod(_notes.wait_saved)

    def page(self, app, name):
        app.click("button", name)
        app.find("heading", name)

    def test_back_up_through_the_dialog_and_restore_into_a_new_vault(self):
        app = self.start_app()
        self.create_vault(app, name="Garden")
        self.write_note(app, "Seeds", "Sow the beans in May")

        self.page(app, "Backups")
        out = os.path.join(self.home, "saved")
        os.makedirs(out)
        target = os.path.join(out, "garden.kelo-backup")
        app.click("button", "Back up now…")
        app.answer_file_dialog("Save a backup of this vault", target, "backup: the save dialog")
        app.find("status", "The backup holds 1 note", exact=False, timeout=SLOW)
        app.screenshot("backup: written")
        # Published whole: the file alone, nothing half-written beside it.
        self.assertEqual(os.listdir(out), ["garden.kelo-backup"])

        # A second one cancelled in the dialog writes nothing.
        app.click("button", "Back up now…")
        app.cancel_file_dialog("Save a backup of this vault")
        self.assertEqual(os.listdir(out), ["garden.kelo-backup"])

        # The importer reads the backup with its own password: its note is shown, its name taken here.
        self.page(app, "Import")
        app.click("button", "Import from a backup…")
        app.answer_file_dialog("Choose a backup to import from", target, "import: the backup")
        app.fill("Password of the backed-up vault", "not the password")
        app.click("button", "Open the backup")
        self.assertIn("does not open this backup", app.alert_text(timeout=SLOW))
        app.fill("Password of the backed-up vault", PASSWORD)
        app.click("button", "Open the backup")
        preview = app.find("status", "Import preview", timeout=SLOW)
        self.assertIn("1 note will be imported from garden.kelo-backup. 1 has a name already taken", preview.text)
        app.screenshot("import: a backup's notes")
        app.click("button", "Cancel")

        app.click("button", "Switch vault")
        app.click("button", "Restore a backup")
        app.find("heading", "Restore a backup")
        app.click("button", "Choose a backup…")
        app.answer_file_dialog("Choose a backup to restore", target, "restore: the open dialog")
        # What it holds, before anything is written.
        app.fill("Password of the backed-up vault", PASSWORD)
        app.click("button", "Check the backup")
        app.find("status", "The password opens this backup. It holds 1 note.", timeout=SLOW)
        app.click("button", "Restore")
        # The vault in it is the one open here: restored beside it, never over it.
        app.wait_for_text(r"on this device already", timeout=SLOW)
        app.screenshot("restore: the vault is here already")
        app.click("button", "Restore as a second vault")
        app.find("status", "Restored 1 note", exact=False, timeout=SLOW)
        app.screenshot("restore: done")
        vaults = glob.glob(os.path.join(self.home, ".local", "share", "*", "vaults", "*", "vault.meta"))
        self.assertEqual(len(vaults), 2, vaults)

        app.click("button", "Unlock the restored vault")
        app.find("heading", "Unlock ", exact=False)
        app.fill("Password", "not the password")
        app.click("button", "Unlock")
        self.assertIn("password", app.alert_text(timeout=SLOW))
        self.unlock_with_password(app, PASSWORD)
        app.find("treeitem", "Seeds", timeout=SLOW)
        app.screenshot("restore: the restored vault open")
        app.click("button", "Switch vault")
        self.assertEqual(len(app.all("listitem", within=app.find("list", "Vaults"))), 2)

    def test_a_scheduled_backup_runs_when_its_day_has_passed(self):
        app = self.start_app()
        self.create_vault(app)
        self.page(app, "Backups")
        folder = os.path.join(self.home, "scheduled")
        os.makedirs(folder)
        last = app.find("status", "Last scheduled backup", timeout=SLOW)
        app._waiting(lambda: last.text == "No scheduled backup has run yet.", QUICK, "the schedule read")
        app.click("checkbox", "Back this vault up on a schedule")
        app.find("paragraph", "Choose a folder: no backup runs until one is chosen.")
        self.assertEqual(os.listdir(folder), [])

        app.click("button", "Choose folder…")
        app.answer_file_dialog("Choose the folder for scheduled backups", folder, "schedule: the folder")
        # Never run before: due at once.
        app.wait_for_text(r"The last scheduled backup succeeded", timeout=SLOW)
        first = app.find("list", "Backups found")
        self.assertEqual(len(app.all("listitem", within=first)), 1)
        [first_name] = os.listdir(folder)
        app.fill("Backups to keep", "1")
        app.press(KEY_ENTER)
        app.screenshot("schedule: one backup")

        # Not due again the same day: a lock and an unlock write nothing.
        self.lock_by_button(app)
        self.unlock_with_password(app, PASSWORD)
        self.page(app, "Backups")
        app.find("list", "Backups found", timeout=SLOW)
        self.assertEqual(os.listdir(folder), [first_name])

        # The day passes.
        [store] = glob.glob(os.path.join(self.home, ".local", "share", "*", "vaults", "backup-schedule.json"))
        with open(store) as f:
            doc = json.load(f)
        [entry] = doc["schedules"]
        self.assertEqual(entry["retention_n"], 1)
        for key in ("last_scheduled_success_at", "last_backup_attempt_at"):
            entry[key] -= 2 * DAY_MS
        with open(store, "w") as f:
            json.dump(doc, f)

        self.lock_by_button(app)
        self.unlock_with_password(app, PASSWORD)
        self.page(app, "Backups")
        # The new one written, the oldest past the number kept deleted.
        app._waiting(lambda: len(os.listdir(folder)) == 1 and os.listdir(folder) != [first_name], SLOW,
                     "the second backup to replace the first")
        app.wait_for_text(r"The last scheduled backup succeeded")
        found = app.find("list", "Backups found")
        app._waiting(lambda: [i.text for i in app.all("listitem", within=found)] and
                     os.listdir(folder)[0] in app.all("listitem", within=found)[0].text, QUICK, "the list to follow")
        app.screenshot("schedule: the next day's backup")

    def test_import_a_folder_with_a_name_taken(self):
        app = self.start_app()
        # No vault yet: the first screen offers the folder, the vault is made first.
        app.find("heading", "Welcome to Kelo")
        folder = os.path.join(self.home, "Garden")
        os.makedirs(os.path.join(folder, "beds"))
        with open(os.path.join(folder, "Seeds.md"), "w") as f:
            f.write("Sow the beans in May\n")
        with open(os.path.join(folder, "beds", "North.md"), "w") as f:
            f.write("# North bed\nKale\n")
        with open(os.path.join(folder, "photo.jpg"), "wb") as f:
            f.write(b"\xff\xd8\xff")
        app.click("button", "Open an existing folder of notes")
        self.create_vault(app, from_welcome=False)
        app.find("heading", "Import", timeout=SLOW)

        app.click("button", "Import a folder…")
        app.answer_file_dialog("Choose a folder of notes to import", folder, "import: the folder")
        preview = app.find("status", "Import preview", timeout=SLOW)
        self.assertIn("2 notes will be imported into the folder Garden", preview.text)
        self.assertIn("1 file is left out", preview.text)
        app.find("listitem", f"{folder}/photo.jpg: it is not a markdown file")
        app.screenshot("import: the preview")
        app.click("button", "Import the notes")
        app.wait_for_text(r"Imported 2 notes into the folder Garden\. 1 file was not imported\.", timeout=SLOW)
        app.screenshot("import: done")

        # Again: both names are taken now, and can be left out.
        app.click("button", "Import a folder…")
        app.answer_file_dialog("Choose a folder of notes to import", folder, "import: the folder again")
        preview = app.find("status", "Import preview", timeout=SLOW)
        self.assertIn("2 have names already taken", preview.text)
        app.find("listitem", "Garden/Seeds (the name is taken", exact=False)
        app.click("checkbox", "Leave out the notes whose name is taken")
        app.click("button", "Import the notes")
        app.wait_for_text(r"Imported 0 notes into the folder Garden\. 2 notes whose names were taken were left out\.")

        app.click("button", "Notes")
        app.find("treeitem", "Seeds", timeout=SLOW)
        app.find("treeitem", "North bed")
        self.assertEqual(len(app.invoke("notes", "note_list")["ok"]), 2)
        app.screenshot("import: the notes")
        # The folder chosen twice stays out of the desktop's recently used list.
        recent = os.path.join(self.home, ".local", "share", "recently-used.xbel")
        listed = ""
        if os.path.exists(recent):
            with open(recent, encoding="utf-8") as f:
                listed = f.read()
        self.assertNotIn(folder.replace(" ", "%20"), listed)


if __name__ == "__main__":
    unittest.main()
