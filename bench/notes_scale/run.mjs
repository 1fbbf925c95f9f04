// The Notes page over SAVED saved items while copies are kept 1 s apart: see notes_scale.sh.
import { execFileSync } from "node:child_process";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "../../tests/pages/node_modules/playwright-core/index.mjs";
import { startHarness } from "../../tests/pages/harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const SAVED = Number(process.env.SAVED || 30000);
const RUNS = Number(process.env.RUNS || 10);
const OPENS = Number(process.env.OPENS || 10);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const max = (xs) => Math.max(...xs);
const fmt = (xs) => `median ${median(xs).toFixed(0)} ms, max ${max(xs).toFixed(0)} ms`;
const load = () => execFileSync("cat", ["/proc/loadavg"]).toString().split(" ").slice(0, 3).join(" ");

const harness = await startHarness({
  async setup(dirs) {
    execFileSync("python3", [path.join(here, "..", "gallery_scale", "saved.py"), dirs.app, String(SAVED)]);
    // Video tools in place, so that the main page's settings answer at once.
    execFileSync("mkdir", ["-p", path.join(dirs.app, "tools")]);
    await writeFile(path.join(dirs.app, "tools", "ffmpeg"), "");
  },
});
// One renderer for every page, as the program's windows share one web process.
const profile = await mkdtemp(path.join(tmpdir(), "qf-chromium-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.QUILLFERN_CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--renderer-process-limit=1", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-renderer-backgrounding",
         "--disable-background-timer-throttling", "--disable-backgrounding-occluded-windows"],
  viewport: { width: 1120, height: 760 },
});

// Copies kept 1 s apart: each a new note, announced with saved-changed as Save every copy does.
let copying = true;
let copies = 0;
const copier = (async () => {
  while (copying) {
    const started = Date.now();
    await harness.invoke("saved_note", { id: null, name: "", text: `copied at ${started} number ${++copies}` });
    await new Promise((r) => setTimeout(r, Math.max(0, 1000 - (Date.now() - started))));
  }
})();

// The time from the input that `act` gives (the click, or the key pressed) until the first frame
// in which `ready` holds.
async function timed(page, ready, arg, act) {
  await page.evaluate(([ready, arg]) => {
    const test = new Function("arg", `return (${ready})(arg)`);
    let start = 0;
    // The page's own work: until the task after the input's handlers.
    const mark = (e) => {
      if (start) return;
      start = e.timeStamp;
      setTimeout(() => { window.benchHandled = performance.now() - start; }, 0);
    };
    addEventListener("click", mark, { capture: true, once: true });
    addEventListener("keydown", mark, { capture: true, once: true });
    const until = performance.now() + 60000;
    window.benchShown = new Promise((resolve, reject) => {
      const frame = () => {
        const now = performance.now();
        if (start && test(arg)) return resolve(now - start);
        if (now > until) return reject(new Error("not shown within 60 s"));
        requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    });
  }, [ready.toString(), arg]);
  await act();
  const shown = await page.evaluate(() => window.benchShown);
  await page.waitForFunction(() => window.benchHandled !== undefined);
  handled.push(await page.evaluate(() => { const t = window.benchHandled; delete window.benchHandled; return t; }));
  return shown;
}
const handled = [];

const lines = [`${SAVED} saved items (${SAVED - Math.floor(SAVED / 10)} notes), copies kept 1 s apart, load ${load()}`];
const main = await context.newPage();
await main.goto(`${harness.url}/index.html?window=main`);
await main.evaluate(() => window.__QF__.listen("bench-ready", () => {}));
await main.waitForSelector('.tab[data-tab="snippets"]');

// Once the store is read (start-up reads it after the windows show).
await main.waitForSelector("#sn-list .sn-entry", { state: "attached", timeout: 120000 });
const open = await timed(main, () => !document.getElementById("tab-snippets").hidden && document.querySelectorAll("#sn-list .sn-entry").length > 0, null,
  () => main.click('.tab[data-tab="snippets"]'));
lines.push(`Notes tab to its first entries: ${open.toFixed(0)} ms (${await main.$$eval("#sn-list .sn-entry", (e) => e.length)} entries drawn)`);

const clicks = [];
const news = [];
for (let i = 0; i < RUNS; i++) {
  const entry = main.locator("#sn-list .sn-entry").nth(i % 8);
  const name = await entry.locator("b").textContent();
  clicks.push(await timed(main, (n) => document.getElementById("sn-name").value === n, name, () => entry.click()));
  news.push(await timed(main, () => document.getElementById("sn-name").value === "" && document.activeElement.id === "sn-name",
    null, () => main.click("#sn-new")));
}
lines.push(`click on a note to its fields filled: ${fmt(clicks)}`);
lines.push(`  (the page's own work in these and the two below, input to its handlers done: ${fmt(handled)})`);
lines.push(`+ New note to the fields cleared: ${fmt(news)}`);

// Notes typed at 20 ms a key, each saved with Ctrl+S.
const typed = [];
for (let i = 0; i < RUNS; i++) {
  const name = `d${i} note`;
  const text = `one ${i}, typed at twenty`;
  await main.click("#sn-new");
  await main.keyboard.type(name, { delay: 20 });
  await main.click("#sn-text");
  await main.keyboard.type(text, { delay: 20 });
  await main.keyboard.press("Control+s");
  await main.waitForFunction(() => document.getElementById("sn-status").textContent === "Saved ✓", null, { timeout: 60000 });
  typed.push([name, text]);
}
const saved = (await harness.invoke("saved_list")).value.filter((s) => /^d\d+ note$/.test(s.name));
const exact = typed.filter(([n, t]) => saved.some((s) => s.name === n && s.text === t)).length;
lines.push(`typed at 20 ms a key: ${exact} of ${RUNS} stored exactly (${saved.length} made)`);

// The gallery's list after gallery-open, with the Notes page shown and then with Home shown.
const gallery = await context.newPage();
await gallery.setViewportSize({ width: 1400, height: 300 });
await gallery.goto(`${harness.url}/gallery.html?window=gallery`);
await gallery.waitForSelector("body[data-reloads]", { timeout: 120000 });
async function opens() {
  const times = [];
  for (let i = 0; i < OPENS; i++) {
    await gallery.bringToFront();
    const before = Number(await gallery.evaluate(() => document.body.dataset.reloads));
    const t = gallery.evaluate((before) => new Promise((resolve) => {
      let t0 = 0;
      window.__QF__.listen("gallery-open", () => { if (!t0) t0 = performance.now(); });
      const frame = (now) => {
        if (t0 && Number(document.body.dataset.reloads) >= before + 3 && document.querySelector("#strip .card")) return resolve(now - t0);
        requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    }), before);
    await gallery.evaluate(() => window.__QF__.listen("bench-ready", () => {}));
    await harness.emit("gallery", "gallery-open");
    times.push(await t);
    await new Promise((r) => setTimeout(r, 700));
  }
  return times;
}
const withNotes = await opens();
await main.click('.tab[data-tab="home"]');
const withoutNotes = await opens();
lines.push(`gallery-open to the gallery's lists drawn, Notes shown: ${fmt(withNotes)}`);
lines.push(`gallery-open to the gallery's lists drawn, Home shown: ${fmt(withoutNotes)} (ratio of medians ${(median(withNotes) / median(withoutNotes)).toFixed(2)})`);

copying = false;
await copier;
lines.push(`${copies} copies kept meanwhile`);
console.log(lines.join("\n"));
await context.close();
await rm(profile, { recursive: true, force: true });
await harness.stop();
