// The name a failure's detail carries: the detail itself when it is a
// name, or its "io_error_kind".
export function ioKind(detail: unknown): string | undefined {
  if (typeof detail === "string") return detail;
  if (typeof detail === "object" && detail !== null) {
    const v = (detail as Record<string, unknown>)["io_error_kind"];
    if (typeof v === "string") return v;
  }
  return undefined;
}

// The updater fails with a bare lower-case word instead of {kind, detail}.
const UPDATER_WORDS: ReadonlySet<string> = new Set(["unreachable", "verification", "unsupported", "other"]);

/**
 * The kind and detail of a rejected command, in either of the back end's forms: the object {kind, detail?},
 * or the bare name a model call fails with ("NotReady") or the updater's word ("unsupported"). Undefined for anything else.
 */
export function errorShape(reason: unknown): { kind: string; detail?: unknown } | undefined {
  if (typeof reason === "string" && /^[A-Z][A-Za-z]*$/.test(reason)) return { kind: reason };
  if (typeof reason === "string" && UPDATER_WORDS.has(reason)) return { kind: reason };
  // The model store's tagged form: {"Io":{"kind":"NotFound"}}.
  if (typeof reason === "object" && reason !== null && Object.keys(reason).length === 1 && "Io" in reason) {
    const io = (reason as { Io: unknown }).Io;
    const k = typeof io === "object" && io !== null ? (io as { kind?: unknown }).kind : undefined;
    return { kind: "Io", detail: typeof k === "string" ? k : undefined };
  }
  if (typeof reason === "object" && reason !== null && typeof (reason as { kind?: unknown }).kind === "string") {
    const r = reason as { kind: string; detail?: unknown };
    return { kind: r.kind, detail: r.detail };
  }
  return undefined;
}
