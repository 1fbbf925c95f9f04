// The Share page in headless Chromium against the real dispatcher and sharing server (page
// harness): the switch, waiting batches with their answers, picking and sending, paired phones,
// the outbox and the history. Names and texts from the network show as plain text.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { mainPageSession, until } from "./main_page.mjs";

const hostile = '<img src=x onerror="window.__pwned=1">Tab';
const phoneToken = "a".repeat(32);
const trustedToken = "b".repeat(32);
let files, downloads, port;

const session = mainPageSession((dirs) => {
  files = path.join(dirs.root, "files");
  downloads = path.join(dirs.root, "Downloads");
  fs.mkdirSync(files);
  fs.mkdirSync(downloads);
  fs.writeFileSync(path.join(files, "report.pdf"), Buffer.alloc(1000001, 1));
  fs.writeFileSync(path.join(files, "song.mp3"), Buffer.alloc(200, 2));
  fs.mkdirSync(dirs.app, { recursive: true });
  const now = Math.floor(Date.now() / 1000);
  fs.writeFileSync(path.join(dirs.app, "share.json"), JSON.stringify({
    enabled: false,
    devices: [
      { token: phoneToken, name: hostile, autoAccept: false, lastSeen: 0 },
      { token: trustedToken, name: "Pixel", autoAccept: true, lastSeen: now - 7200 },
    ],
  }));
});
const value = (cmd, args) => session.value(cmd, args);
const texts = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent));

function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer().listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The server's port and the Downloads folder, set once before the first switch-on.
let platformSet = null;
function setPlatform() {
  platformSet ??= (async () => {
    port = await freePort();
    await session.harness.setPlatform({ sharePort: port, downloadsDir: downloads });
  })();
  return platformSet;
}

async function enable(on) {
  await setPlatform();
  await value("share_enable", { on });
}

// One upload to the real server, as a phone (token) or another PC (its name).
async function upload(route, query, body, who) {
  const headers = who.token ? { "x-brambold-token": who.token } : { "x-brambold-pc": who.pc };
  const r = await fetch(`http://127.0.0.1:${port}${route}?${new URLSearchParams(query)}`,
    { method: "POST", headers, body });
  assert.ok(r.status < 300, await r.text());
}

async function waitingCount(n) {
  await until(async () => (await value("share_get")).waiting.length === n, `${n} waiting batches`);
}

async function sharePage(options) {
  const page = await session.open(options);
  await page.click('.tab[data-tab="share"]');
  return page;
}

test("off, the page shows only the switch; the switch turns sharing on and the body appears", async () => {
  await enable(false);
  const page = await sharePage();
  await page.waitForSelector("#share-state >> text=Off. Turn on to connect your phone.");
  assert.equal(await page.isHidden("#share-body"), true);
  assert.equal(await page.isHidden("#share-badge"), true);

  await page.click("#share-switch .switch");
  await page.waitForSelector("#share-body:not([hidden])");
  const status = await value("share_get");
  assert.equal(status.enabled, true);
  assert.equal(await page.textContent("#share-state"),
    `On. Your phone and other PCs on this Wi-Fi can find this PC as "${status.pcName}".`);
  assert.equal(await page.textContent("#share-address"), status.address);
  assert.equal(await page.$$eval("#share-qr > *", (els) => els.map((e) => e.tagName.toLowerCase()).join()), "svg");
  assert.deepEqual(await texts(page, "#share-targets button"), ["My phones"]);
  assert.equal(await page.textContent("#share-history"), "Nothing sent or received yet.");
  assert.equal(await page.isHidden("#share-clear"), true);
});

test("waiting batches show names and texts as plain text, and are answered from their line", async () => {
  await enable(true);
  const markupFile = "<b>x</b> &amp; y.txt";
  const long = `<i>${"a".repeat(54)}</i>`; // 61 characters
  await upload("/api/send", { batch: "b1", total: 2, name: markupFile }, "hello", { token: phoneToken });
  await upload("/api/text", { batch: "b1", total: 2 }, long, { token: phoneToken });
  await upload("/api/text", { batch: "b2", total: 1 }, `<img src=x onerror="window.__pwned=1">`, { pc: "Desk" });
  await waitingCount(2);

  // Sharing off: the body hides but the badge still counts the batches.
  await enable(false);
  const page = await sharePage();
  await page.waitForSelector("#share-badge:not([hidden])");
  assert.equal(await page.textContent("#share-badge"), "2");
  assert.equal(await page.isHidden("#share-body"), true);
  await page.click("#share-switch .switch");
  await page.waitForSelector("#share-requests .share-request >> nth=1");

  const lines = await page.$$eval("#share-requests .share-request", (els) => els.map((e) => ({
    title: e.querySelector(".share-title").textContent,
    sub: e.querySelector(".share-sub").textContent,
    always: !!e.querySelector("input[type=checkbox]"),
  })));
  const stored = (await value("share_get")).waiting[0].files[0].name;
  assert.deepEqual(lines, [
    { title: `From ${hostile}`, sub: `${stored} (1 KB), "${long.slice(0, 60)}…"`, always: true },
    { title: "From Desk (PC)", sub: `"<img src=x onerror="window.__pwned=1">"`, always: false },
  ]);
  assert.match(stored, /&amp;/, "the file name keeps its entity text");
  assert.equal(await page.$$eval("#tab-share img", (els) => els.length), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual((await texts(page, "#share-devices .share-title")), [hostile, "Pixel"]);

  // "Accept" with the box ticked trusts the phone from then on.
  await page.check("#share-requests .share-request >> nth=0 >> input[type=checkbox]");
  await page.click("#share-requests .share-request >> nth=0 >> button:text-is('Accept')");
  await until(async () => (await value("share_get")).devices[0].autoAccept === true, "the phone to be trusted");
  await page.waitForFunction(() => document.querySelectorAll("#share-requests .share-request").length === 1);
  assert.notEqual(await page.textContent("#share-result"), "");
  assert.equal(await page.isChecked("#share-devices .share-line >> nth=0 >> input"), true);

  await page.click("#share-requests button:text-is('No thanks')");
  await page.waitForSelector("#share-waiting", { state: "hidden" });
  assert.equal(await page.isHidden("#share-badge"), true);
  const history = await texts(page, "#share-history .share-title");
  assert.ok(history.length >= 2, history.join(" | "));
  const { folder } = await value("share_get");
  await page.click("#share-folder");
  await until(async () => (await session.harness.platform()).revealed.some((r) => r.includes(folder)),
    "the received-files folder to be shown");
});

test("picking, dropping and sending: one chip per path, empty sends refused, spaces sent with a file", async () => {
  await enable(true);
  const page = await sharePage();
  await page.waitForSelector("#share-body:not([hidden])");
  await page.click("#share-send");
  assert.equal(await page.textContent("#share-result"), "Choose files or type something first.");
  await page.fill("#share-text", "   ");
  await page.click("#share-send");
  assert.equal(await page.textContent("#share-result"), "Choose files or type something first.");

  const pdf = path.join(files, "report.pdf");
  const mp3 = path.join(files, "song.mp3");
  await session.harness.setPlatform({ openFiles: [pdf] });
  await page.click("#share-choose");
  await page.waitForSelector("#share-picked .chip");
  await session.harness.setPlatform({ openFiles: [pdf, mp3] });
  await page.click("#share-choose");
  await page.waitForSelector("#share-picked .chip >> nth=1");
  await session.harness.drop("main", "drop", [mp3]);
  await page.waitForTimeout(200);
  assert.deepEqual(await texts(page, "#share-picked .chip-name"), ["report.pdf", "song.mp3"]);
  assert.equal(await page.getAttribute("#share-picked .chip >> nth=0", "title"), pdf);

  // What the page asks of the native side, seen on its way there.
  const sends = [];
  await page.route("**/__bridge/invoke", (route) => {
    const body = JSON.parse(route.request().postData());
    if (body.cmd === "share_send") sends.push(body.args);
    return route.continue();
  });
  await page.click("#share-send");
  await page.waitForFunction(() => document.querySelectorAll("#share-picked .chip").length === 0);
  assert.deepEqual(sends, [{ target: "phones", paths: [pdf, mp3], text: "   " }]);
  assert.equal(await page.inputValue("#share-text"), "");
  assert.notEqual(await page.textContent("#share-result"), "");
  await page.waitForSelector("#share-outbox .share-line >> nth=1");
  const outbox = (await value("share_get")).outbox.filter((i) => i.kind === "file");
  assert.deepEqual(outbox.map((i) => i.name), ["report.pdf", "song.mp3"]);
  assert.deepEqual((await texts(page, "#share-outbox .share-sub")).slice(0, 2), ["1.0 MB · just now", "1 KB · just now"]);

  const lines = (await value("share_get")).outbox.length;
  await page.click("#share-outbox .share-line >> nth=0 >> .share-x");
  await page.waitForFunction((n) => document.querySelectorAll("#share-outbox .share-line").length === n, lines - 1);
  await page.click("#share-clear");
  await page.waitForSelector("#share-outbox >> text=Nothing. Send something to your phone");
  assert.deepEqual((await value("share_get")).outbox, []);
});

test("one press of Send sends once, what the box held then, and keeps what came in meanwhile", async () => {
  await enable(true);
  const page = await sharePage();
  await page.waitForSelector("#share-body:not([hidden])");
  // The native side answers only when the test lets it, as on a busy machine.
  const sends = [];
  let answer;
  const answered = new Promise((resolve) => { answer = resolve; });
  await page.route("**/__bridge/invoke", async (route) => {
    const body = JSON.parse(route.request().postData());
    if (body.cmd !== "share_send") return route.continue();
    sends.push(body.args);
    await answered;
    return route.continue();
  });
  await page.fill("#share-text", "link for ");
  await page.dblclick("#share-send");
  // Keys still on their way when Send was pressed, and a file dropped meanwhile.
  await page.keyboard.type("the page");
  await page.keyboard.press("Enter");
  const mp3 = path.join(files, "song.mp3");
  await session.harness.drop("main", "drop", [mp3]);
  await page.waitForSelector("#share-picked .chip");
  await page.waitForTimeout(300);
  assert.deepEqual(sends, [{ target: "phones", paths: [], text: "link for " }]);
  assert.equal(await page.getAttribute("#share-send", "aria-disabled"), "true");

  answer();
  await page.waitForSelector("#share-send:not([aria-disabled])");
  assert.equal(await page.inputValue("#share-text"), "the page\n", "only what went is taken out of the box");
  assert.deepEqual(await texts(page, "#share-picked .chip-name"), ["song.mp3"]);
  assert.equal(sends.length, 1);
  await page.unroute("**/__bridge/invoke");
  await value("share_outbox_remove", { id: null });
  await page.fill("#share-text", "");
  await page.click("#share-picked .chip-x");
});

test("a phone's Always accept box and Remove go to the phone commands", async () => {
  await enable(true);
  const page = await sharePage();
  await page.waitForSelector("#share-devices .share-line");
  const before = (await value("share_get")).devices.find((d) => d.name === "Pixel");
  assert.match(await page.textContent("#share-devices .share-line:has-text('Pixel') .share-sub"), /^seen \d+ h ago$/);
  await page.uncheck("#share-devices .share-line:has-text('Pixel') input");
  await until(async () => (await value("share_get")).devices.find((d) => d.name === "Pixel").autoAccept === false,
    "Always accept to be off");
  const after = (await value("share_get")).devices.find((d) => d.name === "Pixel");
  assert.equal(after.lastSeen, before.lastSeen);

  await page.click("#share-devices .share-line:has-text('Pixel') >> text=Remove");
  await page.waitForFunction(() => !document.querySelector("#share-devices").textContent.includes("Pixel"));
  assert.equal((await value("share_get")).devices.some((d) => d.name === "Pixel"), false);
});

test("sizes and ages read the way the page words them", async () => {
  const page = await session.open();
  const out = await page.evaluate(async () => {
    const { sizeText, ageText } = await import("/assets/share.js");
    return {
      sizes: [1000000, 1000001, 200, 0, 1499].map((n) => sizeText(n)),
      ages: [0, 59, 60, 3599, 3600, 86399, 86400, -30].map((s) => ageText(1000000 - s, 1000000)),
    };
  });
  assert.deepEqual(out.sizes, ["1000 KB", "1.0 MB", "1 KB", "1 KB", "1 KB"]);
  assert.deepEqual(out.ages, ["just now", "just now", "1 min ago", "59 min ago", "1 h ago", "23 h ago",
                              "1 d ago", "just now"]);
});

test("screenshots of the Share page, light and dark", async () => {
  const dir = process.env.QUILLFERN_TEST_ARTIFACTS;
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  await enable(true);
  await upload("/api/send", { batch: "shot", total: 1, name: "IMG_2041.jpg" }, "jpeg", { pc: "Studio" });
  await waitingCount(1);
  await value("share_send", { target: "phones", paths: [path.join(files, "report.pdf")], text: "Pick up milk" });
  for (const scheme of ["light", "dark"]) {
    const page = await sharePage({ colorScheme: scheme });
    await page.waitForSelector("#share-requests .share-request");
    await page.screenshot({ path: path.join(dir, `pages-share-${scheme}.png`), fullPage: true });
  }
});
