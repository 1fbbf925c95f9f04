// The Share page of a copy of the program (the page harness at URL) open in headless Chromium, as a
// user keeps it open, until standard input closes; then prints one line of JSON: how many status
// reads the page made, the longest and the median of them (ms, as the page waited for them), the
// most bytes one answer carried, and the page's long tasks (its script thread busy for 50 ms or
// more: count and longest). Needs tests/pages' node modules (npm install there).
//   node bench/share/share_page.mjs URL
import { chromium } from "../../tests/pages/node_modules/playwright-core/index.mjs";

const url = process.argv[2];
const browser = await chromium.launch({
  executablePath: process.env.QUILLFERN_CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--no-first-run"],
});
const page = await browser.newPage({ viewport: { width: 1120, height: 760 } });
const reads = [];
let most = 0;
page.on("requestfinished", async (r) => {
  if (!r.url().endsWith("/__bridge/invoke") || !(r.postData() || "").includes('"share_get"')) return;
  const t = r.timing();
  reads.push(t.responseEnd);
  try {
    most = Math.max(most, (await (await r.response()).body()).length);
  } catch {}
});
await page.addInitScript(() => {
  window.__long = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__long.push(e.duration);
  }).observe({ type: "longtask", buffered: true });
});
await page.goto(`${url}/index.html?window=main`);
await page.click('.tab[data-tab="share"]');
console.error("share page open");
process.stdin.resume();
await new Promise((resolve) => process.stdin.on("end", resolve));
const long = await page.evaluate(() => window.__long);
reads.sort((a, b) => a - b);
console.log(JSON.stringify({
  reads: reads.length,
  longest_ms: Math.round(reads.at(-1) ?? 0),
  median_ms: Math.round(reads[Math.floor(reads.length / 2)] ?? 0),
  most_bytes: most,
  long_tasks: long.length,
  longest_task_ms: Math.round(Math.max(0, ...long)),
}));
await browser.close();
