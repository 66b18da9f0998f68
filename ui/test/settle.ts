// Put at the top of every compiled test file. The screens a test renders
// start intervals and timeouts (an app model's schedules, a closed window's
// staging), open a broadcast channel between note windows and leave
// happy-dom's frame callbacks queued, and nothing ends them: the page would
// simply be closed. Node 18's test runner waits for the event loop to empty
// before a file's process ends, so once every test of the file has ended
// they are stopped here; the run then ends as the tests do, on every Node
// the UI supports.
import { after } from "node:test";

const timers = new Set<ReturnType<typeof setTimeout>>();
const intervals = new Set<ReturnType<typeof setInterval>>();
const channels = new Set<BroadcastChannel>();
const closers: (() => unknown)[] = [];

const realSetTimeout = globalThis.setTimeout;
const realClearTimeout = globalThis.clearTimeout;
const realSetInterval = globalThis.setInterval;
const realClearInterval = globalThis.clearInterval;

globalThis.setTimeout = ((fn: (...args: unknown[]) => void, ms?: number, ...args: unknown[]) => {
  const t = realSetTimeout(
    (...a: unknown[]) => {
      timers.delete(t);
      fn(...a);
    },
    ms,
    ...args,
  );
  timers.add(t);
  return t;
}) as typeof setTimeout;
globalThis.clearTimeout = ((t?: ReturnType<typeof setTimeout>) => {
  if (t !== undefined) timers.delete(t);
  realClearTimeout(t);
}) as typeof clearTimeout;
globalThis.setInterval = ((fn: (...args: unknown[]) => void, ms?: number, ...args: unknown[]) => {
  const t = realSetInterval(fn, ms, ...args);
  intervals.add(t);
  return t;
}) as typeof setInterval;
globalThis.clearInterval = ((t?: ReturnType<typeof setInterval>) => {
  if (t !== undefined) intervals.delete(t);
  realClearInterval(t);
}) as typeof clearInterval;

const RealChannel = globalThis.BroadcastChannel;
if (RealChannel) {
  globalThis.BroadcastChannel = class extends RealChannel {
    constructor(name: string) {
      super(name);
      channels.add(this);
    }
    override close(): void {
      channels.delete(this);
      super.close();
    }
  } as typeof BroadcastChannel;
}

/** Something else to end after the file's tests (a happy-dom window). */
export function closeAfterTests(close: () => unknown): void {
  closers.push(close);
}

after(async () => {
  for (const close of closers.splice(0)) await close();
  for (const t of timers) realClearTimeout(t);
  for (const t of intervals) realClearInterval(t);
  for (const c of channels) c.close();
  timers.clear();
  intervals.clear();
});
