"""Attachments in the real program, as a person uses them: an image and a
PDF attached to a note through the file dialog, the image seen in the
rendered note (loaded through the attachment scheme, never copied into the
page), the note found by a word inside the PDF, the attachment renamed, its
embed removed and the unused attachment cleaned up, the note exported with
its attachment files; a short voice note recorded into a note; a spoken
recording transcribed on this computer, its words streamed as they are
decoded and shown again after a restart without transcribing anew."""

import base64
import html.parser
import json
import os
import re
import struct
import subprocess
import threading
import time
import unittest
import zlib

from kelo_e2e import QUICK, SLOW, KeloTestCase, wait_until
import test_notes_flows
import test_vault_flows

KEY_HOME = "\ue011"
KEY_END = "\ue010"
KEY_SHIFT = "\ue008"
KEY_BACKSPACE = "\ue003"
PDF_WORD = "greenhouse"
IMAGE_WORD = "lighthouse"
RENDER = os.path.join(os.path.dirname(__file__), "..", "..", "desktop", "tests", "data", "ocr_render.py")
MAKE_WHISPER = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "make_test_whisper.py")
SPOKEN = "The heron waits by the reeds. The boat comes home at dusk."


def speech_bench():
    return os.path.join(os.path.dirname(os.environ["KELO_DESKTOP"]), "..", "bench", "speech_bench")


def models_beside_program():
    folder = os.path.join(os.path.dirname(os.environ["KELO_DESKTOP"]), "models", "ocr")
    return all(os.path.isfile(os.path.join(folder, name)) for name in (
        "ppocrv5-mobile-det.onnx", "ppocrv5-mobile-rec.onnx", "ppocrv5-cls.onnx", "ppocrv5_dict.txt"))


def png_bytes(width=6, height=4):
    """A small opaque red PNG."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    rows = b"".join(b"\x00" + b"\xd0\x20\x20" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def pdf_bytes(text):
    """A one-page PDF whose text layer holds `text`."""
    stream = f"BT /F1 18 Tf 72 720 Td ({text}) Tj ET".encode()
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R"
        b" /Resources << /Font << /F1 5 0 R >> >> >>",
        b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    ]
    out = b"%PDF-1.4\n"
    offsets = []
    for i, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return out


class _Refs(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.srcs = []

    def handle_starttag(self, tag, attrs):
        self.srcs += [v for k, v in attrs if k == "src"]


class AttachmentFlows(test_notes_flows.NoteSteps, KeloTestCase):
    def files(self):
        folder = os.path.join(self.home, "Pictures")
        os.makedirs(folder, exist_ok=True)
        paths = {"image": os.path.join(folder, "pixel.png"), "pdf": os.path.join(folder, "plan.pdf")}
        with open(paths["image"], "wb") as f:
            f.write(png_bytes())
        with open(paths["pdf"], "wb") as f:
            f.write(pdf_bytes(f"Compost goes beside the {PDF_WORD}"))
        return paths

    def attach_by_file_dialog(self, app, path):
        """The note's "Attach files" opens the desktop's file chooser; the
        person types the file's path into it and presses Enter."""
        app.note_action("Attach files…")
        app.answer_file_dialog("Attach files", path, "attach: the open dialog")

    def embeds(self, app):
        return re.findall(r"!\[\[att:([0-9a-f]{64})\]\]", self.editor_text(app))

    def test_attach_see_find_rename_clean_up_and_export(self):
        paths = self.files()
        app = self.open_vault()
        # The embeds are read in the markdown itself.
        self.open_notes_in_source(app)
        self.write_note(app, "Garden", "Where things go.")

        self.attach_by_file_dialog(app, paths["image"])
        # The store may keep the image in another format, under that name.
        said = app.find("status", "Attached ", exact=False, timeout=SLOW).text
        image_name = re.fullmatch(r"Attached (pixel\.\w+)\.", said).group(1)
        (image_id,) = wait_until(lambda: len(self.embeds(app)) == 1 and self.embeds(app), QUICK, what="one embed")
        self.attach_by_file_dialog(app, paths["pdf"])
        pdf_name = "plan.pdf"
        app.find("status", "Attached plan.pdf.", timeout=SLOW)
        ids = wait_until(lambda: len(self.embeds(app)) == 2 and self.embeds(app), QUICK, what="two embeds")
        (pdf_id,) = [i for i in ids if i != image_id]
        self.wait_saved(app)
        app.screenshot("attach: two files in the note")

        # The image shows in the rendered note, served by the attachment
        # scheme: its pixels arrive, yet the page can read neither them nor a
        # copy of them.
        app.click("radio", "Reading")
        rendered = app.find("document", "Rendered note")
        img = app.find("img", image_name, within=rendered)
        wait_until(lambda: app.session.execute("return arguments[0].complete && arguments[0].naturalWidth;", img) == 6,
                   QUICK, what="the image loaded")
        self.assertEqual(img.attribute("src"), f"attachment://localhost/{image_id}")
        copies = app.session.execute("""
            return [...document.querySelectorAll('[src], [href], [srcset]')]
              .map((e) => e.getAttribute('src') || e.getAttribute('href') || e.getAttribute('srcset'))
              .filter((u) => /^(data|blob):/i.test(u));""")
        self.assertEqual(copies, [])
        readable = app.session.execute("""
            const img = arguments[0], c = document.createElement('canvas');
            c.width = img.naturalWidth; c.height = img.naturalHeight;
            const g = c.getContext('2d'); g.drawImage(img, 0, 0);
            try { g.getImageData(0, 0, 1, 1); return 'pixels'; } catch (e) { return e.name; }""", img)
        self.assertEqual(readable, "SecurityError")
        app.screenshot("attach: the image in the rendered note")
        app.click("radio", "Source")

        # Found by a word inside the PDF; the result names the attachment.
        app.click("button", "Search")
        box = app.find("searchbox", "Search notes")
        box.click()
        box.type(PDF_WORD)
        results = app.find("listbox", "Search results")
        hit = app.find("option", "Garden", exact=False, within=results, timeout=SLOW)
        self.assertIn(pdf_name, hit.text)
        app.screenshot("attach: found by a word in the PDF")

        # Renamed in the library, with the note that shows it.
        app.click("button", "Attachments")
        app.click("button", image_name)
        details = app.find("region", "Attachment details")
        app.find("button", "Garden", within=details)
        app.fill("File name", "roses.png")
        app.click("button", "Rename")
        app.find("status", "Renamed to roses.png.")
        app.find("button", "roses.png")
        app.screenshot("attach: renamed")

        # The embed taken out of the note, the unused attachment cleaned up.
        app.click("button", "Notes")
        app.click("treeitem", "Garden")
        wait_until(lambda: image_id in self.editor_text(app), QUICK, what="the note's text")
        line = app.session.execute(
            "return [...document.querySelectorAll('.cm-line')].find((l) => l.innerText.includes(arguments[0]));",
            image_id)
        line.click()
        app.press(KEY_END)
        app.press(KEY_SHIFT, KEY_HOME)
        app.press(KEY_BACKSPACE)
        wait_until(lambda: image_id not in self.editor_text(app), QUICK, what="the embed gone")
        self.wait_saved(app)
        app.click("button", "Attachments")
        app.click("button", "roses.png")
        app.find("paragraph", "No open note shows this attachment.", timeout=SLOW)
        # Only attachments imported a week ago or earlier count as unused: an
        # old one, which no note shows, is set up the way an import of last
        # week left it (no screen dates an import).
        old = app.invoke("attachments", "attachment_import", {
            "source": {"kind": "bytes_b64", "bytes_b64": base64.b64encode(png_bytes(3, 3)).decode(),
                       "filename": "old-sketch.png"},
            "createdAt": int(time.time()) - 8 * 86400})
        self.assertIn("ok", old, old)
        old_name = old["ok"]["filename"]
        app.click("button", "Notes")
        app.click("button", "Attachments")
        # The list first, so that nothing moves under the click.
        app.find("button", old_name)
        app.click("button", "Find unused attachments")
        unused = app.find("list", "Unused attachments", timeout=SLOW)
        self.assertEqual([i.text.split(" (")[0] for i in app.all("listitem", within=unused)], [old_name])
        app.click("button", "Remove unused attachments…")
        app.find("alertdialog", "Remove unused attachments?")
        app.screenshot("attach: confirm the clean-up")
        app.click("button", "Remove")
        app.find("status", "1 unused attachment was removed", exact=False, timeout=SLOW)
        app.gone("button", old_name)
        app.find("button", pdf_name)

        # The note exported as HTML with its attachment files.
        app.click("button", "Notes")
        app.click("treeitem", "Garden")
        app.note_action("Export note…")
        app.click("radio", "HTML")
        app.click("checkbox", "With its attachment files")
        out = os.path.join(self.home, "Exported")
        os.makedirs(out)
        target = os.path.join(out, "Garden.html")
        app.click("button", "Export this note")
        app.answer_file_dialog("Export the note and its attachments", target, "export: the save dialog")
        app.find("status", f"Exported to {target} with 1 attachment file.", timeout=SLOW)
        app.screenshot("attach: exported")
        refs = _Refs()
        with open(target, encoding="utf-8") as f:
            refs.feed(f.read())
        self.assertEqual(refs.srcs, ["plan.pdf"])
        for src in refs.srcs:
            with open(os.path.join(out, src), "rb") as f, open(paths["pdf"], "rb") as g:
                self.assertEqual(f.read(), g.read())

    def microphone(self, amplitude=8000):
        """The test's sound source: ALSA's default device becomes a file
        PCM whose input is a square wave, 16-bit mono at 48 kHz. ALSA's null
        device takes samples as fast as they come, so the input is a named
        pipe fed in real time: a file would be read in a moment and then
        give silence."""
        folder = os.path.join(self.home, "sound")
        os.makedirs(folder, exist_ok=True)
        pipe = os.path.join(folder, "input.raw")
        os.mkfifo(pipe)
        stop = threading.Event()
        period = struct.pack("<h", amplitude) * 24 + struct.pack("<h", -amplitude) * 24
        chunk = period * 10  # 10 ms

        def feed():
            while not stop.is_set():
                try:
                    with open(pipe, "wb", buffering=0) as out:
                        due = time.monotonic()
                        while not stop.is_set():
                            out.write(chunk)
                            due += 0.01
                            time.sleep(max(0.0, due - time.monotonic()))
                except BrokenPipeError:
                    continue  # the device was closed; the next opening reads on

        feeder = threading.Thread(target=feed, daemon=True)
        feeder.start()

        def end_feed():
            stop.set()
            # A feeder waiting for a reader is let go by one.
            fd = os.open(pipe, os.O_RDONLY | os.O_NONBLOCK)
            feeder.join(5)
            os.close(fd)

        self.addCleanup(end_feed)
        config = os.path.join(folder, "asound.conf")
        with open(config, "w") as f:
            f.write('pcm.silence { type null }\n'
                    'pcm.!default {\n  type file\n  slave.pcm "silence"\n  file "/dev/null"\n'
                    f'  infile "{pipe}"\n  format "raw"\n}}\n')
        before = os.environ.get("ALSA_CONFIG_PATH")
        os.environ["ALSA_CONFIG_PATH"] = config
        self.addCleanup(lambda: os.environ.pop("ALSA_CONFIG_PATH", None) if before is None
                        else os.environ.__setitem__("ALSA_CONFIG_PATH", before))

    @unittest.skipUnless(models_beside_program(), "the OCR models are not installed: run scripts/setup")
    def test_an_image_of_text_is_found_by_a_word_it_shows(self):
        folder = os.path.join(self.home, "Pictures")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "whiteboard.png")
        spec = {"out": path, "size": 32,
                "columns": [["Ideas from the offsite", f"Paint the {IMAGE_WORD} before June"]]}
        subprocess.run(["/usr/bin/python3", RENDER, json.dumps(spec)], check=True)
        app = self.open_vault()
        self.open_notes_in_source(app)
        self.write_note(app, "Offsite", "The board after the session.")
        self.attach_by_file_dialog(app, path)
        said = app.find("status", "Attached ", exact=False, timeout=SLOW).text
        image_name = re.fullmatch(r"Attached (whiteboard\.\w+)\.", said).group(1)
        wait_until(lambda: len(self.embeds(app)) == 1, QUICK, what="the image's embed")
        self.wait_saved(app)

        # A word only the picture shows finds the note and names the image.
        app.click("button", "Search")
        box = app.find("searchbox", "Search notes")
        box.click()
        box.type(IMAGE_WORD)
        results = app.find("listbox", "Search results")
        hit = app.find("option", "Offsite", exact=False, within=results, timeout=SLOW)
        self.assertIn(image_name, hit.text)
        app.screenshot("ocr: found by a word in the image")

    def test_record_a_voice_note_into_a_note(self):
        self.microphone()
        app = self.open_vault()
        # The embeds are read in the markdown itself.
        self.open_notes_in_source(app)
        self.write_note(app, "Standup", "Notes of the day.")
        app.note_action("Record voice note")
        timer = app.find("timer", "Recording time")
        wait_until(lambda: "0:02" in timer.text, 10, what="two seconds recorded")
        app.screenshot("record: recording")
        app.click("button", "Stop recording")
        app.find("status", "The voice note was saved.", timeout=SLOW)
        ids = wait_until(lambda: self.embeds(app), QUICK, what="the clip's embed")
        self.assertEqual(len(ids), 1)
        self.wait_saved(app)
        app.click("radio", "Reading")
        rendered = app.find("document", "Rendered note")
        audio = wait_until(lambda: app.session.execute("return arguments[0].querySelector('audio');", rendered),
                           QUICK, what="the clip in the rendered note")
        self.assertEqual(audio.attribute("src"), f"attachment://localhost/{ids[0]}")
        app.screenshot("record: the clip in the note")

    def program_log(self, start):
        with open(os.path.join(self.artefacts, f"app-{start}.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def test_transcribe_a_recording_then_see_it_after_a_restart(self):
        # A tiny speech model with random weights, converted as a real one would be: it writes words of its
        # own vocabulary, the same words for the same sound.
        models = os.path.join(self.home, "models-here")
        subprocess.run(["/usr/bin/python3", MAKE_WHISPER, "--out", models], check=True, stdout=subprocess.DEVNULL)
        model = os.path.join(models, "whisper-tiny-f32", "model.gguf")
        folder = os.path.join(self.home, "Recordings")
        os.makedirs(folder)
        raw, wav = os.path.join(folder, "spoken.wav"), os.path.join(folder, "walk.wav")
        subprocess.run(["espeak-ng", "-w", raw, SPOKEN], check=True)
        subprocess.run(["sox", raw, "-r", "44100", "-c", "2", wav], check=True)
        bench = subprocess.run([speech_bench(), "--transcribe", os.path.dirname(model), wav], check=True,
                               capture_output=True, text=True)
        segments = [line[len("segment: "):] for line in bench.stdout.splitlines() if line.startswith("segment: ")]
        self.assertTrue(segments, bench.stdout)
        whole = "".join(segments)

        app = self.open_vault()
        app.click("button", "Settings")
        app.find("group", "Speech model", timeout=SLOW)
        app.click("button", "Choose speech model…")
        app.answer_file_dialog("Choose a speech model", model, "transcribe: the speech model chosen")
        app._waiting(lambda: app.find("status", "Speech model").text.strip() == model, QUICK, "the speech model shown")
        app.click("button", "Check again")
        works = app.find("list", "What works on this computer")
        app._waiting(lambda: "Transcription of recordings: available." in works.text, QUICK, "transcription available")
        app.screenshot("transcribe: what works on this computer")

        app.click("button", "Notes")
        app.find("tree", "Notes")
        self.open_notes_in_source(app)
        self.write_note(app, "Walk", "By the lake.")
        self.attach_by_file_dialog(app, wav)
        app.find("status", "Attached walk.wav.", timeout=SLOW)
        wait_until(lambda: len(self.embeds(app)) == 1, QUICK, what="the recording's embed")
        self.wait_saved(app)

        app.click("button", "Attachments")
        app.click("button", "walk.wav")
        app.wait_for_text("This recording has not been transcribed yet.")
        app.click("button", "Transcribe")
        shown = lambda: app.session.execute(
            "const t = document.querySelector(\"pre[aria-label='Transcript text']\"); return t ? t.textContent : null;")
        app.find("button", "Transcribe again", timeout=SLOW)
        self.assertEqual(shown(), whole)
        app.screenshot("transcribe: the transcript")
        self.assertEqual(self.program_log(1).count("transcription complete"), 1)

        # Found by a word it holds.
        word = next(w for w in whole.split() if len(w) > 2)
        app.click("button", "Search")
        box = app.find("searchbox", "Search notes")
        box.click()
        box.type(word)
        app.find("option", "Walk", exact=False, within=app.find("listbox", "Search results"), timeout=SLOW)

        app = self.restart(app)
        app.find("heading", "Your vaults")
        vaults_list = app.find("list", "Vaults")
        app.all("button", within=app.all("listitem", within=vaults_list)[0])[0].click()
        self.unlock_with_password(app, test_vault_flows.PASSWORD)
        app.click("button", "Attachments")
        app.click("button", "walk.wav")
        app._waiting(lambda: shown() == whole, QUICK, "the kept transcript")
        app.find("button", "Transcribe again")
        app.screenshot("transcribe: the transcript after a restart")
        # And under the voice note in the note itself.
        app.click("button", "Notes")
        app.click("treeitem", "Walk")
        app.click("radio", "Reading")
        rendered = app.find("document", "Rendered note")
        under = lambda: app.session.execute(
            "const t = arguments[0].querySelector(\"pre[aria-label='Transcript text']\"); return t ? t.textContent : null;",
            rendered)
        app._waiting(lambda: under() == whole, QUICK, "the transcript under the voice note")
        app.find("button", "Transcribe again", within=rendered)
        app.screenshot("transcribe: the transcript under the voice note")
        later = self.program_log(2)
        self.assertNotIn("loading transcription model", later)
        self.assertNotIn("transcription complete", later)


if __name__ == "__main__":
    unittest.main()
