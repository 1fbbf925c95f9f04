// The phone page in headless Chromium dressed as a phone, against the real sharing server on
// 127.0.0.1: pairing from the QR link, sending files and texts that the PC accepts or declines
// on its Share page, downloading from the inbox, and a phone removed on the PC.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { startHarness, launchBrowser, openPage } from "./harness.mjs";
import { until } from "./main_page.mjs";

const android = {
  viewport: { width: 390, height: 844 },
  deviceScaleFactor: 2,
  isMobile: true,
  hasTouch: true,
  userAgent: "Mozilla/5.0 (Linux; Android 14; Pixel 8 Pro) AppleWebKit/537.36 " +
    "(KHTML, like Gecko) Chrome/120.0.0.0 Mobile Safari/537.36",
  acceptDownloads: true,
};
const iphone = {
  ...android,
  userAgent: "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 " +
    "(KHTML, like Gecko) Version/17.2 Mobile/15E148 Safari/604.1",
};

let harness, phone, desk, port, files, downloads;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function value(cmd, args) {
  const answer = await harness.invoke(cmd, args);
  assert.equal(answer.ok, true, answer.error);
  return answer.value;
}

const status = () => value("share_get");
const origin = () => `http://127.0.0.1:${port}`;

async function pairCode() {
  return new URL((await status()).pairUrl).searchParams.get("pair");
}

before(async () => {
  harness = await startHarness({
    setup(dirs) {
      files = path.join(dirs.root, "files");
      downloads = path.join(dirs.root, "Downloads");
      fs.mkdirSync(files);
      fs.mkdirSync(downloads);
      fs.writeFileSync(path.join(files, "holiday.jpg"), Buffer.alloc(180000, 7));
      fs.writeFileSync(path.join(files, "notes.txt"), "from the PC\n");
    },
  });
  port = await freePort();
  await harness.setPlatform({ sharePort: port, downloadsDir: downloads });
  await value("share_enable", { on: true });
  phone = await launchBrowser(android);
  desk = await launchBrowser();
});

after(async () => {
  await phone?.close();
  await desk?.close();
  await harness?.stop();
});

async function phonePage(browser, url) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  // Only the PC's own server is ever asked for anything.
  const foreign = [];
  page.on("request", (r) => { if (!r.url().startsWith(origin())) foreign.push(r.url()); });
  await page.goto(url);
  return { page, errors, foreign };
}

async function sharePage() {
  const handle = await openPage(harness, "index.html", { browser: desk, window: "main" });
  await handle.page.click('.tab[data-tab="share"]');
  await handle.page.waitForSelector("#share-body:not([hidden])");
  return handle;
}

test("a phone pairs, sends a file and a text that the PC accepts or declines, and downloads what waits for it", async () => {
  const code = await pairCode();
  const { page, errors, foreign } = await phonePage(phone, `${origin()}/?pair=${code}`);
  await page.waitForSelector("#paired:not([hidden])");
  const pc = (await status()).pcName;
  const token = await page.evaluate(() => localStorage.getItem("brambold-token"));
  assert.match(token, /^[0-9a-f]{32}$/);
  assert.equal(await page.evaluate(() => location.pathname + location.search), "/");
  assert.equal(await page.textContent("#status-text"), pc);
  assert.equal(await page.textContent("#me"), `This is "Pixel 8 Pro" on ${pc}.`);
  assert.equal(await page.isVisible("#install"), true, "Android in the browser: the install steps");
  assert.match(await page.textContent("#install-steps"), /⋮/);
  assert.equal(await page.isVisible("#shortcut"), false);
  const device = (await status()).devices.find((d) => d.token === token);
  assert.equal(device.name, "Pixel 8 Pro");

  // A file goes up with progress, then waits on the PC's Share page, where it is accepted.
  const desktop = await sharePage();
  await page.setInputFiles("#pick", path.join(files, "holiday.jpg"));
  await page.waitForSelector("#progress-text >> text=Waiting for the PC to accept 1 file…");
  await desktop.page.waitForSelector("#share-requests .share-request");
  assert.equal(await desktop.page.textContent("#share-requests .share-title"), "From Pixel 8 Pro");
  assert.equal(await desktop.page.textContent("#share-requests .share-sub"), "holiday.jpg (180 KB)");
  assert.equal(await desktop.page.textContent("#share-badge"), "1");
  await desktop.page.click("#share-requests button:text-is('Accept')");
  await page.waitForSelector("#progress-text >> text=Sent 1 file ✓", { timeout: 10000 });
  assert.equal(await page.textContent("#progress-sub"), "It's on your PC.");
  const received = path.join(downloads, "Quillfern", "holiday.jpg");
  assert.deepEqual(fs.readFileSync(received), fs.readFileSync(path.join(files, "holiday.jpg")));
  await desktop.page.waitForSelector("#share-waiting", { state: "hidden" });

  // A link is sent as text; the PC accepts it and the text reaches the clipboard.
  await page.click("#show-text");
  await page.fill("#text", "  https://example.org/page  ");
  await page.click("#send-text");
  await page.waitForSelector("#progress-text >> text=Waiting for the PC to accept the link…");
  assert.equal(await page.isHidden("#text-box"), true);
  await desktop.page.waitForFunction(() =>
    document.querySelector("#share-requests .share-sub")?.textContent === '"  https://example.org/page  "');
  await desktop.page.click("#share-requests button:text-is('Accept')");
  await page.waitForSelector("#progress-text >> text=Sent the link ✓", { timeout: 10000 });
  await until(async () => (await harness.platform()).clipboardWrites
    .some((w) => w.text === "  https://example.org/page  "), "the text on the clipboard");

  // A plain text that the PC turns down.
  await page.click("#show-text");
  await page.fill("#text", "see you at eight");
  await page.click("#send-text");
  await desktop.page.waitForSelector("#share-requests button:text-is('No thanks')");
  await desktop.page.click("#share-requests button:text-is('No thanks')");
  await page.waitForSelector("#progress-text >> text=The PC turned it down.", { timeout: 10000 });
  assert.equal(await page.getAttribute("#progress", "class"), "card failed");

  // What the PC offers shows in the inbox: a picture with a preview, a file to save, a link.
  const sent = await value("share_send", {
    target: "phones",
    paths: [path.join(files, "holiday.jpg"), path.join(files, "notes.txt")],
    text: "https://example.org/x",
  });
  assert.equal(typeof sent, "string");
  await page.waitForSelector("#inbox .item >> nth=2", { timeout: 10000 });
  const cards = await page.$$eval("#inbox .item", (els) => els.map((e) => ({
    text: e.innerText, img: !!e.querySelector("img"), keys: [...e.querySelectorAll(".key")].map((k) => k.textContent),
  })));
  const picture = cards.find((c) => c.text.includes("holiday.jpg"));
  assert.equal(picture.img, true);
  assert.ok(cards.find((c) => c.text.includes("https://example.org/x")).keys.includes("Open"));
  const [download] = await Promise.all([
    page.waitForEvent("download"),
    page.click("#inbox .item:has-text('notes.txt') >> text=Save"),
  ]);
  assert.equal(download.suggestedFilename(), "notes.txt");
  assert.equal(fs.readFileSync(await download.path(), "utf8"), "from the PC\n");
  await page.waitForFunction(() => document.querySelector("#inbox img")?.naturalWidth === 0 ||
    document.querySelector("#inbox img")?.complete);

  const artifacts = process.env.QUILLFERN_TEST_ARTIFACTS;
  if (artifacts) {
    fs.mkdirSync(artifacts, { recursive: true });
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.screenshot({ path: path.join(artifacts, `pages-phone-${scheme}.png`), fullPage: true });
    }
    await page.emulateMedia({ colorScheme: "light" });
  }

  // Removed on the PC: the next start forgets the token and asks for a new scan.
  await value("share_device", { token, remove: true });
  await page.reload();
  await page.waitForSelector("#unpaired:not([hidden])");
  assert.equal(await page.textContent("#pair-error"), "This phone was removed on the PC. Scan the QR code again.");
  assert.equal(await page.textContent("#status-text"), "Connecting…");
  assert.equal(await page.evaluate(() => document.getElementById("status").classList.contains("on")), false);
  assert.equal(await page.evaluate(() => localStorage.getItem("brambold-token")), null);

  assert.deepEqual(errors, []);
  assert.deepEqual(foreign, []);
  await page.close();
  await desktop.close();
});

test("a wrong code shows the PC's reason, and an iPhone gets both fold-outs with its shortcut address", async () => {
  const code = await pairCode();
  const wrong = String((Number(code) + 1) % 1000000).padStart(6, "0");
  const iphoneBrowser = await launchBrowser(iphone);
  try {
    const refused = await phonePage(iphoneBrowser, `${origin()}/?pair=${wrong}`);
    await refused.page.waitForSelector("#unpaired:not([hidden])");
    assert.equal(await refused.page.textContent("#pair-error"),
      "That QR code has run out. Scan the new one on your PC's Share page.");
    assert.equal(await refused.page.textContent("#status-text"), "Connecting…");
    assert.equal(await refused.page.evaluate(() => localStorage.getItem("brambold-token")), null);

    const paired = await phonePage(iphoneBrowser, `${origin()}/?pair=${code}`);
    await paired.page.waitForSelector("#paired:not([hidden])");
    const token = await paired.page.evaluate(() => localStorage.getItem("brambold-token"));
    assert.equal(await paired.page.isVisible("#install"), true);
    assert.match(await paired.page.textContent("#install-steps"), /Add to Home Screen/);
    assert.equal(await paired.page.isVisible("#shortcut"), true);
    assert.equal(await paired.page.textContent("#shortcut-url"), `${origin()}/api/send?token=${token}`);
    assert.ok((await status()).devices.some((d) => d.token === token && d.name === "iPhone"));
    assert.deepEqual([...refused.errors, ...paired.errors], []);
  } finally {
    await iphoneBrowser.close();
  }
});
