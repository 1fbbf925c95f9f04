// The Chats page in headless Chromium against the real dispatcher (page harness): adding chats
// from the catalog and by address, workspaces, to-dos, unread counts, waiting files, removing.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { mainPageSession, until, holdAnswer } from "./main_page.mjs";

let files;
const session = mainPageSession((dirs) => {
  files = path.join(dirs.root, "files");
  fs.mkdirSync(files);
  fs.writeFileSync(path.join(files, "notes.txt"), "hello");
  fs.writeFileSync(path.join(files, "report.pdf"), "%PDF-1.4");
});
const value = (cmd, args) => session.value(cmd, args);
const emptyConfig = { services: [], workspaces: [], workspace: null, current: null, todos: [], showTodos: false };

async function chatsPage(options = {}) {
  await value("chats_save", { config: options.config || emptyConfig });
  const page = await session.open(options);
  await page.click('.tab[data-tab="chats"]');
  await page.waitForSelector("#chat-panel:not([hidden])");
  return page;
}

const texts = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent));
// A frame and a moment for an answer that reached the page to be drawn.
const settled = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50))));
const stored = async () => (await value("chats_get")).config;

test("an empty configuration offers the catalog, and one click adds a chat", async () => {
  const page = await chatsPage();
  assert.deepEqual(await texts(page, "#ws button"), ["All", "+"]);
  assert.deepEqual(await texts(page, "#rail button"), ["+"]);
  assert.equal(await page.textContent("#chat-name"), "Add a chat");
  assert.equal(await page.isHidden("#chat-actions"), true);
  assert.deepEqual(await texts(page, ".catalog-item"),
    ["WhatsApp", "Messenger", "Instagram", "Discord", "Slack", "Gmail", "Outlook"]);
  assert.equal(await page.$("#chat-panel >> text=Done"), null);

  await page.click(".catalog-item >> text=Slack");
  await until(async () => (await stored()).services.length === 1, "the chat to be stored");
  const config = await stored();
  assert.match(config.services[0].id, /^slack-[a-z0-9]{1,6}$/);
  assert.equal(config.services[0].kind, "slack");
  assert.equal(config.current, config.services[0].id);
  await page.waitForSelector("#chat-panel >> text=Open Slack");
  assert.deepEqual(await texts(page, "#rail .chat-tile:not(.add)"), ["SL"]);
  assert.equal(await page.isVisible("#chat-actions"), true);

  // Opening it builds its window (recorded by the headless desktop).
  await page.click("#chat-panel >> text=Open Slack");
  await until(async () => (await session.harness.platform()).chatWindows.length === 1, "the chat window");
});

test("a custom address without a scheme gets https and the host as its name", async () => {
  const page = await chatsPage();
  await page.fill(".custom-chat input >> nth=1", "chat.example.org/team");
  await page.click(".custom-chat >> text=Add");
  await until(async () => (await stored()).services.length === 1, "the chat to be stored");
  const [chat] = (await stored()).services;
  assert.equal(chat.url, "https://chat.example.org/team");
  assert.equal(chat.name, "chat.example.org");
  assert.equal(chat.kind, "custom");
  assert.match(chat.id, /^custom-/);
  // The page redraws once its save is answered, a moment after the file is written.
  await page.waitForFunction(() => document.querySelectorAll("#rail .chat-tile:not(.add)").length === 1);
  assert.deepEqual(await texts(page, "#rail .chat-tile:not(.add)"), ["CH"]);
});

test("a refused save shows its sentence in an alert", async () => {
  const page = await chatsPage();
  await page.fill(".custom-chat input >> nth=0", "Broken");
  await page.fill(".custom-chat input >> nth=1", "a b.example.org");
  await page.click(".custom-chat >> text=Add");
  await until(async () => (await session.harness.platform()).messages.length > 0, "the alert");
  const messages = (await session.harness.platform()).messages;
  assert.equal(messages.at(-1).text, "\"https://a b.example.org\" isn't a web address");
  assert.deepEqual((await stored()).services, []);
});

test("workspaces group chats, and deleting the shown one shows every chat again", async () => {
  const config = {
    ...emptyConfig,
    services: [
      { id: "a-1", kind: "custom", name: "Work chat", url: "https://a.example.com/" },
      { id: "b-1", kind: "custom", name: "Family", url: "https://b.example.com/" },
    ],
    current: "b-1",
  };
  const page = await chatsPage({ config });
  assert.deepEqual(await texts(page, "#rail .chat-tile:not(.add)"), ["WC", "FA"]);
  await page.click("#ws >> text=+");
  await page.fill("#chat-panel input", "Home");
  await page.click("#chat-panel >> text=Make workspace");
  await until(async () => (await stored()).workspaces.length === 1, "the workspace");
  const ws = (await stored()).workspaces[0];
  assert.deepEqual(ws.services, ["b-1"]);
  assert.equal((await stored()).workspace, ws.id);
  await page.waitForSelector("#ws button.on >> text=Home");
  await page.click("#chat-panel >> text=Done");
  assert.deepEqual(await texts(page, "#rail .chat-tile:not(.add)"), ["FA"]);

  await page.click("#ws >> text=+");
  await page.click(".ws-row >> text=Delete");
  await until(async () => (await stored()).workspaces.length === 0, "the deletion");
  assert.equal((await stored()).workspace, null);
  await page.waitForFunction(() => document.querySelectorAll("#ws button").length === 2);
  assert.deepEqual(await texts(page, "#ws button"), ["All", "+"]);
  assert.equal(await page.textContent("#ws button.on"), "All");
});

test("a late answer that draws the workspaces panel again keeps the name being typed", async () => {
  const config = {
    ...emptyConfig,
    services: [{ id: "b-1", kind: "custom", name: "Family", url: "https://b.example.com/" }],
    current: "b-1",
  };
  const page = await chatsPage({ config });
  await page.click("#ws >> text=+");
  await page.fill("#chat-panel input", "Home");
  // The page is shown again, and its answer arrives while the name is in the field.
  const field = await page.$("#chat-panel input");
  await page.evaluate(() => document.dispatchEvent(new CustomEvent("page-shown", { detail: "chats" })));
  await page.waitForFunction((old) => !old.isConnected, field);
  assert.equal(await page.inputValue("#chat-panel input"), "Home");
  await page.click("#chat-panel >> text=Make workspace");
  await until(async () => (await stored()).workspaces.length === 1, "the workspace");
  assert.equal((await stored()).workspaces[0].name, "Home");
  await page.waitForFunction(() => document.querySelector("#ws button.on")?.textContent === "Home");
  // The field for the next workspace's name is empty again.
  assert.equal(await page.$$eval("#chat-panel input", (fields) => fields.at(-1).value), "");
});

test("unread counts reach the tiles, the card, the workspace bar and the sidebar badge", async () => {
  const config = {
    ...emptyConfig,
    services: [{ id: "a-1", kind: "custom", name: "Alpha", url: "https://a.example.com/" }],
  };
  const page = await chatsPage({ config });
  await session.harness.emit("main", "chats-unread", ["a-1", 100]);
  await page.waitForSelector(".chat-tile .count");
  assert.equal(await page.textContent(".chat-tile .count"), "99+");
  assert.equal(await page.textContent("#chats-badge"), "99+");
  // The widest count still sits 7 px outside its tile's corner and within the 58 px rail.
  const fit = await page.evaluate(() => {
    const rail = document.getElementById("rail");
    const box = (el) => el.getBoundingClientRect();
    return {
      railWidth: box(rail).width,
      overflow: rail.scrollWidth - rail.clientWidth,
      outside: getComputedStyle(rail.querySelector(".count")).right,
      inRail: box(rail.querySelector(".count")).right <= box(rail).right,
    };
  });
  assert.deepEqual(fit, { railWidth: 58, overflow: 0, outside: "-7px", inRail: true });
  assert.equal(await page.isVisible("#chat-panel >> text=100 unread"), true);
  assert.equal(await page.textContent("#ws button.on"), "All · 100");
  await session.harness.emit("main", "chats-unread", ["a-1", 0]);
  await page.waitForSelector("#chats-badge", { state: "hidden" });
  assert.equal(await page.$(".chat-tile .count"), null);
  assert.equal(await page.isVisible("#chat-panel >> text=Nothing new."), true);
});

test("to-dos: newest first, ticked, cleared, and the list opens and closes", async () => {
  const page = await chatsPage();
  await page.click("#todo-toggle");
  await page.waitForSelector("#todos:not([hidden])");
  assert.equal(await page.textContent("#todo-list"), "Nothing to do. Add something above.");
  for (const text of ["first", "second"]) {
    await page.fill("#todo-new", `  ${text} `);
    await page.press("#todo-new", "Enter");
  }
  assert.deepEqual(await texts(page, ".todo-text"), ["second", "first"]);
  assert.equal(await page.textContent("#todo-count"), "2");
  await page.check(".todo >> nth=1 >> input");
  await until(async () => (await stored()).todos.some((t) => t.done), "the tick");
  assert.equal(await page.textContent("#todo-count"), "1");
  await page.click("#todo-clear");
  await until(async () => (await stored()).todos.length === 1, "the clearing");
  const config = await stored();
  assert.equal(config.showTodos, true);
  assert.equal(config.todos[0].text, "second");
  assert.ok(Number.isInteger(config.todos[0].id) && config.todos[0].id > 1e12);
});

test("files sent to a chat wait in the tray and a press drags one out", async () => {
  const page = await chatsPage();
  const paths = [path.join(files, "notes.txt"), path.join(files, "report.pdf")];
  const sent = await value("run_choice", { id: "act:send", paths });
  assert.equal(sent.message, "Copied 2 files. Open a chat and press Ctrl+V, or drag them in.");
  await page.waitForSelector("#send-tray:not([hidden])");
  assert.deepEqual(await texts(page, "#send-files .chip"), ["notes.txt", "report.pdf"]);
  await page.dispatchEvent("#send-files .chip >> nth=1", "mousedown");
  await until(async () => (await session.harness.platform()).drags.length === 1, "the drag");
  assert.deepEqual((await session.harness.platform()).drags[0].files, [paths[1]]);
  await page.click("#send-clear");
  await page.waitForSelector("#send-tray", { state: "hidden" });
  await until(async () => (await value("chats_get")).pending.length === 0, "the list to clear");
});

test("files sent while the page's list is on its way stay in the tray when the older list lands", async () => {
  const page = await chatsPage();
  await page.click('.tab[data-tab="home"]');
  const list = await holdAnswer(page, "chats_get");
  await page.click('.tab[data-tab="chats"]');
  await list.heard;
  await value("run_choice", { id: "act:send", paths: [path.join(files, "notes.txt")] });
  await page.waitForSelector("#send-tray:not([hidden])");
  await list.release();
  await settled(page);
  assert.deepEqual(await texts(page, "#send-files .chip"), ["notes.txt"]);
  // And a clearing meanwhile isn't undone by a list asked for before it.
  await page.click('.tab[data-tab="home"]');
  const again = await holdAnswer(page, "chats_get");
  await page.click('.tab[data-tab="chats"]');
  await again.heard;
  await page.click("#send-clear");
  await again.release();
  await settled(page);
  assert.equal(await page.isHidden("#send-tray"), true);
});

test("removing a chat takes two clicks", async () => {
  const config = {
    ...emptyConfig,
    services: [{ id: "a-1", kind: "custom", name: "Alpha", url: "https://a.example.com/" }],
    current: "a-1",
  };
  const page = await chatsPage({ config });
  await page.click("#chat-edit");
  await page.click("#chat-panel >> text=Remove Alpha");
  assert.equal(await page.isVisible("#chat-panel >> text=Click again: this also signs you out of it"), true);
  assert.equal((await stored()).services.length, 1);
  await page.click("#chat-panel >> text=Click again: this also signs you out of it");
  await until(async () => (await stored()).services.length === 0, "the removal");
  assert.equal((await stored()).current, null);
  await page.waitForSelector("#chat-name >> text=Add a chat");
});

test("screenshots of the Chats page, light and dark", async () => {
  const dir = process.env.QUILLFERN_TEST_ARTIFACTS;
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  const config = {
    services: [
      { id: "whatsapp-1", kind: "whatsapp", name: "WhatsApp", url: "https://web.whatsapp.com/" },
      { id: "slack-1", kind: "slack", name: "Slack", url: "https://app.slack.com/client" },
      { id: "custom-1", kind: "custom", name: "Work chat", url: "https://chat.example.org/" },
    ],
    workspaces: [{ id: "ws-1", name: "Work", services: ["slack-1", "custom-1"] }],
    workspace: null,
    current: "slack-1",
    todos: [
      { id: 1734094800123, text: "Send the slides to Ana", done: false },
      { id: 1734094700123, text: "Book the room", done: true },
    ],
    showTodos: true,
  };
  await value("run_choice", { id: "act:send", paths: [path.join(files, "report.pdf"), path.join(files, "notes.txt")] });
  for (const scheme of ["light", "dark"]) {
    const page = await chatsPage({ config, colorScheme: scheme });
    await session.harness.emit("main", "chats-unread", ["slack-1", 3]);
    await session.harness.emit("main", "chats-unread", ["whatsapp-1", 120]);
    await page.waitForSelector(".chat-tile .count");
    await page.screenshot({ path: path.join(dir, `pages-chats-${scheme}.png`) });
  }
});
