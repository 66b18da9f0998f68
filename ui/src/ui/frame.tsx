// The frame of an open vault: the sidebar, the main pane and the status
// line. The notes screens fill the main pane.
import type { ComponentChildren } from "preact";
import { useEffect } from "preact/hooks";
import type { AppPage } from "../state/app";
import { healthText, vaultName } from "../state/vaults";
import { useApp } from "./context";
import { Diagnostics } from "./diagnostics";
import { NotesPage } from "./notes/NotesPage";
import { setNotesPageOpener } from "../state/open-note";
import { Security, VaultPage } from "./security";
import { FIND_PAGES, FindPage, FindRuntime } from "./find/pages";
import { arrangeBar, Favorites, Ribbon, usePrefsRuntime } from "./settings/frame-parts";
import { HomePage } from "./settings/HomePage";
import { SettingsPage } from "./settings/SettingsPage";
import { Attachments } from "./attachments/Attachments";
import { AttachmentsRuntime } from "./attachments/runtime";
import { ActionRuntime } from "./Actions";
import { SyncStatusLine } from "./sync/StatusLine";
import { SyncPage } from "./sync/SyncPage";
import { PersonPage } from "./person/PersonPanel";
import { SharingPage } from "./sharing/SharingPage";
import { Backups } from "./backups";
import { ImportPage } from "./import";
import { FileMenu } from "./file-menu";
import { AssistantPage } from "./assistant/AssistantPage";
import { MemoryPage } from "./memory";

const PAGES: { page: AppPage; title: string; hidden?: boolean }[] = [
  { page: "home", title: "Home" },
  { page: "notes", title: "Notes" },
  ...FIND_PAGES,
  { page: "attachments", title: "Attachments" },
  { page: "assistant", title: "Assistant" },
  { page: "memory", title: "Memory" },
  { page: "sync", title: "Sync" },
  { page: "sharing", title: "Sharing" },
  { page: "person", title: "Person" },
  { page: "backups", title: "Backups" },
  { page: "import", title: "Import" },
  { page: "security", title: "Security" },
  { page: "vault", title: "Vault" },
  { page: "diagnostics", title: "Diagnostics" },
  { page: "settings", title: "Settings" },
];

/** The pages the sidebar can show, in their standard order. */
export const BAR_PAGES = PAGES.filter((p) => !p.hidden);

export function Frame({ page, children }: { page: AppPage; children?: ComponentChildren }) {
  const app = useApp();
  const prefs = usePrefsRuntime();
  const title = PAGES.find((p) => p.page === page)?.title ?? "";
  // The settings' name shows as soon as it is saved; the vault list follows.
  const label = prefs.record.value?.label?.trim();
  const name = label ? label : vaultName(app.activeVault.value);
  const bar = arrangeBar(BAR_PAGES, prefs.record.value);
  const pinned = bar.filter((p) => PINNED_PAGES.has(p.page));
  const rest = bar.filter((p) => !PINNED_PAGES.has(p.page));
  useEffect(() => {
    setNotesPageOpener(() => app.go({ name: "app", page: "notes" }));
    return () => setNotesPageOpener(null);
  }, [app]);
  return (
    <div class="frame">
      <nav class="sidebar" aria-label="Sidebar">
        <p class="sidebar-vault" title={name}>
          {name}
        </p>
        {/* Only the pages scroll: the vault's name, the ribbon (today's
            note), search and the lock stay in sight in a short window. */}
        <div class="sidebar-top">
          <Ribbon prefs={prefs} />
          <NavList pages={pinned} page={page} />
        </div>
        <div class="sidebar-scroll">
          <NavList pages={rest} page={page} />
          <Favorites prefs={prefs} />
        </div>
        <div class="sidebar-end">
          <FileMenu />
          <button type="button" onClick={() => app.go({ name: "vaults" })}>
            Switch vault
          </button>
          <button
            type="button"
            title="Lock"
            onClick={() => void app.lock()}
            disabled={app.lockTask.busy.value}
          >
            Lock
          </button>
        </div>
      </nav>
      <FindRuntime />
      <AttachmentsRuntime />
      <ActionRuntime />
      <main class="pane" aria-label={title}>
        {children ?? <PageBody key={page} page={page} />}
      </main>
      <footer class="status-line" aria-label="Status">
        <span class="status-text" title={app.lockTask.error.value ?? `Unlocked: ${name}`}>
          {app.lockTask.error.value ?? `Unlocked: ${name}`}
        </span>
        <span class="status-text">{healthText(app.health.value)}</span>
        <SyncStatusLine />
      </footer>
    </div>
  );
}

/** Pages kept above the scrolling list, in the person's order among themselves. */
const PINNED_PAGES: ReadonlySet<AppPage> = new Set<AppPage>(["search"]);

function NavList({ pages, page }: { pages: { page: AppPage; title: string }[]; page: AppPage }) {
  const app = useApp();
  if (pages.length === 0) return null;
  return (
    <ul class="nav">
      {pages.map((p) => (
        <li key={p.page}>
          <button
            type="button"
            aria-current={p.page === page ? "page" : undefined}
            onClick={() => app.go({ name: "app", page: p.page })}
          >
            {p.title}
          </button>
        </li>
      ))}
    </ul>
  );
}

function PageBody({ page }: { page: AppPage }) {
  switch (page) {
    case "notes":
      return <NotesPage />;
    case "security":
      return <Security />;
    case "vault":
      return <VaultPage />;
    case "diagnostics":
      return <Diagnostics headingFocus />;
    case "home":
      return <HomePage />;
    case "settings":
      return <SettingsPage bar={BAR_PAGES} />;
    case "attachments":
      return <Attachments />;
    case "sync":
      return <SyncPage />;
    case "sharing":
      return <SharingPage />;
    case "person":
      return <PersonPage />;
    case "backups":
      return <Backups />;
    case "import":
      return <ImportPage />;
    case "assistant":
      return <AssistantPage />;
    case "memory":
      return <MemoryPage />;
    default:
      return <FindPage page={page} />;
  }
}
