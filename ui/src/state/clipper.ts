// The browser clipper as the page meets it: a clip becomes a new note (its
// images attached and embedded below the body), and a pairing request
// waits for the person to compare the six digits and accept or reject that
// very request. Every answer goes back under the request id the back end
// gave; what a clip or pairing may do is the back end's to decide.
import { signal } from "@preact/signals";
import type { Client, Unsubscribe } from "../api/client";
import type { ClipDispatch, ClipperInstallStatus, PairedExtension, PairingDispatch } from "../api/commands";
import { describeError } from "../api/errors";
import { applyAttachmentRefs, base64, embedFor } from "./attachments";
import { PLACEMENT_KEYS, factsOf, splitFrontmatter, withoutKeys, yamlScalar } from "./notes-text";

// A title for the list when the clip has no heading of its own: its first line.
const TITLE_CHARS = 100;

function clipTitle(body: string): string | null {
  if (factsOf(body).title !== "") return null;
  const line = body.split("\n").find((l) => l.trim() !== "");
  if (line === undefined) return null;
  const t = line.trim();
  return t.length > TITLE_CHARS ? t.slice(0, TITLE_CHARS) : t;
}

// What a clip's own frontmatter may not say: where the note lives, its
// state, and the fields the clip itself writes.
const CLIP_KEYS = [...PLACEMENT_KEYS, "title", "source", "clipped"];

/**
 * The note a clip becomes: a title when the clip has no heading, its address
 * and date as frontmatter, the body, then the embeds. A frontmatter block
 * the page's markdown opens with joins the clip's, less the keys the clip
 * sets or that would place the note or change its state; those are named.
 */
export function clipNote(
  clip: Pick<ClipDispatch, "markdownBody" | "sourceUrl" | "clipDate">,
  embeds: string[],
): { text: string; leftOut: string[] } {
  const { text: page, removed } = withoutKeys(clip.markdownBody, CLIP_KEYS);
  const own = splitFrontmatter(page);
  const body = own.frontmatter === null ? page : page.slice(own.bodyStart);
  const fields: string[] = [];
  const title = clipTitle(body);
  if (title !== null) fields.push(`title: ${yamlScalar(title)}`);
  if (clip.sourceUrl !== "") fields.push(`source: ${yamlScalar(clip.sourceUrl)}`);
  if (clip.clipDate !== "") fields.push(`clipped: ${yamlScalar(clip.clipDate)}`);
  if (own.frontmatter !== null) fields.push(...own.frontmatter.replace(/\n$/, "").split("\n"));
  const head = fields.length === 0 ? "" : `---\n${fields.join("\n")}\n---\n`;
  const tail = embeds.length === 0 ? "" : `${body.endsWith("\n") ? "" : "\n"}\n${embeds.join("\n")}\n`;
  return { text: head + body + tail, leftOut: removed };
}

/** "a", "a and b", "a, b and c". */
function listed(words: string[]): string {
  return words.length < 2 ? (words[0] ?? "") : `${words.slice(0, -1).join(", ")} and ${words[words.length - 1]}`;
}

export function clipNoteText(clip: Pick<ClipDispatch, "markdownBody" | "sourceUrl" | "clipDate">, embeds: string[]): string {
  return clipNote(clip, embeds).text;
}

export interface ClipperHost {
  /** Whether a vault is open to take a clip. */
  unlocked(): boolean;
  /** The new note reaches the note list. */
  created(id: string, text: string): void;
}

export class ClipperModel {
  /** The pairing request on screen; null when none. */
  readonly request = signal<PairingDispatch | null>(null);
  readonly error = signal<string | null>(null);
  readonly busy = signal(false);
  /** The last clip's fate, for a short notice. */
  readonly clipNotice = signal<string | null>(null);
  private unsubscribe: Unsubscribe[] = [];

  constructor(
    private readonly client: Client,
    private readonly host: ClipperHost,
  ) {}

  start(): () => void {
    this.unsubscribe.push(
      this.client.listen("clipper://dispatch", (clip) => void this.takeClip(clip)),
      this.client.listen("pairing://dispatch", (req) => {
        this.error.value = null;
        this.request.value = req;
      }),
    );
    return () => {
      for (const u of this.unsubscribe.splice(0)) u();
    };
  }

  async takeClip(clip: ClipDispatch): Promise<void> {
    const answer = (outcome: string) =>
      this.client.call("clipper-pairing", "clip_dispatch_complete", { requestId: clip.requestId, outcome }).catch(() => {});
    if (!this.host.unlocked()) return void (await answer("locked"));
    try {
      const embeds: string[] = [];
      for (const [i, image] of clip.imageBytes.entries()) {
        const bytes = Uint8Array.from(image);
        const att = await this.client.call("attachments", "attachment_import", {
          source: { kind: "bytes_b64", bytes_b64: base64(bytes), filename: `clip-image-${i + 1}` },
        });
        embeds.push(embedFor(att.id));
      }
      const { text, leftOut } = clipNote(clip, embeds);
      const id = await this.client.call("notes", "note_create", { plaintext: text });
      if (embeds.length > 0) await applyAttachmentRefs(this.client, id, text);
      this.host.created(id, text);
      this.clipNotice.value =
        "A clip from the browser was saved as a new note." +
        (leftOut.length === 0
          ? ""
          : ` The page's own ${listed(leftOut)} ${leftOut.length === 1 ? "field was" : "fields were"} left out.`);
      await answer("accepted");
    } catch (e) {
      this.clipNotice.value = `A clip from the browser could not be saved. ${describeError(e)}`;
      await answer("failed");
    }
  }

  /** Accepts the request on screen (and only that one). */
  async accept(): Promise<void> {
    const req = this.request.value;
    if (!req || this.busy.value) return;
    this.busy.value = true;
    try {
      const token = await this.client.call("clipper-pairing", "pairing_accept", { requestId: req.requestId });
      await this.client.call("clipper-pairing", "pairing_dispatch_complete", {
        requestId: req.requestId,
        outcome: "accepted",
        token,
      });
      this.close(req);
    } catch (e) {
      this.error.value = `The extension could not be paired. ${describeError(e)}`;
    } finally {
      this.busy.value = false;
    }
  }

  async reject(): Promise<void> {
    const req = this.request.value;
    if (!req || this.busy.value) return;
    this.busy.value = true;
    try {
      // A request already gone (timed out, replaced) still ends here.
      await this.client.call("clipper-pairing", "pairing_reject", { requestId: req.requestId }).catch(() => {});
      await this.client.call("clipper-pairing", "pairing_dispatch_complete", { requestId: req.requestId, outcome: "rejected" });
    } catch {
      // The extension hears of it by its own time-out.
    } finally {
      this.busy.value = false;
      this.close(req);
    }
  }

  private close(req: PairingDispatch): void {
    if (this.request.value === req) this.request.value = null;
  }

  installStatus(): Promise<ClipperInstallStatus> {
    return this.client.call("clipper-pairing", "clipper_install_status");
  }

  setInstalled(enabled: boolean): Promise<ClipperInstallStatus> {
    return this.client.call("clipper-pairing", "clipper_install_set_enabled", { enabled });
  }

  listPaired(): Promise<PairedExtension[]> {
    return this.client.call("clipper-pairing", "pairing_list_paired");
  }

  revoke(extensionId: string): Promise<null> {
    return this.client.call("clipper-pairing", "pairing_revoke", { extensionId });
  }
}
