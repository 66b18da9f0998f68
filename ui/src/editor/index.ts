// The editor chunk, loaded when the first note opens.
export { NoteEditor } from "./editor";
export { renderMarkdown, wireRendered } from "./render";
export { linkAt, type EditMode, type LinkTarget, type OutlineHeading } from "./editor";
export { liveRanges } from "./live";
