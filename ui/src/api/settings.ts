// The settings' commands ("prefs", "themes", "spell") and their events,
// added to the one command map the client is typed by.
import type { IoFailureKind } from "./commands";
import type { FilterNode } from "../state/filters";

export type ThemeChoice = "light" | "dark" | "amoled";

export interface EditorLayout {
  left_width: number;
  right_width: number;
  left_collapsed: boolean;
  right_collapsed: boolean;
}

export type ViewType = "table" | "cards" | "list" | "board";

export interface SavedView {
  id: string;
  name: string;
  view_type: ViewType;
  filters: FilterNode;
  sort?: { key: string; direction: "asc" | "desc" } | null;
  group_by?: string | null;
  lanes?: string[];
  columns?: string[];
  card_size?: number | null;
  image?: string | null;
  image_aspect_ratio?: string | null;
  version?: number | null;
  write_fields?: string[];
  template?: string | null;
}

export interface ColorGroup {
  id: string;
  name: string;
  color: string;
  enabled: boolean;
  filter: FilterNode;
}

export interface HomeCard {
  id: string;
  kind: string;
  span?: number;
  options?: Record<string, string>;
}

export interface McpConnectionGrant {
  model: "folders" | "exclude";
  folders: string[];
  excluded_folders: string[];
  approved_at: number;
  last_used_at: number | null;
  write_folders: string[];
  disabled_verbs: string[];
}

export interface McpWriteRequest {
  connection: string;
  folder: string;
  requested_at: number;
  summary: string;
  verb: string;
  kind: "write" | "read";
}

/** One tool of the MCP settings views: whether a program may call it. */
export interface McpToolSwitchView {
  verb: string;
  enabled: boolean;
  availableInBuild: boolean;
  isWrite: boolean;
}

/** What a grant keeping the typed folders out would let a program read. */
export interface McpGrantPreview {
  noteCount: number;
  folderCount: number;
  excludedCount: number;
  excludedFolders: string[];
  folders: string[];
}

export interface McpConnectionView {
  name: string;
  /** Approved under the older folder model: must be approved again. */
  legacy: boolean;
  legacyFolders: string[];
  excludedFolders: string[];
  /** Kept out, but no such folder exists (yet). */
  staleExcludedFolders: string[];
  writeFolders: string[];
  approvedAt: number;
  lastUsedAt: number | null;
  noteCount: number;
  folderCount: number;
  tools: McpToolSwitchView[];
}

/**
 * Whether the stored consent lets the chosen provider have this device's requests. The back end
 * stores a consent as the provider's id followed by "@device" and its gate counts it in that form
 * only: a consent kept for another provider, or in any other form, is none.
 */
export function consentGrantsProvider(p: Pick<Prefs, "ai_provider" | "ai_provider_consent">): boolean {
  return p.ai_provider !== null && p.ai_provider_consent === `${p.ai_provider}@device`;
}

export interface McpWriteRequestView {
  connection: string;
  folder: string;
  requestedAt: number;
  summary: string;
  verb: string;
  kind: "read" | "write";
}

export interface McpExternalAccessView {
  connections: McpConnectionView[];
  folders: string[];
  noteCount: number;
  /** The requests that could still be allowed, newest first. */
  writeRequests: McpWriteRequestView[];
  readBudget: { notesPerWindow: number; windowSeconds: number };
  toolCatalog: McpToolSwitchView[];
}

/** A vault's settings as "prefs_read" gives them (the fields the screens use). */
export interface Prefs {
  screen_capture_protection: boolean;
  show_note_timestamps: boolean;
  reminders_enabled: boolean;
  ribbon_items: string[] | null;
  ribbon_visible: boolean;
  right_panel_active_tab: string | null;
  right_panel_hidden_tabs: string[];
  right_panel_tab_order: string[];
  reminder_horizon_days: number | null;
  reminder_show_text: boolean;
  show_task_marker: boolean;
  deliberate_folders: string[];
  developer_mode: boolean;
  device_names: Record<string, string>;
  auto_lock_seconds: number | null;
  ai_provider: string | null;
  ai_provider_consent: string | null;
  ai_provider_model: string | null;
  auto_tag_enabled: boolean;
  custom_theme: string | null;
  daily_date_format: string | null;
  daily_folder: string | null;
  daily_template: string | null;
  date_format: string | null;
  favorites: string[];
  active_workspace: string | null;
  ai_enabled: boolean;
  ai_excluded_folders: string[];
  archive_disabled: boolean | null;
  archived_folders: string[];
  deliberate_attachment_folders: string[];
  attachment_compression_enabled: boolean;
  attachment_ocr_enabled: boolean;
  editor_layout: EditorLayout | null;
  editor_line_numbers: boolean | null;
  editor_content_width: string | null;
  editor_default_view_mode: string | null;
  editor_focus_dim_inactive: boolean | null;
  editor_focus_typewriter: boolean | null;
  editor_font_family: string | null;
  editor_line_spacing: string | null;
  editor_text_size: string | null;
  editor_vim_mode: boolean | null;
  editor_toolbar_order: string[];
  editor_toolbar_hidden: string[];
  editor_slash_order: string[];
  editor_slash_hidden: string[];
  /** Chords by command id; an empty list unbinds the command. */
  keymap: Record<string, string[]>;
  theme: ThemeChoice | null;
  time_format: string | null;
  timezone: string | null;
  transcription_enabled: boolean;
  folder_notes_enabled: boolean;
  hidden_bar_items: string[];
  home_cards: HomeCard[] | null;
  home_open_on_start: boolean;
  bar_items_order: string[];
  calendar_settings: Record<string, string>;
  chat_history_budget: number | null;
  cli_enabled: boolean;
  cli_excluded_folders: string[];
  cli_rate_limit_disabled: boolean | null;
  icon: string | null;
  item_colors: Record<string, string>;
  item_order: Record<string, string[]>;
  folder_icons: Record<string, string>;
  label: string | null;
  mcp_connections: Record<string, McpConnectionGrant>;
  mcp_write_requests: McpWriteRequest[];
  meeting_ai_prompt: string | null;
  new_note_location: string | null;
  new_note_location_folder: string | null;
  spell_enabled: boolean | null;
  spell_languages: string[];
  startup_open: string | null;
  startup_open_note: string | null;
  periodic_notes: Record<string, string>;
  saved_views: SavedView[];
  view_order: string[];
  view_approvals: Record<string, number>;
  color_groups: ColorGroup[];
}

/** A change of a set of texts: what to add, what to remove. */
export interface SetMutation {
  add?: string[];
  remove?: string[];
}

export interface ThemeListEntry {
  name: string;
  palette: Record<string, string>;
}

/** What the theme validator found wrong with a palette. */
export interface ThemeError {
  kind: "ParseError" | "MissingKey" | "InvalidValue" | "InvalidName" | "LowContrast" | "ReservedKey";
  key?: string;
  line?: number;
  against?: string;
  ratio?: string;
  min?: string;
}

export interface SpellWord {
  word: string;
  misspelled: boolean;
  suggestions: string[];
}

type NoArgs = Record<string, never>;
interface Cmd<A, R> {
  args: A;
  result: R;
}
type Toggle = Cmd<{ enabled: boolean }, null>;
type Text = Cmd<{ value?: string | null }, null>;
type Mutation = Cmd<{ mutation: SetMutation }, unknown>;

export interface PrefsCommands {
  prefs_read: Cmd<NoArgs, Prefs>;
  device_platform: Cmd<NoArgs, string>;
  set_spell_enabled: Toggle;
  set_reminders_enabled: Toggle;
  set_attachment_ocr_enabled: Toggle;
  set_attachment_compression_enabled: Toggle;
  set_transcription_enabled: Toggle;
  set_folder_notes_enabled: Toggle;
  set_auto_tag_enabled: Toggle;
  set_cli_enabled: Toggle;
  set_ai_enabled: Toggle;
  set_editor_line_numbers: Toggle;
  set_editor_vim_mode: Toggle;
  set_show_task_marker: Toggle;
  set_show_note_timestamps: Toggle;
  set_editor_focus_dim_inactive: Toggle;
  set_editor_focus_typewriter: Toggle;
  set_screen_capture_protection: Toggle;
  set_developer_mode: Toggle;
  set_reminder_show_text: Toggle;
  set_archive_disabled: Toggle;
  set_cli_rate_limit_disabled: Cmd<{ disabled: boolean }, null>;
  set_editor_text_size: Text;
  set_editor_content_width: Text;
  set_editor_line_spacing: Text;
  set_editor_font_family: Text;
  set_editor_default_view_mode: Text;
  set_date_format: Text;
  set_time_format: Text;
  set_timezone: Text;
  set_theme: Cmd<{ theme: ThemeChoice | null }, null>;
  set_custom_theme: Cmd<{ customTheme: string | null }, null>;
  set_editor_layout: Cmd<{ layout: EditorLayout }, null>;
  set_editor_toolbar_order: Cmd<{ order: string[] }, null>;
  set_editor_slash_order: Cmd<{ order: string[] }, null>;
  set_editor_toolbar_hidden: Cmd<{ items: string[] }, null>;
  set_editor_slash_hidden: Cmd<{ items: string[] }, null>;
  /** Chords for one command; null puts back its default chords. */
  set_keymap_binding: Cmd<{ commandId: string; chords: string[] | null }, null>;
  set_spell_languages: Cmd<{ mutation: SetMutation }, number>;
  set_deliberate_folders: Mutation;
  set_attachment_folders: Mutation;
  set_archived_folders: Mutation;
  set_cli_excluded_folders: Mutation;
  set_ai_excluded_folders: Mutation;
  set_daily_date_format: Cmd<{ format: string }, null>;
  set_daily_folder: Cmd<{ folder: string }, null>;
  set_daily_template: Cmd<{ templateId: string | null }, null>;
  set_new_note_location: Cmd<{ location: string | null; folder: string | null }, null>;
  set_periodic_note_setting: Cmd<{ period: string; setting: string; value: string | null }, null>;
  set_calendar_setting: Cmd<{ setting: string; value: string | null }, null>;
  set_reminder_horizon_days: Cmd<{ days: number | null }, null>;
  set_auto_lock_timeout: Cmd<{ seconds: number }, null>;
  vault_set_icon: Cmd<{ icon: string | null }, null>;
  vault_set_label: Cmd<{ label: string | null }, null>;
  set_device_name: Cmd<{ deviceIdHex: string; name: string; selfName?: boolean }, unknown>;
  set_ai_provider: Cmd<{ provider: string | null }, null>;
  set_ai_provider_consent: Cmd<{ grantedFor: string | null }, null>;
  set_ai_provider_model: Cmd<{ model: string | null }, null>;
  set_ai_provider_key: Cmd<{ key: string | null }, null>;
  ai_provider_has_key: Cmd<NoArgs, boolean>;
  set_chat_history_budget: Cmd<{ budget: number | null }, null>;
  set_meeting_ai_prompt: Cmd<{ prompt: string | null }, null>;
  set_mcp_connection_grant: Cmd<{ name: string; excludedFolders: string[]; writeFolders: string[]; disabledVerbs: string[] }, boolean>;
  revoke_mcp_connection: Cmd<{ name: string }, null>;
  accept_mcp_write_request: Cmd<{ connection: string; folder: string }, unknown>;
  accept_mcp_read_request: Cmd<{ connection: string; folder: string }, unknown>;
  dismiss_mcp_write_request: Cmd<{ connection: string; folder: string; kind: "write" | "read" }, unknown>;
  set_ribbon_items: Cmd<{ items: string[] }, null>;
  set_ribbon_visible: Cmd<{ visible: boolean }, null>;
  set_hidden_bar_items: Cmd<{ items: string[] }, null>;
  set_right_panel_tab_order: Cmd<{ order: string[] }, null>;
  set_right_panel_hidden_tabs: Cmd<{ items: string[] }, null>;
  set_right_panel_active_tab: Cmd<{ value: string | null }, null>;
  set_bar_items_order: Cmd<{ order: string[] }, null>;
  set_favorites: Cmd<{ order: string[] }, null>;
  set_item_colors: Cmd<{ colors: Record<string, string> }, null>;
  set_item_order: Cmd<{ order: Record<string, string[]> }, null>;
  set_folder_icons: Cmd<{ icons: Record<string, string> }, null>;
  set_home_cards: Cmd<{ cards: HomeCard[] }, null>;
  set_home_open_on_start: Cmd<{ enabled: boolean }, null>;
  set_startup_open: Cmd<{ mode: string | null; note: string | null }, null>;
  upsert_saved_view: Cmd<{ view: SavedView }, null>;
  delete_saved_view: Cmd<{ id: string }, null>;
  set_view_order: Cmd<{ order: string[] }, null>;
  set_view_approval: Cmd<{ viewId: string; version: number | null; definition?: SavedView | null }, null>;
  set_color_groups: Cmd<{ groups: ColorGroup[] }, null>;
}

declare module "./commands" {
  interface CommandMap {
    prefs: PrefsCommands;
    mcp: {
      mcp_grant_preview: Cmd<{ excluded: string[] }, McpGrantPreview>;
      mcp_external_access: Cmd<NoArgs, McpExternalAccessView>;
    };
    themes: {
      themes_list: Cmd<NoArgs, ThemeListEntry[]>;
      themes_read: Cmd<{ name: string }, Record<string, string>>;
      themes_export: Cmd<{ name: string }, Record<string, string>>;
      themes_import: Cmd<{ name: string; paletteJson: string }, null>;
      themes_delete: Cmd<{ name: string }, null>;
    };
    spell: {
      spell_check: Cmd<{ words: string[]; langs: string[] }, SpellWord[]>;
      spell_set_active_languages: Cmd<{ langs: string[] }, null>;
      add_to_personal_dictionary: Cmd<{ word: string }, null>;
      ignore_word_in_vault: Cmd<{ word: string }, null>;
    };
  }
  interface EventMap {
    /** The vault's settings changed (a sync brought another device's). */
    "kelo://prefs-changed": null;
    /** The vault's custom themes changed. */
    "kelo://themes-changed": null;
  }
}

export type { IoFailureKind };
