// The Share page with many batches waiting, against the real dispatcher and sharing server (page
// harness): it lists a bounded few and counts the rest, a PC's batch that just came among those
// listed and answered from its line, and change notices coming by the dozen are read a few times.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import { mainPageSession, until } from "./main_page.mjs";

let downloads, port;

const session = mainPageSession((dirs) => {
  downloads = path.join(dirs.root, "Downloads");
  fs.mkdirSync(downloads);
});
const value = (cmd, args) => session.value(cmd, args);

function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer().listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// One text from another PC on loopback address `from`.
function sendText(from, batch, text, pc = "Desk") {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: "127.0.0.1", port, localAddress: from, method: "POST",
      path: `/api/text?batch=${batch}`,
      headers: { "x-brambold-pc": pc, "Content-Length": Buffer.byteLength(text) },
    }, (res) => {
      let body = "";
      res.on("data", (d) => { body += d; });
      res.on("end", () => (res.statusCode === 200 ? resolve() : reject(new Error(`${res.statusCode} ${body}`))));
    });
    req.on("error", reject);
    req.end(text);
  });
}

test("with hundreds waiting the page lists a few, counts all, and a PC's batch is answered from its line", async () => {
  port = await freePort();
  await session.harness.setPlatform({ sharePort: port, downloadsDir: downloads });
  await value("share_enable", { on: true });
  // 40 addresses at their bound of 8 batches, one upload at a time each, then a PC that sends one.
  const sends = [];
  for (let a = 1; a <= 40; a++) {
    sends.push((async () => {
      for (let i = 0; i < 8; i++) await sendText(`127.0.1.${a}`, `s${a}x${i}`, `note ${a}.${i}`);
    })());
  }
  await Promise.all(sends);
  await sendText("127.0.2.1", "mine", "the plan", "Studio");
  await until(async () => (await value("share_get")).waitingCount === 321, "321 waiting batches");

  const page = await session.open();
  await page.click('.tab[data-tab="share"]');
  await page.waitForSelector("#share-requests .share-more");
  const lines = await page.$$eval("#share-requests .share-request .share-title", (els) => els.map((e) => e.textContent));
  assert.equal(lines.length, 50);
  assert.equal(await page.textContent("#share-requests .share-more"), "and 271 more");
  assert.equal(await page.textContent("#share-badge"), "321");
  assert.ok(lines.includes("From Studio (PC)"), "the PC's batch is listed");

  await page.click("#share-requests .share-request:has-text('Studio (PC)') >> button:text-is('Accept')");
  await page.waitForFunction(() => document.getElementById("share-badge").textContent === "320");
  assert.equal(await page.textContent("#share-result"), "Got some text from Studio (PC): copied, ready to paste.");
  assert.equal(await page.textContent("#share-requests .share-more"), "and 270 more");
});

test("change notices by the dozen are read about once a second", async () => {
  const page = await session.open();
  await page.click('.tab[data-tab="share"]');
  await page.waitForSelector("#share-requests .share-more");
  let reads = 0;
  page.on("request", (r) => {
    if (r.url().endsWith("/__bridge/invoke") && (r.postData() || "").includes('"share_get"')) reads++;
  });
  const started = Date.now();
  for (let i = 0; i < 40; i++) {
    await session.harness.emit("main", "share-changed");
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
  }
  // A change at the end of the storm is drawn all the same.
  await sendText("127.0.3.1", "last", "late");
  await session.harness.emit("main", "share-changed");
  await page.waitForFunction(() => document.getElementById("share-badge").textContent === "321");
  const seconds = (Date.now() - started) / 1000;
  assert.ok(reads <= Math.ceil(seconds) + 2, `${reads} reads of the status in ${seconds} s`);
});
