// The gallery page's commands as the user meets them, in headless Chromium against the real
// stores of the page harness: a removed card leaves with its key and the keys after it reach
// only the cards that stay; a write that fails after Delete or Keep is told; pictures of every
// shape fill their area.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdir, readFile, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { startHarness, launchBrowser, openPage } from "./harness.mjs";
import { until, holdAnswer } from "./main_page.mjs";

const now = Math.floor(Date.now() / 1000);
// Pictures of one colour, so that whatever isn't that colour in a picture area is the grey
// behind it. Each shape is also a recent copy whose 160-pixel thumbnail has that shape.
const SHAPES = [[480, 640], [10, 160], [1600, 100], [640, 480]];
const thumbSize = ([w, h]) => {
  const r = Math.min(160 / w, 160 / h);
  return [Math.max(1, Math.round(w * r)), Math.max(1, Math.round(h * r))];
};
let harness;
let browser;
const opened = [];
const pictures = [];  // files of each shape, to be saved

function clip(id, fields) {
  return { id, kind: "text", text: "", files: [], image: null, thumb: null, size: null, source: null,
    copiedAt: now - 5, pinned: false, key: id, ...fields };
}

function redPng(file, [w, h]) {
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
    `color=c=red:size=${w}x${h}`, "-frames:v", "1", "-pix_fmt", "rgb24", file]);
  return file;
}

before(async () => {
  harness = await startHarness({
    async setup(dirs) {
      const app = path.join(dirs.data, "com.brambold.app");
      await mkdir(path.join(app, "clipboard"), { recursive: true });
      const copies = [];
      for (const [i, shape] of SHAPES.entries()) {
        const png = await readFile(redPng(path.join(dirs.root, `thumb-${i}.png`), thumbSize(shape)));
        copies.push(clip(20 + i, { kind: "image", image: `${20 + i}.png`, size: shape,
          thumb: "data:image/png;base64," + png.toString("base64") }));
        pictures.push(redPng(path.join(dirs.root, `picture-${i}.png`), shape));
      }
      // Eleven copies: a removal moves the tenth into the numbered nine.
      const texts = ["fourth", "third", "second", "first", "older", "oldest", "ancient"].map((text, i) => clip(7 - i, { text }));
      await writeFile(path.join(app, "clipboard", "history.json"), JSON.stringify([...texts, ...copies]));
      await writeFile(path.join(app, "snippets.json"), "[]");
      await writeFile(path.join(app, "reminders.json"), "[]");
    },
  });
  browser = await launchBrowser();
});

afterEach(async () => {
  for (const handle of opened.splice(0)) {
    assert.deepEqual(handle.errors, [], "the page reported no error");
    await handle.close();
  }
});

after(async () => {
  await browser?.close();
  await harness?.stop();
});

async function gallery() {
  const handle = await openPage(harness, "gallery.html", { browser, window: "gallery", viewport: { width: 1400, height: 300 }, clockAt: now * 1000 });
  opened.push(handle);
  const { page } = handle;
  const calls = [];
  page.on("request", (r) => {
    if (r.url().endsWith("/__bridge/invoke")) calls.push(r.postDataJSON());
  });
  await page.waitForSelector("body[data-reloads]");
  await page.evaluate(() => window.__QF__.listen("page-test-ready", () => {}));
  return { page, calls };
}

const cardIds = (page) => page.$$eval("#strip .card:not(.editor)", (cards) =>
  cards.sort((a, b) => a.dataset.i - b.dataset.i).map((c) => Number(c.dataset.id)));
const selectedId = (page) => page.$eval("#strip .card.sel", (c) => Number(c.dataset.id));
const callsOf = (calls, cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const toast = async (page) => [await page.locator("#toast").textContent(), await page.locator("#toast.bad").count() > 0];

async function tab(page, name) {
  await page.click(`#tabs [data-tab="${name}"]`);
  await page.waitForSelector(`#tabs [data-tab="${name}"].active`);
}

test("a deleted card leaves with its key: Enter right after pastes the next card, and a list already on its way doesn't bring it back", async () => {
  const { page, calls } = await gallery();
  await tab(page, "recent");
  const [first, second] = await cardIds(page);
  const loads = (cmd) => callsOf(calls, cmd).length;
  const before = ["clip_list", "saved_list", "reminders_list"].map(loads);
  // A clip list asked for before the delete, answered after it.
  const oldList = await holdAnswer(page, "clip_list");
  await harness.emit("gallery", "clips-changed");
  await oldList.heard;
  const deleting = await holdAnswer(page, "clip_delete");
  await page.keyboard.press("Delete");
  await page.keyboard.press("Enter");
  await deleting.heard;
  assert.deepEqual(callsOf(calls, "clip_delete"), [{ id: first }]);
  assert.equal((await cardIds(page)).includes(first), false, "gone before the delete answered");
  assert.equal(await selectedId(page), second);
  // The cards after it moved up a place, numbered as they now stand.
  const places = await page.$$eval("#strip .card:not(.editor)", (cards) => cards
    .map((c) => [Number(c.dataset.i), c.style.left, c.querySelector(".num")?.textContent ?? null])
    .sort((a, b) => a[0] - b[0]));
  assert.deepEqual(places, Array.from({ length: 10 }, (_, i) => [i, `${i * 196}px`, i < 9 ? String(i + 1) : null]));
  await until(() => callsOf(calls, "clip_paste").length, "clip_paste");
  assert.deepEqual(callsOf(calls, "clip_paste"), [{ id: second }], "Enter reached the next card");
  await until(async () => (await harness.platform()).clipboard.text === "third", "the next card on the clipboard");

  await oldList.release();
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50))));
  assert.equal((await cardIds(page)).includes(first), false, "the older list left it out");
  await deleting.release();
  await until(async () => loads("clip_list") === before[0] + 2, "the reload after the delete");
  await page.unroute("**/__bridge/invoke");
  assert.deepEqual(await toast(page), ["", false]);
  assert.deepEqual(["saved_list", "reminders_list"].map(loads), before.slice(1), "a delete reloads only the clips");
});

test("a delete whose write fails still takes the card away at once, and tells why", async () => {
  const { page } = await gallery();
  await tab(page, "recent");
  const [first, second] = await cardIds(page);
  const blocker = path.join(harness.dirs.app, "clipboard", "history.json.tmp");
  await mkdir(blocker);  // the history is written through this name: a folder takes it
  try {
    await page.keyboard.press("Delete");
    assert.equal((await cardIds(page))[0], second);
    await until(async () => (await toast(page))[1], "the failure");
    assert.deepEqual(await toast(page), ["Is a directory (os error 21)", true]);
    assert.equal((await cardIds(page)).includes(first), false, "the store forgot it all the same");
  } finally {
    await rm(blocker, { recursive: true });
  }
});

test("Keep answers with its message, and a write of the saved items that then fails is told", async () => {
  const { page, calls } = await gallery();
  await tab(page, "recent");
  const clipLoads = callsOf(calls, "clip_list").length;
  await page.keyboard.press("Control+d");
  await until(async () => (await toast(page))[0] === "Saved as a note", "the kept note's toast");
  await until(() => callsOf(calls, "saved_list").length, "the saved list's reload");
  assert.equal(callsOf(calls, "clip_list").length, clipLoads, "keeping reloads no clip list");

  const file = path.join(harness.dirs.app, "snippets.json");
  await rm(file);
  await mkdir(file);  // its name is taken by a folder: the write fails
  try {
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("Control+d");
    await until(async () => (await toast(page))[1], "the failure");
    assert.deepEqual(await toast(page), ["Is a directory (os error 21)", true]);
  } finally {
    await rm(file, { recursive: true });
  }
  assert.equal((await harness.invoke("saved_list", {}, "gallery")).value.length, 2, "both kept in memory");
});

test("pictures of every shape fill their picture area", async () => {
  const saved = await harness.invoke("run_choice", { id: "act:save", paths: pictures }, "main");
  assert.equal(saved.value.message, `Saved ${pictures.length} items to the gallery (Alt+V).`);
  const { page } = await gallery();
  // Only the picture is looked at: the badges and tools that may lie over it are hidden.
  await page.addStyleTag({ content: ".num, .tools, .stack-no { visibility: hidden !important; }" });
  for (const name of ["saved", "recent"]) {
    await tab(page, name);
    const areas = page.locator("#strip .card .pic:has(img)");
    await until(async () => (await areas.count()) === SHAPES.length &&
      (await page.$$eval("#strip .pic img", (imgs) => imgs.every((i) => i.complete && i.naturalWidth > 0))), `the ${name} pictures`);
    for (let i = 0; i < SHAPES.length; i++) {
      const area = areas.nth(i);
      const size = await area.evaluate((a) => a.querySelector("img").naturalWidth + "x" + a.querySelector("img").naturalHeight);
      // The picture's box is its area, so that the cover fit crops it around its middle; a box
      // of the picture's own height hung over the area's edge.
      const boxes = await area.evaluate((a) => [a, a.querySelector("img")].map((e) => {
        const r = e.getBoundingClientRect();
        return [r.left, r.top, r.width, r.height].map(Math.round);
      }));
      assert.deepEqual(boxes[1], boxes[0], `${name} ${size}: the picture's box is its area`);
      assert.equal(await area.evaluate((a) => getComputedStyle(a.querySelector("img")).objectFit), "cover");
      const shot = (await area.screenshot()).toString("base64");
      const { off, total } = await page.evaluate(offColour, shot);
      assert.ok(total > 10000, `${name} ${size}: the area was drawn`);
      assert.equal(off, 0, `${name} ${size}: ${off} of ${total} pixels aren't the picture`);
    }
  }
});

// The pixels of a screenshot of a picture area that aren't red, leaving out its rounded corners
// and the one-pixel edge that blends with the card.
async function offColour(base64) {
  const img = new Image();
  img.src = `data:image/png;base64,${base64}`;
  await img.decode();
  const canvas = document.createElement("canvas");
  canvas.width = img.width;
  canvas.height = img.height;
  const g = canvas.getContext("2d");
  g.drawImage(img, 0, 0);
  const { data, width, height } = g.getImageData(0, 0, img.width, img.height);
  const corner = Math.ceil(14 * devicePixelRatio);
  let off = 0;
  let total = 0;
  for (let y = 1; y < height - 1; y++) {
    for (let x = 1; x < width - 1; x++) {
      if ((x < corner || x >= width - corner) && (y < corner || y >= height - corner)) continue;
      total++;
      const p = (y * width + x) * 4;
      if (!(data[p] > 200 && data[p + 1] < 60 && data[p + 2] < 60)) off++;
    }
  }
  return { off, total };
}
