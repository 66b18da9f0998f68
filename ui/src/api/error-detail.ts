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
