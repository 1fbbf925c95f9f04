// Delete and Keep as the user sees them, in headless Chromium against the page harness's real
// stores: from the key to the frame without the deleted card, and from Ctrl+D to the frame that
// shows Keep's toast; once over ten clips and ten saved items, once over CLIPS clips (one in
// five a picture) and SAVED saved items (one in ten a picture), the stores that
// bench/gallery_scale makes. Goal: the large stores within 1.5 times the small ones.
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { startHarness, launchBrowser } from "../../tests/pages/harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const scale = path.join(here, "..", "gallery_scale");
// At most 9: the ten clips must last.
const ROUNDS = Math.min(9, Number(process.env.ROUNDS || 9));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const load = () => readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");

// A gallery page over a store of `clips` clips and `saved` saved items, on the Recent tab; each
// step presses its key on the selected card with no command of the page under way (what is
// timed is the key's own work, not the reloads of the one before) and answers its time.
async function gallery(browser, clips, saved) {
  const harness = await startHarness({
    setup(dirs) {
      execFileSync("python3", [path.join(scale, "history.py"), path.join(dirs.app, "clipboard"), String(clips)]);
      execFileSync("python3", [path.join(scale, "saved.py"), dirs.app, String(saved)]);
    },
  });
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1400, height: 300 });
  let busy = 0;
  page.on("request", (r) => { if (r.url().endsWith("/__bridge/invoke")) busy++; });
  for (const done of ["requestfinished", "requestfailed"])
    page.on(done, (r) => { if (r.url().endsWith("/__bridge/invoke")) busy--; });
  const quiet = async () => {
    await page.waitForTimeout(300);
    while (busy > 0) await page.waitForTimeout(50);
    await page.waitForTimeout(300);
  };
  await page.goto(`${harness.url}/gallery.html?window=gallery`);
  await page.waitForSelector("body[data-reloads]", { timeout: 120000 });
  await page.click('#tabs [data-tab="recent"]');
  await quiet();
  return {
    // Delete: the frame in which no card has the selected card's id.
    async remove() {
      await page.bringToFront();  // a page behind another draws no frames
      const id = await page.$eval("#strip .card.sel", (c) => c.dataset.id);
      const gone = page.evaluate((id) => new Promise((resolve) => {
        let t0 = 0;
        document.addEventListener("keydown", () => { t0 = performance.now(); }, { capture: true, once: true });
        const observer = new MutationObserver(() => {
          if (!t0 || document.querySelector(`#strip .card[data-id="${id}"]`)) return;
          observer.disconnect();
          requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0)));
        });
        observer.observe(document.getElementById("strip"), { childList: true, subtree: true });
      }), id);
      await quiet();
      await page.keyboard.press("Delete");
      return gone;
    },
    // Keep: the frame that shows the toast's new text; then the next card is selected.
    async keep() {
      await page.bringToFront();
      await page.evaluate(() => { document.getElementById("toast").textContent = ""; });
      const toasted = page.evaluate(() => new Promise((resolve) => {
        let t0 = 0;
        document.addEventListener("keydown", () => { t0 = performance.now(); }, { capture: true, once: true });
        const toast = document.getElementById("toast");
        const observer = new MutationObserver(() => {
          if (!t0 || !toast.textContent || toast.hidden) return;
          observer.disconnect();
          requestAnimationFrame(() => setTimeout(() => resolve([performance.now() - t0, toast.textContent])));
        });
        observer.observe(toast, { childList: true, characterData: true, subtree: true, attributes: true });
      }));
      await quiet();
      await page.keyboard.press("Control+d");
      const [ms, text] = await toasted;
      if (!/^(Saved|Picture saved)/.test(text)) throw new Error(`Keep answered "${text}"`);
      await page.keyboard.press("ArrowRight");
      return ms;
    },
    async close() {
      await page.close();
      await harness.stop();
    },
  };
}

const CLIPS = Number(process.env.CLIPS || 5000);
const SAVED = Number(process.env.SAVED || 3000);
const fmt = (xs) => `median ${median(xs).toFixed(0)} ms, worst ${Math.max(...xs).toFixed(0)} ms`;
const browser = await launchBrowser();
const stores = [];
try {
  // Both stores are open at once and take turns, so that the machine's load falls on both alike.
  stores.push(await gallery(browser, 10, 10), await gallery(browser, CLIPS, SAVED));
  const times = stores.map(() => ({ deletes: [], keeps: [] }));
  for (let round = 0; round < ROUNDS; round++) {
    for (const [i, store] of stores.entries()) times[i].deletes.push(await store.remove());
    for (const [i, store] of stores.entries()) times[i].keeps.push(await store.keep());
  }
  const [small, large] = times;
  console.log(`load ${load()}`);
  console.log(`ten clips, ten saved items: delete to the card gone ${fmt(small.deletes)}; Keep to its toast ${fmt(small.keeps)}`);
  console.log(`${CLIPS} clips, ${SAVED} saved items: delete to the card gone ${fmt(large.deletes)}; Keep to its toast ${fmt(large.keeps)}`);
  console.log(`ratio large/small (goal: 1.5 or less): delete ${(median(large.deletes) / median(small.deletes)).toFixed(2)}, ` +
    `Keep ${(median(large.keeps) / median(small.keeps)).toFixed(2)}`);
} finally {
  for (const store of stores) await store.close();
  await browser.close();
}
