// The facts worker: parses notes off the page's thread. One request at a
// time per message; every answer carries the request's id.
import { extractFacts } from "./extract";
import type { FactsReply, FactsRequest } from "./protocol";

interface WorkerScope {
  onmessage: ((e: MessageEvent<FactsRequest>) => void) | null;
  postMessage(message: FactsReply): void;
}

const scope = self as unknown as WorkerScope;

scope.onmessage = (e) => {
  const { id, markdown } = e.data;
  try {
    scope.postMessage({ id, facts: extractFacts(markdown) });
  } catch (err) {
    scope.postMessage({ id, error: err instanceof Error ? err.message : "extraction failed" });
  }
};
