// The page's side of the facts worker: one module worker, started on first
// use, answering extraction requests in any order by id.
import type { NoteFacts } from "../api/commands";
import type { FactsReply, FactsRequest } from "./protocol";

/** Where the bundler put the worker's script (set by build.mjs). */
declare const KELO_FACTS_WORKER_URL: string | undefined;

export type Extractor = (markdown: string) => Promise<NoteFacts>;

interface WorkerLike {
  postMessage(message: FactsRequest): void;
  onmessage: ((e: MessageEvent<FactsReply>) => void) | null;
  onerror: ((e: Event) => void) | null;
}

export function workerExtractor(make: () => WorkerLike): Extractor {
  let worker: WorkerLike | null = null;
  let next = 1;
  const pending = new Map<number, { resolve: (f: NoteFacts) => void; reject: (e: Error) => void }>();
  const start = (): WorkerLike => {
    const w = make();
    w.onmessage = (e) => {
      const reply = e.data;
      const p = pending.get(reply.id);
      if (!p) return;
      pending.delete(reply.id);
      if ("facts" in reply) p.resolve(reply.facts);
      else p.reject(new Error(reply.error));
    };
    w.onerror = () => {
      // A worker that failed to load or crashed: fail what waits, start afresh next time.
      for (const p of pending.values()) p.reject(new Error("the facts worker stopped"));
      pending.clear();
      worker = null;
    };
    return w;
  };
  return (markdown) =>
    new Promise<NoteFacts>((resolve, reject) => {
      worker ??= start();
      const id = next++;
      pending.set(id, { resolve, reject });
      worker.postMessage({ id, markdown });
    });
}

let shared: Extractor | null = null;

/** The page's extractor: the module worker the build made. */
export function pageExtractor(): Extractor {
  if (shared) return shared;
  const url = typeof KELO_FACTS_WORKER_URL === "string" ? KELO_FACTS_WORKER_URL : null;
  if (url === null || typeof Worker === "undefined") {
    shared = () => Promise.reject(new Error("no facts worker in this page"));
  } else {
    shared = workerExtractor(() => new Worker(url, { type: "module", name: "kelo-facts" }) as unknown as WorkerLike);
  }
  return shared;
}

/** Tests and tools put their own extractor in place of the worker. */
export function setPageExtractor(e: Extractor | null): void {
  shared = e;
}
