// Pushing a note's facts to the back end's indices, and keeping the saved
// copy of the indices fresh: after pushes settle, and after the notes that
// changed since the last save were read again.
import { signal } from "@preact/signals";
import type { Client } from "../api/client";
import { CommandError } from "../api/errors";
import { pageExtractor } from "./facts";
import { applyAttachmentRefs, removeAttachmentRefs } from "../state/attachments";

/** Bumped after every push or removal, so views of links and tags ask again. */
export const indicesVersion = signal(0);

// Saving rewrites the whole sealed file: wait until pushes have settled.
export const PERSIST_DELAY_MS = 15000;

let persistTimer: ReturnType<typeof setTimeout> | null = null;
let persistClient: Client | null = null;

export function schedulePersist(client: Client, delay = PERSIST_DELAY_MS): void {
  persistClient = client;
  if (persistTimer !== null) clearTimeout(persistTimer);
  persistTimer = setTimeout(() => void flushPersist(), delay);
}

/** Saves now when a save is due; a locked vault has nothing to save. */
export async function flushPersist(): Promise<void> {
  if (persistTimer !== null) clearTimeout(persistTimer);
  persistTimer = null;
  const client = persistClient;
  persistClient = null;
  if (!client) return;
  try {
    await client.call("vault-indices", "vault_indices_persist");
  } catch (e) {
    // The next unlock reads again what the saved copy lacks.
    if (!(e instanceof CommandError)) throw e;
  }
}

/** Extracts the note's facts (in the worker) and hands them to the back end. */
export async function pushNoteFacts(client: Client, noteId: string, markdown: string): Promise<void> {
  const facts = await pageExtractor()(markdown);
  await client.call("vault-indices", "vault_indices_apply", { noteId, ...facts });
  void applyAttachmentRefs(client, noteId, markdown).catch(() => {});
  indicesVersion.value++;
  schedulePersist(client);
}

/** A note left every view: its facts go too. */
export async function removeNoteFacts(client: Client, noteId: string): Promise<void> {
  await client.call("vault-indices", "vault_indices_remove", { noteId });
  void removeAttachmentRefs(client, noteId).catch(() => {});
  indicesVersion.value++;
  schedulePersist(client);
}

// Reading thousands of notes again takes the better part of a minute: what
// was read is saved every so many notes, so a lock in the middle of the
// round keeps it and the next unlock reads only the rest.
export const HYDRATE_SAVE_EVERY = 500;

/**
 * After an unlock: the saved indices come back, and the notes that changed
 * since they were saved are read and pushed again. Answers how many were.
 */
export async function hydrateIndices(
  client: Client,
  onProgress?: (done: number, total: number) => void,
  saveEvery = HYDRATE_SAVE_EVERY,
): Promise<number> {
  const stale = await client.call("vault-indices", "vault_indices_hydrate");
  indicesVersion.value++;
  let done = 0;
  let next = 0;
  let unsaved = 0;
  const worker = async () => {
    while (next < stale.length) {
      const id = stale[next++]!;
      try {
        const text = await client.call("notes", "note_read", { noteId: id });
        const facts = await pageExtractor()(text);
        await client.call("vault-indices", "vault_indices_apply", { noteId: id, ...facts });
        // A lock announced from here on saves what was read.
        persistClient = client;
        if (++unsaved >= saveEvery) {
          unsaved = 0;
          await flushPersist();
        }
      } catch (e) {
        // A locked vault ends the round; a note that cannot be read is skipped.
        if (e instanceof CommandError && (e.kind === "SlotNotUnlocked" || e.kind === "VaultNotUnlocked")) throw e;
      }
      done++;
      onProgress?.(done, stale.length);
    }
  };
  await Promise.all([worker(), worker()]);
  if (stale.length > 0) {
    indicesVersion.value++;
    persistClient = client;
    await flushPersist();
  }
  return stale.length;
}
