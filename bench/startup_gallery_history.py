# Writes a clipboard history of about MB megabytes into FOLDER (the clipboard folder): the most
# clips a history keeps, newest first, one in five a picture with its file and a thumbnail of
# noise (which doesn't compress, as photos don't), the others long texts.
import base64, json, os, sys, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "gallery_scale"))
from noise_png import png

folder, megabytes = sys.argv[1], float(sys.argv[2])
count = int(sys.argv[3]) if len(sys.argv) > 3 else 5000

images = os.path.join(folder, "images")
os.makedirs(images, exist_ok=True)
picture = png(160, 60)
thumb = "data:image/png;base64," + base64.b64encode(picture).decode()
pictures = count // 5
# What the texts carry so that the whole comes to the size asked for.
text_size = max(100, int((megabytes * 1e6 - pictures * (len(thumb) + 300)) / max(1, count - pictures)))
words = "lorem ipsum dolor sit amet consectetur adipiscing elit "
now = int(time.time())
clips = []
for i in range(count, 0, -1):
    clip = {"id": i, "kind": "text", "text": "", "files": [], "image": None, "thumb": None, "size": None,
            "source": "test", "copiedAt": now - (count - i), "pinned": False, "key": 1000000 + i}
    if i % 5 == 0:
        with open(os.path.join(images, f"{i}.png"), "wb") as f:
            f.write(picture)
        clip.update(kind="image", image=f"{i}.png", size=[160, 60], thumb=thumb)
    else:
        head = f"copied text number {i} "
        clip["text"] = head + (words * (text_size // len(words) + 1))[:text_size - len(head)]
    clips.append(clip)
with open(os.path.join(folder, "history.json"), "w") as f:
    json.dump(clips, f)
