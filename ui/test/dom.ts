// happy-dom as the page's DOM for tests that render screens.
import { Window } from "happy-dom";
import { closeAfterTests } from "./settle";

export const win = new Window({ url: "kelo-app://localhost/index.html" });
// Its queued frames and timers end with the file's tests.
closeAfterTests(() => win.happyDOM.abort());

const globals: Record<string, unknown> = {
  window: win,
  document: win.document,
  navigator: win.navigator,
  sessionStorage: win.sessionStorage,
  HTMLElement: win.HTMLElement,
  HTMLInputElement: win.HTMLInputElement,
  HTMLFormElement: win.HTMLFormElement,
  Element: win.Element,
  Node: win.Node,
  Event: win.Event,
  KeyboardEvent: win.KeyboardEvent,
  MouseEvent: win.MouseEvent,
  SVGElement: win.SVGElement,
};
for (const [name, value] of Object.entries(globals))
  Object.defineProperty(globalThis, name, { value, configurable: true, writable: true });

export const doc = win.document as unknown as Document;

export async function waitFor<T>(probe: () => T | null | undefined | false, what: string, ms = 10000): Promise<T> {
  const until = Date.now() + ms;
  for (;;) {
    const v = probe();
    if (v) return v;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}\n${doc.body.innerHTML}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

/** The accessible name, as far as these screens build it. */
export function accessibleName(el: Element): string {
  const labelledBy = el.getAttribute("aria-labelledby");
  if (labelledBy) return labelledBy.split(/\s+/).map((id) => doc.getElementById(id)?.textContent ?? "").join(" ").trim();
  const aria = el.getAttribute("aria-label");
  if (aria) return aria.trim();
  const id = el.getAttribute("id");
  if (id && /^(INPUT|TEXTAREA|SELECT)$/.test(el.tagName)) {
    const label = doc.querySelector(`label[for="${id}"]`);
    if (label) return (label.textContent ?? "").trim();
  }
  if (el.tagName === "BUTTON") return (el.textContent ?? "").trim();
  return "";
}

export function byRole(role: "button" | "textbox" | "checkbox" | "switch" | "tab" | "menuitem", name: string | RegExp): HTMLElement | null {
  const selector = {
    button: "button",
    tab: "[role=tab]",
    menuitem: "[role=menuitem]",
    textbox: "input[type=text], input[type=password], textarea",
    checkbox: "input[type=checkbox]:not([role=switch])",
    switch: "input[role=switch]",
  }[role];
  for (const el of Array.from(doc.querySelectorAll(selector))) {
    const n = accessibleName(el);
    if (typeof name === "string" ? n === name : name.test(n)) return el as HTMLElement;
  }
  return null;
}

export async function find(role: Parameters<typeof byRole>[0], name: string | RegExp): Promise<HTMLElement> {
  return waitFor(() => byRole(role, name), `${role} "${String(name)}"`);
}

export function type(el: HTMLElement, text: string): void {
  (el as HTMLInputElement).value = text;
  el.dispatchEvent(new win.Event("input", { bubbles: true }) as unknown as Event);
}

export function press(key: string, mods: { ctrlKey?: boolean } = {}): void {
  doc.dispatchEvent(new win.KeyboardEvent("keydown", { key, bubbles: true, ...mods }) as unknown as Event);
}

/** Every control on screen has a name a person (and a test) can find it by. */
export function unnamedControls(): string[] {
  const out: string[] = [];
  for (const el of Array.from(doc.querySelectorAll("button, input, textarea, [role=progressbar]")))
    if (!accessibleName(el)) out.push(el.outerHTML);
  return out;
}
