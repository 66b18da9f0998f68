// The open vault's settings: the record the back end keeps, the writes the
// settings screen makes (each control's failure kept beside it), and what
// the page applies of them (theme, custom theme, editor typography, layout).
import { signal } from "@preact/signals";
import type { Client, Unsubscribe } from "../api/client";
import type { ArgsOf, CliAccessState, CommandOf, ResultOf } from "../api/commands";
import { CommandError, describeError, toCommandError } from "../api/errors";
import type { McpExternalAccessView, McpGrantPreview, Prefs, ThemeError, ThemeListEntry } from "../api/settings";
import type { AppModel } from "./app";
import { applyAppearance, type AppearanceTarget } from "./appearance";
import { Task } from "./task";

/** The model of the open vault's settings, for the editor and the screens. */
export const activePrefs = signal<PrefsModel | null>(null);

/** Raised on the window when what the spell checker checks with changed. */
export const SPELL_CONFIG_EVENT = "kelo:spell-config-changed";

const THEME_PROBLEM: Record<ThemeError["kind"], (e: ThemeError) => string> = {
  ParseError: (e) => `The theme file is not valid JSON${e.line === undefined ? "" : ` (line ${e.line})`}.`,
  MissingKey: (e) => `The theme lacks the colour ${e.key ?? "that every theme needs"}.`,
  InvalidValue: (e) => `The value of ${e.key ?? "a colour"} is not a colour Kelo can use.`,
  InvalidName: (e) => `${e.key ?? "A name"} is not a name a theme may use: names start with two hyphens.`,
  LowContrast: (e) =>
    `${e.key ?? "A text colour"} on ${e.against ?? "its background"} is too hard to read` +
    (e.ratio && e.min ? ` (contrast ${e.ratio}, at least ${e.min} needed).` : "."),
  ReservedKey: (e) => `${e.key ?? "A name"} is reserved for Kelo itself; rename it.`,
};

/** Why a palette was refused, in words. */
export function themeProblem(detail: unknown): string {
  const e = detail as ThemeError | undefined;
  const say = e && typeof e === "object" ? THEME_PROBLEM[e.kind] : undefined;
  return say ? say(e as ThemeError) : "The theme is not one Kelo can use.";
}

/**
 * The sentence of a refused setting; `invalid` says what the control takes,
 * for the back end's "InvalidValue" (which carries no detail).
 */
export function settingError(error: unknown, invalid?: string): string {
  const e = error instanceof CommandError ? error : toCommandError("", "", error);
  switch (e.kind) {
    case "InvalidValue":
      return invalid ?? "Kelo does not take this value for this setting.";
    case "InvalidArgs":
      return invalid ?? "This value has the wrong form for this setting.";
    case "PrefsEncodeFailed":
      return "This vault's settings are full: the value is too long. Shorten it, or remove other entries first.";
    case "PrefsUnreadable":
      return "This vault's settings file could not be read, so nothing was changed to avoid losing settings. Lock and unlock the vault, then try again.";
    case "VaultTargetMismatch":
      return "Another vault was opened meanwhile; nothing was changed. Try again.";
    case "Invalid":
      return themeProblem(e.detail);
    case "NotFound":
      return "That theme is no longer in this vault.";
    case "StoreUnreadable":
      return "This vault's themes could not be read. Lock and unlock the vault, then try again.";
    case "Encode":
      return "The theme could not be saved. Try again.";
    case "DictionaryUnreadable":
      return "This vault's dictionary could not be read when it was unlocked, so no word can be added now. Lock and unlock the vault, then try again.";
    default:
      return describeError(e);
  }
}

/** The plugins whose commands the settings screen runs. */
export type SettingsPlugin = "prefs" | "themes" | "spell";

/** The "prefs" commands whose arguments are exactly `A` (the ones a kind of control can run). */
export type PrefsCommandTaking<A> = {
  [C in CommandOf<"prefs">]: [ArgsOf<"prefs", C>] extends [A] ? ([A] extends [ArgsOf<"prefs", C>] ? C : never) : never;
}[CommandOf<"prefs">];

export class PrefsModel {
  readonly record = signal<Prefs | null>(null);
  readonly load$ = new Task();
  /** The sentence of each control's last refusal, by control id. */
  readonly errors = signal<Readonly<Record<string, string>>>({});
  /** Controls whose write is under way. */
  readonly pending = signal<ReadonlySet<string>>(new Set());
  /** The custom themes of the vault. */
  readonly themes = signal<ThemeListEntry[]>([]);
  /** The chosen custom theme's palette, when it could be read. */
  readonly palette = signal<Record<string, string> | null>(null);
  /** Why the chosen custom theme is not shown. */
  readonly paletteError = signal<string | null>(null);
  private unsubscribe: Unsubscribe[] = [];
  private loadSeq = 0;
  /**
   * The light or dark theme of the vault last open, in memory only: the
   * unlock screen after a lock keeps it rather than flashing the system's
   * look (nothing of a vault's settings is kept on disk in the clear).
   */
  private lastTheme: Prefs["theme"] = null;

  constructor(
    readonly client: Client,
    private readonly target: AppearanceTarget | null = null,
  ) {}

  /** Follows the back end's events; answers a function that stops. */
  start(): () => void {
    this.unsubscribe.push(
      this.client.listen("kelo://prefs-changed", () => void this.load()),
      // An agent's apply or undo may have written settings, which the back end does not announce otherwise.
      this.client.listen("kelo://agent-notes-changed", () => void this.load()),
      this.client.listen("kelo://themes-changed", () => void this.loadThemes()),
    );
    return () => this.stop();
  }

  stop(): void {
    for (const u of this.unsubscribe.splice(0)) u();
  }

  /** Reads the record, then the chosen theme, and applies them. */
  async load(): Promise<void> {
    // Every call reads: a write that ended during an earlier read must be seen.
    const seq = ++this.loadSeq;
    let value: Prefs;
    try {
      value = await this.client.call("prefs", "prefs_read");
    } catch (e) {
      if (seq === this.loadSeq) this.load$.fail(e);
      return;
    }
    if (seq !== this.loadSeq) return;
    this.load$.clear();
    const before = this.record.value;
    this.record.value = value;
    if (before?.custom_theme !== value.custom_theme || this.themes.value.length === 0) await this.loadThemes();
    else this.apply();
    if (before && (before.spell_enabled !== value.spell_enabled || !sameList(before.spell_languages, value.spell_languages)))
      announceSpellChange();
  }

  /** Reads the theme list and the chosen custom theme's palette. */
  async loadThemes(): Promise<void> {
    try {
      this.themes.value = await this.client.call("themes", "themes_list");
    } catch {
      this.themes.value = [];
    }
    const name = this.record.value?.custom_theme ?? null;
    if (name === null) {
      this.palette.value = null;
      this.paletteError.value = null;
    } else {
      try {
        this.palette.value = await this.client.call("themes", "themes_read", { name });
        this.paletteError.value = null;
      } catch (e) {
        this.palette.value = null;
        this.paletteError.value = settingError(e);
      }
    }
    this.apply();
  }

  apply(): void {
    if (this.record.value) this.lastTheme = this.record.value.theme;
    if (!this.target) return;
    applyAppearance(this.target, this.record.value, this.palette.value);
    if (!this.record.value && this.lastTheme) this.target.dataset["theme"] = this.lastTheme;
  }

  /** Takes the page back to its own look (the vault locked). */
  clear(): void {
    this.loadSeq++;
    this.record.value = null;
    this.palette.value = null;
    this.themes.value = [];
    this.errors.value = {};
    this.apply();
  }

  errorOf(id: string): string | null {
    return this.errors.value[id] ?? null;
  }

  private setError(id: string, sentence: string | null): void {
    const next = { ...this.errors.value };
    if (sentence === null) delete next[id];
    else next[id] = sentence;
    this.errors.value = next;
  }

  private setPending(id: string, on: boolean): void {
    const next = new Set(this.pending.value);
    if (on) next.add(id);
    else next.delete(id);
    this.pending.value = next;
  }

  /**
   * Runs one setting's command; the record is read again after it, so the
   * screen shows what the back end kept. A refusal goes beside the control.
   */
  async write<P extends SettingsPlugin, C extends CommandOf<P>>(
    id: string,
    plugin: P,
    command: C,
    args: ArgsOf<P, C>,
    invalid?: string,
  ): Promise<ResultOf<P, C> | true | undefined> {
    this.setPending(id, true);
    this.setError(id, null);
    try {
      const out = await this.client.call(plugin, command, args);
      return out ?? true;
    } catch (e) {
      this.setError(id, settingError(e, invalid));
      return undefined;
    } finally {
      this.setPending(id, false);
      await this.load();
    }
  }

  /** Whether the vault keeps a key for its AI provider. */
  hasProviderKey(): Promise<boolean> {
    return this.client.call("prefs", "ai_provider_has_key");
  }

  /** How the command line reaches the application: its last use, kelo on PATH, the shims' folder. */
  cliAccessState(): Promise<CliAccessState> {
    return this.client.call("cli-bridge", "cli_access_state");
  }

  /** What every connected MCP program may read and write, and its waiting requests. */
  mcpExternalAccess(): Promise<McpExternalAccessView> {
    return this.client.call("mcp", "mcp_external_access");
  }

  /** What a program would read with these folders kept out, as typed. */
  mcpGrantPreview(excluded: string[]): Promise<McpGrantPreview> {
    return this.client.call("mcp", "mcp_grant_preview", { excluded });
  }

  /** Imports a custom theme from the text of its palette; true when kept. */
  async importTheme(name: string, paletteJson: string): Promise<boolean> {
    if (name.trim() === "") {
      this.setError("theme-import", "Give the theme a name.");
      return false;
    }
    const done = await this.write("theme-import", "themes", "themes_import", { name, paletteJson });
    if (done !== undefined) await this.loadThemes();
    return done !== undefined;
  }

  async deleteTheme(name: string): Promise<void> {
    const id = `theme-delete:${name}`;
    const chosen = this.record.value?.custom_theme === name;
    if (chosen && (await this.write(id, "prefs", "set_custom_theme", { customTheme: null })) === undefined) return;
    if ((await this.write(id, "themes", "themes_delete", { name })) !== undefined) await this.loadThemes();
  }

  /** Spell checking on or off, or other languages: the back end keeps only those loaded. */
  async setSpell(enabled: boolean, languages: string[]): Promise<void> {
    const p = this.record.value;
    if (!p) return;
    if ((p.spell_enabled ?? false) !== enabled) {
      if ((await this.write("spell-enabled", "prefs", "set_spell_enabled", { enabled })) === undefined) return;
    }
    // The shown "en-US" of an empty list is no choice of the person's: kept unwritten.
    const had = p.spell_languages;
    const add = languages.filter((l) => !had.includes(l));
    const remove = had.filter((l) => !languages.includes(l));
    if (!sameList(languages, spellLanguages(p)) && (add.length > 0 || remove.length > 0)) {
      const refused = await this.write("spell-languages", "prefs", "set_spell_languages", { mutation: { add, remove } });
      if (refused === undefined) return;
      if (typeof refused === "number" && refused > 0)
        this.setError("spell-languages", "Some languages were not added: this vault's settings are full.");
    }
    const now = this.record.value;
    const active = now && now.spell_enabled === true ? spellLanguages(now) : [];
    await this.client.call("spell", "spell_set_active_languages", { langs: active }).catch(() => {});
    announceSpellChange();
  }
}

const models = new WeakMap<AppModel, PrefsModel>();

/** The settings model of an app: one per AppModel, made when first asked for. */
export function prefsFor(app: AppModel): PrefsModel {
  let m = models.get(app);
  if (!m) {
    m = new PrefsModel(app.client, typeof document === "undefined" ? null : document.documentElement);
    m.start();
    models.set(app, m);
  }
  return m;
}

/** The languages the editor checks with: "en-US" when none is chosen. */
export function spellLanguages(p: Prefs | null): string[] {
  if (!p) return [];
  return p.spell_languages.length > 0 ? [...p.spell_languages] : ["en-US"];
}

function sameList(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((x, i) => x === b[i]);
}

function announceSpellChange(): void {
  if (typeof window !== "undefined") window.dispatchEvent(new Event(SPELL_CONFIG_EVENT));
}
