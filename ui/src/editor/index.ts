// The editor chunk, loaded when the first note opens.
export { NoteEditor } from "./editor";
export { renderMarkdown, wireRendered } from "./render";
