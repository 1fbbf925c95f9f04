// The Trim page in headless Chromium through the page harness: preview, the range rules, the
// duration fallback and a real trim by the native side.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { writeFile, rm } from "node:fs/promises";
import path from "node:path";
import { startHarness, launchBrowser, openPage } from "./harness.mjs";
import { until } from "./main_page.mjs";

let harness;
let browser;
let clip;
let tape;

function ffmpeg(...args) {
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", ...args]);
}

before(async () => {
  harness = await startHarness();
  browser = await launchBrowser();
  // Two seconds the player can show, and 1.5 seconds in a container it can't (AVI).
  clip = path.join(harness.dirs.root, "clip.webm");
  ffmpeg("-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=2", "-f", "lavfi", "-i",
    "sine=frequency=440:duration=2", "-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8",
    "-c:a", "libopus", "-shortest", clip);
  tape = path.join(harness.dirs.root, "tape.avi");
  ffmpeg("-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1.5", "-c:v", "mpeg4", tape);
});

after(async () => {
  await browser?.close();
  await harness?.stop();
});

// The main window's page with the Trim module mounted (the shell's page may load it already).
async function mainPage() {
  const opened = await openPage(harness, "index.html", { browser });
  const mounted = await opened.page.evaluate(() => !!document.querySelector('script[src="/assets/trim.js"]'));
  if (!mounted) await opened.page.addScriptTag({ type: "module", url: "/assets/trim.js" });
  await opened.page.waitForSelector("#trim-go", { state: "attached" });
  return opened;
}

// What the wheel's Video → Trim does natively: allow the one file, then "open-trim".
async function openTrim(file) {
  await harness.allowAsset(file);
  await harness.emit("main", "open-trim", file);
}

// Waits until the range spans the clip (its inputs start at 0 to 100 before any metadata).
function waitForRange(page, seconds) {
  return page.waitForFunction((d) => Math.abs(Number(document.getElementById("trim-end").max) - d) < 0.1, seconds);
}

const text = (page, id) => page.locator(`#${id}`).textContent();

// Moves a range input as a drag or a key press would.
function setInput(page, id, value) {
  return page.evaluate(([i, v]) => {
    const input = document.getElementById(i);
    input.value = v;
    input.dispatchEvent(new Event("input", { bubbles: true }));
  }, [id, value]);
}

test("open-trim shows the file, and the thumbs stay 0.1 s apart", async () => {
  const { page, errors, close } = await mainPage();
  try {
    await openTrim(clip);
    await page.waitForSelector("#tab-trim:not([hidden])");
    assert.equal(await page.locator("#tab-home").isHidden(), true);
    assert.equal(await text(page, "trim-name"), "clip.webm");
    await waitForRange(page, 2);
    assert.equal(await page.locator("#trim-nopreview").isHidden(), true);
    assert.equal(await text(page, "trim-start-label"), "0:00.0");
    assert.equal(await text(page, "trim-end-label"), "0:02.0");
    assert.equal(await text(page, "trim-length"), "2.0 s kept");

    // The end dragged below the start is pushed back after it; the start dragged past the end
    // stops before it.
    await page.focus("#trim-end");
    await page.keyboard.press("Home");
    assert.equal(await text(page, "trim-end-label"), "0:00.1");
    assert.equal(await text(page, "trim-length"), "0.1 s kept");
    await page.keyboard.press("End");
    await page.focus("#trim-start");
    await page.keyboard.press("End");
    assert.equal(await text(page, "trim-start-label"), "0:01.9");

    // "Start here" after the end moves the end along.
    await setInput(page, "trim-start", 0);
    await setInput(page, "trim-end", 1);
    await page.evaluate(() => new Promise((done) => {
      const video = document.getElementById("trim-video");
      video.addEventListener("seeked", done, { once: true });
      video.currentTime = 1.5;
    }));
    await page.click("#trim-set-start");
    assert.equal(await text(page, "trim-start-label"), "0:01.5");
    assert.equal(await text(page, "trim-end-label"), "0:01.6");
    const bar = await page.evaluate(() => {
      const sel = document.getElementById("trim-sel").style;
      return [parseFloat(sel.left), parseFloat(sel.width)];
    });
    const duration = await page.evaluate(() => Number(document.getElementById("trim-end").max));
    assert.ok(Math.abs(bar[0] - (1.5 / duration) * 100) < 0.5, `bar starts at ${bar[0]}%`);
    assert.ok(Math.abs(bar[1] - (0.1 / duration) * 100) < 0.5, `bar is ${bar[1]}% wide`);

    // Playing the selection stops at its end.
    await setInput(page, "trim-start", 0.2);
    await setInput(page, "trim-end", 0.8);
    await page.click("#trim-play");
    await page.waitForFunction(() => {
      const video = document.getElementById("trim-video");
      return video.paused && video.currentTime >= 0.8;
    }, null, { timeout: 15000 });
    const stopped = await page.evaluate(() => document.getElementById("trim-video").currentTime);
    assert.ok(stopped < 1.5, `stopped at ${stopped}`);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test("a file the player can't load gets its range from the duration", async () => {
  const { page, close } = await mainPage();
  try {
    await openTrim(tape);
    await page.waitForSelector("#trim-nopreview:not([hidden])");
    assert.equal(await page.locator("#trim-video").isHidden(), true);
    await waitForRange(page, 1.5);
    assert.equal(await text(page, "trim-end-label"), "0:01.5");

    // Neither the player nor ffmpeg can read this one: the range is the first-use one again,
    // never the last file's.
    const junk = path.join(harness.dirs.root, "junk.mkv");
    await writeFile(junk, "not a video");
    await setInput(page, "trim-start", 0.4);
    await openTrim(junk);
    await page.waitForFunction(() => document.getElementById("trim-name").textContent === "junk.mkv");
    await page.waitForSelector("#trim-nopreview:not([hidden])");
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(await page.evaluate(() => document.getElementById("trim-end").max), "100");
    assert.equal(await text(page, "trim-start-label"), "0:00.0");
    assert.equal(await text(page, "trim-end-label"), "1:40.0");

    // Trim on it says why in one sentence.
    await page.click("#trim-go");
    await page.waitForSelector("#trim-result:not([hidden])", { timeout: 60000 });
    assert.equal(await text(page, "trim-result"), "⚠️ Couldn't read junk.mkv as a video or audio file.");
  } finally {
    await close();
  }
});

test("Trim cuts the span natively and reveals the new file", async () => {
  const { page, close } = await mainPage();
  try {
    await openTrim(clip);
    await waitForRange(page, 2);
    await setInput(page, "trim-start", 0.5);
    await setInput(page, "trim-end", 1.5);
    await page.click("#trim-go");
    await page.waitForSelector("#trim-result:not([hidden])", { timeout: 60000 });
    assert.equal(await page.locator("#trim-go").textContent(), "Trim");
    assert.equal(await page.locator("#trim-go").isEnabled(), true);
    assert.match(await text(page, "trim-result"), /^✓ Trimmed to 1\.0 seconds\./);
    const made = path.join(harness.dirs.root, "clip (trimmed).mp4");
    assert.equal(existsSync(made), true);

    await page.click("#trim-reveal");
    // The reveal runs off the page's thread: wait for it to reach the platform.
    const revealed = await until(async () => (await harness.platform()).revealed.at(-1), "the reveal");
    assert.deepEqual(revealed, [made]);
    const activity = await harness.invoke("activity_list");
    assert.equal(activity.value[0].title, "Video → Trim");
    assert.deepEqual(activity.value[0].files, [made]);

    // A source that vanished: the reason in the error style, nothing left behind.
    await rm(clip);
    await page.click("#trim-go");
    await page.waitForFunction(() => document.getElementById("trim-result").classList.contains("error"),
      null, { timeout: 60000 });
    assert.equal(await text(page, "trim-result"), "⚠️ Couldn't read clip.webm as a video or audio file.");
    assert.equal(existsSync(path.join(harness.dirs.root, "clip (trimmed 2).mp4")), false);
  } finally {
    await close();
  }
});
