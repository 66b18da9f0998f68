"""A note exported to PDF by the real program: the hidden print window
lays out what the main window rendered, WebKit prints it to a file, the
footer is stamped and the file published; in English and in German, where
GTK names its file printer differently."""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from kelo_e2e import QUICK, KeloTestCase, wait_until  # noqa: F401

HTML = ("<h1>Greenhouse plan</h1><p>Tomatoes need six hours of light.</p>"
        "<table><thead><tr><th>Plant</th><th>Weeks</th></tr></thead>"
        "<tbody><tr><td>Basil</td><td>4</td></tr><tr><td>Chard</td><td>7</td></tr></tbody></table>")


def run(*args):
    return subprocess.run(args, capture_output=True, text=True, check=True)


class PdfExportFlows(KeloTestCase):
    def export_and_check(self):
        app = self.start_app()
        app.find("heading", "Welcome to Kelo")
        out = tempfile.mkdtemp(dir=self.home, prefix="export-")
        target = os.path.join(out, "Notes.pdf")
        answer = app.invoke("pdf-export", "pdf_export_render",
                            {"html": HTML, "title": "Notes", "targetPath": target, "overwrite": False})
        self.assertEqual(answer, {"ok": None})
        # Published whole, nothing beside it.
        self.assertEqual(os.listdir(out), ["Notes.pdf"])
        shutil.copy(target, os.path.join(self.artefacts, "Notes.pdf"))
        info = subprocess.run(["pdfinfo", target], capture_output=True, text=True)
        self.assertEqual(info.returncode, 0, info.stderr)
        self.assertEqual(info.stderr.strip(), "")
        pages = int(re.search(r"^Pages:\s+(\d+)", info.stdout, re.M).group(1))
        self.assertGreaterEqual(pages, 1)
        size = re.search(r"^Page size:\s+([\d.]+) x ([\d.]+) pts", info.stdout, re.M)
        dims = (round(float(size.group(1))), round(float(size.group(2))))
        self.assertIn(dims, [(595, 842), (612, 792)])
        text = run("pdftotext", "-layout", target, "-").stdout
        self.assertIn("Greenhouse plan", text)
        self.assertIn("Tomatoes need six hours of light.", text)
        self.assertIn("Basil", text)
        # The layout squeezes the label's narrow spaces; one footer a page.
        sheets = text.split("\f")
        for page in range(1, pages + 1):
            self.assertRegex(sheets[page - 1], rf"Notes\s+{page}\s*/\s*{pages}\s*$")
        fonts = run("pdffonts", target).stdout
        helvetica = [l for l in fonts.splitlines() if l.startswith("Helvetica ")]
        self.assertEqual(len(helvetica), 1, fonts)
        self.assertRegex(helvetica[0], r"^Helvetica\s+Type 1\s+WinAnsi\s+no\s+no\s+no")

    def test_export_a_note_to_pdf(self):
        self.export_and_check()

    def test_a_pdf_reads_back_as_its_text_with_tables_whole_and_an_embedded_pdf_by_name(self):
        recent = os.path.join(self.home, ".local", "share", "recently-used.xbel")
        app = self.start_app()
        app.find("heading", "Welcome to Kelo")
        out = tempfile.mkdtemp(dir=self.home, prefix="Exports-")
        target = os.path.join(out, "Project Alpha.pdf")
        # Rows of two lines each, far more than a page holds; words that
        # serif faces set with ligatures (ff, fi, fl); a PDF attachment.
        rows = "".join(f"<tr><td>Row {i} first line<br>Row {i} second line</td><td>{i}</td></tr>" for i in range(90))
        html = ("<h1>Kickoff</h1><p>The kickoff of the first office workflow.</p>"
                '<p><span class="md-attachment"><iframe src="attachment://localhost/' + "a" * 64 +
                '" title="Signed quote.pdf"></iframe></span></p>'
                "<table><thead><tr><th>Task heading</th><th>Number</th></tr></thead><tbody>" + rows + "</tbody></table>")
        answer = app.invoke("pdf-export", "pdf_export_render",
                            {"html": html, "title": "Project Alpha", "targetPath": target, "overwrite": False})
        self.assertEqual(answer, {"ok": None})
        shutil.copy(target, os.path.join(self.artefacts, "Project Alpha.pdf"))
        text = run("pdftotext", "-layout", target, "-").stdout
        # Searched and copied as typed: no ligature characters in the text layer.
        self.assertIn("Kickoff", text)
        self.assertIn("The kickoff of the first office workflow.", text)
        self.assertFalse(set(text) & set("\ufb00\ufb01\ufb02\ufb03\ufb04"), "ligatures in the text layer")
        self.assertIn("Signed quote.pdf", text)
        # Each page of the table starts with its header; no row is cut in two.
        sheets = [p for p in text.split("\f") if "Row " in p]
        self.assertGreater(len(sheets), 1)
        for n, sheet in enumerate(sheets):
            self.assertIn("Task heading", sheet, f"page {n + 1} of the table without its header")
        for i in range(90):
            page = [n for n, sheet in enumerate(sheets) if f"Row {i} first line" in sheet]
            self.assertEqual(len(page), 1, f"row {i}")
            self.assertIn(f"Row {i} second line", sheets[page[0]], f"row {i} split across pages")
        # The desktop's recently used list names neither the file nor its temporary.
        time.sleep(2)
        listed = ""
        if os.path.exists(recent):
            with open(recent, encoding="utf-8") as f:
                listed = f.read()
        self.assertNotIn("Project%20Alpha", listed)

    def test_export_a_note_to_pdf_in_german(self):
        locpath = tempfile.mkdtemp(dir=self.home, prefix="locale-")
        made = subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", os.path.join(locpath, "de_DE.UTF-8")],
                              capture_output=True, text=True)
        if made.returncode not in (0, 1) or not os.path.isdir(os.path.join(locpath, "de_DE.UTF-8")):
            self.skipTest("no German locale sources: " + made.stderr)
        saved = {k: os.environ.get(k) for k in ("LOCPATH", "LANG", "LANGUAGE", "LC_ALL")}

        def restore():
            for k, v in saved.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v
        self.addCleanup(restore)
        os.environ.update({"LOCPATH": locpath, "LANG": "de_DE.UTF-8", "LANGUAGE": "de", "LC_ALL": "de_DE.UTF-8"})
        self.export_and_check()


if __name__ == "__main__":
    unittest.main()
