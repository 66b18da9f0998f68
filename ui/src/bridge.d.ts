// The page bridge the shell injects before any script of the page runs.
interface KeloBridge {
  invoke(plugin: string, command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, callback: (payload: unknown, event: string) => void): void;
  unlisten(event: string, callback: (payload: unknown, event: string) => void): void;
  /** Called when the shell asks the page to store what it holds (its window or the program goes); awaited, within a bound. */
  onFlush?(callback: () => unknown): void;
  offFlush?(callback: () => unknown): void;
  /** The nonce this window's policy accepts on <style> elements; "" when none. */
  readonly styleNonce?: string;
  /**
   * Called when the shell replaces the page with a fresh one in a new web
   * process (at a lock); the text returned is the next page's `handedOver`.
   * It passes through the shell: never a note's text.
   */
  onHandOver?(callback: () => string | null): void;
  /** What the page this one replaced handed over, or null. */
  readonly handedOver?: string | null;
}

interface Window {
  readonly kelo?: KeloBridge;
}
