// The main window's page in headless Chromium against the real dispatcher (page harness):
// page switching, Home's recent activity and dropped files, and the Settings page.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import util from "node:util";
import { mainPageSession, until } from "./main_page.mjs";

let files;

// Twenty entries, newest first; the first lists two real files so that it offers "Show".
function activityEntries() {
  const now = Math.floor(Date.now() / 1000);
  const ages = [90, 36 * 3600, 49 * 3600];
  const titles = ["Convert → Image → PNG", "Done", "PDF → Merge"];
  return Array.from({ length: 20 }, (_, i) => ({
    title: titles[i % 3],
    message: `Entry ${i}`,
    files: i === 0 ? [path.join(files, "a.png"), path.join(files, "b.pdf")] : [],
    time: now - ages[i % 3],
  }));
}

const session = mainPageSession((dirs) => {
  files = path.join(dirs.root, "files");
  fs.mkdirSync(files);
  for (const n of ["a.png", "b.pdf"]) fs.writeFileSync(path.join(files, n), "x");
  fs.mkdirSync(dirs.app, { recursive: true });
  fs.writeFileSync(path.join(dirs.app, "activity.json"), JSON.stringify(activityEntries()));
  // Video tools in place, so that settings_get answers at once instead of probing ffmpeg.
  fs.mkdirSync(path.join(dirs.app, "tools"));
  fs.writeFileSync(path.join(dirs.app, "tools", "ffmpeg"), "");
});
const value = session.value;
let harness;
test.beforeEach(() => {
  harness = session.harness;
});

// The main window's page once its first activity load has drawn.
async function mainPage(options = {}) {
  const page = await session.open(options);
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

  await harness.emit("main", "open-tab", "settings");
  await page.waitForFunction(() => !document.getElementById("tab-settings").hidden);
  assert.deepEqual(await shown(page), { pages: ["tab-settings"], tabs: ["settings"] });
  // Showing Settings loads it: the key lists are filled from settings_get.
  await page.waitForFunction(() => document.getElementById("set-wheel").options.length === 5);

  await harness.emit("main", "open-tab", "trim");
  await page.waitForFunction(() => !document.getElementById("tab-trim").hidden);
  assert.deepEqual(await shown(page), { pages: ["tab-trim"], tabs: [] });

  await harness.emit("main", "open-tab", "nowhere");
  await page.waitForFunction(() => document.querySelectorAll(".page:not([hidden])").length === 0);
  assert.deepEqual(await shown(page), { pages: [], tabs: [] });

  await page.click("#side-all");
  assert.deepEqual(await shown(page), { pages: ["tab-shortcuts"], tabs: ["shortcuts"] });
  await page.click('.tab[data-tab="home"]');
  assert.deepEqual(await page.evaluate(() => window.shownNames),
                   ["settings", "trim", "nowhere", "shortcuts", "home"]);
});

test("the page shows nothing until its first data is in", async () => {
  const page = await session.open();
  // The key labels and the recent activity are held back until the gate opens.
  let open;
  const gate = new Promise((resolve) => { open = resolve; });
  await page.route("**/__bridge/invoke", async (route) => {
    const { cmd } = route.request().postDataJSON();
    if (cmd === "settings_get" || cmd === "activity_list") await gate;
    await route.continue();
  });
  await page.reload();
  await page.waitForTimeout(300);
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).visibility), "hidden");
  open();
  await page.waitForFunction(() => getComputedStyle(document.body).visibility === "visible");
  assert.equal(await page.locator("#activity .act-row").count(), 12);
  await page.unroute("**/__bridge/invoke");
});

test("the other tabs' first reads don't hold the page back", async () => {
  const page = await session.open();
  let open;
  const gate = new Promise((resolve) => { open = resolve; });
  const held = [];
  await page.route("**/__bridge/invoke", (route) => {
    const { cmd } = route.request().postDataJSON();
    const waits = ["share_get", "chats_get", "shortcuts_get", "saved_list"].includes(cmd);
    const passed = (waits ? gate : Promise.resolve()).then(() => route.continue());
    held.push(passed);
    return passed;
  });
  await page.reload();
  // Well before the page's own five-second patience would show it anyway.
  await page.waitForFunction(() => getComputedStyle(document.body).visibility === "visible", null,
                             { timeout: 3000 });
  assert.equal(await page.locator("#activity .act-row").count(), 12);
  open();
  await Promise.all(held);
  await page.unroute("**/__bridge/invoke");
});

test("Home's look: two feature columns down to the narrowest window, tab and row hovers, row padding", async () => {
  const page = await mainPage();
  await page.setViewportSize({ width: 900, height: 620 });  // the main window's minimum size
  const columns = await page.$$eval(".features .feature", (cards) => new Set(cards.map((c) => c.offsetLeft)).size);
  assert.equal(columns, 2);
  const artifacts = process.env.QUILLFERN_TEST_ARTIFACTS;
  if (artifacts) {
    fs.mkdirSync(artifacts, { recursive: true });
    await page.screenshot({ path: path.join(artifacts, "pages-home-narrowest.png") });
  }
  const background = (selector) => page.$eval(selector, (el) => getComputedStyle(el).backgroundColor);
  await page.hover('.tab[data-tab="settings"]');
  assert.equal(await background('.tab[data-tab="settings"]'), "rgba(255, 255, 255, 0.5)");
  await page.hover("#activity .act-row");
  assert.equal(await background("#activity .act-row"), "rgba(255, 255, 255, 0.6)");
  assert.equal(await page.$eval("#activity .act-row", (el) => getComputedStyle(el).padding), "8px 6px");
  await page.setViewportSize({ width: 1120, height: 760 });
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
  // The entry was 90 s old when the store was written; a slow machine may reach this later.
  assert.match(rows[0].time, /^[1-4] min ago$/);
  rows[0].time = "1 min ago";
  assert.deepEqual(rows.slice(0, 3), [
    { title: "Convert → Image → PNG", time: "1 min ago", show: true, group: "Convert" },
    { title: "Done", time: "yesterday", show: false, group: "Done" },
    { title: "PDF → Merge", time: "2 days ago", show: false, group: "PDF" },
  ]);
  assert.equal(await page.isHidden("#activity-empty"), true);

  // Show reveals the entry's first file in the file manager.
  await page.click("#activity .act-row button");
  const revealed = await until(async () => (await harness.platform()).revealed.at(-1), "a reveal");
  assert.deepEqual(revealed, [path.join(files, "a.png")]);

  // Another window clears the list; the change notice makes the page reload.
  await value("activity_clear");
  await harness.emit("main", "activity-changed", null);
  await page.waitForFunction(() => !document.getElementById("activity-empty").hidden);
  assert.equal(await page.$$eval("#activity .act-row", (rs) => rs.length), 0);
  assert.equal(await page.isHidden("#clear-activity"), true);
});

test("page helpers: relative times, greetings, file kinds and family colours", async () => {
  const page = await mainPage();
  const out = await page.evaluate(async () => {
    const home = await import("/assets/home.js");
    const m = await import("/assets/filetypes.js");
    const t = 1_000_000;
    const names = ["a.JPG", "b.Jpeg", "c.WebM", "d.opus", "e.heif", "archive.tar.gz", "movie.ts",
                   "PDF", "readme", "", "/old.files/readme", "x.7z", "x.flac"];
    return {
      times: [0, 59, 90, 3599, 3600, 36 * 3600, 49 * 3600, -100].map((age) => home.relativeTime(t - age, t)),
      greetings: [0, 4, 5, 11, 12, 17, 18, 23].map(home.greetingFor),
      kinds: names.map(m.fileKind),
      colors: ["photo", "text", "zip"].map(m.kindColor),
      families: ["Convert", "Tools", "PDF", "Video", "Audio", "Organize", "Actions", "", "convert"].map(m.familyColor),
    };
  });
  assert.deepEqual(out.times, ["just now", "just now", "1 min ago", "59 min ago", "1 h ago",
                               "yesterday", "2 days ago", "just now"]);
  assert.deepEqual(out.greetings, ["Good night", "Good night", "Good morning", "Good morning",
                                   "Good afternoon", "Good afternoon", "Good evening", "Good evening"]);
  assert.deepEqual(out.kinds, ["photo", "photo", "video", "sound", "photo", "text", "text", "pdf",
                               "text", "text", "text", "zip", "sound"]);
  assert.deepEqual(out.colors, ["var(--photo)", "var(--text-c)", "var(--zip)"]);
  assert.deepEqual(out.families, ["var(--photo)", "var(--text-c)", "var(--pdf)", "var(--video)",
                                  "var(--sound)", "var(--zip)", "#ffffff", "#ffffff", "#ffffff"]);
});

test("every window's page has the shared palette and both embedded fonts", async () => {
  for (const [page, window] of [["index.html", "main"], ["wheel.html", "wheel"], ["gallery.html", "gallery"]]) {
    const p = await session.open({ page, window });
    const look = await p.evaluate(async () => {
      const root = getComputedStyle(document.documentElement);
      const faces = await Promise.all([
        document.fonts.load('800 24px "Bricolage Grotesque"', "Quillfern"),
        document.fonts.load('700 12px "JetBrains Mono"', "Alt+Q"),
      ]);
      return {
        label: window.__QF__.label,
        palette: ["--photo", "--pdf", "--video", "--sound", "--zip", "--text-c", "--brand-ink"]
          .map((name) => root.getPropertyValue(name).trim()),
        faces: faces.map((list) => list.map((f) => `${f.family} ${f.status}`)),
      };
    });
    assert.deepEqual(look, {
      label: window,
      palette: ["#2fcf7f", "#ff6a4d", "#8b7cf6", "#ffc79a", "#ffd84a", "#22b3c4", "#14231e"],
      faces: [["Bricolage Grotesque loaded"], ["JetBrains Mono loaded"]],
    }, page);
  }
});

test("dropped files reach the Home list once each, unless the Share page shows", async () => {
  const page = await mainPage();
  const chips = () => page.$$eval("#chips .chip", (cs) => cs.map((c) => c.textContent.replace("×", "")));

  await harness.drop("main", "enter", []);
  await page.waitForFunction(() => document.getElementById("drop").classList.contains("hover"));
  await harness.drop("main", "drop", ["/t/a.jpg", "/t/b.pdf", "/t/a.jpg"]);
  await page.waitForFunction(() => !document.getElementById("drop-full").hidden);
  assert.equal(await page.evaluate(() => document.getElementById("drop").classList.contains("hover")), false);
  assert.deepEqual(await chips(), ["a.jpg", "b.pdf"]);

  // While Settings shows, a drop still goes to Home.
  await page.click('.tab[data-tab="settings"]');
  await harness.drop("main", "drop", ["/t/c.png", "/t/b.pdf"]);
  await page.waitForFunction(() => document.querySelectorAll("#chips .chip").length === 3);
  assert.deepEqual(await chips(), ["a.jpg", "b.pdf", "c.png"]);

  // While Share shows, the paths go to the Share page instead.
  await page.evaluate(() => {
    window.shareDrops = [];
    document.addEventListener("share-drop", (e) => window.shareDrops.push(e.detail));
  });
  await page.click('.tab[data-tab="share"]');
  await harness.drop("main", "drop", ["/t/d.mp4"]);
  await page.waitForFunction(() => window.shareDrops.length === 1);
  assert.deepEqual(await page.evaluate(() => window.shareDrops), [["/t/d.mp4"]]);
  assert.deepEqual(await chips(), ["a.jpg", "b.pdf", "c.png"]);

  // Ten files: eight chips and "+ 2 more"; removing one brings the ninth into view.
  await page.click('.tab[data-tab="home"]');
  await harness.drop("main", "drop", ["/t/1.txt", "/t/2.txt", "/t/3.txt", "/t/4.txt", "/t/5.txt", "/t/6.txt", "/t/7.txt"]);
  await page.waitForFunction(() => document.querySelectorAll("#chips .chip").length === 9);
  assert.equal((await chips()).at(-1), "+ 2 more");
  await page.click("#chips .chip:first-child .chip-x");
  assert.deepEqual((await chips()).slice(6), ["5.txt", "6.txt", "+ 1 more"]);

  await page.click("#clear-files");
  assert.equal(await page.isHidden("#drop-full"), true);
  assert.equal(await page.isVisible("#drop-empty"), true);
});

test("Browse adds the chosen files; a cancelled dialog changes nothing", async () => {
  const page = await mainPage();
  await harness.setPlatform({ openFiles: [] });
  const dialogs = (await harness.platform()).dialogs.length;
  await page.click("#browse");
  await until(async () => (await harness.platform()).dialogs.length === dialogs + 1, "the dialog");
  assert.equal(await page.isVisible("#drop-empty"), true);
  await harness.setPlatform({ openFiles: ["/t/x.png", "/t/y.png"] });
  await page.click("#browse");
  await page.waitForFunction(() => document.querySelectorAll("#chips .chip").length === 2);
});

const settingsOf = async () => (await value("settings_get")).settings;

async function settingsPage(options) {
  const page = await mainPage(options);
  await page.click('.tab[data-tab="settings"]');
  await page.waitForFunction(() => document.getElementById("set-wheel").options.length > 0);
  return page;
}

// Waits for the toast to show `text`; answers whether it is marked as an error.
const toast = (page, text) =>
  page.waitForFunction((want) => {
    const t = document.getElementById("settings-toast");
    return !t.hidden && t.textContent === want && { error: t.classList.contains("error") };
  }, text).then(async (v) => (await v.jsonValue()).error);

test("Settings round-trips every control through the stored settings", async () => {
  const page = await settingsPage();
  const before = await settingsOf();
  assert.equal(await page.inputValue("#set-wheel"), before.wheelKey);
  assert.equal(await page.textContent("#tools-status"), "✓ Ready");
  assert.equal(await page.isHidden("#tools-download"), true);

  // The text box first: a reload that lands while it is being typed in would replace the text.
  await page.fill("#set-excluded", "  Notepad.EXE\n\nchrome");
  await page.click("#tab-settings h1");
  await page.waitForFunction(() => document.getElementById("set-excluded").value === "notepad\nchrome");

  await page.selectOption("#set-wheel", "alt+z");
  assert.equal(await toast(page, "Saved"), false);
  await page.waitForFunction(() => document.getElementById("side-wheel-key").textContent === "Alt+Z");
  assert.deepEqual(await page.$$eval(".wheel-key", (ks) => [...new Set(ks.map((k) => k.textContent))]), ["Alt+Z"]);

  await page.selectOption("#set-gallery", "alt+Backquote");
  await page.waitForFunction(() => document.getElementById("side-gallery-key").textContent === "Alt+`");
  await page.click("label:has(#set-record)");
  await page.click("label:has(#set-savecopies)");
  await page.click("label:has(#set-showwindow)");
  await page.selectOption("#set-limit", "1000");

  const expected = {
    wheelKey: "alt+z",
    galleryKey: "alt+Backquote",
    recordClipboard: !before.recordClipboard,
    historyLimit: 1000,
    excludedApps: ["notepad", "chrome"],
    showWindowOnStart: !before.showWindowOnStart,
    saveCopies: !before.saveCopies,
  };
  await until(async () => util.isDeepStrictEqual(await settingsOf(), expected), "the stored settings");

  // Start when you log in goes to the log-in service, not to the settings file.
  await page.click("label:has(#set-autostart)");
  await until(async () => (await harness.platform()).autostart === true, "start at log-in");
  assert.deepEqual(await settingsOf(), expected);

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
    wheel: "alt+z", gallery: "alt+Backquote", record: expected.recordClipboard, copies: expected.saveCopies,
    show: expected.showWindowOnStart, autostart: true, limit: "1000", excluded: "notepad\nchrome",
  });
});

test("Settings: the two Shortcuts lists line up, whichever keys they offer", async () => {
  const page = await settingsPage();
  for (const width of [1100, 760]) {
    await page.setViewportSize({ width, height: 800 });
    const edges = await page.$$eval("#set-wheel, #set-gallery", (lists) => lists.map((l) => {
      const r = l.getBoundingClientRect();
      return { left: r.left, right: r.right };
    }));
    assert.deepEqual(edges[0], edges[1], `at ${width} px`);
  }
});

test("Settings shows a refusal as it comes and then the stored values again", async () => {
  await value("settings_set", { settings: { wheelKey: "alt+Backquote", galleryKey: "alt+v", historyLimit: 100000 } });
  const page = await settingsPage();
  // A clamped limit that is not among the four options is added and selected.
  assert.equal(await page.inputValue("#set-limit"), "5000");
  assert.deepEqual(await page.$$eval("#set-limit option", (os) => os.map((o) => o.value)),
                   ["100", "300", "1000", "3000", "5000"]);

  const loads = await holdCalls(page, "settings_get");
  await page.selectOption("#set-gallery", "alt+Backquote");
  assert.equal(await toast(page, "The wheel and the gallery need different shortcuts"), true);
  await page.waitForFunction(() => document.getElementById("set-gallery").value === "alt+v");
  assert.equal(await page.inputValue("#set-wheel"), "alt+Backquote");
  // The reload after the refusal shows what is stored by the time it reads.
  await value("settings_set", { settings: { wheelKey: "alt+Backquote", galleryKey: "alt+v", historyLimit: 300 } });
  await loads.release();
  await page.waitForFunction(() => document.getElementById("set-limit").value === "300");
  await page.unroute("**/__bridge/invoke");

  // A refused log-in switch shows the service's sentence and keeps the user's position.
  await harness.setPlatform({ autostartError: "The autostart folder is read-only." });
  const was = await page.isChecked("#set-autostart");
  await page.click("label:has(#set-autostart)");
  assert.equal(await toast(page, "The autostart folder is read-only."), true);
  assert.equal(await page.isChecked("#set-autostart"), !was);
  await harness.setPlatform({ autostartError: "" });
});

// Holds the page's calls of `cmd` until released; `sent` lists the arguments of every call.
async function holdCalls(page, cmd) {
  const held = { sent: [], waiting: [] };
  await page.route("**/__bridge/invoke", async (route) => {
    const body = route.request().postDataJSON();
    if (body.cmd !== cmd) return route.continue();
    held.sent.push(body.args);
    await new Promise((release) => held.waiting.push(release));
    await route.continue();
  });
  held.release = async () => {
    await until(async () => held.waiting.length > 0, `a call of ${cmd}`);
    held.waiting.shift()();
  };
  return held;
}

test("Settings: a change made during a refused save is kept, and a load refills the focused box", async () => {
  await value("settings_set", { settings: { wheelKey: "alt+Backquote", galleryKey: "alt+v", recordClipboard: true } });
  const page = await settingsPage();
  const saves = await holdCalls(page, "settings_set");
  await page.selectOption("#set-gallery", "alt+Backquote");
  await until(async () => saves.sent.length === 1, "the refused save");
  await page.click("label:has(#set-record)");  // while the refused save is under way
  await saves.release();
  assert.equal(await toast(page, "The wheel and the gallery need different shortcuts"), true);
  await saves.release();
  assert.equal(await toast(page, "Saved"), false);
  assert.deepEqual(saves.sent.map((a) => [a.settings.galleryKey, a.settings.recordClipboard]),
                   [["alt+Backquote", true], ["alt+v", false]]);
  await until(async () => (await settingsOf()).recordClipboard === false, "the switch's change stored");
  assert.equal((await settingsOf()).galleryKey, "alt+v");
  await page.unroute("**/__bridge/invoke");

  // The box is left (and saved) and entered again before the reload lands: the reload still fills it.
  const loads = await holdCalls(page, "settings_get");
  await page.fill("#set-excluded", "  Notepad.EXE\n\nchrome");
  await page.click("#tab-settings h1");
  await page.focus("#set-excluded");
  await loads.release();
  await page.waitForFunction(() => document.getElementById("set-excluded").value === "notepad\nchrome");
  assert.equal(await page.evaluate(() => document.activeElement.id), "set-excluded");
  await page.unroute("**/__bridge/invoke");
});

test("a stored key that is not offered is kept as it is", async () => {
  await value("settings_set", { settings: { wheelKey: "ctrl+alt+k", galleryKey: "alt+v" } });
  const page = await settingsPage();
  assert.equal(await page.inputValue("#set-wheel"), "ctrl+alt+k");
  assert.equal(await page.textContent("#side-wheel-key"), "ctrl+alt+k");
  assert.deepEqual(await page.$$eval(".wheel-key", (ks) => [...new Set(ks.map((k) => k.textContent))]), ["ctrl+alt+k"]);
  // Saving another control sends the key back unchanged, never an empty one.
  await page.selectOption("#set-limit", "300");
  assert.equal(await toast(page, "Saved"), false);
  assert.equal((await settingsOf()).wheelKey, "ctrl+alt+k");
});

test("clearing recent copies needs a second click within 3 seconds", async () => {
  const page = await mainPage({ clock: true });
  await page.click('.tab[data-tab="settings"]');
  // The clipboard history answers clip_clear once its area is built; until then the page shows nothing.
  const clears = (await harness.invoke("clip_clear")).ok;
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
  if (clears) assert.equal(await toast(page, "Recent copies cleared"), false);
});

test("Open crash log puts its answer in the status line", async () => {
  const status = async (page) => {
    await page.evaluate(() => { document.getElementById("crash-status").textContent = ""; });
    await page.click("#open-crash");
    await page.waitForFunction(() => document.getElementById("crash-status").textContent !== "");
    return page.textContent("#crash-status");
  };
  const page = await settingsPage();
  const log = path.join(harness.dirs.app, "crash.log");
  fs.rmSync(log, { force: true });
  assert.equal(await status(page), "No problems have been recorded.");
  fs.writeFileSync(log, "a crash\n");
  try {
    assert.equal(await status(page), "Opened. Send crash.log to whoever is helping you.");
    assert.deepEqual((await harness.platform()).revealed.at(-1), [log]);
  } finally {
    fs.rmSync(log, { force: true });
  }
});

// Drawn without a GPU, a blur is worked out again for every frame of the window: the page draws
// its blobs as gradients everywhere, and leaves out the glass's backdrop blur only there.
test("the look has no blur redrawn with each frame where no GPU draws the window", async () => {
  const look = (page) => page.evaluate(() => {
    const all = [...document.querySelectorAll("*")];
    return {
      software: document.documentElement.classList.contains("software"),
      filtered: all.filter((e) => getComputedStyle(e).filter !== "none").map((e) => e.className),
      backdrops: [...new Set(all.map((e) => getComputedStyle(e).backdropFilter).filter((f) => f !== "none"))],
      blobs: [...document.querySelectorAll(".blob")].map((b) => getComputedStyle(b, "::before").backgroundImage.slice(0, 16)),
    };
  });
  const gradients = Array(4).fill("radial-gradient(");
  assert.deepEqual(await look(await session.open({ page: "index.html?software" })),
                   { software: true, filtered: [], backdrops: [], blobs: gradients });
  assert.deepEqual(await look(await session.open()),
                   { software: false, filtered: [], backdrops: ["blur(22px) saturate(1.5)"], blobs: gradients });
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
    }
});
