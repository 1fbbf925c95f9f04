// The Shortcuts page in headless Chromium against the real dispatcher (page harness): the
// built-in keys, making, changing and deleting shortcuts of each kind, the key recorder, the
// command's refusals in the editor and the sidebar rows.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { mainPageSession } from "./main_page.mjs";

const note = (id, name, text) => ({ id, name, text, kind: "text", image: null, path: null, thumb: null, size: null });

const session = mainPageSession((dirs) => {
  fs.mkdirSync(dirs.app, { recursive: true });
  fs.writeFileSync(path.join(dirs.app, "snippets.json"),
    JSON.stringify([note(4, "Sign-off", "Bye {date}"), note(9, "", "untitled")]));
});
const value = (cmd, args) => session.value(cmd, args);
const builtins = [
  { id: "chats", keys: "alt+KeyC", kind: "open", target: "quillfern:chats", label: "Open Chats" },
  { id: "share", keys: "alt+KeyS", kind: "open", target: "quillfern:share", label: "Send to or from your phone" },
];

async function shortcutsPage(options = {}) {
  await value("shortcuts_save", { list: options.list || builtins });
  const page = await session.open(options);
  await page.click('.tab[data-tab="shortcuts"]');
  await page.waitForSelector("#sc-list");
  return page;
}

const texts = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent));
const stored = async () => (await value("shortcuts_get")).list;

// Clicks the recorder and presses one combination, modifiers first.
async function record(page, ...keys) {
  await page.click("#sc-recorder");
  for (const k of keys) await page.keyboard.down(k);
  for (const k of keys.reverse()) await page.keyboard.up(k);
}

test("the page lists the built-in keys and the stored shortcuts, and the sidebar its rows", async () => {
  const page = await shortcutsPage();
  assert.equal(await page.textContent("#tab-shortcuts h1"), "Shortcuts");
  assert.deepEqual(await texts(page, "#sc-builtin .sc-row kbd"), ["Alt", "Q", "Alt", "V"]);
  assert.deepEqual(await texts(page, "#sc-list .sc-label"), ["Open Chats", "Send to or from your phone"]);
  assert.deepEqual(await texts(page, "#sc-list .sc-line"), ["Opens Chats", "Opens Share"]);
  assert.deepEqual(await texts(page, "#sc-list .sc-row .sc-caps"), ["Alt+C", "Alt+S"]);
  assert.deepEqual(await texts(page, "#side-custom .key-row"), ["Alt+Cchats", "Alt+Ssend to or from your phone"]);
  assert.equal(await page.getAttribute("#side-custom .key-row >> nth=1", "title"), "Opens Share");
  assert.equal(await page.isHidden("#sc-editor"), true);

  await page.click("#sc-settings");
  assert.equal(await page.isVisible("#tab-settings"), true);
  await page.click("#side-all");
  assert.equal(await page.isVisible("#tab-shortcuts"), true);

  const dir = process.env.QUILLFERN_TEST_ARTIFACTS;
  if (dir) {
    fs.mkdirSync(dir, { recursive: true });
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.screenshot({ path: path.join(dir, `pages-shortcuts-list-${scheme}.png`) });
      await page.click("#sc-new");
      await page.click(".sc-option >> text=Convert → Image → JPG");
      await page.screenshot({ path: path.join(dir, `pages-shortcuts-editor-${scheme}.png`) });
      await page.click("#sc-cancel");
    }
  }
});

test("a new action shortcut: search, recorder, save; the page's own checks come first", async () => {
  const page = await shortcutsPage({ list: [] });
  assert.deepEqual(await texts(page, "#sc-list"), ["None yet. Make one with + New shortcut."]);
  assert.equal(await page.isHidden("#side-custom"), true);
  await page.click("#sc-new");
  assert.equal(await page.textContent(".sc-editor-title"), "New shortcut");
  assert.equal(await page.textContent("#sc-save"), "Make shortcut");
  await page.click("#sc-save");
  assert.equal(await page.textContent("#sc-error"), "Choose what it should do (step 2).");

  await page.fill("#sc-search", "jpg");
  const found = await texts(page, "#sc-actions .sc-option");
  assert.ok(found.length > 0 && found.every((t) => t.toLowerCase().includes("jpg")), found.join());
  await page.click(".sc-option >> text=Convert → Image → JPG");
  assert.equal(await page.inputValue("#sc-name"), "Image JPG");
  assert.equal(await page.getAttribute(".sc-option.chosen", "class"), "sc-option chosen");
  await page.click("#sc-save");
  assert.equal(await page.textContent("#sc-error"), "Press the keys you want (step 3).");

  // A key alone is refused and listening goes on; Escape stops without keys.
  await page.click("#sc-recorder");
  await page.keyboard.press("c");
  assert.equal(await page.textContent("#sc-error"),
    "Hold Ctrl, Alt, Shift or Win with it, so it doesn't get in the way of typing.");
  await page.keyboard.down("Control");
  assert.equal(await page.textContent("#sc-recorder"), "Ctrl + …");
  await page.keyboard.up("Control");
  await page.keyboard.press("Escape");
  assert.equal(await page.textContent("#sc-recorder"), "Click, then press your keys");

  // The command's refusal is shown as it comes, and the editor stays.
  await record(page, "Alt", "q");
  assert.equal(await page.textContent("#sc-recorder"), "Alt+Q");
  await page.click("#sc-save");
  await page.waitForSelector("#sc-error >> text=Alt+Q is already used for the wheel");
  assert.equal(await page.isVisible("#sc-editor"), true);

  await record(page, "Control", "Shift", "1");
  assert.equal(await page.textContent("#sc-recorder"), "Ctrl+Shift+1");
  await page.click("#sc-save");
  await page.waitForSelector("#sc-list .sc-row");
  assert.equal(await page.isHidden("#sc-editor"), true);
  const [made] = await stored();
  assert.match(made.id, /^sc-[0-9a-z]+$/);
  assert.deepEqual({ ...made, id: "" },
    { id: "", keys: "ctrl+shift+Digit1", kind: "action", target: "fmt:jpg", label: "Image JPG" });
  assert.deepEqual(await texts(page, "#sc-list .sc-line"),
    ["Does Convert → Image → JPG to the files selected in the file manager"]);
  assert.deepEqual(await texts(page, "#side-custom .key-row"), ["Ctrl+Shift+1image jpg"]);
});

test("open and paste shortcuts get their labels; changing and deleting", async () => {
  const page = await shortcutsPage({ list: [] });
  await page.click("#sc-new");
  await page.click('.sc-kind[data-kind="open"]');
  assert.equal(await page.textContent("#sc-editor .sc-step-head >> nth=1"), "2Open what?");
  await page.fill("#sc-target", "/home/me/Plans/");
  assert.equal(await page.inputValue("#sc-name"), "Open Plans");
  await page.fill("#sc-target", "https://example.org/");
  assert.equal(await page.inputValue("#sc-name"), "Open example.org");
  // A chip, then an empty name: the description becomes the label.
  await page.click(".sc-chip >> text=The gallery (Alt+V)");
  assert.equal(await page.inputValue("#sc-name"), "Open The gallery");
  assert.equal(await page.inputValue("#sc-target"), "");
  await page.click(".sc-chip >> text=Chats");
  await page.fill("#sc-name", "  ");
  await record(page, "Alt", "F5");
  await page.click("#sc-save");
  await page.waitForSelector("#sc-editor", { state: "hidden" });
  assert.deepEqual((await stored()).map((r) => [r.keys, r.target, r.label]), [["alt+F5", "quillfern:chats", "Opens Chats"]]);

  // A note without a name is offered as "Untitled note"; choosing a kind again empties the choice.
  await page.click("#sc-new");
  await page.click('.sc-kind[data-kind="paste"]');
  assert.deepEqual(await texts(page, "#sc-editor .sc-option"), ["Untitled note", "Sign-off"]);
  await page.click(".sc-option >> text=Untitled note");
  assert.equal(await page.inputValue("#sc-name"), 'Type ""');
  await page.click('.sc-kind[data-kind="paste"]');
  assert.equal(await page.inputValue("#sc-name"), 'Type ""');
  await page.click('.sc-kind[data-kind="action"]');
  await page.click('.sc-kind[data-kind="paste"]');
  assert.equal(await page.inputValue("#sc-name"), "");
  await page.click(".sc-option >> text=Sign-off");
  await record(page, "Alt", "n");
  await page.click("#sc-save");
  await page.waitForFunction(() => document.querySelectorAll("#sc-list .sc-row").length === 2);
  assert.deepEqual(await texts(page, "#sc-list .sc-line"), ["Opens Chats", 'Types your note "Sign-off"']);

  // Change keeps the record's place and id.
  await page.click("#sc-list .sc-row >> nth=0 >> text=Change");
  assert.equal(await page.textContent(".sc-editor-title"), "Change shortcut");
  assert.equal(await page.textContent("#sc-save"), "Save");
  await page.fill("#sc-name", "Chats!");
  await page.click("#sc-save");
  await page.waitForSelector("#sc-list >> text=Chats!");
  const list = await stored();
  assert.deepEqual(list.map((r) => r.label), ["Chats!", 'Type "Sign-off"']);
  assert.equal(list[1].target, "4");

  await page.click("#sc-list .sc-row >> nth=0 >> text=Delete");
  await page.waitForFunction(() => document.querySelectorAll("#sc-list .sc-row").length === 1);
  assert.deepEqual((await stored()).map((r) => r.label), ['Type "Sign-off"']);
});

test("the sidebar shows at most four of your shortcuts", async () => {
  const list = ["A", "B", "C", "D", "E"].map((k) => ({ id: k, keys: `alt+Key${k}`, kind: "open", target: `quillfern:${k}`, label: `Open ${k}` }));
  const page = await shortcutsPage({ list });
  assert.deepEqual(await texts(page, "#side-custom kbd"), ["Alt+A", "Alt+B", "Alt+C", "Alt+D"]);
  assert.equal(await page.locator("#sc-list .sc-row").count(), 5);
});
