// The settings of the open vault: one section per group of settings, each
// control bound to its command.
import { prefsFor } from "../../state/prefs";
import { ErrorLine, Heading, Progress } from "../common";
import { useApp } from "../context";
import { PrefsContext } from "./controls";
import { useNoteList } from "./frame-parts";
import { EditorSection } from "./sections/EditorSection";
import { LayoutSection } from "./sections/LayoutSection";
import { ShortcutsSection, ToolbarSection } from "./sections/ShortcutsSection";
import { NotesSection } from "./sections/NotesSection";
import { DailySection } from "./sections/DailySection";
import { DatesSection } from "./sections/DatesSection";
import { CalendarSection } from "./sections/CalendarSection";
import { AttachmentsSection } from "./sections/AttachmentsSection";
import { AiSection } from "./sections/AiSection";
import { McpSection } from "./sections/McpSection";
import { CliSection } from "./sections/CliSection";
import { ClipperSection } from "./sections/ClipperSection";
import { SecuritySection } from "./sections/SecuritySection";
import { IdentitySection } from "./sections/IdentitySection";
import { AboutSection } from "./sections/AboutSection";

/** The sidebar's entries a person can hide or move (the settings stay). */
export interface BarPage {
  page: string;
  title: string;
}

export function SettingsPage({ bar }: { bar: BarPage[] }) {
  const app = useApp();
  useNoteList();
  const m = prefsFor(app);
  const p = m.record.value;
  return (
    <PrefsContext.Provider value={m}>
      <div class="page settings">
        <Heading focus>Settings</Heading>
        {p === null ? (
          m.load$.error.value ? (
            <>
              <ErrorLine text={m.load$.error.value} />
              <button type="button" onClick={() => void m.load()}>
                Try again
              </button>
            </>
          ) : (
            <Progress label="Reading the settings…" />
          )
        ) : (
          <>
            <EditorSection p={p} />
            <ToolbarSection p={p} />
            <ShortcutsSection p={p} />
            <LayoutSection p={p} bar={bar} app={app} />
            <NotesSection p={p} />
            <DailySection p={p} app={app} />
            <DatesSection p={p} />
            <CalendarSection p={p} />
            <AttachmentsSection p={p} />
            <AiSection p={p} />
            <McpSection p={p} />
            <CliSection p={p} />
            <ClipperSection app={app} />
            <SecuritySection p={p} app={app} />
            <IdentitySection p={p} app={app} />
            <AboutSection app={app} />
          </>
        )}
      </div>
    </PrefsContext.Provider>
  );
}
