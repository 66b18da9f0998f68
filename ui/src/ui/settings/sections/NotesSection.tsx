// Notes and folders: where new notes go, folder notes, archiving, suggested
// tags, and the folders kept or archived.
import type { Prefs } from "../../../api/settings";
import { Choice, SetSetting, TextSetting, Toggle, usePrefs } from "../controls";
import { Section } from "./parts";

export function NotesSection({ p }: { p: Prefs }) {
  const m = usePrefs();
  return (
    <Section id="notes" title="Notes and folders">
      <Choice
        id="new-note-location"
        label="New notes go"
        value={p.new_note_location}
        options={[
          { value: null, label: "Into the folder of the open note" },
          { value: "root", label: "To the top of the vault" },
          { value: "specific", label: "Into a chosen folder" },
        ]}
        onPick={(location) =>
          void m.write("new-note-location", "prefs", "set_new_note_location", {
            location,
            folder: location === "specific" ? p.new_note_location_folder : null,
          })
        }
      />
      {p.new_note_location === "specific" && (
        <TextSetting
          id="new-note-folder"
          label="Folder for new notes"
          value={p.new_note_location_folder}
          onSave={(folder) => void m.write("new-note-folder", "prefs", "set_new_note_location", { location: "specific", folder: folder === "" ? null : folder })}
        />
      )}
      <Toggle id="folder-notes" label="Folder notes (a note that stands for its folder)" value={p.folder_notes_enabled} command="set_folder_notes_enabled" />
      <Toggle id="archive" label="Archiving" value={p.archive_disabled !== true} inverted command="set_archive_disabled" />
      <SetSetting id="deliberate-folders" label="Folders kept even when empty" values={p.deliberate_folders} command="set_deliberate_folders" />
      <SetSetting id="archived-folders" label="Archived folders" values={p.archived_folders} command="set_archived_folders" />
    </Section>
  );
}
