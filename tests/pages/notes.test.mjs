// The main window's Notes page in headless Chromium against the real dispatcher: the list of
// notes by name, editing with fill-ins and Ctrl+S, the two-click delete, reloads on
// "saved-changed", and screenshots light and dark.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { mainPageSession, until } from "./main_page.mjs";

const session = mainPageSession((dirs) => {
  fs.mkdirSync(dirs.app, { recursive: true });
  fs.writeFileSync(path.join(dirs.app, "settings.json"), JSON.stringify({ galleryKey: "ctrl+alt+v" }));
  fs.writeFileSync(path.join(dirs.app, "snippets.json"), JSON.stringify([
    { id: 1, name: "Zeta reply", text: "Thanks, {weekday}!\r\nSecond line", kind: "text" },
    { id: 2, name: "Saved file", text: "", kind: "file", path: dirs.app },
    { id: 3, name: "address", text: "12 Elm Street, a line long enough to be cut short with an ellipsis at the edge", kind: "text" },
  ]));
  // Video tools in place, so that settings_get answers at once instead of probing ffmpeg.
  fs.mkdirSync(path.join(dirs.app, "tools"));
  fs.writeFileSync(path.join(dirs.app, "tools", "ffmpeg"), "");
});

async function notesPage(options = {}) {
  const page = await session.open(options);
  await page.click('.tab[data-tab="snippets"]');
  await page.waitForSelector("#sn-list .sn-entry");
  return page;
}

const entries = (page) =>
  page.$$eval("#sn-list .sn-entry", (all) => all.map((e) => ({
    name: e.querySelector("b").textContent,
    line: e.querySelector(".sn-line").textContent,
    selected: e.classList.contains("selected"),
  })));

const saved = async () => (await session.value("saved_list")).filter((i) => i.kind === "text");

test("lists text notes by name, edits them with fill-ins and saves with Ctrl+S", async () => {
  const page = await notesPage();
  assert.equal(await page.textContent("#tab-snippets h1"), "Notes & snippets");
  assert.equal(await page.textContent("#tab-snippets .gallery-key"), "Ctrl+Alt+V");
  assert.deepEqual(await entries(page), [
    { name: "address", line: "12 Elm Street, a line long enough to be cut short with an ellipsis at the edge", selected: false },
    { name: "Zeta reply", line: "Thanks, {weekday}!", selected: false },
  ]);
  assert.equal(await page.isHidden("#sn-delete"), true);

  // Choosing a note fills the editor and puts the cursor in the text.
  await page.click("#sn-list .sn-entry:nth-child(2)");
  assert.equal(await page.inputValue("#sn-name"), "Zeta reply");
  assert.equal(await page.inputValue("#sn-text"), "Thanks, {weekday}!\r\nSecond line".replace("\r\n", "\n"));
  assert.equal(await page.evaluate(() => document.activeElement.id), "sn-text");
  assert.equal((await entries(page))[1].selected, true);
  assert.equal(await page.isVisible("#sn-delete"), true);

  // A fill-in replaces the selection, the cursor after it; Ctrl+S saves in place.
  await page.evaluate(() => document.getElementById("sn-text").setSelectionRange(0, 6));
  await page.click('#sn-insert button[data-token="{date}"]');
  assert.equal(await page.evaluate(() => {
    const t = document.getElementById("sn-text");
    return [t.value.slice(0, t.selectionStart), document.activeElement.id];
  }).then(([before, focused]) => `${before}|${focused}`), "{date}|sn-text");
  await page.keyboard.press("Control+s");
  await page.waitForFunction(() => document.getElementById("sn-status").textContent === "Saved ✓");
  const zeta = (await saved()).find((n) => n.id === 1);
  assert.equal(zeta.text, "{date}, {weekday}!\nSecond line");

  // A new note: the fields clear, the name takes the cursor; a blank text is refused.
  await page.click("#sn-new");
  assert.equal(await page.inputValue("#sn-name"), "");
  assert.equal(await page.evaluate(() => document.activeElement.id), "sn-name");
  assert.equal(await page.isHidden("#sn-delete"), true);
  await page.fill("#sn-name", "Blank");
  await page.click("#sn-save");
  await page.waitForFunction(() => document.getElementById("sn-status").textContent === "A snippet needs some text");
  assert.equal(await page.evaluate(() => document.getElementById("sn-status").classList.contains("error")), true);
  await page.fill("#sn-name", "");
  await page.fill("#sn-text", "  Bank details\nIBAN");
  await page.click('#sn-insert button[data-token="{clipboard}"]');
  await page.click("#sn-save");
  await page.waitForFunction(() => document.getElementById("sn-status").textContent === "Saved ✓");
  const made = (await saved()).find((n) => n.name === "Bank details");
  assert.equal(made.text, "  Bank details\nIBAN{clipboard}");
  await page.waitForFunction(() => document.querySelector("#sn-list .sn-entry.selected b")?.textContent === "Bank details");

  // Save answers before the list is written: a write that fails shows in the status line.
  const file = path.join(session.harness.dirs.app, "snippets.json");
  await until(() => fs.existsSync(file) && fs.readFileSync(file, "utf8").includes("IBAN{clipboard}"), "the note written");
  fs.rmSync(file);
  fs.mkdirSync(file);  // the file's name is taken by a folder
  try {
    await page.fill("#sn-text", "  Bank details\nIBAN 2");
    await page.click("#sn-save");
    await page.waitForFunction(() => document.getElementById("sn-status").textContent === "Is a directory (os error 21)");
    assert.equal(await page.evaluate(() => document.getElementById("sn-status").classList.contains("error")), true);
  } finally {
    fs.rmdirSync(file);
  }
  await page.click("#sn-save");
  await page.waitForFunction(() => document.getElementById("sn-status").textContent === "Saved ✓");
  await until(() => fs.existsSync(file) && fs.readFileSync(file, "utf8").includes("IBAN 2"), "the next write catching up");
});

test("the page's key cap shows the stored key when its script runs after the keys were read", async () => {
  const page = await session.open({
    beforeLoad: (p) => p.route("**/assets/notes.js", async (route) => {
      await p.waitForFunction(() => document.getElementById("side-gallery-key")?.textContent === "Ctrl+Alt+V");
      await route.continue();
    }),
  });
  await page.waitForSelector("#tab-snippets .gallery-key", { state: "attached" });
  assert.equal(await page.textContent("#tab-snippets .gallery-key"), "Ctrl+Alt+V");
});

test("Delete asks for a second click, and the list follows saved-changed", async () => {
  const page = await notesPage();
  // A note made elsewhere (the gallery's editor) shows up; the editor keeps what it holds.
  await page.click("#sn-list .sn-entry:first-child");
  const before = await page.inputValue("#sn-text");
  await session.value("saved_note", { id: null, name: "From the gallery", text: "hi" });
  await page.waitForFunction(() => [...document.querySelectorAll("#sn-list b")].some((b) => b.textContent === "From the gallery"));
  assert.equal(await page.inputValue("#sn-text"), before);

  const count = (await saved()).length;
  const selectedName = await page.inputValue("#sn-name");
  await page.click("#sn-delete");
  assert.equal(await page.textContent("#sn-delete"), "Click again to delete");
  assert.equal((await saved()).length, count, "the first click deletes nothing");
  await page.click("#sn-delete");
  await page.waitForFunction((name) => ![...document.querySelectorAll("#sn-list b")].some((b) => b.textContent === name), selectedName);
  assert.equal((await saved()).length, count - 1);
  assert.equal(await page.inputValue("#sn-name"), "");
  assert.equal(await page.isHidden("#sn-delete"), true);

  // A note chosen while a delete is on its way stays in the editor.
  let release, heard;
  const released = new Promise((r) => { release = r; });
  const asked = new Promise((r) => { heard = r; });
  await page.route("**/__bridge/invoke", async (route) => {
    if (route.request().postDataJSON().cmd !== "saved_delete") return route.fallback();
    heard();
    const response = await route.fetch();
    await released;
    await route.fulfill({ response });
  });
  await page.click("#sn-list .sn-entry:first-child");
  const deleted = await page.inputValue("#sn-name");
  await page.click("#sn-delete");
  await page.click("#sn-delete");
  await asked;
  await page.click("#sn-list .sn-entry:last-child");
  const chosen = await page.inputValue("#sn-name");
  await page.fill("#sn-text", "being edited");
  const finished = page.waitForEvent("requestfinished", (r) => r.url().includes("/__bridge/invoke") && r.postDataJSON().cmd === "saved_delete");
  release();
  await finished;
  await page.unroute("**/__bridge/invoke");
  await page.waitForFunction((name) => ![...document.querySelectorAll("#sn-list b")].some((b) => b.textContent === name), deleted);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
  assert.equal(await page.inputValue("#sn-name"), chosen);
  assert.equal(await page.inputValue("#sn-text"), "being edited");

  // A first click that isn't followed within 3 s is forgotten.
  await page.click("#sn-list .sn-entry:first-child");
  await page.click("#sn-delete");
  await page.waitForFunction(() => document.getElementById("sn-delete").textContent === "Delete", null, { timeout: 5000 });
});

// Sends `count` saved-changed events to the main window, then waits until the page heard them all.
async function burst(page, count) {
  await page.evaluate(() => {
    window.burstHeard = false;
    return window.__QF__.listen("page-test-burst-end", () => { window.burstHeard = true; });
  });
  for (let i = 0; i < count; i++) await session.harness.emit("main", "saved-changed");
  await session.harness.emit("main", "page-test-burst-end");
  await page.waitForFunction(() => window.burstHeard);
}

test("saved-changed loads the list only where it can be seen, and a burst loads it at most twice", async () => {
  const page = await session.open();
  await page.waitForSelector("#sn-list .sn-entry", { state: "attached" });
  let loads = 0;
  let release = null;
  const released = new Promise((r) => { release = r; });
  let held = false;
  await page.route("**/__bridge/invoke", async (route) => {
    if (route.request().postDataJSON().cmd !== "saved_notes") return route.fallback();
    loads++;
    if (held) return route.fallback();
    // The first load is held, so the burst below comes while it runs.
    held = true;
    const response = await route.fetch();
    await released;
    await route.fulfill({ response });
  });
  const names = () => page.$$eval("#sn-list b", (all) => all.map((b) => b.textContent));

  // Home is shown: a change made meanwhile only marks the notes stale.
  await session.value("saved_note", { id: null, name: "Made unseen", text: "while Home showed" });
  await burst(page, 20);
  assert.equal(loads, 0);
  await page.click('.tab[data-tab="snippets"]');
  await until(() => loads === 1, "the load on showing the page");
  // Everything that comes while that load runs folds into one more.
  await burst(page, 50);
  release();
  await page.waitForFunction(() => [...document.querySelectorAll("#sn-list b")].some((b) => b.textContent === "Made unseen"));
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  assert.equal(loads, 2);

  // A hidden window only notes the change, and loads once shown.
  await page.evaluate(() => Object.defineProperty(document, "hidden", { configurable: true, get: () => true }));
  await session.value("saved_note", { id: null, name: "Made hidden", text: "while the window was hidden" });
  await burst(page, 20);
  assert.equal(loads, 2);
  await page.evaluate(() => {
    delete document.hidden;
    document.dispatchEvent(new Event("visibilitychange"));
  });
  await until(async () => (await names()).includes("Made hidden"), "the note made while hidden");
  assert.equal(loads, 3);
  await page.unroute("**/__bridge/invoke");
});

// A year of kept copies: thousands of notes beside file items.
const NOTES = 4000;
const big = mainPageSession((dirs) => {
  fs.mkdirSync(dirs.app, { recursive: true });
  fs.mkdirSync(path.join(dirs.app, "tools"));
  fs.writeFileSync(path.join(dirs.app, "tools", "ffmpeg"), "");
  const items = [];
  for (let i = 1; i <= NOTES; i++) {
    items.push({ id: i, name: `Note ${String(i).padStart(4, "0")}`, text: `kept copy ${i}\nmore`, kind: "text" });
    if (i % 4 === 0) items.push({ id: NOTES + i, name: `file ${i}`, text: "", kind: "file", path: dirs.app });
  }
  fs.writeFileSync(path.join(dirs.app, "snippets.json"), JSON.stringify(items));
});

async function bigNotes() {
  const page = await big.open();
  await page.click('.tab[data-tab="snippets"]');
  await page.waitForSelector("#sn-list .sn-entry");
  return page;
}

const shownNames = (page) => page.$$eval("#sn-list .sn-entry b", (all) => all.map((b) => b.textContent));

// Counts the list's changes from now on, each with the id of the entry it touched.
const watchList = (page) => page.evaluate(() => {
  window.listChanges = [];
  new MutationObserver((records) => {
    for (const r of records) {
      const node = r.target.nodeType === 1 ? r.target : r.target.parentElement;
      window.listChanges.push(node.closest(".sn-entry")?.dataset.id ?? `${r.type} of ${node.id || node.className}`);
    }
  }).observe(document.getElementById("sn-list"), { childList: true, subtree: true, characterData: true, attributes: true });
});

// Resolves once the page has had a notes slice answered after this call, and a frame drawn.
async function nextNotesLoad(page) {
  let answered;
  const done = new Promise((r) => { answered = r; });
  await page.route("**/__bridge/invoke", async (route) => {
    if (route.request().postDataJSON().cmd !== "saved_notes") return route.fallback();
    const response = await route.fetch();
    await route.fulfill({ response });
    answered();
  });
  return async () => {
    await done;
    await page.unroute("**/__bridge/invoke");
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 100))));
  };
}

test("with thousands of notes the list holds only notes in view, and a change redraws only its entry", async () => {
  const page = await bigNotes();
  const first = await shownNames(page);
  assert.ok(first.length > 5 && first.length < 60, `${first.length} entries drawn`);
  assert.equal(first[0], "Note 0001");
  assert.ok(first.every((n) => n.startsWith("Note ")), "files are not notes");

  // Scrolled halfway, the notes there come in.
  await page.evaluate(() => { const l = document.getElementById("sn-list"); l.scrollTop = l.scrollHeight / 2; });
  await page.waitForFunction(() => [...document.querySelectorAll("#sn-list b")].some((b) => b.textContent === "Note 2000"));
  assert.ok((await shownNames(page)).length < 60);
  await page.evaluate(() => { document.getElementById("sn-list").scrollTop = 0; });
  await page.waitForFunction(() => document.querySelector("#sn-list .sn-entry b")?.textContent === "Note 0001");

  // A change of the saved items that touches no note redraws nothing.
  await watchList(page);
  let loaded = await nextNotesLoad(page);
  await big.value("saved_delete", { id: NOTES + 4 });
  await loaded();
  assert.deepEqual(await page.evaluate(() => window.listChanges), []);

  // A changed note redraws its entry, and nothing else.
  loaded = await nextNotesLoad(page);
  await big.value("saved_note", { id: 3, name: "Note 0003 renamed", text: "new text" });
  await loaded();
  await page.waitForFunction(() => [...document.querySelectorAll("#sn-list b")].some((b) => b.textContent === "Note 0003 renamed"));
  const touched = new Set(await page.evaluate(() => window.listChanges));
  assert.deepEqual([...touched], ["3"]);
});

// Sends saved-changed events (and changes a note far from view) until `stop` is set.
async function changesMeanwhile(state) {
  for (let i = 0; !state.stop; i++) {
    if (i % 5 === 0) await big.value("saved_note", { id: 3000, name: "Note 3000", text: `changed ${i}` });
    else await big.harness.emit("main", "saved-changed");
    await new Promise((r) => setTimeout(r, 30));
  }
}

test("text typed at 20 ms a key while the saved items change is stored as typed", async () => {
  const page = await bigNotes();
  const state = { stop: false };
  const changing = changesMeanwhile(state);
  try {
    for (const [n, body] of [["d1 note", "one"], ["d2 note", "two\nlines"]]) {
      await page.click("#sn-new");
      await page.keyboard.type(n, { delay: 20 });
      await page.click("#sn-text");
      await page.keyboard.type(body, { delay: 20 });
      await page.keyboard.press("Control+s");
      await page.waitForFunction(() => document.getElementById("sn-status").textContent === "Saved ✓");
    }
    // A save still unanswered when another note is started doesn't take that note over.
    let release, heard;
    const released = new Promise((r) => { release = r; });
    const asked = new Promise((r) => { heard = r; });
    await page.route("**/__bridge/invoke", async (route) => {
      if (route.request().postDataJSON().cmd !== "saved_note") return route.fallback();
      heard();
      const response = await route.fetch();
      await released;
      await route.fulfill({ response });
    });
    await page.click("#sn-new");
    await page.keyboard.type("d3 note", { delay: 20 });
    await page.click("#sn-text");
    await page.keyboard.type("three", { delay: 20 });
    await page.keyboard.press("Control+s");
    await asked;
    await page.click("#sn-new");
    await page.keyboard.type("d4 note", { delay: 20 });
    await page.click("#sn-text");
    await page.keyboard.type("four", { delay: 20 });
    // The answer comes in before the next save (the page settles on it either way).
    const finished = page.waitForEvent("requestfinished", (r) => r.url().includes("/__bridge/invoke") && r.postDataJSON().cmd === "saved_note");
    release();
    await finished;
    await page.unroute("**/__bridge/invoke");
    await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
    await page.keyboard.press("Control+s");
    await until(async () => (await big.value("saved_list")).some((i) => i.name === "d4 note"), "the fourth note");
  } finally {
    state.stop = true;
    await changing;
  }
  const made = (await big.value("saved_list")).filter((i) => /^d\d note$/.test(i.name))
    .map((i) => [i.name, i.text]).sort();
  assert.deepEqual(made, [["d1 note", "one"], ["d2 note", "two\nlines"], ["d3 note", "three"], ["d4 note", "four"]]);
});

test("screenshots of the Notes page, light and dark", async () => {
  const dir = process.env.QUILLFERN_TEST_ARTIFACTS;
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  for (const scheme of ["light", "dark"]) {
    const page = await notesPage({ colorScheme: scheme });
    await page.click("#sn-list .sn-entry:first-child");
    await page.screenshot({ path: path.join(dir, `pages-notes-${scheme}.png`) });
  }
});
