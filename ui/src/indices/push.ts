// Placeholder: the facts of a note's markdown reach the vault indices here.
import type { Client } from "../api/client";

export async function pushNoteFacts(_client: Client, _noteId: string, _markdown: string): Promise<void> {}
