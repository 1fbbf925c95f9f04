// The Home page's choices on real files through the page harness: the plan as cards, running a
// choice with its busy state, the result line and the new activity entry, and the custom
// converter.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";
import { mainPageSession, until } from "./main_page.mjs";

let folder;

// A small solid-colour PNG, written byte by byte.
function png(width, height, [r, g, b]) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array(width).fill([r, g, b]).flat())]);
  const pixels = zlib.deflateSync(Buffer.concat(Array(height).fill(row)));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", pixels),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

const session = mainPageSession((dirs) => {
  folder = path.join(dirs.root, "files");
  fs.mkdirSync(folder);
  fs.writeFileSync(path.join(folder, "red.png"), png(64, 48, [220, 40, 30]));
  fs.writeFileSync(path.join(folder, "blue.png"), png(32, 32, [20, 60, 220]));
  fs.writeFileSync(path.join(folder, "broken.png"), "not a picture");
  fs.writeFileSync(path.join(folder, "notes.txt"), "hello");
  // The plan goes by names only.
  fs.writeFileSync(path.join(folder, "doc.pdf"), "%PDF-1.4");
});
let harness;
test.beforeEach(() => {
  harness = session.harness;
});

const file = (name) => path.join(folder, name);

async function homeWith(paths) {
  const page = await session.open();
  await harness.drop("main", "drop", paths);
  await page.waitForFunction(() => !document.getElementById("drop-full").hidden);
  return page;
}

test("the plan shows as cards of rows, with the custom converter under Convert", async () => {
  const page = await homeWith([file("red.png"), file("blue.png")]);
  await page.waitForFunction(() => document.querySelectorAll("#groups .group-card").length > 0);
  assert.equal(await page.textContent("#chosen-title"), "2 images");
  const cards = await page.$$eval("#groups .group-card", (cs) =>
    cs.map((c) => ({
      group: c.dataset.group,
      rows: [...c.querySelectorAll(".choice-row")].map((r) => r.querySelector(".row-head")?.textContent ?? ""),
    })));
  assert.deepEqual(cards.map((c) => c.group), ["Convert", "Tools", "Actions", "Organize"]);
  assert.deepEqual(cards[0].rows, ["Image", "PDF", "More", "Your way"]);
  assert.deepEqual(cards[1].rows, ["Shrink", "Compress", "Rotate", "Also"]);
  assert.deepEqual(cards[2].rows, ["Send", "Also"]);

  // A PDF adds the PDF card and the title counts files.
  await harness.drop("main", "drop", [file("doc.pdf")]);
  await page.waitForFunction(() => document.getElementById("chosen-title").textContent === "3 files");
  assert.deepEqual(await page.$$eval("#groups .group-card", (cs) => cs.map((c) => c.dataset.group)),
                   ["Convert", "Tools", "PDF", "Actions", "Organize"]);

  await page.click(".custom-toggle");
  assert.equal(await page.isVisible("#custom"), true);
  if (process.env.QUILLFERN_TEST_ARTIFACTS) {
    fs.mkdirSync(process.env.QUILLFERN_TEST_ARTIFACTS, { recursive: true });
    await page.setViewportSize({ width: 1120, height: 1500 });
    await page.locator("#drop").screenshot({ path: path.join(process.env.QUILLFERN_TEST_ARTIFACTS, "pages-home-choices.png") });
  }
  await page.click("#clear-files");
  assert.equal(await page.isHidden("#custom"), true);
});

test("a choice runs on the chosen files: busy buttons, result line, activity entry", async () => {
  const page = await homeWith([file("red.png")]);
  await page.waitForSelector('#groups button[data-id="fmt:jpg"]');
  // The state right after the click's own handler: until the answer, every choice button is
  // disabled and the clicked one marked busy.
  await page.evaluate(() => {
    document.addEventListener("click", () => {
      window.during = {
        disabled: [...document.querySelectorAll("#groups .choice")].every((b) => b.disabled),
        busy: [...document.querySelectorAll("#groups .choice.busy")].map((b) => b.dataset.id),
      };
    }, { once: true });
  });
  await page.click('#groups button[data-id="fmt:jpg"]');
  await page.waitForFunction(() => !document.getElementById("result").hidden);
  const during = await page.evaluate(() => window.during);
  assert.deepEqual(during, { disabled: true, busy: ["fmt:jpg"] });
  assert.equal(await page.evaluate(() => document.querySelector("#groups .choice:disabled")), null);

  const result = await page.textContent("#result .result-text");
  assert.match(result, /^✓ /);
  assert.equal(fs.existsSync(file("red.jpg")), true);
  await page.click("#result button");
  const revealed = await until(async () => (await harness.platform()).revealed.at(-1), "a reveal");
  assert.deepEqual(revealed, [file("red.jpg")]);
  await page.waitForFunction(() => document.querySelector("#activity .act-title")?.textContent === "Convert → Image → JPG");
});

test("a choice that made nothing because its files failed shows as a warning", async () => {
  const page = await homeWith([file("broken.png")]);
  for (const [id, wording] of [
    ["w:400", /^⚠️ Shrunk to 400 px: 0 files, 1 failed\. First error: Not a picture Quillfern can open/],
    ["pdf:one", /^⚠️ Couldn't make the PDF: Not a picture Quillfern can open/],
  ]) {
    await page.waitForSelector(`#groups button[data-id="${id}"]:not(:disabled)`);
    await page.evaluate(() => { document.getElementById("result").hidden = true; });
    await page.click(`#groups button[data-id="${id}"]`);
    await page.waitForFunction(() => !document.getElementById("result").hidden);
    assert.match(await page.textContent("#result .result-text"), wording, id);
    assert.equal(await page.evaluate(() => document.getElementById("result").classList.contains("bad")), true, id);
    assert.equal(await page.isVisible("#result button"), false, id);
  }
});

test("the custom converter converts the chosen pictures only", async () => {
  const page = await homeWith([file("red.png"), file("notes.txt"), file("broken.png"), file("blue.png")]);
  // The panel opens from the Convert card; without a plan yet it is opened directly.
  await page.evaluate(() => { document.getElementById("custom").hidden = false; });
  await page.selectOption("#format", "webp");
  assert.equal(await page.isHidden("#qualityLabel"), true);
  await page.fill("#maxWidth", "16");
  await page.click("#go");
  await page.waitForFunction(() => !document.getElementById("result").hidden);
  const text = await page.textContent("#result .result-text");
  assert.match(text, /^✓ Converted 2 pictures, 1 failed \(.+\)\.$/);
  assert.equal(await page.textContent("#go"), "Convert");
  assert.equal(fs.existsSync(file("red.webp")), true);
  assert.equal(fs.existsSync(file("blue.webp")), true);
});
