# Writes a clipboard history of COUNT clips, newest first, one in five a picture with its file and
# a 160-pixel thumbnail of noise (which doesn't compress, as photos don't): about 12 KB a clip.
import base64, json, os, sys, time

from noise_png import png

folder, count = sys.argv[1], int(sys.argv[2])
images = os.path.join(folder, "images")
os.makedirs(images, exist_ok=True)


now = int(time.time())
clips = []
for i in range(count, 0, -1):
    clip = {"id": i, "kind": "text", "text": f"copied text number {i} " + "lorem ipsum " * 8, "files": [],
            "image": None, "thumb": None, "size": None, "source": "bench", "copiedAt": now - (count - i),
            "pinned": False, "key": 1000000 + i}
    if i % 5 == 0:
        picture = png(160, 60)
        with open(os.path.join(images, f"{i}.png"), "wb") as f:
            f.write(picture)
        clip.update(kind="image", text="", image=f"{i}.png", size=[160, 60],
                    thumb="data:image/png;base64," + base64.b64encode(picture).decode())
    clips.append(clip)
with open(os.path.join(folder, "history.json"), "w") as f:
    json.dump(clips, f)
