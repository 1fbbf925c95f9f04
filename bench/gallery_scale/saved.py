# Writes COUNT saved items into FOLDER/snippets.json, as kept copies make them: notes named after
# their first line, one in ten a kept picture with its file and a 220-pixel preview of noise.
import base64, json, os, struct, sys, zlib

folder, count = sys.argv[1], int(sys.argv[2])
saved = os.path.join(folder, "saved")
os.makedirs(saved, exist_ok=True)


def png(w, h):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    raw = b"".join(b"\0" + os.urandom(w * 3) for _ in range(h))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b""))


items = []
for i in range(1, count + 1):
    item = {"id": i, "name": f"kept copy number {i}", "text": f"kept copy number {i} " + "lorem ipsum " * 8,
            "kind": "text", "image": None, "path": None, "thumb": None, "size": None}
    if i % 10 == 0:
        picture = png(220, 80)
        with open(os.path.join(saved, f"{i}.png"), "wb") as f:
            f.write(picture)
        item.update(name="Picture", text="", kind="image", image=f"{i}.png", size=[220, 80],
                    thumb="data:image/png;base64," + base64.b64encode(picture).decode())
    items.append(item)
with open(os.path.join(folder, "snippets.json"), "w") as f:
    json.dump(items, f, indent=2)
