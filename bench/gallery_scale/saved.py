# Writes COUNT saved items into FOLDER/snippets.json, as kept copies make them: notes named after
# their first line, one in ten a kept picture with its file and a 220-pixel preview of noise.
import base64, json, os, sys

from noise_png import png

folder, count = sys.argv[1], int(sys.argv[2])
saved = os.path.join(folder, "saved")
os.makedirs(saved, exist_ok=True)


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
