// Placeholder: the links and history of the open note show here.
import type { JSX } from "preact";

export function NotePanels(_props: { noteId: string }): JSX.Element | null {
  return null;
}
