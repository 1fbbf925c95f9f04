// Typing into the gallery's search box over COUNT recent copies, texts like a user's (short
// lines, paragraphs, now and then a long paste) and one in five a picture: for each key, the
// time from its press until the strip shows the cards for what was typed by then (or for a
// later text, when keys come faster than frames), and the page's script tasks over 50 ms.
import { mkdir, writeFile } from "node:fs/promises";
import path from "node:path";
import { startHarness } from "../../tests/pages/harness.mjs";

const QUERY = "lorem ipsum 4217";
const sources = ["firefox", "code", "thunderbird", "gnome-terminal-server", null];
const words = "Lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor".split(" ");

function text(i) {
  const length = i % 97 === 0 ? 50_000 : [80, 400, 2000][i % 3];
  let out = `Copied ${i}: `;
  for (let w = i; out.length < length; w += 7) out += words[w % words.length] + (w % 11 ? " " : "\n");
  return out;
}

function history(count, now, thumb) {
  const clips = [];
  for (let i = 0; i < count; i++) {
    const id = count - i;
    const base = { id, kind: "text", text: "", files: [], image: null, thumb: null, size: null,
      source: sources[i % sources.length], copiedAt: now - i * 60, pinned: false, key: id };
    clips.push(i % 5 === 4 ? { ...base, kind: "image", image: `${id}.png`, thumb, size: [1920, 1080] }
      : { ...base, text: text(i) });
  }
  return clips;
}

// What the page should show for a search, as the rules say: the ids of the first cards.
function expected(clips, query, first) {
  const q = query.trim().toLowerCase();
  const shown = { firefox: "Firefox", code: "VS Code", thunderbird: "Thunderbird", "gnome-terminal-server": "Terminal" };
  const hits = q ? clips.filter((c) => [c.text, ...c.files, shown[c.source] || c.source || ""].join(" ").toLowerCase().includes(q)) : clips;
  return hits.slice(0, first).map((c) => String(c.id));
}

export async function searchLatency(browser, { count, thumb, delays }) {
  const now = Math.floor(Date.now() / 1000);
  const clips = history(count, now, thumb);
  const harness = await startHarness({
    async setup(dirs) {
      const clipboard = path.join(dirs.data, "com.brambold.app", "clipboard");
      await mkdir(clipboard, { recursive: true });
      await writeFile(path.join(clipboard, "history.json"), JSON.stringify(clips));
    },
  });
  const lines = [];
  try {
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 1400, height: 300 });
    const prefixes = [...QUERY].map((_, k) => QUERY.slice(0, k + 1));
    const wanted = prefixes.map((p) => expected(clips, p, 3));
    await page.addInitScript((wanted) => {
      // Registered before the page's own handlers: the moment each key is pressed.
      const presses = [];
      window.__presses = presses;
      window.__longTasks = [];
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) if (presses.length && e.startTime >= presses[0].at) window.__longTasks.push(e.duration);
      }).observe({ type: "longtask" });
      // The event's time is when the key came in, however long the page was busy before it.
      window.addEventListener("keydown", (e) => {
        if (e.key.length === 1) presses.push({ at: e.timeStamp, shown: null });
      }, true);
      // Each frame: the newest text whose cards the strip shows settles every press up to it.
      const matches = (k) => {
        const ids = [...document.querySelectorAll("#strip .card[data-id]")]
          .sort((a, b) => Number(a.dataset.i) - Number(b.dataset.i)).slice(0, 3).map((c) => c.dataset.id);
        return ids.length === wanted[k].length && ids.every((id, i) => id === wanted[k][i]) &&
          document.getElementById("search").value === window.__typed[k];
      };
      const frame = () => {
        const t = performance.now();
        for (let k = presses.length - 1; k >= 0; k--) {
          if (presses[k].shown !== null) break;
          if (matches(k)) {
            for (let j = k; j >= 0 && presses[j].shown === null; j--) presses[j].shown = t;
            break;
          }
        }
        requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    }, wanted);
    await page.goto(`${harness.url}/gallery.html?window=gallery`);
    await page.waitForSelector("body[data-reloads]");
    await page.evaluate((typed) => { window.__typed = typed; }, prefixes);
    await page.click('#tabs [data-tab="recent"]');
    for (const delay of delays) {
      // As when the gallery is shown: the lists are reloaded, and the user starts typing.
      const before = await page.evaluate(() => Number(document.body.dataset.reloads));
      await harness.emit("gallery", "gallery-open");
      await page.waitForFunction((n) => Number(document.body.dataset.reloads) >= n + 3, before);
      await page.waitForTimeout(300);
      await page.evaluate(() => { window.__presses.length = 0; window.__longTasks.length = 0; });
      // Each key at its time, whether or not the page has handled the one before, as a keyboard
      // does; the page's own time of the event is when it came in.
      await Promise.all([...QUERY].map((c, k) => new Promise((resolve) => setTimeout(resolve, k * delay))
        .then(() => page.keyboard.press(c))));
      await page.waitForFunction(() => window.__presses.every((p) => p.shown !== null), null, { timeout: 20000 })
        .catch(() => {});
      const { presses, longTasks } = await page.evaluate(() => ({ presses: window.__presses, longTasks: window.__longTasks }));
      const times = presses.map((p) => (p.shown === null ? Infinity : p.shown - p.at));
      const sorted = [...times].sort((a, b) => a - b);
      const ms = (x) => (Number.isFinite(x) ? `${x.toFixed(0)} ms` : "never");
      lines.push(`search over ${count} copies, ${QUERY.length} keys ${delay} ms apart: list shown after each key ` +
        `median ${ms(sorted[Math.floor(sorted.length / 2)])}, worst ${ms(sorted.at(-1))}; ` +
        `script tasks over 50 ms: ${longTasks.length}${longTasks.length ? ` (longest ${Math.max(...longTasks).toFixed(0)} ms)` : ""}`);
    }
    lines.push("goal: each key's list within 100 ms");
    await page.close();
  } finally {
    await harness.stop();
  }
  return lines;
}
