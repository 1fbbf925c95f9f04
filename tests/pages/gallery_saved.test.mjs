// The gallery's Saved tab over more items than one slice, in headless Chromium against the real
// commands: the page takes the list a slice at a time as the strip scrolls, never whole, and a
// search finds items no slice brought yet.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdir, writeFile } from "node:fs/promises";
import path from "node:path";
import { startHarness, launchBrowser, openPage } from "./harness.mjs";
import { until } from "./main_page.mjs";

const COUNT = 1234;
let harness;
let browser;

before(async () => {
  harness = await startHarness({
    async setup(dirs) {
      await mkdir(dirs.app, { recursive: true });
      const items = [];
      for (let id = 1; id <= COUNT; id++) {
        items.push({ id, name: `note ${id}`, text: id % 100 === 7 ? `Needle number ${id}` : `hay ${id}`,
          kind: "text", image: null, path: null, thumb: null, size: null });
      }
      await writeFile(path.join(dirs.app, "snippets.json"), JSON.stringify(items, null, 2));
    },
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await harness?.stop();
});

test("the saved list comes in slices as the strip scrolls, and a search finds every match", async () => {
  const handle = await openPage(harness, "gallery.html", { browser, window: "gallery", viewport: { width: 1400, height: 300 } });
  const { page } = handle;
  const asked = [];
  page.on("request", (r) => {
    if (!r.url().endsWith("/__bridge/invoke")) return;
    const { cmd, args } = r.postDataJSON();
    if (cmd === "saved_list") asked.push(args);
  });
  await page.waitForSelector("body[data-reloads]");
  const shownIds = () => page.$$eval("#strip .card[data-id]", (cards) => cards.map((c) => Number(c.dataset.id)).sort((a, b) => b - a));

  await until(async () => (await shownIds())[0] === COUNT, "the newest item first");
  assert.equal(await page.$eval("#strip .cards", (c) => parseInt(c.style.width, 10)), COUNT * 196 - 12, "room for every item");

  // To the far end: the last slice is asked for and drawn; no slice is asked twice.
  await page.evaluate(() => { const s = document.getElementById("strip"); s.scrollLeft = s.scrollWidth; });
  await until(async () => (await shownIds()).includes(1), "the oldest item at the far end");
  assert.ok(asked.length > 0 && asked.every((a) => Number.isInteger(a.from) && a.count <= 500), "never the whole list");
  const froms = asked.map((a) => a.from);
  assert.equal(new Set(froms).size, froms.length, `each slice once: ${froms}`);
  assert.ok(froms.includes(1200));
  assert.ok(!(await page.$$eval("#strip .card.pending", (c) => c.length)), "no card left waiting");

  // Items far past the first slice are found: the host searches the whole list.
  await page.fill("#search", "  NEEDLE number ");
  const needles = [];
  for (let id = COUNT; id >= 1; id--) if (id % 100 === 7) needles.push(id);
  await until(async () => JSON.stringify(await shownIds()) === JSON.stringify(needles), "every needle, newest first");
  assert.equal(await page.$eval("#strip .cards", (c) => parseInt(c.style.width, 10)), needles.length * 196 - 12);
  assert.deepEqual(handle.errors, []);
  await handle.close();
});

test("the Saved tab says Loading… until its list comes", async () => {
  // Every list's answer is held, as a start that reads a large history holds them.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  const lists = new Set(["saved_list", "clip_list", "reminders_list"]);
  const hold = async (route) => {
    if (lists.has(route.request().postDataJSON().cmd)) await held;
    // A request still held when the page closes has nowhere to go.
    await route.continue().catch(() => {});
  };
  await browser.context.route("**/__bridge/invoke", hold);
  const handle = await openPage(harness, "gallery.html", { browser, window: "gallery", viewport: { width: 1400, height: 300 } });
  const { page } = handle;
  try {
    const empty = () => page.$eval("#empty", (e) => (e.hidden ? "" : e.textContent));
    await until(async () => (await empty()) === "Loading…", "Loading… on the Saved tab");
    assert.equal(await page.$eval("#tabs [data-tab=saved]", (t) => t.classList.contains("active")), true);
    release();
    await until(async () => (await page.$$eval("#strip .card[data-id]", (c) => c.length)) > 0, "the saved items");
    assert.equal(await empty(), "");
    assert.deepEqual(handle.errors, []);
  } finally {
    release();
    await browser.context.unroute("**/__bridge/invoke", hold);
    await handle.close();
  }
});

test("a card deleted from a list still coming in slices leaves it without closing the gaps", async () => {
  const handle = await openPage(harness, "gallery.html", { browser, window: "gallery", viewport: { width: 1400, height: 300 } });
  const { page } = handle;
  // The delete's answer is held, so what the strip shows meanwhile is the page's own doing.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route("**/__bridge/invoke", async (route) => {
    if (route.request().postDataJSON().cmd === "saved_delete") await held;
    await route.continue();
  });
  await page.waitForSelector("body[data-reloads]");
  const width = () => page.$eval("#strip .cards", (c) => parseInt(c.style.width, 10));
  const shownIds = () => page.$$eval("#strip .card[data-id]", (cards) => cards.map((c) => Number(c.dataset.id)));
  await until(async () => (await shownIds()).includes(COUNT), "the newest item first");
  await page.keyboard.press("Delete");
  await until(async () => !(await shownIds()).includes(COUNT), "the card gone at the key");
  assert.equal(await width(), (COUNT - 1) * 196 - 12, "room for every other item, loaded or not");
  release();
  await page.evaluate(() => { const s = document.getElementById("strip"); s.scrollLeft = s.scrollWidth; });
  await until(async () => (await shownIds()).includes(1), "the oldest item at the far end");
  assert.equal(await width(), (COUNT - 1) * 196 - 12);
  assert.ok(!(await page.$$eval("#strip .card.pending", (c) => c.length)), "no card left waiting");
  assert.deepEqual(handle.errors, []);
  await handle.close();
});
