// The program's own updates: checking the release host for a newer build,
// installing it (the program then starts again), and whether the window
// checks by itself.

type NoArgs = Record<string, never>;
interface Cmd<A, R> {
  args: A;
  result: R;
}

export type UpdateStatus = { kind: "up_to_date" } | { kind: "available"; version: string; notes: string | null };

export interface UpdateCommands {
  update_check: Cmd<NoArgs, UpdateStatus>;
  /** Never answers when it succeeds: the program restarts. */
  update_install: Cmd<NoArgs, null>;
  update_get_auto_check: Cmd<NoArgs, boolean>;
  update_set_auto_check: Cmd<{ enabled: boolean }, null>;
}

export type UpdateProgress =
  | { phase: "downloading"; downloaded: number; total: number | null }
  | { phase: "verifying" }
  | { phase: "installing" };

declare module "./commands" {
  interface CommandMap {
    update: UpdateCommands;
  }
  interface EventMap {
    "update:progress": UpdateProgress;
  }
}

// The plugin fails with a bare lower-case word rather than {kind, detail}.
const UPDATE_SENTENCES: Record<string, string> = {
  unsupported: "This build of Kelo cannot update itself: it was built without a release host to fetch updates from. Install a newer version the way this one was installed.",
  unreachable: "The release host could not be reached. Check the network connection, then try again.",
  verification: "The update did not pass its signature check, so nothing was installed. Try again later.",
  other: "The update could not be checked or installed. Try again; the log says more.",
};

export const updateByCommand = Object.fromEntries(
  ["update_check", "update_install", "update_get_auto_check", "update_set_auto_check"].map((c) => [`update|${c}`, UPDATE_SENTENCES]),
);
