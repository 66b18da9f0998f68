// The page of the PDF-export window: the shell prints what it shows.
import "./styles/pdf-export.css";

const root = document.getElementById("app");
if (root) root.textContent = "";
