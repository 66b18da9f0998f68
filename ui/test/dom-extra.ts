// What the editor and the rendered view need of the DOM beyond the screens'
// set-up in dom.ts.
import { win } from "./dom";

const w = win as unknown as Record<string, unknown>;
for (const name of [
  "MutationObserver",
  "ResizeObserver",
  "IntersectionObserver",
  "requestAnimationFrame",
  "cancelAnimationFrame",
  "getComputedStyle",
  "getSelection",
  "DocumentFragment",
  "Text",
  "Range",
  "HTMLTemplateElement",
  "NodeFilter",
  "InputEvent",
  "CompositionEvent",
  "FocusEvent",
]) {
  const v = w[name];
  if (v === undefined || name in globalThis) continue;
  Object.defineProperty(globalThis, name, {
    value: typeof v === "function" && /^[a-z]/.test(name) ? (v as (...a: unknown[]) => unknown).bind(win) : v,
    configurable: true,
    writable: true,
  });
}

// happy-dom's Node.prototype.nodeName answers "" and leaves the name to each
// subclass; DOMPurify reads it from Node.prototype, as a browser allows.
const nodeProto = win.Node.prototype as object;
const base = Object.getOwnPropertyDescriptor(nodeProto, "nodeName")?.get;
Object.defineProperty(nodeProto, "nodeName", {
  configurable: true,
  get(this: object) {
    for (let p = Object.getPrototypeOf(this) as object | null; p && p !== nodeProto; p = Object.getPrototypeOf(p) as object | null) {
      const g = Object.getOwnPropertyDescriptor(p, "nodeName")?.get;
      if (g) return g.call(this) as string;
    }
    return base?.call(this) as string;
  },
});
