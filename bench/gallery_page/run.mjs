// The gallery page with 5,000 recent picture copies, each with its thumbnail: the time until
// the first cards are painted, and the frame times while the strip scrolls end to end. Then
// typing into the search box over 5,000 copies of text and pictures (search.mjs).
import { execFileSync } from "node:child_process";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { startHarness, launchBrowser } from "../../tests/pages/harness.mjs";
import { searchLatency } from "./search.mjs";

const COUNT = Number(process.env.CLIPS || 5000);
// SAVED items in Saved (one in ten a picture with its preview inline, as lists were written
// before previews lay beside them): the Saved tab redrawn after gallery-open is timed as well.
const SAVED = Number(process.env.SAVED || 0);
const RUNS = Number(process.env.RUNS || 5);

async function thumbs(dir) {
  const list = [];
  for (let seed = 0; seed < 24; seed++) {
    const file = path.join(dir, `t${seed}.png`);
    execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
      `gradients=size=160x120:seed=${seed}`, "-frames:v", "1", file]);
    list.push("data:image/png;base64," + (await readFile(file)).toString("base64"));
  }
  return list;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (ms) => `${ms.toFixed(1)} ms`;

let thumb;
const harness = await startHarness({
  async setup(dirs) {
    const clipboard = path.join(dirs.data, "com.brambold.app", "clipboard");
    await mkdir(clipboard, { recursive: true });
    const pictures = await thumbs(dirs.root);
    thumb = pictures[0];
    const now = Math.floor(Date.now() / 1000);
    const clips = [];
    for (let i = 0; i < COUNT; i++) {
      const id = COUNT - i;
      clips.push({ id, kind: "image", text: "", files: [], image: `${id}.png`, thumb: pictures[i % pictures.length],
        size: [1920, 1080], source: i % 3 ? "firefox" : "gimp", copiedAt: now - i * 60, pinned: false, key: id });
    }
    const json = JSON.stringify(clips);
    await writeFile(path.join(clipboard, "history.json"), json);
    console.log(`${COUNT} picture copies, history ${(json.length / 1e6).toFixed(1)} MB`);
    if (SAVED) {
      const items = [];
      for (let id = 1; id <= SAVED; id++) {
        items.push(id % 10 ? { id, name: `kept copy number ${id}`, text: `kept copy number ${id} ` + "lorem ipsum ".repeat(8),
          kind: "text", image: null, path: null, thumb: null, size: null }
          : { id, name: "Picture", text: "", kind: "image", image: `${id}.png`, path: null, thumb: pictures[id % pictures.length], size: [160, 120] });
      }
      const saved = JSON.stringify(items, null, 2);
      await writeFile(path.join(dirs.data, "com.brambold.app", "snippets.json"), saved);
      console.log(`${SAVED} saved items, snippets.json ${(saved.length / 1e6).toFixed(1)} MB`);
    }
  },
});
const browser = await launchBrowser();

try {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1400, height: 300 });
  // The moment the first card is in the strip, and the frame after it: the first paint of cards.
  // Then the moment all three lists are in and drawn. Both are awaited as promises, so no
  // polling script runs in the page while it loads.
  await page.addInitScript(() => {
    const painted = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(() => resolve(performance.now()))));
    window.__firstCards = new Promise((resolve) => {
      new MutationObserver((_, observer) => {
        if (!document.querySelector("#strip .card")) return;
        observer.disconnect();
        painted().then(resolve);
      }).observe(document, { childList: true, subtree: true });
    });
    window.__allLists = new Promise((resolve) => {
      new MutationObserver((_, observer) => {
        if (!document.body.dataset.reloads) return;
        observer.disconnect();
        painted().then(resolve);
      }).observe(document, { attributes: true, subtree: true, attributeFilter: ["data-reloads"] });
    });
  });

  // The Saved tab the page opens on; the 5,000 copies arrive with the other lists.
  const loads = [];
  const whole = [];
  const tabs = [];
  for (let run = 0; run < RUNS; run++) {
    await page.goto(`${harness.url}/gallery.html?window=gallery`, { waitUntil: "commit" });
    loads.push(await page.evaluate(() => window.__firstCards));
    whole.push(await page.evaluate(() => window.__allLists));
    // Then the Recent tab: from the click to its cards painted.
    tabs.push(await page.evaluate(() => new Promise((resolve) => {
      const t0 = performance.now();
      document.querySelector('#tabs [data-tab="recent"]').click();
      requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0)));
    })));
  }

  // The Recent tab is showing; let the loads' garbage go before timing frames.
  await page.waitForTimeout(1500);
  const scroll = await page.evaluate(() => new Promise((resolve) => {
    const strip = document.getElementById("strip");
    const frames = [];
    const longTasks = [];
    new PerformanceObserver((list) => { for (const e of list.getEntries()) longTasks.push(e.duration); })
      .observe({ type: "longtask" });
    let last = 0;
    function step(t) {
      if (last) frames.push(t - last);
      last = t;
      strip.scrollLeft += 120;  // about 7,000 px a second at 60 frames
      if (strip.scrollLeft + strip.clientWidth >= strip.scrollWidth - 1 || frames.length > 3000) {
        resolve({ frames, longTasks, cards: document.querySelectorAll("#strip .card").length, width: strip.scrollWidth });
      } else {
        requestAnimationFrame(step);
      }
    }
    requestAnimationFrame(step);
  }));
  // What the three lists cost to fetch through the bridge, apart from drawing them.
  const fetches = [];
  for (let run = 0; run < RUNS; run++) {
    fetches.push(await page.evaluate(async () => {
      const t0 = performance.now();
      await Promise.all(["saved_list", "clip_list", "reminders_list"].map((c) => window.__QF__.invoke(c, {})));
      return performance.now() - t0;
    }));
  }

  // Each time the gallery is shown it draws at once from the lists it holds (the Recent tab
  // is showing), then reloads all three lists and draws again.
  const opens = [];
  const shown = [];
  await page.evaluate(() => {
    window.__QF__.listen("gallery-open", () => {
      // Heard after the page's own handler has drawn: the next frame shows its cards.
      window.__shown = new Promise((resolve) => requestAnimationFrame(() => setTimeout(() => resolve(performance.now()))));
    });
  });
  for (let run = 0; run < RUNS; run++) {
    const before = await page.evaluate(() => Number(document.body.dataset.reloads));
    const t0 = await page.evaluate(() => performance.now());
    await harness.emit("gallery", "gallery-open");
    await page.waitForFunction(() => window.__shown);
    shown.push((await page.evaluate(() => window.__shown)) - t0);
    await page.evaluate(() => { window.__shown = null; });
    await page.waitForFunction((n) => Number(document.body.dataset.reloads) > n, before);
    const painted = await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(() => r(performance.now())))));
    opens.push(painted - t0);
  }

  // The Saved tab showing: gallery-open to its list reloaded and drawn.
  const savedOpens = [];
  if (SAVED) {
    await page.evaluate(() => document.querySelector('#tabs [data-tab="saved"]').click());
    for (let run = 0; run < RUNS; run++) {
      const before = await page.evaluate(() => Number(document.body.dataset.reloads));
      const t0 = await page.evaluate(() => performance.now());
      await harness.emit("gallery", "gallery-open");
      await page.waitForFunction((n) => Number(document.body.dataset.reloads) >= n + 3, before);
      const painted = await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(() => r(performance.now())))));
      savedOpens.push(painted - t0);
    }
  }

  const sorted = [...scroll.frames].sort((a, b) => a - b);
  const p95 = sorted[Math.floor(sorted.length * 0.95)];

  console.log(`first paint of cards after loading the page: median ${fmt(median(loads))} (of ${loads.map((x) => x.toFixed(0)).join(", ")})`);
  console.log(`all three lists in and drawn after loading the page: median ${fmt(median(whole))} (of ${whole.map((x) => x.toFixed(0)).join(", ")})`);
  console.log(`Recent tab drawn after its click: median ${fmt(median(tabs))}`);
  console.log(`the three lists through the bridge: median ${fmt(median(fetches))}`);
  console.log(`cards painted after gallery-open: median ${fmt(median(shown))}`);
  console.log(`redrawn with the reloaded lists after gallery-open: median ${fmt(median(opens))}`);
  console.log(`scrolling ${scroll.width} px end to end: ${scroll.frames.length} frames, median ${fmt(median(scroll.frames))}, ` +
    `95th ${fmt(p95)}, longest ${fmt(sorted.at(-1))}, ${sorted.filter((f) => f > 50).length} over 50 ms; ` +
    `cards in the page: ${scroll.cards}; script tasks over 50 ms: ${scroll.longTasks.length}`);
  if (SAVED) console.log(`Saved tab: ${SAVED} items reloaded and drawn after gallery-open: median ${fmt(median(savedOpens))} (of ${savedOpens.map((x) => x.toFixed(0)).join(", ")}); goal 300 ms`);
  console.log("goal: first paint under 200 ms, no frame over 50 ms");
  await harness.stop();

  // A fast typist (100 ms a key) and a burst (20 ms a key, as a pasted word).
  for (const line of await searchLatency(browser, { count: COUNT, thumb, delays: [100, 20] })) {
    console.log(line);
  }
} finally {
  await browser.close();
  await harness.stop();
}
