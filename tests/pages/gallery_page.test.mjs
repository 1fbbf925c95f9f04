// The gallery page in headless Chromium through the page harness, against the real gallery
// commands and stores: cards, keys, the paste stack, the editors, reloads and search.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFile, mkdir, readFile, writeFile } from "node:fs/promises";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { startHarness, launchBrowser, openPage } from "./harness.mjs";
import { until, holdAnswer } from "./main_page.mjs";

const now = Math.floor(Date.now() / 1000);
let harness;
let browser;
let picturePng;
const opened = [];

function clip(id, fields) {
  return { id, kind: "text", text: "", files: [], image: null, thumb: null, size: null, source: null,
    copiedAt: now - 5, pinned: false, key: id, ...fields };
}

// Newest first: ten copies, so the tenth has no number.
function history(thumb) {
  return [
    clip(12, { text: "#1a2b3c", source: "code" }),
    clip(11, { text: "https://example.org/x", source: "firefox", copiedAt: now - 90 }),
    clip(10, { text: "https://example.org/a b", copiedAt: now - 7200 }),
    clip(9, { text: "rgb(10, 20, 30)", copiedAt: now - 30 * 3600 }),
    clip(8, { kind: "image", image: "8.png", thumb, size: [64, 48], source: "gimp" }),
    clip(7, { kind: "files", files: ["/tmp/qf/one.pdf", "/tmp/qf/two.txt"] }),
    clip(6, { text: "draft letter", source: "WINWORD" }),
    clip(5, { text: "five" }),
    clip(4, { text: "four" }),
    clip(3, { text: "tenth" }),
  ];
}

function snippet(id, fields) {
  return { id, name: "", text: "", kind: "text", image: null, path: null, thumb: null, size: null, ...fields };
}

before(async () => {
  harness = await startHarness({
    async setup(dirs) {
      const app = path.join(dirs.data, "com.brambold.app");
      await mkdir(path.join(app, "clipboard", "images"), { recursive: true });
      picturePng = path.join(app, "clipboard", "images", "8.png");
      execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
        "testsrc=size=64x48:rate=1", "-frames:v", "1", picturePng]);
      // The preview lies beside the history, which names it.
      const thumb = "thumbs/00000000000000a8.png";
      await mkdir(path.join(app, "clipboard", "thumbs"));
      await copyFile(picturePng, path.join(app, "clipboard", thumb));
      await writeFile(path.join(app, "clipboard", "history.json"), JSON.stringify(history(thumb)));
      const report = path.join(dirs.root, "report.pdf");
      await writeFile(report, "x".repeat(12345));
      await writeFile(path.join(app, "snippets.json"), JSON.stringify([
        snippet(1, { name: "Downloads", kind: "file", path: path.join(dirs.root), size: [0, 1] }),
        snippet(2, { name: "report.pdf", kind: "file", path: report, size: [12345, 0] }),
        snippet(3, { name: "Greeting", text: "Hi {clipboard}, on {date}" }),
      ], null, 2));
      await writeFile(path.join(app, "reminders.json"), JSON.stringify([
        { id: 1, text: "stand up", due: now - 120, fired: true },
        { id: 2, text: "call the plumber", due: now + 3 * 3600, fired: false },
      ]));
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

// The gallery page as the gallery window shows it; `calls` collects every command it sends.
async function gallery(options = {}) {
  const handle = await openPage(harness, "gallery.html", { browser, window: "gallery", viewport: { width: 1400, height: 300 }, clockAt: now * 1000 });
  opened.push(handle);
  const { page } = handle;
  if (options.colorScheme) await page.emulateMedia({ colorScheme: options.colorScheme });
  const calls = [];
  page.on("request", (r) => {
    if (r.url().endsWith("/__bridge/invoke")) {
      const { cmd, args } = r.postDataJSON();
      calls.push([cmd, args]);
    }
  });
  await page.waitForSelector("body[data-reloads]");
  await page.evaluate(() => window.__QF__.listen("page-test-ready", () => {}));
  return { page, calls };
}

const cardTexts = (page) => page.$$eval("#strip .card:not(.editor)", (cards) =>
  cards.sort((a, b) => a.dataset.i - b.dataset.i).map((c) => c.innerText.replace(/\s+/g, " ").trim()));
const cardIds = (page) => page.$$eval("#strip .card:not(.editor)", (cards) =>
  cards.sort((a, b) => a.dataset.i - b.dataset.i).map((c) => Number(c.dataset.id)));
const selectedIndex = (page) => page.$eval("#strip .card.sel", (c) => Number(c.dataset.i));
const callsOf = (calls, cmd) => calls.filter(([c]) => c === cmd).map(([, a]) => a);
// The page draws what was typed in its next frame.
const nextFrame = (page) => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
const toastText = (page) => page.locator("#toast").textContent();

async function selectCard(page, i) {
  while ((await selectedIndex(page)) < i) await page.keyboard.press("ArrowRight");
  while ((await selectedIndex(page)) > i) await page.keyboard.press("ArrowLeft");
}

async function tab(page, name) {
  await page.click(`#tabs [data-tab="${name}"]`);
  await page.waitForSelector(`#tabs [data-tab="${name}"].active`);
}

async function screenshot(page, name) {
  const dir = process.env.QUILLFERN_TEST_ARTIFACTS;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `pages-gallery-${name}.png`) });
}

test("each tab shows its cards, in light and dark", async () => {
  for (const scheme of ["light", "dark"]) {
    const { page } = await gallery({ colorScheme: scheme });
    // Saved: highest id first; the note's fill-ins as chips; a file's size; a folder's icon.
    assert.deepEqual(await cardTexts(page), ["Greeting Hi last copied, on date 1 ✎ ✕", "📕 report.pdf 12 KB 2", "📁 Downloads 3"]);
    assert.equal(await page.locator("#rem-count").textContent(), "1");
    assert.equal(await page.locator("#empty").isHidden(), true);
    await screenshot(page, `saved-${scheme}`);

    await tab(page, "recent");
    const recent = await cardTexts(page);
    assert.equal(recent.length, 10);
    assert.deepEqual(recent.slice(0, 7), [
      "#1a2b3c VS Code · just now 1 ★ ⋯ ✕",
      "🔗https://example.org/x Firefox · 1 min ago 2",
      "https://example.org/a b 2 h ago 3",
      "rgb(10, 20, 30) yesterday 4",
      "Picture · 64×48 GIMP · just now 5",
      "📕 one.pdf + 1 more just now 6",
      "draft letter Word · just now 7",
    ]);
    assert.match(recent[8], / 9$/);
    assert.equal(recent[9], "tenth just now", "the tenth card carries no number");
    const swatches = await page.$$eval(".swatch", (s) => s.map((e) => getComputedStyle(e).backgroundColor));
    assert.deepEqual(swatches, ["rgb(26, 43, 60)", "rgb(10, 20, 30)"]);
    assert.equal(await page.locator("#clear").isVisible(), true);
    await screenshot(page, `recent-${scheme}`);

    await tab(page, "reminders");
    const reminders = await cardTexts(page);
    assert.match(reminders[0], /^\d{1,2}:\d\d.*Due due 2 min ago stand up 1 ✓ \+10 ✎$/);
    assert.match(reminders[1], /^\d{1,2}:\d\d.*(today|tomorrow) call the plumber 2$/);
    assert.equal(await page.locator("#clear").isHidden(), true);
    await screenshot(page, `reminders-${scheme}`);
  }
});

test("the footer's side arrows are drawn as long as its down arrow is tall", async () => {
  const { page } = await gallery();
  await page.evaluate(() => document.fonts.ready);
  // The ink of each cap's key, in the font the cap is drawn with.
  const ink = await page.$$eval(".hints kbd", (caps) => Object.fromEntries(caps.map((cap) => {
    const context = document.createElement("canvas").getContext("2d");
    context.font = getComputedStyle(cap).font;
    const m = context.measureText(cap.textContent);
    return [cap.textContent, { long: m.actualBoundingBoxLeft + m.actualBoundingBoxRight,
                               tall: m.actualBoundingBoxAscent + m.actualBoundingBoxDescent }];
  })));
  for (const side of ["←", "→"])
    assert.ok(ink[side].long >= 0.8 * ink["↓"].tall, `${side} is ${ink[side].long} px long, ↓ ${ink["↓"].tall} px tall`);
});

test("a picture's thumbnail is named by its address and loads from there", async () => {
  const { page } = await gallery();
  const listed = await harness.invoke("clip_list", {}, "gallery");
  const picture = listed.value.find((c) => c.id === 8);
  assert.equal(picture.thumb, "/__thumb/clip/8-8.png");
  const served = await fetch(harness.url + picture.thumb);
  assert.equal(served.headers.get("content-type"), "image/png");
  assert.deepEqual(Buffer.from(await served.arrayBuffer()), await readFile(picturePng));
  assert.equal((await fetch(harness.url + "/__thumb/clip/8-9.png")).status, 404);

  await tab(page, "recent");
  const img = page.locator('.card[data-id="8"] img');
  await until(() => img.evaluate((i) => i.complete && i.naturalWidth === 64), "the loaded thumbnail");
  assert.equal(await img.getAttribute("src"), picture.thumb);

  // A picture kept among the saved items: its preview is named and served the same way.
  assert.equal((await harness.invoke("saved_from_clip", { id: 8 }, "gallery")).ok, true);
  try {
    const saved = (await harness.invoke("saved_list", {}, "gallery")).value.find((i) => i.kind === "image");
    assert.match(saved.thumb, /^\/__thumb\/saved\/\d+-\d+\.png$/);
    const preview = await fetch(harness.url + saved.thumb);
    assert.equal(preview.headers.get("content-type"), "image/png");
    assert.equal((await fetch(harness.url + saved.thumb.replace(/-\d+/, "-1"))).status, 404);
    await tab(page, "saved");
    const kept = page.locator(`.card[data-id="${saved.id}"] img`);
    await until(() => kept.evaluate((i) => i.complete && i.naturalWidth === 220), "the saved picture's preview");
    assert.equal(await kept.getAttribute("src"), saved.thumb);
    await harness.invoke("saved_delete", { id: saved.id }, "gallery");
  } finally {
    for (const item of (await harness.invoke("saved_list", {}, "gallery")).value)
      if (item.kind === "image") await harness.invoke("saved_delete", { id: item.id }, "gallery");
  }
});

test("keys move, search, switch tabs and paste the numbered card", async () => {
  const { page, calls } = await gallery();
  await page.keyboard.press("Tab");
  await page.waitForSelector('[data-tab="recent"].active');
  await page.keyboard.press("ArrowRight");
  await page.keyboard.press("ArrowRight");
  assert.equal(await selectedIndex(page), 2);
  await page.keyboard.press("ArrowLeft");
  assert.equal(await selectedIndex(page), 1);
  await page.keyboard.press("Shift+Tab");
  assert.equal(await page.locator('[data-tab="saved"].active').count(), 1);
  assert.equal(await selectedIndex(page), 0, "a tab switch selects the first card");
  await page.keyboard.press("Tab");

  // The shown name of the program takes part in the search; the caret in the text keeps ← → for it.
  await page.keyboard.type("word");
  await nextFrame(page);
  assert.deepEqual(await cardTexts(page), ["draft letter Word · just now 1 ★ ⋯ ✕"].map((t) => t));
  await page.keyboard.press("ArrowLeft");
  assert.equal(await page.$eval("#search", (s) => s.selectionStart), 3);
  await page.keyboard.type("zzz");
  await nextFrame(page);
  assert.equal(await page.locator("#empty").textContent(), "Nothing matches.");
  await page.fill("#search", "");
  await page.dispatchEvent("#search", "input");

  await page.keyboard.press("Control+9");
  await until(() => callsOf(calls, "clip_paste").length, "clip_paste");
  assert.deepEqual(callsOf(calls, "clip_paste"), [{ id: 4 }]);
  await until(async () => (await harness.platform()).clipboard.text === "four", "the ninth copy on the clipboard");
  // Ctrl+C copies the selected card without pasting, and the gallery slides away.
  const first = (await cardTexts(page))[0].split(" ")[0];
  await page.keyboard.press("Control+c");
  await until(() => callsOf(calls, "gallery_hide").length, "gallery_hide after a copy");
  assert.equal(callsOf(calls, "clip_copy").length, 1);
  assert.equal((await harness.platform()).clipboard.text, first);
  // Escape slides the gallery away.
  await page.keyboard.press("Escape");
  await until(() => callsOf(calls, "gallery_hide").length === 2, "gallery_hide on Escape");
});

test("the paste stack: marks in order, toggles, starts, and forgets a deleted clip", async () => {
  const { page, calls } = await gallery();
  await tab(page, "recent");
  const ids = await cardIds(page);
  await page.keyboard.press("Control+s");
  await page.keyboard.press("ArrowRight");
  await page.keyboard.press("Control+s");
  await page.keyboard.press("ArrowRight");
  await page.keyboard.press("Control+s");
  await page.keyboard.press("Control+s");
  assert.equal(await page.locator("#stack").textContent(), "2 in stack · Start");
  assert.deepEqual(await page.$$eval(".stack-no", (b) => b.map((e) => e.textContent)), ["1", "2"]);

  await page.keyboard.press("Control+Enter");
  await page.waitForSelector("#stack", { state: "hidden" });
  assert.deepEqual(callsOf(calls, "clip_stack_start"), [{ ids: ids.slice(0, 2) }]);
  assert.equal(await page.locator(".stack-no").count(), 0);

  // Stack "five" and its neighbour, then forget "five" with Delete: it leaves the stack.
  const five = (await cardTexts(page)).findIndex((t) => t.startsWith("five"));
  await selectCard(page, five);
  await page.keyboard.press("Control+s");
  await page.keyboard.press("ArrowLeft");
  await page.keyboard.press("Control+s");
  assert.equal(await page.locator("#stack").textContent(), "2 in stack · Start");
  await page.keyboard.press("ArrowRight");
  await page.keyboard.press("Delete");
  await until(async () => (await page.locator("#stack").textContent()) === "1 in stack · Start", "the stack to shrink");
  assert.deepEqual(callsOf(calls, "clip_delete"), [{ id: 5 }]);
  assert.ok(!(await cardTexts(page)).some((t) => t.startsWith("five")));
});

test("the note editor saves, cancels on Escape and a second Escape hides the gallery", async () => {
  const { page, calls } = await gallery();
  await tab(page, "recent");
  await page.keyboard.press("Control+n");
  await page.waitForSelector('[data-tab="saved"].active');
  assert.equal(await page.evaluate(() => document.activeElement.id), "note-text");
  await page.fill("#note-name", "Sign-off");
  await page.fill("#note-text", "Best, {weekday}");
  await page.keyboard.press("Control+Enter");
  await page.waitForSelector(".note-editor", { state: "detached" });
  assert.equal(await toastText(page), "Note saved");
  assert.deepEqual(callsOf(calls, "saved_note"), [{ id: null, name: "Sign-off", text: "Best, {weekday}" }]);
  await until(async () => (await cardTexts(page))[0]?.startsWith("Sign-off"), "the new note's card");
  assert.equal(await page.evaluate(() => document.activeElement.id), "search");

  // An empty note is refused in red and the editor stays.
  await page.keyboard.press("Control+n");
  await page.click('.note-editor [data-do="save"]');
  await until(async () => (await toastText(page)) === "A snippet needs some text", "the refusal");
  assert.equal(await page.locator("#toast.bad").count(), 1);
  assert.equal(await page.locator(".note-editor").count(), 1);
  await page.keyboard.press("Escape");
  await page.waitForSelector(".note-editor", { state: "detached" });
  assert.equal(callsOf(calls, "gallery_hide").length, 0);
  await page.keyboard.press("Escape");
  await until(() => callsOf(calls, "gallery_hide").length === 1, "gallery_hide");

  // ✎ edits the note in place.
  await page.click("#strip .card[data-i='0']");
  await page.hover("#strip .card[data-i='0']");
  await page.click("#strip .card[data-i='0'] [data-tool='edit']");
  assert.equal(await page.inputValue("#note-name"), "Sign-off");
  await page.fill("#note-text", "Cheers");
  await page.keyboard.press("Control+Enter");
  await page.waitForSelector(".note-editor", { state: "detached" });
  const id = callsOf(calls, "saved_note").at(-1).id;
  assert.ok(Number.isInteger(id) && id > 0);
});

test("change menu, keeping a copy and the drag out of a picture", async () => {
  const { page, calls } = await gallery();
  await tab(page, "recent");
  assert.ok((await cardTexts(page))[0].startsWith("#1a2b3c"), "the colour was copied last");
  const [first] = await cardIds(page);
  await page.keyboard.press("ArrowDown");
  await page.waitForSelector("#menu:not([hidden])");
  assert.deepEqual(await page.$$eval("#menu .label", (l) => l.map((e) => e.textContent)),
    ["Clean up spaces", "UPPERCASE", "lowercase", "Title Case", "Join into one line", "Encode for URL"]);
  await page.keyboard.press("ArrowUp");
  await page.waitForSelector("#menu", { state: "hidden" });
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Control+Enter");
  await page.waitForSelector("#menu", { state: "hidden" });
  await until(async () => (await toastText(page)) === "Copied. Ready to paste.", "the change's toast");
  assert.deepEqual(callsOf(calls, "clip_transform"), [{ id: first, action: "upper", paste: false }]);
  assert.equal((await harness.platform()).clipboard.text, "#1A2B3C");
  await until(async () => (await cardTexts(page))[0].startsWith("#1A2B3C Quillfern"), "the changed copy first");

  // Keep the link in Saved: the command's message in the toast.
  const reloads = await page.evaluate(() => Number(document.body.dataset.reloads));
  await page.keyboard.press("ArrowRight");
  await page.keyboard.press("Control+d");
  await until(() => callsOf(calls, "saved_from_clip").length, "saved_from_clip");
  await page.waitForFunction((n) => Number(document.body.dataset.reloads) > n, reloads);
  // The list's reload may come before the command's answer that tells the toast.
  await until(async () => (await toastText(page)) === "Saved as a note", "the save's toast");
  assert.equal(await page.locator("#toast.bad").count(), 0);

  // A press on the picture that moves 6 px drags its file out; a plain click pastes it.
  const card = page.locator("#strip .card", { hasText: "Picture" });
  // The reload after saving draws the strip again: wait until the card is laid out.
  const box = await until(() => card.boundingBox(), "the picture card");
  await page.mouse.move(box.x + 40, box.y + 40);
  await page.mouse.down();
  await page.mouse.move(box.x + 43, box.y + 43);
  await page.mouse.up();
  await until(() => callsOf(calls, "gallery_drag").length, "gallery_drag");
  assert.deepEqual(callsOf(calls, "gallery_drag"), [{ source: "recent", id: 8 }]);
  const drags = await until(async () => (await harness.platform()).drags.filter((d) => d.window === "gallery").at(-1), "the drag");
  assert.deepEqual(drags.files, [picturePng]);
  assert.equal(callsOf(calls, "clip_paste").length, 0);
  await page.mouse.click(box.x + 40, box.y + 40);
  await until(() => callsOf(calls, "clip_paste").length, "clip_paste");
  assert.deepEqual(callsOf(calls, "clip_paste"), [{ id: 8 }]);
  await until(async () => (await harness.platform()).clipboard.picture?.width === 64, "the picture on the clipboard");
});

test("reminders: the editor's quick times, refusals, done and snooze", async () => {
  const { page, calls } = await gallery();
  await page.keyboard.press("Control+r");
  await page.waitForSelector('[data-tab="reminders"].active');
  assert.equal(await page.evaluate(() => document.activeElement.id), "rem-text");
  assert.equal(await page.locator(".quick-time.on").textContent(), "1 hour");
  await page.keyboard.type("water the plants");
  await page.click(".quick-time:text('10 min')");
  assert.equal(await page.locator(".quick-time.on").textContent(), "10 min");
  await page.fill("#rem-at", "");
  await page.dispatchEvent("#rem-at", "input");
  assert.equal(await page.locator(".quick-time.on").count(), 0);
  await page.click('.reminder-editor [data-do="save"]');
  await until(async () => (await toastText(page)) === "Pick a time", "the refusal");
  await page.click(".quick-time:text('10 min')");
  await page.focus("#rem-text");
  await page.keyboard.press("Control+Enter");
  await page.waitForSelector(".reminder-editor", { state: "detached" });
  assert.match(await toastText(page), /^Reminder set for in (9|10) min$/);
  const put = callsOf(calls, "reminders_put").at(-1);
  assert.equal(put.id, null);
  assert.ok(Math.abs(put.due - (now + 600)) < 120);
  await until(async () => (await cardTexts(page)).length === 3, "three reminders");

  // The due reminder is first: snooze it, then mark the next one done with Delete.
  await page.hover("#strip .card[data-i='0']");
  await page.click("#strip .card[data-i='0'] [data-tool='snooze']");
  await until(async () => (await toastText(page)) === "Snoozed 10 min", "the snooze");
  await until(async () => (await page.locator("#rem-count").isHidden()), "no reminder due");
  assert.deepEqual(callsOf(calls, "reminders_snooze"), [{ id: 1, minutes: 10 }]);
  await page.focus("#search");
  await page.keyboard.press("Delete");
  await until(async () => (await toastText(page)) === "Done ✓", "done");
  await until(async () => (await cardTexts(page)).length === 2, "two reminders");
  // Enter opens the editor on the selected reminder.
  await page.keyboard.press("Enter");
  assert.ok((await page.inputValue("#rem-text")).length > 0);
  assert.match(await page.inputValue("#rem-at"), /^\d{4}-\d\d-\d\dT\d\d:\d\d$/);
  await page.keyboard.press("Escape");
  await page.waitForSelector(".reminder-editor", { state: "detached" });
});

test("a reload and a search keep the cards that still show the same, moved to their places", async () => {
  const { page } = await gallery();
  await tab(page, "recent");
  const texts = await cardTexts(page);
  const made = (p) => p.$$eval("#strip .card:not(.editor)", (cards) => cards.filter((c) => !c.qfFirst).length);
  await page.evaluate(() => { for (const c of document.querySelectorAll("#strip .card")) c.qfFirst = true; });
  // Each card made anew costs the web process memory: a copy arriving while the gallery is
  // open must not make the whole strip again.
  const reloads = await page.evaluate(() => Number(document.body.dataset.reloads));
  await harness.emit("gallery", "clips-changed");
  await page.waitForFunction((n) => Number(document.body.dataset.reloads) > n, reloads);
  assert.equal(await made(page), 0, "cards made again by a reload");
  // "draft" moves its card to the first place, numbered 1; the full list puts it back, as it was.
  await page.keyboard.type("draft");
  await nextFrame(page);
  const found = await cardTexts(page);
  assert.equal(found.length, 1);
  assert.match(found[0], /^draft letter .* 1 /);
  await page.keyboard.press("Control+a");
  await page.keyboard.press("Backspace");
  await nextFrame(page);
  assert.deepEqual(await cardTexts(page), texts);
  assert.equal(await page.$eval('#strip .card[data-id="6"]', (c) => c.qfFirst === true), true, "the card kept");
});

test("reloads on events, gallery-open resets, Manage and the double-click clear", async () => {
  const { page, calls } = await gallery();
  await tab(page, "recent");
  await page.keyboard.type("four");
  await nextFrame(page);
  assert.equal((await cardTexts(page)).length, 1);
  await page.keyboard.press("Control+n");
  // Another window forgets a clip: the page hears clips-changed and keeps its search and editor.
  assert.equal((await harness.invoke("clip_delete", { id: 4 }, "gallery")).ok, true);
  await harness.emit("gallery", "clips-changed");
  await tab(page, "recent");
  await until(async () => (await cardTexts(page)).length === 0, "the reload");
  assert.equal(await page.inputValue("#search"), "four");
  assert.equal(await page.locator(".note-editor").count(), 1);

  await harness.emit("gallery", "gallery-open");
  await page.waitForSelector(".note-editor", { state: "detached" });
  assert.equal(await page.inputValue("#search"), "");
  assert.equal(await page.evaluate(() => document.activeElement.id), "search");
  assert.equal(await page.locator('[data-tab="recent"].active').count(), 1, "the tab stays");

  // One click arms "Clear recent" for three seconds; nothing is cleared.
  await page.click("#clear");
  assert.equal(await page.locator("#clear").textContent(), "Click again to clear");
  await page.waitForFunction(() => document.getElementById("clear").textContent === "Clear recent", null, { timeout: 5000 });
  assert.equal(callsOf(calls, "clip_clear").length, 0);
  await page.click("#clear");
  await page.click("#clear");
  await until(async () => (await cardTexts(page)).length === 0, "the cleared strip");
  assert.equal(await page.locator("#empty").textContent(), "Copy something and it shows up here.");
  assert.equal(await page.locator("#clear").isHidden(), true);

  await page.click("#manage");
  await until(() => callsOf(calls, "open_main_tab").length, "open_main_tab");
  assert.deepEqual(callsOf(calls, "open_main_tab"), [{ tab: "snippets" }]);
  // The call is seen as it leaves the page; the event it sends comes a moment later.
  const openTab = await until(async () => (await harness.platform()).events.filter((e) => e.event === "open-tab").at(-1), "the open-tab event");
  assert.deepEqual(openTab.payload, "snippets");
});

// Emits `event` to the gallery `count` times, then waits until the page has heard them all.
async function burst(from, page, event, count) {
  await page.evaluate(() => {
    window.burstHeard = false;
    return window.__QF__.listen("page-test-burst-end", () => { window.burstHeard = true; });
  });
  for (let i = 0; i < count; i++) await from.emit("gallery", event);
  await from.emit("gallery", "page-test-burst-end");
  await page.waitForFunction(() => window.burstHeard);
}

test("a burst of events loads a list at most twice, and a hidden gallery follows its copies and loads the rest once shown", async () => {
  const { page, calls } = await gallery();
  await tab(page, "recent");
  const loads = (cmd) => callsOf(calls, cmd).length;
  const others = () => [loads("saved_list"), loads("reminders_list")];
  const quiet = others();
  const start = loads("clip_list");

  // One load is under way through all 200 events: one more waits, the rest fold into it.
  const held = await holdAnswer(page, "clip_list");
  await harness.emit("gallery", "clips-changed");
  await held.heard;
  assert.equal((await harness.invoke("clip_delete", { id: 5 }, "gallery")).ok, true);
  await burst(harness, page, "clips-changed", 199);
  held.release();
  await until(async () => !(await cardTexts(page)).some((t) => t.startsWith("five")), "the list without five");
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  assert.equal(loads("clip_list") - start, 2);
  assert.deepEqual(others(), quiet, "copies don't load the other lists");
  await page.unroute("**/__bridge/invoke");

  // Hidden, Recent still follows the history; the other lists only note the change, and load
  // once when shown.
  await page.evaluate(() => Object.defineProperty(document, "hidden", { configurable: true, get: () => true }));
  const hidden = loads("clip_list");
  assert.equal((await harness.invoke("clip_delete", { id: 4 }, "gallery")).ok, true);
  await burst(harness, page, "clips-changed", 20);
  await until(async () => !(await cardTexts(page)).some((t) => t.startsWith("four")), "the list without four");
  // Each asks only what changed since the list it holds.
  const asked = callsOf(calls, "clip_list").slice(hidden);
  assert.ok(asked.length > 0 && asked.every((a) => a.changes === true && Number.isInteger(a.since)), JSON.stringify(asked));
  const saved = loads("saved_list");
  await burst(harness, page, "saved-changed", 20);
  assert.equal(loads("saved_list"), saved);
  await page.evaluate(() => {
    delete document.hidden;
    document.dispatchEvent(new Event("visibilitychange"));
  });
  await until(() => loads("saved_list") === saved + 1, "the saved list once shown");
});

test("the first load draws each list as it comes, and a change heard during a load is loaded after it", async () => {
  const own = await startHarness({
    async setup(dirs) {
      const app = path.join(dirs.data, "com.brambold.app");
      await mkdir(path.join(app, "clipboard"), { recursive: true });
      await writeFile(path.join(app, "clipboard", "history.json"), JSON.stringify([clip(1, { text: "copied", copiedAt: Math.floor(Date.now() / 1000) })]));
      await writeFile(path.join(app, "snippets.json"), JSON.stringify([
        snippet(1, { name: "First", text: "one" }), snippet(2, { name: "Second", text: "two" })]));
    },
  });
  const page = await browser.context.newPage();
  try {
    await page.setViewportSize({ width: 1400, height: 300 });
    const url = `${own.url}/gallery.html?window=gallery`;

    // A slow clip list (a large older store still being read): Saved is drawn without it, Recent
    // shows no cards and says it is loading.
    const clips = await holdAnswer(page, "clip_list");
    await page.goto(url);
    await clips.heard;
    await until(async () => (await cardTexts(page)).length === 2, "the saved cards");
    assert.equal(await page.locator("body[data-reloads]").count(), 0);
    await tab(page, "recent");
    assert.deepEqual(await cardTexts(page), []);
    assert.equal(await page.locator("#empty").isVisible(), true);
    assert.equal(await page.locator("#empty").textContent(), "Loading…");
    clips.release();
    await page.waitForSelector("body[data-reloads]");
    assert.equal(await page.locator("#empty").isHidden(), true);
    assert.deepEqual(await cardTexts(page), ["copied just now 1 ★ ⋯ ✕"]);
    await page.unroute("**/__bridge/invoke");

    // The first saved and clip lists are held while a note is removed and the page hears of it:
    // the saved list loads again once the old answer lands, and its newer list stands.
    const saved = await holdAnswer(page, "saved_list");
    const slow = await holdAnswer(page, "clip_list");
    await page.goto(url);
    await Promise.all([saved.heard, slow.heard]);
    await page.evaluate(() => window.__QF__.listen("page-test-ready", () => {}));
    assert.equal((await own.invoke("saved_delete", { id: 2 }, "gallery")).ok, true);
    await burst(own, page, "saved-changed", 1);
    for (const held of [saved, slow]) await held.release();
    await until(async () => (await cardTexts(page)).length === 1, "the newer saved list");
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 100))));
    assert.deepEqual((await cardTexts(page)).map((t) => t.split(" ")[0]), ["First"]);
  } finally {
    await page.close();
    await own.stop();
  }
});

test("recent cards keep their age, a file list's count, the stack badge and the key hint clear of what they cover", async () => {
  // A history of its own: the tests before it clear the shared one. Long program names, the
  // longest ages, a long text and file lists whose first name is long.
  const day = 86400;
  const own = await startHarness({
    async setup(dirs) {
      const app = path.join(dirs.data, "com.brambold.app");
      await mkdir(path.join(app, "clipboard"), { recursive: true });
      await writeFile(path.join(app, "clipboard", "history.json"), JSON.stringify([
        ...history(null).filter((c) => c.kind !== "image"),
        clip(20, { text: "word ".repeat(200), source: "thunderbird", copiedAt: now - 13 * day }),
        clip(21, { text: "short", source: "gnome-terminal-server", copiedAt: now - 54 * 60 }),
        clip(22, { kind: "files", files: ["/home/u/Documents/Quarterly report, final version.pdf", "/tmp/b.txt", "/tmp/c.txt"],
          source: "nautilus", copiedAt: now - 23 * 3600 }),
        clip(23, { kind: "files", files: ["/tmp/a.pdf", "/tmp/b.txt"], source: "thunderbird", copiedAt: now - 120 * day }),
        clip(24, { text: "#123456", source: "libreoffice", copiedAt: now - 13 * day }),
      ]));
    },
  });
  const handle = await openPage(own, "gallery.html", { browser, window: "gallery", viewport: { width: 1400, height: 300 }, clockAt: now * 1000 });
  try {
    await recentCardsStayClear(handle.page);
  } finally {
    await handle.close();
    await own.stop();
  }
});

async function recentCardsStayClear(page) {
  await page.waitForSelector("body[data-reloads]");
  await tab(page, "recent");
  await page.waitForSelector("#strip .card.recent .meta");
  // Each card selected in turn, and stacked, which moves its content down: its tools cover no
  // text (a picture or a colour they may), its age and a file list's count are whole, and only
  // the program's name gives way.
  const count = await page.$$eval("#strip .card.recent", (cards) => cards.length);
  for (let i = 0; i < count; i++) {
    await selectCard(page, i);
    await page.keyboard.press("Control+s");
    await page.waitForSelector(`.card.stacked.sel[data-i="${i}"]`);
    const faults = await page.$eval(".card.sel", (card) => {
      const box = (e) => e.getBoundingClientRect();
      const meets = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
      const whole = (e, within) => e.scrollWidth <= e.clientWidth && box(e).left >= box(within).left - 0.5 &&
        box(e).right <= box(within).right + 0.5;
      const out = [];
      const tools = box(card.querySelector(".tools"));
      const meta = card.querySelector(".meta");
      const age = meta.querySelector(".age");
      if (!whole(age, meta)) out.push(`the age "${age.textContent}" is cut`);
      const more = card.querySelector(".caption .more");
      if (more && !whole(more, more.parentElement)) out.push(`"${more.textContent}" is cut`);
      for (const e of card.querySelectorAll(".meta, .caption, .body")) {
        if (meets(box(e), tools)) out.push(`the tools cover "${e.textContent.slice(0, 20)}"`);
      }
      const from = meta.querySelector(".from");
      if (from && from.clientWidth < 20) out.push(`the program's name "${from.textContent}" is gone`);
      return out;
    });
    assert.deepEqual(faults, [], `card ${i}`);
    await page.keyboard.press("Control+s");
  }
  const captions = await page.$$eval(".files-caption", (cs) => cs.map((c) => [c.querySelector(".name").textContent,
    c.querySelector(".name").scrollWidth > c.querySelector(".name").clientWidth, c.querySelector(".more")?.textContent]));
  assert.deepEqual(captions, [["one.pdf", false, " + 1 more"], ["Quarterly report, final version.pdf", true, " + 2 more"],
    ["a.pdf", false, " + 1 more"]], "the first name gives way, the count doesn't");
  await page.keyboard.press("Control+s");
  await page.waitForSelector(".card.stacked.sel");
  const covered = await page.$eval(".card.stacked", (card) =>
    card.querySelector(".stack-no").getBoundingClientRect().bottom >
      card.querySelector(".body, .pic, .swatch, .caption").getBoundingClientRect().top);
  assert.equal(covered, false, "the badge sits above the content");
  await screenshot(page, "recent-stacked");

  // The editor's key is drawn by the page, and goes with the button.
  await page.keyboard.press("Control+n");
  const save = page.locator('.note-editor [data-do="save"]');
  await save.hover();
  assert.equal(await save.evaluate((b) => getComputedStyle(b, "::after").content), '"Ctrl+Enter"');
  assert.equal(await page.locator(".editor [title]").count(), 0, "no native tooltip to outlive the editor");
  await screenshot(page, "note-editor-keys");
  await page.keyboard.press("Escape");
  await page.waitForSelector(".note-editor", { state: "detached" });
}

test("a reminder due beyond the last date the page knows is drawn, edited and done", async () => {
  // The store takes any 64-bit second; a Date ends in the year 275760.
  const due = 9.2e18;
  const put = await harness.invoke("reminders_put", { id: null, text: "far away", due }, "gallery");
  assert.equal(put.ok, true, put.error);
  const stored = async () => (await harness.invoke("reminders_list", {}, "gallery")).value.find((r) => r.id === put.value);
  const { page } = await gallery();
  await tab(page, "reminders");
  const card = page.locator("#strip .card", { hasText: "far away" });
  await card.waitFor();
  assert.match((await card.innerText()).replace(/\s+/g, " ").trim(), /^--:-- far in the future far away \d$/);
  await screenshot(page, "reminder-far");

  // The editor opens without a time; saving without one keeps the stored time.
  await card.hover();
  await card.locator("[data-tool='edit']").click();
  assert.equal(await page.inputValue("#rem-text"), "far away");
  assert.equal(await page.inputValue("#rem-at"), "");
  await page.click('.reminder-editor [data-do="save"]');
  await until(async () => (await toastText(page)) === "Pick a time", "the refusal");
  assert.equal((await stored()).due, due);
  await page.keyboard.press("Escape");
  await page.waitForSelector(".reminder-editor", { state: "detached" });

  await card.hover();
  await card.locator("[data-tool='done']").click();
  await until(async () => !(await stored()), "the reminder done");
  await until(async () => (await card.count()) === 0, "the card gone");
});
