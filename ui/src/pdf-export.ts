// The page of the PDF-export window: it fetches the note the main window
// rendered, lays it out under its title and tells the shell it may print.
import "./styles/pdf-export.css";
import { createClient } from "./api/client";
import { insertRenderedHtml } from "./editor/render";
import { embedsByName, keepHeadingsWithText, needsTitleHeading, PAGE_BODY_PX, splitTablesForPages } from "./state/pdf-print";

const client = createClient(window.kelo);

async function layOut(): Promise<void> {
  const root = document.getElementById("app");
  if (!root) return;
  root.textContent = "";
  const payload = await client.call("pdf-export", "pdf_export_payload");
  const body = document.createElement("article");
  insertRenderedHtml(body, payload.html);
  // A note that opens with its title as a heading shows it once.
  if (payload.title !== null && needsTitleHeading(payload.title, body)) {
    const heading = document.createElement("h1");
    heading.className = "pdf-title";
    heading.textContent = payload.title;
    root.appendChild(heading);
  }
  embedsByName(body);
  keepHeadingsWithText(body);
  root.appendChild(body);
  // Images count as laid out once they have loaded or failed.
  await Promise.all(
    Array.from(body.querySelectorAll("img")).map(
      (img) => img.complete || new Promise<void>((done) => { img.addEventListener("load", () => done(), { once: true }); img.addEventListener("error", () => done(), { once: true }); }),
    ),
  );
  await document.fonts.ready;
  // Measured as laid out at the page's width (the style sheet gives the page that width).
  splitTablesForPages(body, PAGE_BODY_PX, (el) => el.getBoundingClientRect().height);
  await client.call("pdf-export", "pdf_export_ready");
}

void layOut().catch(() => {
  // The back end logs a stale or missing export; the render times out.
});
