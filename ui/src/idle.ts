// WebKit has no requestIdleCallback. The editor's background parse of a
// long note then runs in slices of up to 100 ms every half second, and a
// keystroke that comes during one waits for it; given a deadline it takes
// its shortest slices instead, more often. Must run before the editor's
// language module is first evaluated: it looks for the function then.
const IDLE_MS = 10;

if (typeof window !== "undefined" && typeof window.requestIdleCallback === "undefined") {
  window.requestIdleCallback = (callback: IdleRequestCallback): number =>
    window.setTimeout(() => {
      const end = performance.now() + IDLE_MS;
      callback({ didTimeout: false, timeRemaining: () => Math.max(0, end - performance.now()) });
    }, 0);
  window.cancelIdleCallback = (handle: number): void => window.clearTimeout(handle);
}

export {};
