#!/usr/bin/env python3
"""Writes a small folder of files of the kinds bench/sweep.sh is run on: sound and broken
PDFs, pictures, archives, video and sound, made here with vips, ffmpeg and the standard
library.

  sweep_fixtures.py FOLDER
"""
import io
import struct
import subprocess
import sys
import zipfile
import zlib
from pathlib import Path


def pdf(pages, parent_is_catalog=False, count=None):
    """A PDF of `pages` pages; its pages may name the catalog as their /Parent."""
    objects = {1: "<< /Type /Catalog /Pages 2 0 R >>"}
    kids = " ".join(f"{3 + 2 * i} 0 R" for i in range(pages))
    objects[2] = f"<< /Type /Pages /Kids [{kids}] /Count {pages if count is None else count} /MediaBox [0 0 200 300] >>"
    for i in range(pages):
        content = f"BT /F1 24 Tf 40 150 Td (Page {i + 1}) Tj ET".encode()
        parent = 1 if parent_is_catalog else 2
        objects[3 + 2 * i] = (f"<< /Type /Page /Parent {parent} 0 R /Contents {4 + 2 * i} 0 R "
                              "/Resources << /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >> >>")
        objects[4 + 2 * i] = f"<< /Length {len(content)} >>\nstream\n{content.decode()}\nendstream"
    out = io.BytesIO()
    out.write(b"%PDF-1.4\n")
    offsets = {}
    for n in sorted(objects):
        offsets[n] = out.tell()
        out.write(f"{n} 0 obj\n{objects[n]}\nendobj\n".encode())
    xref = out.tell()
    out.write(f"xref\n0 {len(objects) + 1}\n0000000000 65535 f \n".encode())
    for n in sorted(objects):
        out.write(f"{offsets[n]:010d} 00000 n \n".encode())
    out.write(f"trailer\n<< /Size {len(objects) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode())
    return out.getvalue()


def png_bomb(width, height):
    """A valid PNG of black pixels: a few hundred kilobytes that decode to `width` x `height`."""
    packer = zlib.compressobj(9)
    row = b"\0" * (1 + 3 * width)
    data = b"".join(packer.compress(row) for _ in range(height)) + packer.flush()

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", data) + chunk(b"IEND", b""))


def main():
    folder = Path(sys.argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "three pages.pdf").write_bytes(pdf(3))
    (folder / "parent is catalog.pdf").write_bytes(pdf(3, parent_is_catalog=True))
    (folder / "no pages.pdf").write_bytes(pdf(0))
    (folder / "count says five.pdf").write_bytes(pdf(2, count=5))
    (folder / "cut.pdf").write_bytes(pdf(3)[:300])
    subprocess.run(["vips", "black", str(folder / "photo.jpg"), "640", "480", "--bands", "3"], check=True)
    subprocess.run(["vips", "sines", str(folder / "waves.png"), "300", "200"], check=True)
    subprocess.run(["vips", "black", str(folder / "whole.tif"), "200", "200", "--bands", "3"], check=True)
    whole = (folder / "whole.tif").read_bytes()
    (folder / "cut.tif").write_bytes(whole[: len(whole) // 2])
    (folder / "whole.tif").unlink()
    bmp = (b"BM" + struct.pack("<IHHI", 58, 0, 0, 54) + struct.pack("<IiiHHIIiiII", 40, 0, 1, 1, 24, 0, 4, 2835, 2835, 0, 0)
           + b"\0" * 4)
    (folder / "zero width.bmp").write_bytes(bmp)
    (folder / "bomb 13000.png").write_bytes(png_bomb(13000, 13000))
    (folder / "huge header.png").write_bytes(png_bomb(1, 1).replace(struct.pack(">II", 1, 1), struct.pack(">II", 100000, 100000), 1))
    (folder / "svg named png.png").write_text('<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"/>')
    with zipfile.ZipFile(folder / "two files.zip", "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("a.txt", "first\n" * 100)
        z.writestr("inner/b.txt", "second\n")
    with zipfile.ZipFile(folder / "climbs out.zip", "w") as z:
        z.writestr("../outside.txt", "should stay inside\n")
    ff = ["ffmpeg", "-v", "error", "-y"]
    subprocess.run(ff + ["-f", "lavfi", "-i", "testsrc=duration=1:size=320x240:rate=10", "-f", "lavfi", "-i",
                         "sine=duration=1", "-shortest", "-pix_fmt", "yuv420p", str(folder / "clip.mp4")], check=True)
    subprocess.run(ff + ["-f", "lavfi", "-i", "sine=duration=1", str(folder / "tone.wav")], check=True)
    (folder / "header only.wav").write_bytes((folder / "tone.wav").read_bytes()[:44])
    (folder / "empty.mp4").write_bytes(b"")


if __name__ == "__main__":
    main()
