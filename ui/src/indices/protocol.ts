// Messages between the page and the facts worker.
import type { NoteFacts } from "../api/commands";

export interface FactsRequest {
  id: number;
  markdown: string;
}

export type FactsReply = { id: number; facts: NoteFacts } | { id: number; error: string };
