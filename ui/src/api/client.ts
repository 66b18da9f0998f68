// The one caller of window.kelo: typed commands, typed errors, events.
import type { ArgsOf, CommandOf, EventMap, Plugin, ResultOf } from "./commands";
import { CommandError, toCommandError } from "./errors";
import { newChannelId, type ChannelArg } from "./inference";

export type Unsubscribe = () => void;

// Commands without arguments may be called without an argument object.
type ArgsParam<P extends Plugin, C extends CommandOf<P>> =
  Record<string, never> extends ArgsOf<P, C> ? [args?: ArgsOf<P, C>] : [args: ArgsOf<P, C>];

/** A channel a command streams messages back on; close it once the command settled. */
export interface Channel {
  readonly arg: ChannelArg;
  close(): void;
}

export interface Client {
  call<P extends Plugin, C extends CommandOf<P>>(plugin: P, command: C, ...args: ArgsParam<P, C>): Promise<ResultOf<P, C>>;
  listen<E extends keyof EventMap>(event: E, callback: (payload: EventMap[E]) => void): Unsubscribe;
  /**
   * `callback` runs when the shell asks the page to store what it holds
   * before its window or the program goes; the shell waits for its promise.
   */
  onFlush?(callback: () => Promise<void>): Unsubscribe;
  /** Listens on a new channel; pass `arg` to the command and close it when the command settles. */
  channel?<T>(onMessage: (message: T) => void): Channel;
}

/** Runs `fn` with a channel of its own, closed when `fn` settles. */
export async function withChannel<T, R>(client: Client, onMessage: (message: T) => void, fn: (arg: ChannelArg) => Promise<R>): Promise<R> {
  const ch = client.channel ? client.channel(onMessage) : { arg: { channel: newChannelId() }, close() {} };
  try {
    return await fn(ch.arg);
  } finally {
    ch.close();
  }
}

// Optional members that are undefined are left out, so the back end sees
// them as absent rather than as a value it cannot read.
function plainArgs(args: unknown): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  if (typeof args !== "object" || args === null) return out;
  for (const [k, v] of Object.entries(args)) if (v !== undefined) out[k] = v;
  return out;
}

export function createClient(bridge: KeloBridge | undefined): Client {
  return {
    async call(plugin, command, ...rest) {
      if (!bridge) throw new CommandError(plugin, command, "NoBridge");
      try {
        return (await bridge.invoke(plugin, command, plainArgs(rest[0]))) as never;
      } catch (reason) {
        throw toCommandError(plugin, command, reason);
      }
    },
    listen(event, callback) {
      if (!bridge) return () => {};
      const cb = (payload: unknown) => callback(payload as never);
      bridge.listen(event, cb);
      return () => bridge.unlisten(event, cb);
    },
    channel(onMessage) {
      const arg = { channel: newChannelId() };
      if (!bridge) return { arg, close() {} };
      const event = `ipc://channel/${arg.channel}`;
      const cb = (payload: unknown) => onMessage(payload as never);
      bridge.listen(event, cb);
      return { arg, close: () => bridge.unlisten(event, cb) };
    },
    onFlush(callback) {
      if (!bridge?.onFlush) return () => {};
      const cb = () => callback();
      bridge.onFlush(cb);
      return () => bridge.offFlush?.(cb);
    },
  };
}
