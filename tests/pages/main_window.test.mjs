// The main window's page in headless Chromium against the real dispatcher (page harness):
// page switching, Home's recent activity and dropped files, and the Settings page.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { startHarness } from "./harness.mjs";

const now = () => Math.floor(Date.now() / 1000);
let h;
let files;

function writeStore(name, value) {
  const dir = path.join(h.dataHome, "com.brambold.app");
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, name), typeof value === "string" ? value : JSON.stringify(value));
}

before(async () => {
  h = await startHarness({
    prepare(env) {
      // Real files, so that activity rows keep their paths and offer "Show".
      files = env.tempDir;
      for (const n of ["a.png", "b.pdf"]) fs.writeFileSync(path.join(files, n), "x");
      const entries = [];
      for (let i = 0; i < 20; i++) {
        entries.push({
          title: i === 0 ? "Convert → Image → PNG" : i === 1 ? "Done" : "PDF → Merge",
          message: `Entry ${i}`,
          files: i === 0 ? [path.join(files, "a.png"), path.join(files, "b.pdf")] : [],
          time: now() - [90, 36 * 3600, 49 * 3600][i % 3] * (i < 3 ? 1 : 1),
        });
      }
      const dir = path.join(env.dataHome, "com.brambold.app");
      fs.mkdirSync(dir, { recursive: true });
      fs.writeFileSync(path.join(dir, "activity.json"), JSON.stringify(entries));
    },
  });
});

after(async () => {
  if (h) await h.stop();
});

async function mainPage(options = {}) {
  const page = await h.open("/index.html", options);
  await page.waitForFunction(() => document.querySelector("#activity").children.length > 0 ||
                                   !document.querySelector("#activity-empty").hidden);
  return page;
}

const shown = (page) =>
  page.evaluate(() => ({
    pages: [...document.querySelectorAll(".page")].filter((p) => !p.hidden).map((p) => p.id),
    tabs: [...document.querySelectorAll(".tab.active")].map((t) => t.dataset.tab),
  }));

test("open-tab shows the named page, marks its tab and tells the page", async () => {
  const page = await mainPage();
  assert.deepEqual(await shown(page), { pages: ["tab-home"], tabs: ["home"] });
  await page.evaluate(() => {
    window.shownNames = [];
    document.addEventListener("page-shown", (e) => window.shownNames.push(e.detail));
  });

  await h.emit("main", "open-tab", "settings");
  await page.waitForFunction(() => !document.getElementById("tab-settings").hidden);
  assert.deepEqual(await shown(page), { pages: ["tab-settings"], tabs: ["settings"] });
  // Showing Settings loads it: the key lists are filled from settings_get.
  await page.waitForFunction(() => document.getElementById("set-wheel").options.length === 5);

  await h.emit("main", "open-tab", "trim");
  await page.waitForFunction(() => !document.getElementById("tab-trim").hidden);
  assert.deepEqual(await shown(page), { pages: ["tab-trim"], tabs: [] });

  await h.emit("main", "open-tab", "nowhere");
  await page.waitForFunction(() => document.querySelectorAll(".page:not([hidden])").length === 0);
  assert.deepEqual(await shown(page), { pages: [], tabs: [] });

  await page.click("#side-all");
  assert.deepEqual(await shown(page), { pages: ["tab-shortcuts"], tabs: ["shortcuts"] });
  await page.click('.tab[data-tab="home"]');
  assert.deepEqual(await page.evaluate(() => window.shownNames),
                   ["settings", "trim", "nowhere", "shortcuts", "home"]);
  await page.close();
});

test("Home lists the newest 12 entries with their times and reloads on activity-changed", async () => {
  const page = await mainPage();
  const rows = await page.$$eval("#activity .act-row", (rs) =>
    rs.map((r) => ({
      title: r.querySelector(".act-title").textContent,
      time: r.querySelector(".act-time").textContent,
      show: !!r.querySelector("button"),
      group: r.querySelector(".act-icon").dataset.group,
    })));
  assert.equal(rows.length, 12);
  assert.deepEqual(rows.slice(0, 3), [
    { title: "Convert → Image → PNG", time: "1 min ago", show: true, group: "Convert" },
    { title: "Done", time: "yesterday", show: false, group: "Done" },
    { title: "PDF → Merge", time: "2 days ago", show: false, group: "PDF" },
  ]);
  assert.equal(await page.isHidden("#activity-empty"), true);

  // Show reveals the entry's first file in the file manager.
  await page.click("#activity .act-row button");
  await page.waitForFunction(async () => true);
  const revealed = (await h.platform()).revealed;
  assert.deepEqual(revealed.at(-1), path.join(files, "a.png"));

  // Another window clears the list; the change notice makes the page reload.
  await h.invoke("activity_clear");
  await h.emit("main", "activity-changed", null);
  await page.waitForFunction(() => !document.getElementById("activity-empty").hidden);
  assert.equal(await page.$$eval("#activity .act-row", (rs) => rs.length), 0);
  assert.equal(await page.isHidden("#clear-activity"), true);
  await page.close();
});

test("relative times and greetings follow the page clock", async () => {
  const page = await mainPage();
  const out = await page.evaluate(async () => {
    const home = await import("/assets/home.js");
    const t = 1_000_000;
    return {
      times: [0, 59, 90, 3599, 3600, 36 * 3600, 49 * 3600, -100].map((age) => home.relativeTime(t - age, t)),
      greetings: [0, 4, 5, 11, 12, 17, 18, 23].map(home.greetingFor),
    };
  });
  assert.deepEqual(out.times, ["just now", "just now", "1 min ago", "59 min ago", "1 h ago",
                               "yesterday", "2 days ago", "just now"]);
  assert.deepEqual(out.greetings, ["Good night", "Good night", "Good morning", "Good morning",
                                   "Good afternoon", "Good afternoon", "Good evening", "Good evening"]);
  await page.close();
});

test("the shared module's file kinds and family colours", async () => {
  const page = await mainPage();
  const out = await page.evaluate(async () => {
    const m = await import("/assets/filetypes.js");
    const names = ["a.JPG", "b.Jpeg", "c.WebM", "d.opus", "e.heif", "archive.tar.gz", "movie.ts",
                   "PDF", "readme", "", "/old.files/readme", "x.7z", "x.flac"];
    return {
      kinds: names.map(m.fileKind),
      colors: ["photo", "text", "zip"].map(m.kindColor),
      families: ["Convert", "Tools", "PDF", "Video", "Audio", "Organize", "Actions", "", "convert"].map(m.familyColor),
    };
  });
  assert.deepEqual(out.kinds, ["photo", "photo", "video", "sound", "photo", "text", "text", "pdf",
                               "text", "text", "text", "zip", "sound"]);
  assert.deepEqual(out.colors, ["var(--photo)", "var(--text-c)", "var(--zip)"]);
  assert.deepEqual(out.families, ["var(--photo)", "var(--text-c)", "var(--pdf)", "var(--video)",
                                  "var(--sound)", "var(--zip)", "#ffffff", "#ffffff", "#ffffff"]);
  await page.close();
});

test("dropped files reach the Home list once each, unless the Share page shows", async () => {
  const page = await mainPage();
  const chips = () => page.$$eval("#chips .chip", (cs) => cs.map((c) => c.textContent.replace("×", "")));

  await h.drop("main", "enter", []);
  await page.waitForFunction(() => document.getElementById("drop").classList.contains("hover"));
  await h.drop("main", "drop", ["/t/a.jpg", "/t/b.pdf", "/t/a.jpg"]);
  await page.waitForFunction(() => !document.getElementById("drop-full").hidden);
  assert.equal(await page.evaluate(() => document.getElementById("drop").classList.contains("hover")), false);
  assert.deepEqual(await chips(), ["a.jpg", "b.pdf"]);

  // While Settings shows, a drop still goes to Home.
  await page.click('.tab[data-tab="settings"]');
  await h.drop("main", "drop", ["/t/c.png", "/t/b.pdf"]);
  await page.waitForFunction(() => document.querySelectorAll("#chips .chip").length === 3);
  assert.deepEqual(await chips(), ["a.jpg", "b.pdf", "c.png"]);

  // While Share shows, the paths go to the Share page instead.
  await page.evaluate(() => {
    window.shareDrops = [];
    document.addEventListener("share-drop", (e) => window.shareDrops.push(e.detail));
  });
  await page.click('.tab[data-tab="share"]');
  await h.drop("main", "drop", ["/t/d.mp4"]);
  await page.waitForFunction(() => window.shareDrops.length === 1);
  assert.deepEqual(await page.evaluate(() => window.shareDrops), [["/t/d.mp4"]]);
  assert.deepEqual(await chips(), ["a.jpg", "b.pdf", "c.png"]);

  // Ten files: eight chips and "+ 2 more"; removing one brings the ninth into view.
  await page.click('.tab[data-tab="home"]');
  await h.drop("main", "drop", ["/t/1.txt", "/t/2.txt", "/t/3.txt", "/t/4.txt", "/t/5.txt", "/t/6.txt", "/t/7.txt"]);
  await page.waitForFunction(() => document.querySelectorAll("#chips .chip").length === 9);
  assert.equal((await chips()).at(-1), "+ 2 more");
  await page.click("#chips .chip:first-child .chip-x");
  assert.deepEqual((await chips()).slice(6), ["5.txt", "6.txt", "+ 1 more"]);

  await page.click("#clear-files");
  assert.equal(await page.isHidden("#drop-full"), true);
  assert.equal(await page.isVisible("#drop-empty"), true);
  await page.close();
});

test("Browse adds the chosen files; a cancelled dialog changes nothing", async () => {
  const page = await mainPage();
  await h.setPlatform({ openFiles: [] });
  await page.click("#browse");
  await page.waitForTimeout(200);
  assert.equal(await page.isVisible("#drop-empty"), true);
  await h.setPlatform({ openFiles: ["/t/x.png", "/t/y.png"] });
  await page.click("#browse");
  await page.waitForFunction(() => document.querySelectorAll("#chips .chip").length === 2);
  await page.close();
});

function settingsOf(value) {
  return h.invoke("settings_get").then((r) => r.settings);
}

async function settingsPage(options) {
  const page = await mainPage(options);
  await page.click('.tab[data-tab="settings"]');
  await page.waitForFunction(() => document.getElementById("set-wheel").options.length > 0);
  return page;
}

const toast = (page) =>
  page.waitForFunction(() => {
    const t = document.getElementById("settings-toast");
    return !t.hidden && { text: t.textContent, error: t.classList.contains("error") };
  }).then((v) => v.jsonValue());

test("Settings round-trips every control through the stored settings", async () => {
  const page = await settingsPage();
  const before = await settingsOf();
  assert.equal(await page.inputValue("#set-wheel"), before.wheelKey);

  await page.selectOption("#set-wheel", "alt+z");
  assert.deepEqual(await toast(page), { text: "Saved", error: false });
  await page.waitForFunction(() => document.getElementById("side-wheel-key").textContent === "Alt+Z");
  assert.deepEqual(await page.$$eval(".wheel-key", (ks) => [...new Set(ks.map((k) => k.textContent))]), ["Alt+Z"]);

  await page.selectOption("#set-gallery", "alt+Backquote");
  await page.waitForFunction(() => document.getElementById("side-gallery-key").textContent === "Alt+`");
  await page.click('label:has(#set-record)');
  await page.click('label:has(#set-savecopies)');
  await page.click('label:has(#set-showwindow)');
  await page.selectOption("#set-limit", "1000");
  await page.fill("#set-excluded", "  Notepad.EXE\n\nchrome");
  await page.click("h4");
  await page.waitForFunction(() => document.getElementById("set-excluded").value === "notepad\nchrome");

  const after = await settingsOf();
  assert.deepEqual(after, {
    wheelKey: "alt+z",
    galleryKey: "alt+Backquote",
    recordClipboard: !before.recordClipboard,
    historyLimit: 1000,
    excludedApps: ["notepad", "chrome"],
    showWindowOnStart: !before.showWindowOnStart,
    saveCopies: !before.saveCopies,
  });

  // Start when you log in goes to the autostart service, not the settings file.
  await page.click('label:has(#set-autostart)');
  await page.waitForFunction(async () => true);
  await toast(page);
  assert.equal((await h.invoke("settings_get")).startWithWindows, true);

  // A fresh page shows what is stored.
  const again = await settingsPage();
  assert.deepEqual(await again.evaluate(() => ({
    wheel: document.getElementById("set-wheel").value,
    gallery: document.getElementById("set-gallery").value,
    record: document.getElementById("set-record").checked,
    copies: document.getElementById("set-savecopies").checked,
    show: document.getElementById("set-showwindow").checked,
    autostart: document.getElementById("set-autostart").checked,
    limit: document.getElementById("set-limit").value,
    excluded: document.getElementById("set-excluded").value,
  })), {
    wheel: "alt+z", gallery: "alt+Backquote", record: after.recordClipboard, copies: after.saveCopies,
    show: after.showWindowOnStart, autostart: true, limit: "1000", excluded: "notepad\nchrome",
  });
  await again.close();
  await page.close();
});

test("Settings shows a refusal as it comes and then the stored keys again", async () => {
  await h.invoke("settings_set", { settings: { wheelKey: "alt+q", galleryKey: "alt+v", historyLimit: 100000 } });
  const page = await settingsPage();
  // A clamped limit that is not among the four options is added and selected.
  assert.equal(await page.inputValue("#set-limit"), "5000");
  assert.deepEqual(await page.$$eval("#set-limit option", (os) => os.map((o) => o.value)),
                   ["100", "300", "1000", "3000", "5000"]);

  await page.selectOption("#set-gallery", "alt+q");
  assert.deepEqual(await toast(page), { text: "The wheel and the gallery need different shortcuts", error: true });
  await page.waitForFunction(() => document.getElementById("set-gallery").value === "alt+v");
  assert.equal(await page.inputValue("#set-wheel"), "alt+q");
  await page.close();
});

test("a stored key that is not offered is kept as it is", async () => {
  await h.invoke("settings_set", { settings: { wheelKey: "ctrl+alt+k", galleryKey: "alt+v" } });
  const page = await settingsPage();
  assert.equal(await page.inputValue("#set-wheel"), "ctrl+alt+k");
  assert.equal(await page.textContent("#side-wheel-key"), "ctrl+alt+k");
  assert.deepEqual(await page.$$eval(".wheel-key", (ks) => [...new Set(ks.map((k) => k.textContent))]), ["ctrl+alt+k"]);
  // Saving another control sends the key back unchanged, never an empty one.
  await page.selectOption("#set-limit", "300");
  assert.deepEqual(await toast(page), { text: "Saved", error: false });
  assert.equal((await settingsOf()).wheelKey, "ctrl+alt+k");
  await page.close();
});

test("clearing recent copies needs a second click within 3 seconds", async () => {
  const page = await h.open("/index.html", { clock: true });
  await page.click('.tab[data-tab="settings"]');
  const button = "#set-clear-history";
  await page.click(button);
  assert.equal(await page.textContent(button), "Click again to clear");
  await page.clock.fastForward(3100);
  assert.equal(await page.textContent(button), "Clear all recent copies");
  // Too late: this click only arms it again.
  await page.click(button);
  assert.equal(await page.textContent(button), "Click again to clear");
  await page.clock.fastForward(1000);
  await page.click(button);
  assert.equal(await page.textContent(button), "Clear all recent copies");
  assert.deepEqual(await toast(page), { text: "Recent copies cleared", error: false });
  await page.close();
});

test("Open crash log puts its answer in the status line", async () => {
  const page = await settingsPage();
  await page.click("#open-crash");
  await page.waitForFunction(() => document.getElementById("crash-status").textContent !== "");
  assert.ok((await page.textContent("#crash-status")).length > 0);
  await page.close();
});

test("screenshots of Home and Settings, light and dark", async () => {
  const dir = process.env.QUILLFERN_TEST_ARTIFACTS;
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  for (const scheme of ["light", "dark"]) {
    const page = await mainPage({ colorScheme: scheme });
    await page.screenshot({ path: path.join(dir, `pages-home-${scheme}.png`) });
    await page.click('.tab[data-tab="settings"]');
    await page.waitForFunction(() => document.getElementById("set-wheel").options.length > 0);
    await page.screenshot({ path: path.join(dir, `pages-settings-${scheme}.png`) });
    await page.close();
  }
});
