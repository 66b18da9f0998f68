"""Writes the documents the extraction tests read, and what the reference
libraries (pdftotext aside, which the test runs itself) make of them.

Run with Debian's python3: /usr/bin/python3 extraction_fixtures.py OUT_DIR
"""
import io
import json
import os
import sys
import zipfile
import zlib

import docx
import img2pdf
import openpyxl
from PIL import Image, ImageDraw
from reportlab.pdfgen import canvas

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
expected = {}


def path(name):
    return os.path.join(out, name)


# A PDF with a text layer on two pages.
c = canvas.Canvas(path("text.pdf"))
c.drawString(72, 720, "Searchable words on the first page")
c.drawString(72, 700, "and a second line")
c.showPage()
c.drawString(72, 720, "Second page text")
c.save()

# Scanned pages: one JPEG (DCT) page, one grey and one RGB PNG (Flate) page,
# and a page whose image is too narrow to read.
def drawn(mode, size, seed):
    img = Image.new(mode, size, "white" if mode != "L" else 255)
    d = ImageDraw.Draw(img)
    for i in range(6):
        x = (seed * 37 + i * 29) % (size[0] - 20)
        y = (seed * 13 + i * 17) % (size[1] - 10)
        d.rectangle([x, y, x + 15, y + 6], fill=(20 * i, 40, 200 - 10 * i) if mode == "RGB" else 30 * i)
    return img


pages = []
expected["scanned"] = []
for name, mode, size, fmt in [("jpeg", "RGB", (200, 120), "JPEG"), ("grey", "L", (150, 100), "PNG"),
                              ("rgb", "RGB", (130, 110), "PNG"), ("narrow", "RGB", (95, 200), "PNG")]:
    img = drawn(mode, size, len(pages) + 1)
    buf = io.BytesIO()
    img.save(buf, fmt, quality=90) if fmt == "JPEG" else img.save(buf, fmt)
    data = buf.getvalue()
    pages.append(data)
    decoded = Image.open(io.BytesIO(data))
    decoded.load()
    if name != "narrow":
        with open(path("scanned-%s.raw" % name), "wb") as f:
            f.write(decoded.tobytes())
        expected["scanned"].append({"name": name, "width": decoded.width, "height": decoded.height,
                                    "channels": len(decoded.getbands())})
with open(path("scanned.pdf"), "wb") as f:
    f.write(img2pdf.convert(pages))


# A hand-made PDF of image pages, each image named /Im0, /Im1, ... on its page.
def pdf_of_pages(images, pages):
    """images: (raw stream, dictionary entries, width, height); pages: lists of image indices."""
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>", None]
    first_image = 3
    for raw, entries, w, h in images:
        objs.append(("<< /Type /XObject /Subtype /Image /Width %d /Height %d %s /Length %d >>\nstream\n"
                     % (w, h, entries, len(raw))).encode() + raw + b"\nendstream")
    kids = []
    for names in pages:
        xobjects = " ".join("/Im%d %d 0 R" % (n, first_image + i) for n, i in enumerate(names))
        draws = "".join("q 10 0 0 10 0 0 cm /Im%d Do Q\n" % n for n in range(len(names))).encode()
        objs.append(b"<< /Length %d >>\nstream\n" % len(draws) + draws + b"\nendstream")
        objs.append(("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Resources << /XObject << %s >> >> "
                     "/Contents %d 0 R >>" % (xobjects, len(objs))).encode())
        kids.append(len(objs))
    objs[1] = ("<< /Type /Pages /Kids [%s] /Count %d >>" % (" ".join("%d 0 R" % k for k in kids), len(kids))).encode()
    body = b"%PDF-1.4\n"
    offsets = []
    for i, o in enumerate(objs):
        offsets.append(len(body))
        body += ("%d 0 obj\n" % (i + 1)).encode() + o + b"\nendobj\n"
    xref = len(body)
    body += ("xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)).encode()
    for off in offsets:
        body += ("%010d 00000 n \n" % off).encode()
    body += ("trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)).encode()
    return body


# A hand-made PDF: one page of 100 x 100 images (grey, 8 bits, one Flate
# filter unless a row says otherwise), each breaking one rule but the last:
# a stream inflating to 2,000,000 bytes (past the 1 MiB guard), 1 bit per
# sample, no colour space, CMYK, too few bytes, a second filter.
def pdf_with_images(streams):
    return pdf_of_pages([(raw, entries, 100, 100) for raw, entries in streams], [list(range(len(streams)))])


honest = bytes((x * 7 + y * 3) % 256 for y in range(100) for x in range(100))
grey = "/ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode"
with open(path("page-images.pdf"), "wb") as f:
    f.write(pdf_with_images([
        (zlib.compress(b"\0" * 2000000), grey),
        (zlib.compress(honest), "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /FlateDecode"),
        (zlib.compress(honest), "/BitsPerComponent 8 /Filter /FlateDecode"),
        (zlib.compress(honest * 4), "/ColorSpace /DeviceCMYK /BitsPerComponent 8 /Filter /FlateDecode"),
        (zlib.compress(honest[:9999]), grey),
        (zlib.compress(honest.hex().encode() + b">"),
         "/ColorSpace /DeviceGray /BitsPerComponent 8 /Filter [/FlateDecode /ASCIIHexDecode]"),
        (zlib.compress(honest), grey),
    ]))
with open(path("page-images-honest.raw"), "wb") as f:
    f.write(honest)

# This openpyxl writes strings inline; spreadsheet programs write them to the
# shared-strings table, which is what the reader takes. Rewritten so.
def with_shared_strings(name, sheet_xml=None):
    import re
    with zipfile.ZipFile(path(name)) as src:
        items = [(i, src.read(i.filename)) for i in src.infolist()]
    table = []

    def shared(m):
        table.append(m.group(2))
        return '<c r="%s" t="s"><v>%d</v></c>' % (m.group(1), len(table) - 1)

    out = []
    for item, data in items:
        if item.filename == "xl/worksheets/sheet1.xml":
            data = re.sub(r'<c r="([A-Z]+[0-9]+)" t="inlineStr"><is><t>([^<]*)</t></is></c>', shared, data.decode())
            data = (sheet_xml or data).encode()
        elif item.filename == "[Content_Types].xml":
            data = data.replace(b"</Types>", b'<Override PartName="/xl/sharedStrings.xml" ContentType="application/'
                                b'vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/></Types>')
        elif item.filename == "xl/_rels/workbook.xml.rels":
            data = data.replace(b"</Relationships>", b'<Relationship Id="rIdShared" Type="http://schemas.'
                                b'openxmlformats.org/officeDocument/2006/relationships/sharedStrings" '
                                b'Target="sharedStrings.xml"/></Relationships>')
        out.append((item.filename, data))
    sst = ('<?xml version="1.0" encoding="UTF-8"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/'
           'main" count="%d" uniqueCount="%d">' % (len(table), len(table))
           + "".join("<si><t>%s</t></si>" % t for t in table) + "</sst>")
    out.append(("xl/sharedStrings.xml", sst.encode()))
    with zipfile.ZipFile(path(name), "w") as dst:
        for n, data in out:
            dst.writestr(n, data)


# DOCX: three paragraphs.
d = docx.Document()
for text in ["First paragraph", "Second & one", "Third one"]:
    d.add_paragraph(text)
d.save(path("three.docx"))
expected["three_docx_text"] = "".join(p.text + "\n" for p in docx.Document(path("three.docx")).paragraphs)

# DOCX blocks: style ids as stored, a blank heading paragraph before body text.
d = docx.Document()
styled = [("Heading2", "Two"), ("heading 9", "Nine"), ("Heading0", "Zero"), ("Title", "The title"),
          ("HeadingChar", "Not a heading"), ("Heading3", "   "), (None, "Body after a blank heading")]
for style_id, text in styled:
    p = d.add_paragraph(text)
    if style_id:
        p._p.get_or_add_pPr().get_or_add_pStyle().val = style_id
d.save(path("blocks.docx"))
read = docx.Document(path("blocks.docx"))
expected["blocks"] = [{"style_id": (p._p.pPr.pStyle.val if p._p.pPr is not None and p._p.pPr.pStyle is not None
                                    else None), "text": p.text} for p in read.paragraphs]

# A body that declares entities: one naming a local file, one that would
# expand a thousandfold; and a field code outside any text element.
secret_path = os.path.join(out, "secret.txt")
with open(secret_path, "w") as f:
    f.write("local file content")
W_NS = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
for name, dtd, paragraphs in [
        ("entities.docx", '<!ENTITY file SYSTEM "file://%s">' % secret_path,
         '<w:p><w:r><w:t>before &file; after</w:t></w:r></w:p>'
         '<w:p><w:r><w:t>field</w:t></w:r><w:r><w:instrText>PAGE</w:instrText></w:r></w:p>'),
        ("bomb.docx", '<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">'
         '<!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;"><!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;">',
         '<w:p><w:r><w:t>x&d;y</w:t></w:r></w:p>')]:
    with zipfile.ZipFile(path(name), "w") as z:
        z.writestr("word/document.xml", '<?xml version="1.0"?><!DOCTYPE w:document [%s]><w:document %s>'
                   '<w:body>%s</w:body></w:document>' % (dtd, W_NS, paragraphs))

d = docx.Document()
for i in range(1200):
    d.add_paragraph("Paragraph %d" % i)
d.save(path("many.docx"))

# XLSX: A1 and C1, a cell in column IW (257), a number.
wb = openpyxl.Workbook()
ws = wb.active
ws["A1"] = "a"
ws["C1"] = "c"
ws["IW1"] = "dropped"
ws["B2"] = 42
wb.save(path("cells.xlsx"))
with_shared_strings("cells.xlsx")
rows = []
for row in openpyxl.load_workbook(path("cells.xlsx")).active.iter_rows():
    cells = {}
    for cell in row:
        if cell.value is not None and cell.column <= 256:
            cells[cell.column - 1] = str(cell.value)
    width = max(cells) + 1 if cells else 0
    rows.append([cells.get(i, "") for i in range(width)])
expected["cells_grid"] = rows

wb = openpyxl.Workbook()
ws = wb.active
for i in range(1500):
    ws.cell(row=i + 1, column=1, value=i)
wb.save(path("rows.xlsx"))

# Shared-string indices 2, 3, -1 and a letter against a table of three.
wb = openpyxl.Workbook()
ws = wb.active
ws["A1"], ws["A2"], ws["A3"] = "zero", "one", "two"
wb.save(path("shared.xlsx"))
sheet = ('<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/'
         'spreadsheetml/2006/main"><sheetData><row r="1"><c r="A1" t="s"><v>2</v></c><c r="B1" t="s"><v>3</v></c>'
         '<c r="C1" t="s"><v>-1</v></c><c r="D1" t="s"><v>x</v></c><c r="E1"/></row><row r="2"></row>'
         '<row r="3"/></sheetData></worksheet>')
with_shared_strings("shared.xlsx", sheet)
expected["shared_third"] = "two"

# An image attachment, decoded by the parser process, and Pillow's decode.
photo = drawn("RGB", (180, 140), 9)
buf = io.BytesIO()
photo.save(buf, "JPEG", quality=90)
with open(path("photo.jpg"), "wb") as f:
    f.write(buf.getvalue())
decoded = Image.open(io.BytesIO(buf.getvalue()))
decoded.load()
with open(path("photo.raw"), "wb") as f:
    f.write(decoded.tobytes())
expected["photo"] = {"width": decoded.width, "height": decoded.height}


# A progressive JPEG whose last scan comes 300 times more: each repeat is a
# pass over every block, and a decoder without a bound takes them all.
def jpeg_segments(data):
    out, i = [], 2
    while i < len(data):
        marker = data[i + 1]
        if marker == 0xD9:
            break
        length = (data[i + 2] << 8) | data[i + 3]
        end = i + 2 + length
        if marker == 0xDA:  # entropy-coded data up to the next marker
            while not (data[end] == 0xFF and data[end + 1] not in (0x00,) and not 0xD0 <= data[end + 1] <= 0xD7):
                end += 1
        out.append(data[i:end])
        i = end
    return out


buf = io.BytesIO()
drawn("L", (200, 160), 4).save(buf, "JPEG", quality=90, progressive=True)
segments = jpeg_segments(buf.getvalue())
last_scan = max(i for i, seg in enumerate(segments) if seg[1] == 0xDA)
repeat = b"".join(segments[j] for j in range(last_scan - 1, last_scan + 1) if segments[j][1] in (0xC4, 0xDA))
with open(path("many-scans.jpg"), "wb") as f:
    f.write(b"\xff\xd8" + b"".join(segments) + repeat * 300 + b"\xff\xd9")


# PDFs of many image names: 50 pages each naming one JPEG 40 times, and 8
# pages of 20 different grey images each.
buf = io.BytesIO()
drawn("L", (120, 120), 5).save(buf, "JPEG", quality=80)
with open(path("repeated.pdf"), "wb") as f:
    f.write(pdf_of_pages([(buf.getvalue(), "/ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /DCTDecode", 120,
                           120)], [[0] * 40 for _ in range(50)]))
distinct = [(zlib.compress(bytes((x * (k + 1) + y) % 256 for y in range(96) for x in range(96))), grey, 96, 96)
            for k in range(160)]
with open(path("many-images.pdf"), "wb") as f:
    f.write(pdf_of_pages(distinct, [list(range(p * 20, p * 20 + 20)) for p in range(8)]))

with open(path("expected.json"), "w") as f:
    json.dump(expected, f)
