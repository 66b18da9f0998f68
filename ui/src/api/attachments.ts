// The records of the "attachments" plugin and of a note's exports, as the
// back end answers them (records keep snake_case keys).

/** One row of the vault's attachment library. */
export interface CatalogEntry {
  id: string;
  content_type: string;
  /** Unix seconds. */
  created_at: number;
  filename: string;
  /** "" when unfiled, else segments joined by "/" with a "/" after the last. */
  folder: string;
  size: number;
}

export interface ImportedAttachment {
  id: string;
  content_type: string;
  filename: string;
  size: number;
  created_at: number;
  deduplicated: boolean;
  original_size: number;
  container_changed: boolean;
}

export type ImportSource =
  | { kind: "path"; path: string }
  | { kind: "bytes_b64"; bytes_b64: string; filename?: string | null };

export interface FolderAssignment {
  id: string;
  folder: string;
}

export interface CleanUnusedReport {
  deleted: number;
  skipped: number;
  bytes_reclaimed: number;
}

export interface AttachmentText {
  text: string;
  truncated: boolean;
}

export interface AttachmentExtractedText {
  text: string;
  source_format: string;
  truncated: boolean;
}

export interface MeetingSessionResult {
  clips: ImportedAttachment[];
}

export interface OcrBacklogProgress {
  remaining: number;
  done: number;
}

export type AttachmentCommands = {
  catalog_list: { args: Record<string, never>; result: CatalogEntry[] };
  attachment_unused_list: { args: Record<string, never>; result: CatalogEntry[] };
  attachment_set_folders: { args: { assignments: FolderAssignment[] }; result: null };
  attachment_delete: { args: { id: string }; result: null };
  attachment_rename: { args: { id: string; filename: string }; result: null };
  attachment_export: { args: { id: string; destination: string; overwrite: boolean }; result: null };
  attachment_refs_apply: { args: { noteId: string; attachmentIds: string[] }; result: null };
  attachment_refs_remove: { args: { noteId: string }; result: null };
  attachment_refs_referencing: { args: { attachmentId: string }; result: string[] };
  attachment_import: {
    args: { source: ImportSource; createdAt?: number | null; scope?: string | null };
    result: ImportedAttachment;
  };
  attachment_read_text: { args: { id: string }; result: AttachmentText };
  attachment_read_extracted_text: { args: { id: string }; result: AttachmentExtractedText | null };
  attachment_clean_unused: { args: { ids: string[] }; result: CleanUnusedReport };
  voice_record_start: { args: Record<string, never>; result: null };
  voice_record_stop: { args: { filename?: string | null }; result: ImportedAttachment | null };
  voice_record_cancel: { args: Record<string, never>; result: null };
  meeting_session_start: { args: Record<string, never>; result: null };
  meeting_session_stop: { args: Record<string, never>; result: MeetingSessionResult };
  meeting_session_cancel: { args: Record<string, never>; result: null };
};

/** The exports of one note (plugin "notes"). */
export type NoteExportCommands = {
  note_export_as_markdown: { args: { noteId: string; targetPath: string; overwrite: boolean }; result: null };
  note_export_html: { args: { html: string; targetPath: string; overwrite: boolean }; result: null };
  note_image_export: { args: { imageBytes: number[]; targetPath: string; overwrite: boolean }; result: null };
  note_export_attachments: {
    args: { noteId: string; targetDir: string; noteFilename: string; overwrite: boolean };
    result: number;
  };
  note_export_html_attachments: {
    args: { noteId: string; html: string; targetDir: string; noteFilename: string; overwrite: boolean };
    result: number;
  };
};

export interface AttachmentEvents {
  "voice-record:level": number;
  "voice-record:clip": ImportedAttachment;
  "voice-record:clip-failed": null;
  "meeting:source": boolean;
  "meeting:level": number;
  "meeting:clip": ImportedAttachment;
  "meeting:clip-failed": null;
  "meeting:tray-stop": null;
  "ocr-backlog-progress": OcrBacklogProgress;
}
