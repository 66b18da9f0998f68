// The panel beside the open note: its tabs in the order the settings give,
// without the hidden ones, the tab shown, and its width.
import { signal } from "@preact/signals";
import type { EditorLayout, Prefs } from "../api/settings";
import { arranged } from "./actions";

export interface PanelTab {
  id: string;
  label: string;
}

/** Every tab the panel can show, in their standing order. */
export const PANEL_TABS: readonly PanelTab[] = [
  { id: "backlinks", label: "Backlinks" },
  { id: "outgoing", label: "Links" },
  { id: "outline", label: "Outline" },
  { id: "tags", label: "Tags and properties" },
  { id: "attachments", label: "Attachments" },
  { id: "history", label: "History" },
];

type PanelPrefs = Pick<Prefs, "right_panel_tab_order" | "right_panel_hidden_tabs" | "right_panel_active_tab">;

export function panelTabs(p: PanelPrefs | null | undefined): PanelTab[] {
  return arranged(PANEL_TABS, p?.right_panel_tab_order ?? [], p?.right_panel_hidden_tabs ?? []);
}

/** The tab picked in this window: shown at once for every note, while the settings catch up. */
export const pickedTab = signal<string | null>(null);

/** The tab shown: the chosen one while it is shown, else the first; null when all are hidden. */
export function activeTab(p: PanelPrefs | null | undefined, tabs: readonly PanelTab[] = panelTabs(p)): string | null {
  const chosen = p?.right_panel_active_tab ?? null;
  return tabs.find((t) => t.id === chosen)?.id ?? tabs[0]?.id ?? null;
}

export const PANEL_MIN_WIDTH = 180;
export const PANEL_MAX_WIDTH = 640;
export const PANEL_STANDARD_WIDTH = 280;

/** A width within what the panel can take; 0 (or none) is the standard one. */
export function panelWidth(w: number | null | undefined): number {
  if (w === null || w === undefined || !Number.isFinite(w) || w <= 0) return PANEL_STANDARD_WIDTH;
  return Math.round(Math.min(PANEL_MAX_WIDTH, Math.max(PANEL_MIN_WIDTH, w)));
}

export const NO_LAYOUT: EditorLayout = { left_width: 0, right_width: 0, left_collapsed: false, right_collapsed: false };
