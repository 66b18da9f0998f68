// The finding screens as pages of the frame, and what runs while a vault is
// open: the indices come back after an unlock, deleted notes leave them, and
// a version that could not be kept is told to the person.
import { useEffect, useState } from "preact/hooks";
import { hydrateIndices } from "../../indices/push";
import { followIndexEvents } from "../../state/find-indices";
import { useApp } from "../context";
import { Calendar } from "./Calendar";
import { Connections } from "./Connections";
import { Export } from "./Export";
import { Graph } from "./Graph";
import { Views } from "./Views";
import { History } from "./History";
import { Search } from "./Search";
import { Tags } from "./Tags";
import { Tasks } from "./Tasks";
import "../../styles/find.css";

export type FindPageName =
  | "search"
  | "tags"
  | "tasks"
  | "calendar"
  | "connections"
  | "views"
  | "graph"
  | "history"
  | "export";

/** The sidebar's entries for these pages; history opens from a note. */
export const FIND_PAGES: { page: FindPageName; title: string; hidden?: boolean }[] = [
  { page: "search", title: "Search" },
  { page: "tags", title: "Tags" },
  { page: "tasks", title: "Tasks" },
  { page: "calendar", title: "Calendar" },
  { page: "connections", title: "Connections" },
  { page: "views", title: "Views" },
  { page: "graph", title: "Graph" },
  { page: "history", title: "History", hidden: true },
  { page: "export", title: "Export" },
];

export function FindPage({ page }: { page: FindPageName }) {
  switch (page) {
    case "search":
      return <Search />;
    case "tags":
      return <Tags />;
    case "tasks":
      return <Tasks />;
    case "calendar":
      return <Calendar />;
    case "connections":
      return <Connections />;
    case "views":
      return <Views />;
    case "graph":
      return <Graph />;
    case "history":
      return <History />;
    case "export":
      return <Export />;
  }
}

// Per page model, the vault whose indices came back since its unlock: once per unlock is enough.
const hydrated = new WeakMap<object, string>();

export function FindRuntime() {
  const app = useApp();
  const vault = app.activeId.value;
  const [failed, setFailed] = useState<string[]>([]);
  useEffect(() => {
    if (vault === null) return;
    if (hydrated.get(app) !== vault) {
      hydrated.set(app, vault);
      void hydrateIndices(app.client).catch(() => {
        // Views show what the indices hold; the next unlock tries again.
        hydrated.delete(app);
      });
    }
    const stops = followIndexEvents(app.client, (id) => setFailed((f) => (f.includes(id) ? f : [...f, id])));
    return () => {
      stops.forEach((s) => s());
      // A lock wipes the indices: the next unlock brings them back.
      if (!app.unlocked.value) hydrated.delete(app);
    };
  }, [vault]);
  if (failed.length === 0) return null;
  return (
    <div class="lock-warning" role="alert">
      <span>
        Kelo could not keep the earlier version of {failed.length === 1 ? "a note" : `${failed.length} notes`} in its
        history. Your latest text is saved; check the free disk space.
      </span>
      <button type="button" onClick={() => setFailed([])}>
        Dismiss
      </button>
    </div>
  );
}
