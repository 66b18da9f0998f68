// Screens the first screen after start does not show come in chunks of
// their own, loaded when first asked for (or once the page is idle): the
// page that had to parse the whole vault's UI before it drew the vault list
// waited twice as long for it.
import type { ComponentType, JSX } from "preact";
import { useEffect, useState } from "preact/hooks";

/** A screen whose code loads on first use; `preload` starts that early. */
export interface LazyScreen<P> {
  (props: P): JSX.Element | null;
  preload(): Promise<unknown>;
}

export function lazyScreen<P extends object>(load: () => Promise<ComponentType<P>>): LazyScreen<P> {
  let loaded: ComponentType<P> | null = null;
  let failed: unknown = null;
  let pending: Promise<unknown> | null = null;
  const preload = () =>
    (pending ??= load().then(
      (c) => {
        loaded = c;
      },
      (e: unknown) => {
        failed = e;
      },
    ));
  const Screen = (props: P) => {
    const [, shown] = useState(0);
    // What this first render drew, not what is known when the effect runs:
    // an early preload can finish between the two, and a screen drawn empty
    // must then be drawn again.
    const drawnEmpty = loaded === null && failed === null;
    useEffect(() => {
      if (drawnEmpty) void preload().then(() => shown((n) => n + 1));
    }, []);
    // A chunk that cannot load is a broken build: say so loudly, not with a blank page.
    if (failed !== null) throw failed;
    const C = loaded;
    return C ? <C {...props} /> : null;
  };
  Screen.preload = preload;
  return Screen;
}
