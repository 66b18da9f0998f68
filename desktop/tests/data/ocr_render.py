#!/usr/bin/python3
"""Renders lines of text into an image (or a one-page scanned PDF) for the
OCR tests, with Debian's DejaVu fonts.

Usage: ocr_render.py SPEC_JSON
  {"out": path, "columns": [[line, ...], ...], "font": "DejaVuSans.ttf",
   "size": 28, "angle": 0, "noise": false, "dpi": 150}
The output's type follows its extension: .png, .jpg or .pdf (via img2pdf).
"""
import io
import json
import random
import sys

import img2pdf
from PIL import Image, ImageDraw, ImageFilter, ImageFont

FONT_DIRS = ["/usr/share/fonts/truetype/dejavu/"]


def font(name, size):
    for d in FONT_DIRS:
        try:
            return ImageFont.truetype(d + name, size)
        except OSError:
            pass
    raise SystemExit("font not found: " + name)


def render(spec):
    f = font(spec.get("font", "DejaVuSans.ttf"), spec.get("size", 28))
    columns = spec["columns"]
    line_h = int(f.size * 1.8)
    margin = f.size * 2
    widths = [max(int(f.getlength(line)) for line in col) for col in columns]
    gap = f.size * 4
    w = margin * 2 + sum(widths) + gap * (len(columns) - 1)
    h = margin * 2 + line_h * max(len(col) for col in columns)
    w, h = max(w, spec.get("min_width", 0)), max(h, spec.get("min_height", 0))
    img = Image.new("RGB", (w, h), "white")
    d = ImageDraw.Draw(img)
    if spec.get("noise"):
        # Paper that is not white: a gradient under the text.
        for y in range(h):
            v = 235 - int(30 * y / h)
            d.line([(0, y), (w, y)], fill=(v, v - 5, v - 15))
    x = margin
    for col, cw in zip(columns, widths):
        for i, line in enumerate(col):
            d.text((x, margin + i * line_h), line, font=f, fill=(20, 20, 30))
        x += cw + gap
    if spec.get("angle"):
        img = img.rotate(spec["angle"], expand=True, fillcolor="white")
    if spec.get("noise"):
        rnd = random.Random(7)
        img = img.filter(ImageFilter.GaussianBlur(0.8))
        px = img.load()
        for _ in range(w * h // 6):
            xx, yy = rnd.randrange(img.width), rnd.randrange(img.height)
            r, g, b = px[xx, yy]
            n = rnd.randint(-60, 60)
            px[xx, yy] = (max(0, min(255, r + n)), max(0, min(255, g + n)), max(0, min(255, b + n)))
    return img


def main():
    spec = json.loads(sys.argv[1])
    img = render(spec)
    out = spec["out"]
    if out.endswith(".pdf"):
        buf = io.BytesIO()
        img.save(buf, format="PNG")
        dpi = spec.get("dpi", 150)
        with open(out, "wb") as f:
            f.write(img2pdf.convert(buf.getvalue(), layout_fun=img2pdf.get_fixed_dpi_layout_fun((dpi, dpi))))
    elif out.endswith(".jpg"):
        img.save(out, quality=spec.get("quality", 70))
    else:
        img.save(out)


if __name__ == "__main__":
    main()
