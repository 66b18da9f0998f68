// The page bridge the shell injects before any script of the page runs.
interface KeloBridge {
  invoke(plugin: string, command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, callback: (payload: unknown, event: string) => void): void;
  unlisten(event: string, callback: (payload: unknown, event: string) => void): void;
}

interface Window {
  readonly kelo?: KeloBridge;
}
