// What the page shows of the settings: the theme (an attribute the style
// sheet keys on), a custom theme's palette and the editor's typography and
// side panels (custom properties on the root element; the page's policy
// allows element.style, not inline style attributes).
import type { Prefs } from "../api/settings";

export interface AppearanceTarget {
  readonly dataset: DOMStringMap;
  readonly style: Pick<CSSStyleDeclaration, "setProperty" | "removeProperty">;
}

// The page's own colours that a custom theme's colours stand in for.
const PALETTE_TO_PAGE: [string, string][] = [
  ["--paper", "--bg"],
  ["--paper-2", "--surface"],
  ["--ink-1", "--text"],
  ["--ink-2", "--muted"],
  ["--line-1", "--border"],
  ["--accent", "--accent"],
  ["--accent", "--focus"],
  ["--accent-on", "--accent-text"],
  ["--danger", "--danger"],
  ["--danger", "--error"],
  ["--success", "--ok"],
  ["--warning-soft", "--warn-bg"],
  ["--warning", "--warn-text"],
];

/** Text sizes the editor offers; the stored value is the size in pixels. */
export const TEXT_SIZES: { value: string | null; label: string }[] = [
  { value: "13", label: "Small" },
  { value: null, label: "Standard" },
  { value: "17", label: "Large" },
  { value: "20", label: "Larger" },
  { value: "24", label: "Largest" },
];

export const CONTENT_WIDTHS: { value: string | null; label: string; css: string }[] = [
  { value: "narrow", label: "Narrow", css: "36rem" },
  { value: null, label: "Standard", css: "48rem" },
  { value: "wide", label: "Wide", css: "64rem" },
  { value: "full", label: "Whole window", css: "none" },
];

export const LINE_SPACINGS: { value: string | null; label: string; css: string }[] = [
  { value: "tight", label: "Tight", css: "1.3" },
  { value: null, label: "Standard", css: "1.55" },
  { value: "loose", label: "Loose", css: "1.8" },
];

export const FONT_FAMILIES: { value: string | null; label: string; css: string }[] = [
  { value: null, label: "The system's", css: "inherit" },
  { value: "serif", label: "Serif", css: 'Georgia, "Noto Serif", serif' },
  { value: "mono", label: "Monospace", css: 'ui-monospace, "DejaVu Sans Mono", monospace' },
];

/** A stored text size as a CSS length, or null when unset or unreadable. */
export function textSizeCss(value: string | null): string | null {
  if (value === null) return null;
  const n = Number(value.trim().replace(/px$/, ""));
  return Number.isFinite(n) && n >= 8 && n <= 64 ? `${n}px` : null;
}

function cssOf(list: { value: string | null; css: string }[], value: string | null): string | null {
  if (value === null) return null;
  return list.find((o) => o.value === value)?.css ?? null;
}

const applied = new WeakMap<AppearanceTarget, Set<string>>();

function setVar(t: AppearanceTarget, mine: Set<string>, name: string, value: string | null): void {
  if (value === null) {
    t.style.removeProperty(name);
    mine.delete(name);
  } else {
    t.style.setProperty(name, value);
    mine.add(name);
  }
}

function setFlag(t: AppearanceTarget, name: string, on: boolean): void {
  if (on) t.dataset[name] = "";
  else delete t.dataset[name];
}

/** Puts the settings on the page; null settings give the page's own look. */
export function applyAppearance(t: AppearanceTarget, p: Prefs | null, palette: Record<string, string> | null): void {
  let mine = applied.get(t);
  if (!mine) {
    mine = new Set();
    applied.set(t, mine);
  }
  const want = new Map<string, string>();
  if (p?.theme) t.dataset["theme"] = p.theme;
  else delete t.dataset["theme"];

  // A custom theme's colours win over the chosen light or dark.
  const custom = p?.custom_theme != null && palette !== null;
  setFlag(t, "customTheme", custom);
  if (custom) {
    for (const [k, v] of Object.entries(palette)) if (k.startsWith("--") && !k.startsWith("--_")) want.set(k, v);
    for (const [from, to] of PALETTE_TO_PAGE) {
      const v = palette[from];
      if (v !== undefined) want.set(to, v);
    }
  }
  const size = textSizeCss(p?.editor_text_size ?? null);
  if (size) want.set("--kelo-editor-font-size", size);
  const width = cssOf(CONTENT_WIDTHS, p?.editor_content_width ?? null);
  if (width) want.set("--kelo-editor-width", width);
  const spacing = cssOf(LINE_SPACINGS, p?.editor_line_spacing ?? null);
  if (spacing) want.set("--kelo-editor-line-height", spacing);
  const font = cssOf(FONT_FAMILIES, p?.editor_font_family ?? null);
  if (font) want.set("--kelo-editor-font", font);
  const layout = p?.editor_layout ?? null;
  if (layout) {
    if (layout.left_width > 0) want.set("--kelo-left-width", `${layout.left_width}px`);
    if (layout.right_width > 0) want.set("--kelo-right-width", `${layout.right_width}px`);
  }
  setFlag(t, "leftCollapsed", layout?.left_collapsed === true);
  setFlag(t, "rightCollapsed", layout?.right_collapsed === true);
  setFlag(t, "focusDim", p?.editor_focus_dim_inactive === true);

  for (const name of [...mine]) if (!want.has(name)) setVar(t, mine, name, null);
  for (const [name, value] of want) setVar(t, mine, name, value);
}
