// The Recent tab on a long history, in headless Chromium against the real stores of the page
// harness: a new copy reaches the page as a change of a few records, first in the strip, hidden
// or shown, and Enter right after the gallery opens pastes the copy made just before it.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { mkdir, writeFile } from "node:fs/promises";
import path from "node:path";
import { startHarness, launchBrowser, openPage } from "./harness.mjs";
import { until, holdAnswer } from "./main_page.mjs";

const now = Math.floor(Date.now() / 1000);
const COUNT = 1500;
let harness;
let browser;
const opened = [];

before(async () => {
  harness = await startHarness({
    async setup(dirs) {
      const app = path.join(dirs.data, "com.brambold.app");
      await mkdir(path.join(app, "clipboard"), { recursive: true });
      // Newest first, 2 KB each: three megabytes of history.
      const clips = [];
      for (let id = COUNT; id >= 1; id--) {
        clips.push({ id, kind: "text", text: `copied text number ${id} ` + "lorem ipsum ".repeat(170), files: [],
          image: null, thumb: null, size: null, source: "gedit", copiedAt: now - (COUNT - id), pinned: false, key: id });
      }
      await writeFile(path.join(app, "clipboard", "history.json"), JSON.stringify(clips));
      await writeFile(path.join(app, "settings.json"), JSON.stringify({ historyLimit: 5000 }));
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

// The gallery page; `lists` collects the size of every clip list answer it was given.
async function gallery() {
  const handle = await openPage(harness, "gallery.html", { browser, window: "gallery", viewport: { width: 1400, height: 300 }, clockAt: now * 1000 });
  opened.push(handle);
  const { page } = handle;
  const calls = [];
  const lists = [];
  page.on("request", (r) => {
    if (r.url().endsWith("/__bridge/invoke")) calls.push(r.postDataJSON());
  });
  page.on("response", (r) => {
    if (!r.url().endsWith("/__bridge/invoke") || r.request().postDataJSON().cmd !== "clip_list") return;
    lists.push(Number(r.headers()["content-length"]));
  });
  await page.waitForSelector("body[data-reloads]");
  await page.evaluate(() => window.__QF__.listen("page-test-ready", () => {}));
  await page.click('#tabs [data-tab="recent"]');
  await page.waitForSelector('#tabs [data-tab="recent"].active');
  return { page, calls, lists };
}

const firstCard = (page) => page.$eval('#strip .card[data-i="0"] .body', (b) => b.textContent);
const callsOf = (calls, cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args);

// A new copy in the history, put there as the "Change it" menu does (no event of its own): its
// text and id.
async function newCopy(id, action) {
  const made = await harness.invoke("clip_transform", { id, action, paste: false }, "gallery");
  assert.equal(made.ok, true, JSON.stringify(made));
  const [clip] = (await harness.invoke("clip_list", {}, "gallery")).value;
  return clip;
}

test("a copy announced to the page comes as a change of a few records and shows first, hidden or shown", async () => {
  const { page, lists } = await gallery();
  await until(async () => lists.length > 0, "the first list");
  assert.ok(lists[0] > 2_000_000, `the first list is the whole history (${lists[0]} bytes)`);
  assert.match(await firstCard(page), /^copied text number 1500 /);

  const upper = await newCopy(1400, "upper");
  const answered = lists.length;
  await harness.emit("gallery", "clips-changed");
  await until(async () => (await firstCard(page)).startsWith("COPIED TEXT NUMBER 1400"), "the new copy first");
  assert.equal(await page.$eval('#strip .card[data-i="1"] .body', (b) => b.textContent.slice(0, 24)), "copied text number 1500 ");
  assert.ok(lists.slice(answered).every((bytes) => bytes < 20_000), `answers of ${lists.slice(answered)} bytes`);

  // Hidden, the page still follows: a copy used again moves first, one forgotten elsewhere goes.
  await page.evaluate(() => Object.defineProperty(document, "hidden", { configurable: true, get: () => true }));
  assert.equal((await harness.invoke("clip_copy", { id: 1300 }, "gallery")).ok, true);
  assert.equal((await harness.invoke("clip_delete", { id: upper.id }, "gallery")).ok, true);
  await harness.emit("gallery", "clips-changed");
  await until(async () => (await firstCard(page)).startsWith("copied text number 1300 "), "the copy used again first");
  const ids = await page.$$eval("#strip .card:not(.editor)", (cards) => cards.map((c) => Number(c.dataset.id)));
  assert.equal(ids.includes(upper.id), false, "the forgotten copy is gone");
  assert.ok(lists.slice(answered).every((bytes) => bytes < 20_000), `answers of ${lists.slice(answered)} bytes`);
  await page.evaluate(() => { delete document.hidden; });
});

test("Enter right after the gallery opens pastes the copy made just before, heard of or not", async () => {
  const { page, calls } = await gallery();
  // Made while the gallery was hidden; the history announces a copy only once it is written.
  const copy = await newCopy(1200, "upper");
  const held = await holdAnswer(page, "clip_list");
  await harness.emit("gallery", "gallery-open");
  await held.heard;
  await page.keyboard.press("Enter");
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50))));
  assert.deepEqual(callsOf(calls, "clip_paste"), [], "Enter waited for the list asked for on opening");
  await held.release();
  await until(() => callsOf(calls, "clip_paste").length, "clip_paste");
  assert.deepEqual(callsOf(calls, "clip_paste"), [{ id: copy.id }]);
  await until(async () => (await harness.platform()).clipboard.text === copy.text, "the new copy on the clipboard");
  await page.unroute("**/__bridge/invoke");
});

test("a gallery shown while its first lists load reads each list once", async () => {
  const calls = [];
  let held;
  const handle = await openPage(harness, "gallery.html", {
    browser, window: "gallery", viewport: { width: 1400, height: 300 }, clockAt: now * 1000,
    async beforeLoad(page) {
      page.on("request", (r) => { if (r.url().endsWith("/__bridge/invoke")) calls.push(r.postDataJSON()); });
      held = await holdAnswer(page, "saved_list");
      // Events come to the page on a stream of their own: the test goes on once it has heard.
      await page.addInitScript(() => {
        window.shownHeard = false;
        const waiting = setInterval(() => {
          if (!window.__QF__) return;
          clearInterval(waiting);
          window.__QF__.listen("gallery-open", () => { window.shownHeard = true; });
        }, 1);
      });
    },
  });
  opened.push(handle);
  const { page } = handle;
  await held.heard;
  await harness.emit("gallery", "gallery-open");
  await page.waitForFunction(() => window.shownHeard);
  await held.release();
  await page.waitForSelector("body[data-reloads]");
  // A command asked after everything the lists' loads set off: requests are seen in order.
  const before = callsOf(calls, "reminders_list").length;
  await page.evaluate(() => window.__QF__.invoke("reminders_list"));
  await until(() => callsOf(calls, "reminders_list").length > before, "the marker command");
  assert.equal(callsOf(calls, "saved_list").length, 1, "Saved was read once");
  await page.unroute("**/__bridge/invoke");
});
