// The local-inference commands the page calls, the engine's error names, and the sentences for them.

/** An IPC channel argument: the back end sends each message as "ipc://channel/<channel>". */
export interface ChannelArg {
  channel: string;
}

/** What memory seeding reports (the "local-inference" seeding commands). */
export interface SeedStatus {
  notes: number;
  folders: number;
  tags: number;
  seedEntries: number;
  seededAt: number | null;
  provider: string;
  remote: boolean;
}
export interface SeedPayload {
  notes: number;
  folders: number;
  tags: number;
  excludedNotes: number;
  titlesOmitted: number;
  payload: string;
  chars: number;
}
export interface SeedProgress {
  phase: string;
  done: number;
  total: number;
}
export interface SeedResult {
  candidates: { text: string }[];
  notesRead: number;
  foldersRead: string[];
}
type Cmd<A, R> = { args: A; result: R };
type NoArgs = Record<string, never>;

export interface InferenceCommands {
  "local-inference": {
    infer: Cmd<{ prompt: string; maxNewTokens?: number | null }, string>;
    infer_ambient: Cmd<{ prompt: string; maxNewTokens?: number | null }, string>;
    /** The answers in prompt order; fewer than the prompts when it was stopped. */
    infer_batch: Cmd<{ prompts: string[]; maxNewTokens?: number | null; onProgress: ChannelArg }, string[]>;
    chat_stop: Cmd<NoArgs, null>;
    /** The tag model's reply as it is ("" for a note in a folder kept from AI); "Deferred" while other AI work runs. */
    suggest_tags: Cmd<{ noteId: string; prompt: string }, string>;
    /** The whole transcript; each window's text arrives on the channel as a string first. */
    transcribe: Cmd<{ attachmentId: string; onSegment: ChannelArg }, string>;
    /** The stored transcript, or null when there is none. */
    read_transcript: Cmd<{ attachmentId: string }, string | null>;
    ai_capability_report: Cmd<NoArgs, AiCapabilityReport>;
    /** [url, model], or null when nothing is set. */
    get_ai_endpoint: Cmd<NoArgs, [string, string] | null>;
    /** A blank url clears the setting. */
    set_ai_endpoint: Cmd<{ url: string; model: string }, null>;
    /** The chosen provider's models, in the provider's order. */
    list_provider_models: Cmd<NoArgs, ProviderModel[]>;
    /** The role's model file; for speech the one shipped with Kelo when none is chosen. */
    get_model_path: Cmd<{ role: ModelRole }, string | null>;
    /** The path as recorded (tidied). */
    set_model_path: Cmd<{ role: ModelRole; path: string }, string>;
    remove_model: Cmd<{ role: ModelRole }, null>;
    /** The installed model file; progress comes as "local-inference://model-download-progress". */
    download_model: Cmd<{ artifact: string; downloadId: string }, string>;
    /** Whether a download of that id was running. */
    cancel_model_download: Cmd<{ downloadId: string }, boolean>;
    seed_memory_status: Cmd<NoArgs, SeedStatus>;
    /** The outline the model will see. */
    seed_memory_payload: Cmd<NoArgs, SeedPayload>;
    /** Progress arrives on the channel as SeedProgress. */
    seed_memory_generate: Cmd<{ jobId: string; remoteConsent: boolean; onProgress: ChannelArg }, SeedResult>;
    seed_memory_cancel: Cmd<{ jobId: string }, null>;
  };
}

/** Whether a feature can run now; the cause is an engine error's snake_case code when it cannot. */
export interface FeatureStatus {
  available: boolean;
  cause: string | null;
}
export interface AiCapabilityReport {
  compiled: boolean;
  backend_id: string;
  backend_class: "in_process_local" | "loopback_local" | "remote";
  generation: FeatureStatus;
  transcription: FeatureStatus;
  auto_tag: FeatureStatus;
}

/** Why a feature of the capability report cannot run, in words. */
export function capabilityCauseSentence(feature: "generation" | "transcription" | "auto_tag", cause: string | null): string {
  switch (cause) {
    case "no_model":
      if (feature === "transcription") return "No speech model is chosen, and none came with Kelo. Choose one under Models.";
      if (feature === "auto_tag") return "No tag model is installed on this computer. Download or choose one under Models.";
      return "No text model is chosen. Choose one under Models, or set a model server or provider.";
    case "feature_off":
      return "The assistant is switched off for this vault.";
    case "consent_missing":
      return "The chosen provider may not be used until you allow Kelo to send your requests to it.";
    case "no_credential":
      return "No usable key is stored for the chosen provider.";
    case "not_ready":
      return "The chosen provider is not ready.";
    case "remote_barred":
      return "Only a provider is set up, and this works only with a model on this computer.";
    default:
      return "It cannot run on this computer now.";
  }
}

/** One model a provider offers; text_capable: it takes and gives text. */
export interface ProviderModel {
  id: string;
  text_capable: boolean;
}

export type ModelRole = "generation" | "transcription" | "tag";

/** One progress event of a model download: bytes of the whole bundle so far. */
export interface ModelDownloadProgress {
  downloadId: string;
  artifact: string;
  downloaded: number;
  total: number;
}

/** A model-store failure, in words. */
export const MODEL_STORE_SENTENCES: Record<string, string | ((detail: unknown) => string)> = {
  InsideVaultTree: "That file is inside a vault's folder. Keep model files outside your vaults, then choose it again.",
  InvalidRole: "Kelo did not understand which model this is for. Reload the page and try again.",
  RecordedModelMissing: "The chosen model file is gone. Choose it again.",
  DigestMismatch: "The downloaded model did not match the published one, so it was not installed. Try the download again.",
};

function downloadSentence(detail: unknown): string {
  const d = (typeof detail === "object" && detail !== null ? detail : {}) as { kind?: unknown; detail?: unknown };
  switch (d.kind) {
    case "cancelled":
      return "The download was cancelled. The tag model in use before is still there.";
    case "http_status":
      return `The download server answered with status ${typeof d.detail === "number" ? d.detail : "?"}. Try again later.`;
    case "too_large":
      return "The download was larger than a model file may be, so it was stopped.";
    case "tls":
      return "The download server's identity could not be checked, so nothing was downloaded.";
    case "bad_request":
      return "This download is already running. Wait for it, or cancel it first.";
    case "io":
      return "The downloaded file could not be written. Check the free space in Kelo's data folder, then try again.";
    default:
      return "The download server could not be reached. Check your connection (and Tor, when it is on), then try again.";
  }
}

/** A model download failure, in words; `storeSentence` words a store failure. */
export function modelDownloadSentence(detail: unknown, kind: string, storeSentence: (d: unknown) => string): string {
  if (kind === "unknown_artifact") return "This version of Kelo has no tag model to download. Choose a tag model file instead.";
  if (kind === "download") return downloadSentence(detail);
  return storeSentence(detail);
}

/** Every failure of a model call, sent as its bare name. */
export const ENGINE_ERRORS = [
  "NotReady",
  "FeatureOff",
  "VaultLocked",
  "NoModel",
  "ModelLoadFailed",
  "InferenceFailed",
  "TranscriptionFailed",
  "AudioTooLong",
  "Timeout",
  "Unreachable",
  "Refused",
  "RemoteBarred",
  "ConsentMissing",
  "NoCredential",
  "Unauthorized",
  "QuotaExhausted",
  "PolicyRefused",
  "EmptyCompletion",
  "LocalModelMissing",
  "Deferred",
  "RequestRejected",
] as const;
export type EngineError = (typeof ENGINE_ERRORS)[number];

export function isEngineError(s: unknown): s is EngineError {
  return typeof s === "string" && (ENGINE_ERRORS as readonly string[]).includes(s);
}

/** What went wrong and what to do next, for each engine error. */
export const ENGINE_SENTENCES: Record<EngineError, string> = {
  NotReady: "No model is ready yet. Choose a model in Settings → AI, or set a local model server there.",
  FeatureOff: "The assistant is switched off for this vault. Switch it on in Settings → AI.",
  VaultLocked: "Unlock the vault first: the assistant works on an open vault.",
  NoModel: "No model is chosen. Choose a model in Settings → AI.",
  ModelLoadFailed: "The model could not be loaded. Choose the model again in Settings → AI.",
  InferenceFailed:
    "The model server did not give a usable answer. Check that the model named in Settings → AI is installed on the server, then try again.",
  TranscriptionFailed: "The recording could not be transcribed. Try again, or choose another speech model.",
  AudioTooLong: "The recording is too long to transcribe. Shorten it, then try again.",
  Timeout: "The model server did not answer in time. Check that it is running, then try again.",
  Unreachable: "The model server could not be reached. Check its address in Settings → AI.",
  Refused: "The model server refused the connection. Check that it is running at the address in Settings → AI.",
  RemoteBarred: "This request may only use a model on this computer, and none is set. Set a local model server in Settings → AI.",
  ConsentMissing: "Allow Kelo to send your request to the provider in Settings → AI first.",
  NoCredential: "No usable key is stored for the provider. Enter its key in Settings → AI.",
  Unauthorized: "The provider did not accept the key. Enter a valid key in Settings → AI.",
  QuotaExhausted: "The provider's quota is used up. Wait a while, or check your plan with the provider.",
  PolicyRefused: "The provider refused this request under its content policy.",
  EmptyCompletion: "The model gave an empty answer. Try again, or reword the request.",
  LocalModelMissing: "The model file on this computer is gone. Choose the model again in Settings → AI.",
  Deferred: "The request was stopped before it finished.",
  RequestRejected: "The provider rejected the request. Try a shorter request or another model.",
};

/** A transcription's failures: it runs only on this computer, with the speech model. */
export const TRANSCRIBE_SENTENCES: Record<EngineError, string> = {
  ...ENGINE_SENTENCES,
  NotReady: "Unlock the vault first: transcripts are kept in the vault.",
  FeatureOff: "Transcription is switched off for this vault. Switch on “Write down what voice notes say” in Settings.",
  NoModel: "No speech model is chosen, and none came with Kelo. Choose one in Settings → AI → Models.",
  ModelLoadFailed: "The speech model could not be loaded. Choose it again in Settings → AI → Models.",
  TranscriptionFailed: "This recording could not be transcribed. Only WAV files of 16-bit sound can be; other files, or a damaged speech model, fail.",
  AudioTooLong: "The recording is longer than 34 minutes, too long to transcribe. Shorten it, then try again.",
  RemoteBarred: "Recordings are transcribed only on this computer, and no on-device engine is available.",
};

/** A provider's failures: it has no address to check, only the connection to it. */
const PROVIDER_SENTENCES: Record<EngineError, string> = {
  ...ENGINE_SENTENCES,
  InferenceFailed: "The provider did not give a usable answer. Try again, or choose another model in Settings → AI.",
  Timeout: "The provider did not answer in time. Check the connection, then try again.",
  Unreachable: "The provider could not be reached. Check the connection (and Tor, when it is on), then try again.",
  Refused: "The provider refused the connection. Try again later.",
};

/** The provider's model list: the network failures name the provider, not a model server. */
export const PROVIDER_LIST_SENTENCES: Record<EngineError, string> = {
  ...PROVIDER_SENTENCES,
  InferenceFailed: "The provider's list of models could not be read. Try again later.",
};

/**
 * A model's failure in words that name what answered, from the capability report asked after it: the
 * provider when one is active; the built-in engine's own failure; and, when no model stood ready, the
 * report's reason (a provider chosen without consent or key). Null: the command's own sentence holds.
 */
export function engineFailureSentence(kind: EngineError, report: AiCapabilityReport): string | null {
  const g = report.generation;
  if ((kind === "NotReady" || kind === "NoModel") && !g.available && g.cause !== null && g.cause !== "no_model")
    return capabilityCauseSentence("generation", g.cause);
  if (report.backend_class === "remote") return PROVIDER_SENTENCES[kind];
  if (report.backend_class === "in_process_local" && kind === "InferenceFailed")
    return "The model on this computer could not answer. Try again, or choose another text model in Settings → AI → Models.";
  return null;
}

/** The local model server's address as refused, in words. */
export function endpointRejectionSentence(detail: unknown): string {
  switch (detail) {
    case "not_loopback":
      return "The model server must be on this computer: use 127.0.0.1, localhost or [::1].";
    case "unsupported_scheme":
      return 'The address must start with "http://" or "https://".';
    default:
      return "The address cannot be read. Write it with its port, for example http://127.0.0.1:11434.";
  }
}

/** A UUID, version 4, for a channel id (the view's crypto has no randomUUID outside a secure context). */
export function newChannelId(): string {
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  b[6] = (b[6]! & 0x0f) | 0x40;
  b[8] = (b[8]! & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}
