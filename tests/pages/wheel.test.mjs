// The wheel page in headless Chromium through the page harness: the wheels of one, three and
// seven groups as the native layout sends them, a hovered leaf, and screenshots of each.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { startHarness, launchBrowser, openPage } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
// The payloads the native layout makes for real plans (proven by tests/wheel).
const payload = (groups) =>
  JSON.parse(readFileSync(path.join(here, "..", "wheel", "fixtures", `wheel-open-${groups}.json`), "utf8"));

let harness;
let browser;
const artifacts = process.env.QUILLFERN_TEST_ARTIFACTS;

before(async () => {
  harness = await startHarness();
  browser = await launchBrowser();
  if (artifacts) mkdirSync(artifacts, { recursive: true });
});

after(async () => {
  await browser?.close();
  await harness?.stop();
});

async function wheelPage(options = {}) {
  const opened = await openPage(harness, options.opaque ? "wheel.html?opaque" : "wheel.html",
                                { browser, window: "wheel", viewport: { width: 640, height: 640 },
                                  beforeLoad: options.beforeLoad });
  const { page } = opened;
  if (options.colorScheme) await page.emulateMedia({ colorScheme: options.colorScheme });
  // Events sent before the page's event stream is open would be lost.
  await page.evaluate(() => window.__QF__.listen("page-test-ready", () => {}));
  return opened;
}

async function open(page, wheel) {
  await harness.emit("wheel", "wheel-open", wheel);
  // The page may be drawing its own rehearsal wheel meanwhile: this one is known by its title.
  await page.waitForFunction(({ n, title }) => document.querySelectorAll("#wheel g.glass").length === n + 1 &&
                               document.querySelector("#wheel .hub-main")?.textContent === title,
                             { n: wheel.slices.length, title: wheel.title });
}

// Waits for the pop-in and every fade to end.
async function settled(page) {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await page.waitForFunction(() => document.getAnimations().length === 0);
}

// Points at `pathList` and waits for the hub to say `main`.
async function hover(page, pathList, main) {
  await harness.emit("wheel", "wheel-hover", { path: pathList });
  await page.waitForFunction((text) => document.querySelector("#wheel .hub-main").textContent === text, main);
  // Let the fades finish before anything is measured or shot.
  await settled(page);
}

const state = (page) => page.evaluate(() => ({
  hub: [...document.querySelectorAll("#wheel .hub text")].map((t) => t.textContent),
  visible: [...document.querySelectorAll("#wheel g.glass:not(.hub)")]
    .filter((g) => getComputedStyle(g).opacity !== "0").length,
  active: [...document.querySelectorAll("#wheel g.active .label")].map((t) => t.textContent).join(" "),
  activeFill: (() => {
    const body = document.querySelector("#wheel g.active .body");
    return body ? getComputedStyle(body).fill : null;
  })(),
  activeStroke: (() => {
    const body = document.querySelector("#wheel g.active .body");
    return body ? getComputedStyle(body).strokeWidth : null;
  })(),
  previews: [...document.querySelectorAll("#wheel g.preview")].length,
}));

// The deepest leaf of the first group: what a user points at to convert.
function firstDeepLeaf(wheel) {
  const leaves = wheel.slices.filter((s) => s.leaf && s.path[0] === 0);
  leaves.sort((a, b) => b.path.length - a.path.length);
  return leaves[0];
}

for (const groups of [1, 3, 7]) {
  test(`a wheel of ${groups} group${groups === 1 ? "" : "s"}: drawn, hovered down to a leaf, shot`, async () => {
    const { page, errors, close } = await wheelPage();
    const wheel = payload(groups);
    await open(page, wheel);

    // Nothing pointed at: the top ring only, the hub names the selection.
    let s = await state(page);
    assert.deepEqual(s.hub, [wheel.title, "point at a slice"]);
    assert.equal(s.visible, groups);
    await settled(page);
    if (artifacts) await page.screenshot({ path: path.join(artifacts, `pages-wheel-${groups}-idle.png`), omitBackground: true });

    // A group: its full colour, a heavy outline, its children previewed.
    await hover(page, [0], wheel.slices[0].label);
    s = await state(page);
    assert.deepEqual(s.hub, [wheel.slices[0].label, "move outwards"]);
    assert.equal(s.activeStroke, "3.2px");
    assert.ok(s.previews > 0);
    // Faded to 0.55 (a busy machine may take longer than the transition).
    await page.waitForFunction(() => [...document.querySelectorAll("#wheel g.preview")]
      .every((g) => getComputedStyle(g).opacity === "0.55"));

    const leaf = firstDeepLeaf(wheel);
    await hover(page, leaf.path, leaf.label.split(" ")[0]);
    s = await state(page);
    assert.equal(s.active, leaf.label.split(" ").length > 1 && leaf.label.length > 8
      ? leaf.label.split(" ").slice(0, -1).join(" ") + " " + leaf.label.split(" ").at(-1) : leaf.label);
    assert.deepEqual(s.hub, [leaf.label.split(" ")[0], "let go to apply"]);
    if (artifacts) await page.screenshot({ path: path.join(artifacts, `pages-wheel-${groups}-leaf.png`), omitBackground: true });

    // A path of another wheel: no slice is active and the hub goes back to the title.
    await hover(page, [9, 9], wheel.title);
    assert.deepEqual((await state(page)).hub, [wheel.title, "point at a slice"]);
    assert.deepEqual(errors, []);
    await close();
  });
}

test("family colours: Convert green, PDF red, Actions white; ring 1 strong, outer rings paler", async () => {
  const { page, close } = await wheelPage();
  await open(page, payload(7));
  const fills = await page.evaluate(() => Object.fromEntries(
    [...document.querySelectorAll("#wheel g.d1")].map((g) => [g.querySelector(".label").textContent,
                                                              getComputedStyle(g.querySelector(".body")).fill])));
  // 88% of the family colour and 12% white in ring 1.
  assert.equal(fills.Convert, "color(srgb 0.282196 0.834353 0.558275)");
  assert.match(fills.PDF, /^color\(srgb 1 0\.4858\d* 0\.3857\d*\)$/);
  assert.equal(fills.Actions, "color(srgb 1 1 1)");
  await hover(page, [0], "Convert");
  // The pointed group takes the family colour itself, once its fill has eased there.
  await page.waitForFunction(() =>
    getComputedStyle(document.querySelector("#wheel g.active .body")).fill === "rgb(47, 207, 127)");
  await close();
});

test("without a compositor the page paints its own round plate, light and dark", async () => {
  for (const colorScheme of ["light", "dark"]) {
    const { page, errors, close } = await wheelPage({ opaque: true, colorScheme });
    const wheel = payload(7);
    await open(page, wheel);
    await hover(page, firstDeepLeaf(wheel).path, firstDeepLeaf(wheel).label.split(" ")[0]);
    const plate = await page.evaluate(() => ({
      opaque: document.documentElement.classList.contains("opaque"),
      radius: getComputedStyle(document.body).borderRadius,
    }));
    assert.deepEqual(plate, { opaque: true, radius: "50%" });
    if (artifacts) await page.screenshot({ path: path.join(artifacts, `pages-wheel-opaque-${colorScheme}.png`), omitBackground: true });
    assert.deepEqual(errors, []);
    await close();
  }
});

// Before any wheel is told, the page draws one of its own that nobody sees, so that the user's
// first wheel doesn't pay for the engine's first drawing. The test keeps each hub title the page
// shows, and can hold the page's frames back.
const watchTitles = (page) => page.addInitScript(() => {
  window.titlesShown = [];
  new MutationObserver(() => {
    const title = document.querySelector("#wheel .hub-main")?.textContent;
    if (title && title !== window.titlesShown.at(-1)) window.titlesShown.push(title);
  }).observe(document, { childList: true, subtree: true, characterData: true });
  const frame = window.requestAnimationFrame.bind(window);
  let held = [];
  window.holdFrames = true;
  window.releaseFrames = () => {
    window.holdFrames = false;
    for (const callback of held.splice(0)) frame(callback);
  };
  window.requestAnimationFrame = (callback) => (window.holdFrames ? held.push(callback) : frame(callback));
});

test("a page with no wheel yet, or asked again, rehearses one unseen and leaves nothing; a wheel told meanwhile stays", async () => {
  // Left alone, it draws its rehearsal and takes it down.
  {
    const { page, errors, close } = await wheelPage({ beforeLoad: watchTitles });
    await page.evaluate(() => window.releaseFrames());
    await page.waitForFunction(() => window.titlesShown.length > 0 && !document.getElementById("wheel").hasChildNodes());
    assert.equal(await page.evaluate(() => window.titlesShown[0]), "3 files");
    assert.deepEqual(errors, []);
    await close();
  }
  // Told a wheel while the rehearsal waits for its frames: the told wheel is drawn and stays.
  {
    const { page, errors, close } = await wheelPage({ beforeLoad: watchTitles });
    // Polled on a timer while the page's frames are held.
    await page.waitForFunction(() => window.titlesShown.length > 0, null, { polling: 20 });
    const wheel = payload(1);
    await harness.emit("wheel", "wheel-open", wheel);
    await page.waitForFunction((title) => window.titlesShown.at(-1) === title, wheel.title, { polling: 20 });
    await page.evaluate(() => window.releaseFrames());
    // Its outer rings come after its first frame.
    await page.waitForFunction((n) => document.querySelectorAll("#wheel g.glass").length === n + 1,
                               wheel.slices.length);
    await settled(page);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.deepEqual(await page.evaluate(() => window.titlesShown), ["3 files", wheel.title]);
    assert.deepEqual((await state(page)).hub, [wheel.title, "point at a slice"]);
    assert.equal(await page.evaluate(() => document.querySelectorAll("#wheel g.glass").length), wheel.slices.length + 1);

    // Asked again once the engine draws it another way, after a wheel of its own: the rehearsal
    // comes once more, and the next wheel told is drawn whole.
    await harness.emit("wheel", "wheel-rehearse", null);
    await page.waitForFunction(() => window.titlesShown[2] === "3 files" && !document.getElementById("wheel").hasChildNodes());
    const next = payload(3);
    await open(page, next);
    assert.equal(await page.evaluate(() => window.titlesShown.at(-1)), next.title);
    assert.equal(await page.evaluate(() => document.querySelectorAll("#wheel g.glass").length), next.slices.length + 1);
    assert.deepEqual(errors, []);
    await close();
  }
});

// The page draws the wheel anew at each opening, through the day: what it keeps after many
// openings is what it kept after the first, once the script heap is collected.
test("a hundred openings leave the page holding no more nodes or listeners than one", async () => {
  const { page, errors, close } = await wheelPage();
  const cdp = await page.context().newCDPSession(page);
  const kept = async () => {
    await cdp.send("HeapProfiler.collectGarbage");
    const { nodes, jsEventListeners } = await cdp.send("Memory.getDOMCounters");
    return { nodes, jsEventListeners };
  };
  const big = payload(7);
  const openAndPoint = async (wheel) => {
    await open(page, wheel);
    await hover(page, [0], wheel.slices[0].label);
  };
  await openAndPoint(big);
  const first = await kept();
  for (let i = 0; i < 100; i++) await openAndPoint(i % 2 ? big : payload(3));
  await openAndPoint(big);
  const after = await kept();
  // A few nodes of slack for the engine's own.
  assert.ok(after.nodes <= first.nodes + 20, `nodes ${first.nodes} after one opening, ${after.nodes} after 100 more`);
  assert.equal(after.jsEventListeners, first.jsEventListeners);
  assert.deepEqual(errors, []);
  await close();
});
